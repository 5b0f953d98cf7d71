// Who may speak to the console: every message family of the console port,
// sent by a node that is no peer of it, changes nothing and sends nothing;
// the same message from its peer takes effect. The desk is the own screen
// (10.77.0.2) and 127.0.0.2; desk 1 of kvm.txt is 127.0.0.40; the source
// node 127.0.0.5; wall 7 is served by 127.0.0.30; 127.0.0.66 is in none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "global.h"
#include "kvm_test_util.h"
#include "node_test_util.h"
#include "outside_log.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;

namespace {

const char* const kOwn = "10.77.0.2";
const char* const kOther = "127.0.0.2";
const char* const kDesk1 = "127.0.0.40";
const char* const kSource = "127.0.0.5";
const char* const kWall = "127.0.0.30";
const char* const kOutsider = "127.0.0.66";

void* NoKeyThread(void*) { return nullptr; }

// Everything a message of the console port may change, as one text.
std::string State() {
    std::ostringstream s;
    s << ConsoleState().lock_state << '|' << ConsoleState().sel_user << '|' << ConsoleState().mouse_here << '|' << PointerState().mouse_drag << '|' << ConsoleState().ui_mode << '|'
      << ConsoleState().kvm_osd_mode << '|' << ConsoleState().enter_osd_finish << '|' << PointerState().real_global_mouse_x << ',' << PointerState().real_global_mouse_y << '|'
      << PointerState().ao_volume << '|' << ConsoleState().sel_input << '|' << Records().push_num << '|' << Records().push_list[0].source << '|'
      << Records().local_kvm.apply_user << '|' << Records().local_kvm.call_user << '|' << Records().local_kvm.call_ip.get() << '|'
      << Records().kvms[1].acked << Records().kvms[1].call_state << '|' << ConsoleState().real_master.get() << '|' << ConsoleState().kvm_dest_ip.get() << '|'
      << Records().local_kvm.input_known[0][0] << '|' << Records().panels[0].window_count << '|' << ConsoleState().user_name.get() << '|';
    for (int c = 0; c < 2; ++c) s << Records().local_kvm.target[0][c].get() << ',';
    return s.str();
}

struct Row {
    const char* what;
    std::string text;
    const char* peer;
    std::function<void()> setup;
};

std::string Frame(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

struct Senders : ::testing::Test {
    UDPSocket sock;
    Peer other{kOther, KVM_PORT}, desk1{kDesk1, KVM_PORT}, pelox_other{kOther, PELOX_PORT},
        pelox_own{kOwn, PELOX_PORT}, bridge{kSource, HIDBRIDGE_PORT}, other_osd{kOther, KVM_OSD_PORT},
        wall{kWall, PELOX_PORT};

    void SetUp() override {
        kvm::osd_key_thread = NoKeyThread;
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        sock.SetTimeOut(0, 50000);
        Reset();
    }
    // The desk unlocked for user 0, on its source page, nothing pending.
    void Reset() {
        SetGrid({kOwn, kOther});
        ConsoleState().kvm_osd_mode = 0;
        ConsoleState().ui_mode = -1;
        Records().push_num = 0;
        Records().push_list[0].source = -1;
        Records().in_group_num = 0;
        Records().local_kvm.group_count = 0;
        Records().in_signals[1].hotkey.clear();
        Records().panels[0].window_count = 0;
        Records().kvms[1].acked = false;
        Records().kvms[1].call_state = 0;
        Records().local_kvm.apply_user = Records().local_kvm.call_user = -1;
        Records().local_kvm.apply_ip.clear();
        Records().local_kvm.call_ip.clear();
        PointerState().real_global_mouse_x = PointerState().real_global_mouse_y = 0;
        PointerState().mouse_drag = 0;
        PointerState().ao_volume = 0;
        ConsoleState().sel_input = -1;
        Records().kvm_num = 2;
        Records().kvms[0].rows = 1;
        Records().kvms[0].columns = 2;
        Records().kvms[0].ip[0][0] = kOwn;
        Records().kvms[0].ip[0][1] = kOther;
        Records().kvms[1].rows = Records().kvms[1].columns = 1;
        Records().kvms[1].ip[0][0] = kDesk1;
        Records().kvms[1].level = 1;
        Records().local_kvm.kvm_id = 0;
        Records().local_kvm.kvm_count = 1;
        Records().local_kvm.kvm_list[0] = 1;
        Records().user_num = 2;
        Records().users[0].name = "a";
        Records().users[1].name = "b";
        Records().local_kvm.user_count = 2;
        Records().local_kvm.user_list[0] = 0;
        Records().local_kvm.user_list[1] = 1;
        Records().in_signal_num = 2;
        Records().in_signals[0].id = std::string(kSource) + "-0";
        Records().in_signals[1].id = std::string(kSource) + "-1";
        Records().local_kvm.target[0][0] = Records().in_signals[0].id;
        Records().panel_num = 1;
        Records().panels[0].uuid = 7;
        Records().panels[0].ip = kWall;
        Records().local_kvm.panel_count = 1;
        Records().local_kvm.panel_list[0] = 0;
        Records().local_kvm.ast_output = true;
        Records().local_kvm.input_known[0][0] = false;
        ConsoleState().enter_osd_finish = 1;
        ConsoleState().lock_state = 0;
        ConsoleState().sel_user = 0;
        ConsoleState().mouse_here = 1;
        ConsoleState().real_master = kOwn;
        ConsoleState().kvm_dest_ip = kOwn;
    }
    // What the desk's other screen, desk 1, the source and the own node got.
    std::string Sent() {
        std::string s;
        for (Peer* p : {&other, &desk1, &pelox_other, &pelox_own, &bridge, &other_osd, &wall})
            for (const std::string& t : p->All(30)) s += t + ";";
        char buf[4096];
        for (int n; (n = sock.RecvFrom(buf, sizeof buf)) > 0;) s += std::string(buf, n) + ";";
        return s;
    }
};

}  // namespace

TEST_F(Senders, EveryFamilyFromAnOutsiderChangesNothingAndFromItsPeerTakesEffect) {
    const std::string vi = "{\"Value\":{\"kChn0_VI_W\":1920,\"kChn0_VI_H\":1080}}";
    const Row rows[] = {
        {"key frame", Frame({0x57, 0xAB, 0x01, 0, 0, 0x04, 0, 0, 0, 0, 0, 0}), kOther,
         [] { Records().in_signals[1].hotkey = "a"; Records().in_groups[0].signal_count = 1; Records().in_groups[0].signal_list[0] = 1;
              Records().local_kvm.group_count = 1; Records().local_kvm.group_list[0] = 0; Records().in_group_num = 1; }},
        {"mouse frame", Frame({0x57, 0xAB, 0x02, 0, 5, 5, 0}), kOther, nullptr},
        {"OSD start", "OSDSTART", kOther, [] { Records().in_group_num = 1; }},
        {"OSD quit", "OSDQUIT", kOther, nullptr},
        {"MKHERE", "MKHERE", kOther, nullptr},
        {"crossing", "TO:127.0.0.2,1,1", kOther, nullptr},
        {"ACK:", "ACK:1", kDesk1, nullptr},
        {"MOUSEIN", "MOUSEIN", kOther, [] { ConsoleState().mouse_here = 0; }},
        {"MOUSEOUT", "MOUSEOUT", kOther, nullptr},
        {"MOUSE:", "MOUSE:100,200,0", kOther, nullptr},
        {"Volume=", "Volume=-10", kOther, [] { ConsoleState().kvm_osd_mode = 2; }},
        {"DragSignal=", "DragSignal=1", kOther, [] { ConsoleState().kvm_osd_mode = 2; ConsoleState().ui_mode = 3; }},
        {"Panel:", "Panel:7", "127.0.0.1", [] { ConsoleState().ui_mode = 1; ConsoleState().kvm_osd_mode = 2; ConsoleState().sel_panel = 0; }},
        {"GetWindows reply", "{GetWindows;100;127.0.0.5-1,rtsp://x,0,0,1920,1080}", kOther, nullptr},
        {"Refresh,", "Refresh,127.0.0.5-1,127.0.0.5-0", kOther, nullptr},
        {"UserLogin=", "UserLogin=1,0", kDesk1, nullptr},
        {"LockState=", "LockState=1,-1", kOther, nullptr},
        {"UploadFile", "UploadFile", kOther, nullptr},
        {"ENTERMODE3", "ENTERMODE3", kOther, nullptr},
        {"QUITMODE3", "QUITMODE3:-3", kOther, [] { ConsoleState().ui_mode = 3; Records().push_num = 2; }},
        {"AST:", "AST:5", kOther, [] { Records().local_kvm.input_known[0][0] = true; }},
        {"input size", vi, kSource, nullptr},
        {"push offer", "PUSH:0,1,1,1", kDesk1, nullptr},
        {"request", "APPLY:0,127.0.0.40,1", kDesk1, nullptr},
        {"call", "CALL:0,1,127.0.0.40", kDesk1, nullptr},
        {"call answer", "CALL:ACCEPT,0,1,127.0.0.40", kDesk1, [] { Records().kvms[1].call_state = 1; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Reset();
        if (r.setup) r.setup();
        Sent();
        const std::string before = State();
        kvm::ConsoleDispatch(&sock, Text(r.text, kOutsider));
        EXPECT_EQ(State(), before);
        EXPECT_EQ(Sent(), "");

        kvm::ConsoleDispatch(&sock, Text(r.text, r.peer));
        const std::string after = State();
        const std::string sent = Sent();
        EXPECT_TRUE(after != before || !sent.empty()) << "no effect from the peer";
    }
}

TEST_F(Senders, LockStateTakesOnlyALockOrAUserOfTheDesk) {
    Records().user_num = 4;
    Records().local_kvm.user_count = 2;  // users 0 and 2 of 4
    Records().local_kvm.user_list[0] = 0;
    Records().local_kvm.user_list[1] = 2;
    const struct {
        const char* text;
        int lock, user;
    } cases[] = {
        {"LockState=0,3", 1, -1},   // a loaded user outside the desk's list
        {"LockState=0,-1", 1, -1},  // unlocked with nobody
        {"LockState=0,200", 1, -1},
        {"LockState=7,2", 1, -1},
        {"LockState=0,2", 0, 2},
        {"LockState=1,-1", 1, -1},
    };
    ConsoleState().lock_state = 1;
    ConsoleState().sel_user = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kvm::ConsoleDispatch(&sock, Text(c.text, kOther));
        EXPECT_EQ(ConsoleState().lock_state, c.lock);
        EXPECT_EQ(ConsoleState().sel_user, c.user);
    }
    // A desk without users needs no login: unlocked with nobody.
    Records().local_kvm.user_count = 0;
    kvm::ConsoleDispatch(&sock, Text("LockState=0,-1", kOther));
    EXPECT_EQ(ConsoleState().lock_state, 0);
}

TEST_F(Senders, UserLoginAndUploadFileFromTheManagementServer) {
    Extender().ast_server_ip = "127.0.0.77";
    kvm::ConsoleDispatch(&sock, Text("UserLogin=1,0", "127.0.0.77"));
    EXPECT_EQ(ConsoleState().lock_state, 1);
    ConsoleState().lock_state = 0;
    kvm::ConsoleDispatch(&sock, Text("UserLogin=1,0", kOther));  // desk 1 is not 127.0.0.2
    EXPECT_EQ(ConsoleState().lock_state, 0);
    kvm::ConsoleDispatch(&sock, Text("UploadFile", "127.0.0.77"));
    EXPECT_EQ(ConsoleState().sel_user, -1);
    Extender().ast_server_ip = "192.168.1.233";
}

TEST_F(Senders, CallAnswersOnlyFromTheCalledDesk) {
    Records().kvm_num = 3;
    Records().kvms[2].rows = Records().kvms[2].columns = 1;
    Records().kvms[2].ip[0][0] = "127.0.0.41";
    Records().kvms[1].call_state = 1;
    // Desk 2 answers in desk 1's name: no stream goes anywhere.
    kvm::ConsoleDispatch(&sock, Text("CALL:ACCEPT,0,1,127.0.0.66", "127.0.0.41"));
    EXPECT_EQ(Records().kvms[1].call_state, 1);
    EXPECT_EQ(Sent(), "");
    // A master that is no address is refused, also from the called desk.
    kvm::ConsoleDispatch(&sock, Text("CALL:ACCEPT,0,1,1.2.3.4\",\"x\":\"", kDesk1));
    EXPECT_EQ(Records().kvms[1].call_state, 1);
    kvm::ConsoleDispatch(&sock, Text("CALL:ACCEPT,0,1,127.0.0.40", kDesk1));
    EXPECT_EQ(Records().kvms[1].call_state, 3);
    EXPECT_NE(Sent().find("{\"Type\":\"System\",\"Function\":\"setVencMuticast\",\"Value\":{\"name\":\"audio\","
                          "\"mcast_enable\":1,\"mcast_ip\":\"127.0.0.40\",\"mcast_port\":20001}}"),
              std::string::npos);
}

// ---- a flood from a node that is no peer ----

namespace {

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

// The sum of the counts "(N dropped)" of the lines.
unsigned DroppedSum(const std::vector<std::string>& lines) {
    unsigned sum = 0;
    for (const std::string& l : lines) {
        const size_t at = l.rfind('(');
        if (at != std::string::npos) sum += static_cast<unsigned>(std::atoi(l.c_str() + at + 1));
    }
    return sum;
}

}  // namespace

// Thousands of texts from an outsider: the console's trace of the texts
// and its refusal lines stay a few a second per sender (and family), the
// refusals count every datagram dropped, another sender has lines of its
// own meanwhile, and a text's control bytes are shown escaped.
TEST_F(Senders, AFloodFromAnOutsiderPrintsAFewLinesAndCountsTheRest) {
    avtest::LogCapture log;
    const std::string before = State();
    const std::vector<std::string> texts = {"OSDSTART", "LockState=0,0", "no such text", "ENTERMODE3"};
    const int kFlood = 4000;
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) kvm::ConsoleDispatch(&sock, Text(texts[i % texts.size()], kOutsider));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A second outsider, at once: its own lines.
    kvm::ConsoleDispatch(&sock, Text("OSDSTART", "127.0.0.67"));
    kvm::ConsoleDispatch(&sock, Text("ab\n\x1b[2J\x1b]0;t\x07" "forged", "127.0.0.68"));
    const std::string printed = testing::internal::GetCapturedStdout();
    std::string logged = log.Take();
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Sent(), "");

    const size_t periods = static_cast<size_t>(seconds) + 2;
    // The trace (the refusals' log lines are on the console too): one line
    // a period, and the count line after it.
    std::vector<std::string> traced;
    for (const std::string& l : LinesWith(printed, "from 127.0.0.66"))
        if (l.find("not a peer") == std::string::npos) traced.push_back(l);
    EXPECT_LE(traced.size(), 2 * periods) << printed.substr(0, 3000);
    EXPECT_FALSE(traced.empty());
    EXPECT_EQ(LinesWith(printed, "OSDSTART from 127.0.0.67").size(), 1u) << printed.substr(0, 3000);
    EXPECT_EQ(LinesWith(printed, "ab\\n\\x1b[2J\\x1b]0;t\\x07forged from 127.0.0.68").size(), 1u)
        << printed.substr(0, 3000);
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
    // Refusals: one line a period for each of the three families refused.
    const std::vector<std::string> refused = LinesWith(logged, "from 127.0.0.66 dropped: not a peer of this console");
    EXPECT_LE(refused.size(), 3 * periods) << logged.substr(0, 3000);
    EXPECT_EQ(LinesWith(logged, "OSD start from 127.0.0.67 dropped: not a peer of this console (1 dropped)").size(), 1u)
        << logged.substr(0, 3000);

    // A period later the next refusal of a family says how many of its kind
    // were dropped: with the lines before, every one of the flood.
    std::this_thread::sleep_for(OutsideLines::kPeriod + std::chrono::milliseconds(100));
    kvm::ConsoleDispatch(&sock, Text("OSDSTART", kOutsider));
    logged += log.Take();
    const std::vector<std::string> osd = LinesWith(logged, "OSD start from 127.0.0.66 dropped");
    EXPECT_EQ(DroppedSum(osd), kFlood / texts.size() + 1) << logged.substr(0, 3000);
}
