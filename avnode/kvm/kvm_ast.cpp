// The external extender beside an extender-output console: the HDMI switch
// in front of the screen (a GPIO line and serial commands, run by the switch
// thread), the telnet link to the extender receiver, its receive thread and
// the "AST:" link requests of the console.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ast_telnet.h"
#include "common.h"
#include "display_console.h"
#include "global.h"
#include "kvm_internal.h"
#include "mpp_common.h"

// Lines of the "AST:" handler carry the console thread's name.
#define AST_LOG(level, ...) elog_output(level, "LOW", "kvm", "recvHotKey", __LINE__, __VA_ARGS__)

namespace {

constexpr HI_U32 kSwitchDirReg = 0x12150400;   // direction register of the switch line's group
constexpr HI_U32 kSwitchDataReg = 0x12150040;  // data register of bit 4
constexpr HI_U32 kSwitchBit = 0x10;            // clear: extender picture, set: own picture
constexpr int kDiscoveryRounds = 30;           // about 30 s of discovery before the start-up goes on

bool Uhd() { return Pipeline().gVoSize.u32Width == 3840 && Pipeline().gVoSize.u32Height == 2160; }
bool FullHd() { return Pipeline().gVoSize.u32Width == 1920 && Pipeline().gVoSize.u32Height == 1080; }

void WriteSerial(const uint8_t* bytes, int len) {
    if (Handles().ast) Handles().ast->write_port(bytes, len);
}

// Two switch threads may run at once (an own-picture request while an
// extender-side one waits for the link to settle): their register writes
// and serial commands are kept apart.
std::mutex& SwitchLock() {
    static std::mutex m;
    return m;
}

void DoSwitch(bool to_extender) {
    std::lock_guard<std::mutex> g(SwitchLock());
    HI_U32 v = 0;
    SAMPLE_SYS_GetReg(kSwitchDataReg, &v);
    const uint8_t prepare[2] = {0xC0, 0x30};
    WriteSerial(prepare, sizeof prepare);
    usleep(Uhd() ? 70000 : 20000);
    v = to_extender ? (v & ~kSwitchBit) : (v | kSwitchBit);
    SAMPLE_SYS_SetReg(kSwitchDataReg, v);
    const uint8_t select[4] = {0xC0, 0x31, static_cast<uint8_t>(FullHd() ? 0x0B : Uhd() ? 0x10 : 0x36),
                               static_cast<uint8_t>(to_extender ? 0x00 : 0x01)};
    WriteSerial(select, sizeof select);
    printf("----- hdmi switch ----\n");
    Board().is_in_switch = 0;
    Board().is_in_ast = to_extender ? 1 : 0;
}

// The own cell's source has reported a usable input size.
bool OwnInputKnown() {
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    if (r < 0 || r >= KVM_GRID_ROWS || c < 0 || c >= KVM_GRID_COLS) return false;
    const InputSize& s = Records().local_kvm.input_size[r][c];
    return Records().local_kvm.input_known[r][c] && s.width != 0 && s.height != 0;
}

}  // namespace

int initSwitch() {
    HI_U32 v = 0;
    SAMPLE_SYS_GetReg(kSwitchDirReg, &v);
    SAMPLE_SYS_SetReg(kSwitchDirReg, v | kSwitchBit);
    return 1;
}

int astCmd() {
    std::string out = Records().local_kvm.ast_output_ip.get();
    if (out.empty() || out == "0.0.0.0" || !Handles().ast) return 1;
    // The console serves nothing while it looks for the extender output, so
    // the search is bounded; without it the console runs without the link.
    int round = 0;
    for (; round < kDiscoveryRounds && !SharedDisplay().is_finishthd; ++round) {
        Handles().ast->node_list();
        if (Handles().ast->is_output_online(out.c_str())) break;
    }
    if (round == kDiscoveryRounds || SharedDisplay().is_finishthd) {
        KVM_LOG(ELOG_LVL_ERROR, "extender output %s not found, going on without it", out.c_str());
        return 1;
    }
    Handles().ast->login_ast(out.c_str());
    return 1;
}

void* pth_Switch(void* to_extender) {
    bool ext = to_extender != nullptr;
    if (ext) {
        if (Board().is_connect) {
            if (Handles().ast) Handles().ast->connect_id();
            Board().is_delay = 1;
            Board().is_connect = 0;
            Board().delay_num = 0;
        }
        Board().is_in_switch = 1;
        while (Board().is_delay && !SharedDisplay().is_finishthd) usleep(20000);
        if (Records().local_kvm.ast_link_id.unset() || !OwnInputKnown()) {
            Board().is_in_switch = 0;
            return nullptr;
        }
    } else {
        Board().is_in_switch = 1;
    }
    DoSwitch(ext);
    return nullptr;
}

int astSwitch(bool to_extender) {
    if (to_extender && Board().is_in_switch) return 0;
    void* arg = to_extender ? reinterpret_cast<void*>(1) : nullptr;
    if (CreateThread(pth_Switch, 80, SCHED_FIFO, true, arg, "kvm-ast-sw") == 0)
        elog_output(ELOG_LVL_ASSERT, "LOW", "kvm", "astSwitch", __LINE__, "pthread_create() failed: pth_Switch");
    return 1;
}

void* pth_ast_rcv(void*) {
    char buf[513];
    while (!SharedDisplay().is_finishthd) {
        ast_telnet* a = Handles().ast;
        if (a && a->get_is_connect() && a->is_running()) {
            memset(buf, 0, sizeof buf);
            a->rcv_tcp_data(buf);
            printf("ast rcv data:%s\n", buf);
        }
        // Look again after a second (also after a failed receive, so that a
        // dropped link is not polled without a pause).
        for (int i = 0; i < 10 && !SharedDisplay().is_finishthd; ++i) usleep(100000);
    }
    return nullptr;
}

namespace kvm {

void OnAst(UDPSocket* sock, const Datagram& d) {
    std::string id = d.text.substr(d.text.find("AST:") + 4);
    printf("%s\n", id.c_str());
    bool up = Handles().ast && Handles().ast->get_is_connect();
    if (id == "0") {
        if (up) {
            AST_LOG(ELOG_LVL_DEBUG, "stop ast link");
            Records().local_kvm.ast_link_id = "0.0.0.0";
        } else {
            AST_LOG(ELOG_LVL_ERROR, "ast not connect %s", Records().local_kvm.ast_output_ip.get().c_str());
        }
        return;
    }
    if (Records().local_kvm.ast_link_id == id) return;
    seq_vi_wh(sock, OwnTarget());
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    if (r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS) {
        Records().local_kvm.input_known[r][c] = false;
        Records().local_kvm.input_size[r][c] = {0, 0};
    }
    if (!up) {
        AST_LOG(ELOG_LVL_ERROR, "ast not connect %s", Records().local_kvm.ast_output_ip.get().c_str());
        return;
    }
    Board().is_connect = 1;
    AST_LOG(ELOG_LVL_DEBUG, "link :%s", id.c_str());
    Handles().ast->set_connect_id(id.c_str());
    Records().local_kvm.ast_link_id = id;
}

}  // namespace kvm
