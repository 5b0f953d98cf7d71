// Every datagram of the console port goes through one dispatch: whatever a
// sender puts there (text or frame, any length) must stay in bounds. The
// first byte chooses the sender (the own node, the other screen of the
// desk, another desk, the source node, an outsider), the rest is the datagram.
#include <cstdint>
#include <cstring>
#include <string>

#include "global.h"
#include "kvm_internal.h"

namespace {

void* NoKeyThread(void*) { return nullptr; }

// A desk of two screens for two users, another desk, two sources, a group,
// a multi-window source and a wall; unlocked on the source page.
void Desk() {
    kvm::osd_key_thread = NoKeyThread;
    OsdLayout().kvm_size = {1920, 1080};
    ConsoleState().local_ip = "10.77.0.2";
    Records().local_kvm.rows = 1;
    Records().local_kvm.columns = 2;
    Records().local_kvm.ip[0][0] = "10.77.0.2";
    Records().local_kvm.ip[0][1] = "127.0.0.2";
    Records().local_kvm.pos_x = Records().local_kvm.pos_y = 0;
    Records().local_kvm.target[0][0] = "127.0.0.5-0";
    Records().local_kvm.target[0][1] = "0.0.0.0";
    Records().local_kvm.kvm_id = 0;
    Records().kvm_num = 2;
    Records().kvms[0].rows = 1;
    Records().kvms[0].columns = 2;
    Records().kvms[0].ip[0][0] = "10.77.0.2";
    Records().kvms[0].ip[0][1] = "127.0.0.2";
    Records().kvms[1].rows = Records().kvms[1].columns = 1;
    Records().kvms[1].ip[0][0] = "127.0.0.40";
    Records().kvms[1].call_state = 1;
    Records().local_kvm.kvm_count = 1;
    Records().local_kvm.kvm_list[0] = 1;
    Records().user_num = 2;
    Records().local_kvm.user_count = 2;
    Records().local_kvm.user_list[0] = 0;
    Records().local_kvm.user_list[1] = 1;
    Records().in_signal_num = 2;
    Records().in_signals[0].id = "127.0.0.5-0";
    Records().in_signals[1].id = "127.0.0.5-1";
    Records().in_signals[1].hotkey = "a";
    Records().in_group_num = 1;
    Records().in_groups[0].signal_count = 2;
    Records().in_groups[0].signal_list[0] = 0;
    Records().in_groups[0].signal_list[1] = 1;
    Records().in_groups[0].multi_count = 1;
    Records().in_groups[0].multi_list[0] = 0;
    Records().multi_signal_num = 1;
    Records().multi_signals[0].rows = 1;
    Records().multi_signals[0].columns = 2;
    Records().multi_signals[0].cell[0][0] = 0;
    Records().multi_signals[0].cell[0][1] = 1;
    Records().local_kvm.group_count = 1;
    Records().local_kvm.group_list[0] = 0;
    Records().panel_num = 1;
    Records().panels[0].uuid = 7;
    Records().panels[0].ip = "127.0.0.30";
    Records().panels[0].window_count = 0;
    Records().panels[0].dock_sel = 100;
    Records().panels[0].rights = 31;
    Records().panels[0].osd_rect = {400, 300, 960, 540};
    Records().local_kvm.panel_count = 1;
    Records().local_kvm.panel_list[0] = 0;
    ConsoleState().lock_state = 0;
    ConsoleState().sel_user = 0;
    ConsoleState().mouse_here = 1;
    ConsoleState().ui_mode = 0;
    ConsoleState().kvm_osd_mode = 2;
    ConsoleState().sel_group = 0;
    ConsoleState().sel_panel = 0;
    ConsoleState().enter_osd_finish = 1;
    Records().local_kvm.ast_output = false;
    Extender().ast_server_ip = "127.0.0.77";
}

const char* const kSenders[] = {"10.77.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.40", "127.0.0.5", "127.0.0.30",
                                "127.0.0.77", "127.0.0.66"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4097) return 0;
    static bool once = (Desk(), true);
    (void)once;
    // A few datagrams in a row, split at 0xFF bytes, from the chosen sender;
    // the state they leave is kept between them.
    const char* from = kSenders[data[0] % (sizeof kSenders / sizeof *kSenders)];
    size_t start = 1;
    for (size_t i = 1; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        unsigned char buf[4096] = {0};
        size_t n = i - start < sizeof buf ? i - start : sizeof buf;
        std::memcpy(buf, data + start, n);
        if (n > 0) {
            kvm::Datagram d{buf, static_cast<int>(n),
                            std::string(reinterpret_cast<char*>(buf), strnlen(reinterpret_cast<char*>(buf), n)), from,
                            5000};
            kvm::ConsoleDispatch(nullptr, d);
        }
        start = i + 1;
    }
    Desk();
    return 0;
}
