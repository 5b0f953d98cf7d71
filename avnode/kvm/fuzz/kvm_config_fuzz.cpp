// kvm.txt comes from the management tool: any file must load into the
// records within their capacities, every index it gives must refer to a
// loaded record, and the console's uses of them (the first key of a hot
// key, a login, a double press on the strip) must stay in bounds.
#include <cstdint>
#include <cstdio>
#include <string>

#include "global.h"
#include "kvm_internal.h"

namespace {

void Check() {
    if (local_kvm.user_count < 0 || local_kvm.user_count > KVM_MAX_USERS) __builtin_trap();
    for (int i = 0; i < local_kvm.user_count; ++i)
        if (local_kvm.user_list[i] < 0 || local_kvm.user_list[i] >= user_num) __builtin_trap();
    for (int g = 0; g < in_group_num; ++g) {
        const SignalGroup& G = in_groups[g];
        for (int i = 0; i < G.multi_count; ++i)
            if (G.multi_list[i] < 0 || G.multi_list[i] >= multi_signal_num) __builtin_trap();
        for (int i = 0; i < G.signal_count; ++i)
            if (G.signal_list[i] < 0 || G.signal_list[i] >= in_signal_num) __builtin_trap();
    }
    for (int u = 0; u < user_num; ++u) {
        for (int i = 0; i < users[u].group_count; ++i)
            if (users[u].group_list[i] < 0 || users[u].group_list[i] >= in_group_num) __builtin_trap();
        for (int i = 0; i < users[u].kvm_count; ++i)
            if (users[u].kvm_list[i] < 0 || users[u].kvm_list[i] >= kvm_num) __builtin_trap();
        for (int i = 0; i < users[u].panel_count; ++i)
            if (users[u].panel_list[i] < 0 || users[u].panel_list[i] >= panel_num) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        std::system("mkdir -p /data/server_data/storage");
        local_ip = "10.77.0.2";
        kvm_size = {1920, 1080};
        return true;
    }();
    (void)once;
    FILE* f = std::fopen("/data/server_data/storage/kvm.txt", "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    GetAllFromConfig();
    Check();
    // The start of a desk's work with the first user of its list.
    if (local_kvm.user_count > 0) {
        sel_user = local_kvm.user_list[0];
        kvm::CopyRights(users[sel_user]);
        kvm::ClampSelections();
    }
    return 0;
}
