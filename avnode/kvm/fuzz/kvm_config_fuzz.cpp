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
    if (Records().local_kvm.user_count < 0 || Records().local_kvm.user_count > KVM_MAX_USERS) __builtin_trap();
    for (int i = 0; i < Records().local_kvm.user_count; ++i)
        if (Records().local_kvm.user_list[i] < 0 || Records().local_kvm.user_list[i] >= Records().user_num) __builtin_trap();
    for (int g = 0; g < Records().in_group_num; ++g) {
        const SignalGroup& G = Records().in_groups[g];
        for (int i = 0; i < G.multi_count; ++i)
            if (G.multi_list[i] < 0 || G.multi_list[i] >= Records().multi_signal_num) __builtin_trap();
        for (int i = 0; i < G.signal_count; ++i)
            if (G.signal_list[i] < 0 || G.signal_list[i] >= Records().in_signal_num) __builtin_trap();
    }
    for (int u = 0; u < Records().user_num; ++u) {
        for (int i = 0; i < Records().users[u].group_count; ++i)
            if (Records().users[u].group_list[i] < 0 || Records().users[u].group_list[i] >= Records().in_group_num) __builtin_trap();
        for (int i = 0; i < Records().users[u].kvm_count; ++i)
            if (Records().users[u].kvm_list[i] < 0 || Records().users[u].kvm_list[i] >= Records().kvm_num) __builtin_trap();
        for (int i = 0; i < Records().users[u].panel_count; ++i)
            if (Records().users[u].panel_list[i] < 0 || Records().users[u].panel_list[i] >= Records().panel_num) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        std::system("mkdir -p /data/server_data/storage");
        ConsoleState().local_ip = "10.77.0.2";
        OsdLayout().kvm_size = {1920, 1080};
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
    if (Records().local_kvm.user_count > 0) {
        ConsoleState().sel_user = Records().local_kvm.user_list[0];
        kvm::CopyRights(Records().users[ConsoleState().sel_user]);
        kvm::ClampSelections();
    }
    return 0;
}
