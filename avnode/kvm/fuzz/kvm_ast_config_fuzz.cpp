// ast.txt comes from the management tool beside kvm.txt: any file must read
// into the sources and the own cell without leaving their bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "global.h"
#include "kvm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        std::system("mkdir -p /data/server_data/storage");
        return true;
    }();
    (void)once;
    // The own cell somewhere in (or beyond) the grid, two sources.
    Records().local_kvm.pos_x = size > 0 ? data[0] % 6 - 1 : 0;
    Records().local_kvm.pos_y = size > 1 ? data[1] % 4 - 1 : 0;
    Records().local_kvm.ip[0][0] = "10.77.0.2";
    Records().local_kvm.ast_output = false;
    Records().in_signal_num = 2;
    Records().in_signals[0].id = "10.0.0.1-0";
    Records().in_signals[1].id = "10.0.0.2";
    for (int i = 0; i < 2; ++i) Records().in_signals[i].is_ast = false;
    FILE* f = std::fopen("/data/server_data/storage/ast.txt", "wb");
    if (!f) return 0;
    if (size > 2) std::fwrite(data + 2, 1, size - 2, f);
    std::fclose(f);
    GetAstInfo();
    return 0;
}
