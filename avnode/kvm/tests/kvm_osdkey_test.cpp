// The OSD key thread against real datagrams on UDP 41238: key frames as
// hidsender sends them, the texts of the console thread, the UserLogin=
// multicast, the extender service's EnterOSD/Connect texts and the HDMI
// switch byte on the simulated UART.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ast_telnet.h"
#include "case_files.h"
#include "display_console.h"
#include "global.h"
#include "kvm.h"
#include "kvm_compose.h"
#include "kvm_console_state.h"
#include "kvm_group_member.h"
#include "kvm_test_util.h"
#include "node_test_util.h"
#include "proc_view.h"
#include "serial_sim.h"
#include "slow_machine.h"
#include "udpsocket.h"

// Each case finds the sandbox's files and the console's records as a
// fresh process in a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();
static const bool kConsoleFresh = kvmtest::FreshConsoleAroundEachCase();

namespace {

using namespace std::chrono_literals;

std::string Key(unsigned mod, unsigned usage, unsigned caps = 0) {
    const unsigned char f[12] = {0x57, 0xAB, 0x01, static_cast<unsigned char>(mod), 0, static_cast<unsigned char>(usage),
                                 0,    0,    0,    0,   0, static_cast<unsigned char>(caps)};
    return std::string(reinterpret_cast<const char*>(f), sizeof f);
}

// Keyboard usages of the frames sent here.
constexpr unsigned kUsageO = 0x12, kUsageA = 0x04, kF10 = 0x43;

// Key frames become key names through the console's KeyToStr; while that
// has no key table yet, the frame cases have nothing to test. (The key names
// themselves also arrive as texts, the way the console thread sends "ESC".)
bool KeyNamesAvailable() {
    std::string name;
    const std::string f = Key(1, kUsageA);
    KeyToStr(reinterpret_cast<const unsigned char*>(f.data()), name, 0);
    return !name.empty();
}

bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
    return nodetest::WaitFor(cond, ms);
}

class OsdKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings().gbEnKvmMode = 1;
        Extender().gEnableSdvoe = false;
        SharedDisplay().is_finishthd = 0;
        OsdLayout().kvm_size = hiSIZE_S{1920, 1080};
        ConsoleState().local_ip = "10.77.0.2";
        Records().local_kvm.kvm_id = 7;
        Records().local_kvm.columns = 2;
        Records().local_kvm.rows = 1;
        Records().local_kvm.pos_x = 1;
        Records().local_kvm.pos_y = 0;
        Records().local_kvm.ip[0][0] = "10.77.0.3";
        Records().local_kvm.ip[0][1] = "10.77.0.2";
        Records().local_kvm.target[0][0] = "10.77.0.60-1";
        Records().local_kvm.target[0][1] = "10.77.0.50-1";
        Records().local_kvm.level = 3;
        Records().local_kvm.mark_state = 0;
        Records().local_kvm.frame_tool = false;
        Records().local_kvm.push_user = -1;
        Records().local_kvm.push_col = 0;
        Records().local_kvm.push_row = 0;
        Records().users[0].name = "op";
        Records().users[0].password = "k5";
        Records().users[0].share = false;
        Records().users[0].mark = true;
        Records().users[0].level = 3;
        Records().users[0].group_count = 1;  // what KVM mode copies into the console record
        Records().users[0].group_list[0] = 0;
        Records().users[1].name = "guest";
        Records().users[1].password = "g";
        Records().users[1].share = true;
        Records().users[2].name = "other";
        Records().users[2].password = "x";
        Records().user_num = 3;
        Records().local_kvm.user_count = 2;
        Records().local_kvm.user_list[0] = 0;
        Records().local_kvm.user_list[1] = 1;
        Records().in_signals[0].id = "10.77.0.50-1";
        Records().in_signals[0].hotkey = "F10";
        Records().in_signals[1].id = "10.77.0.51-1";
        Records().in_signals[1].hotkey = "ctrl+a";
        Records().in_signal_num = 2;
        Records().in_group_num = 1;
        Records().in_groups[0].signal_count = 2;
        Records().in_groups[0].signal_list[0] = 0;
        Records().in_groups[0].signal_list[1] = 1;
        Records().local_kvm.group_count = 1;
        Records().local_kvm.group_list[0] = 0;
        ConsoleState().sel_user = -1;
        ConsoleState().lock_state = 1;
        ConsoleState().type_name = 1;
        ConsoleState().error_flg = 0;
        ConsoleState().user_name = "";
        ConsoleState().user_password = "";
        ConsoleState().ui_mode = 0;
        ConsoleState().scene_name_edit = 0;
        ConsoleState().sel_panel = -1;
        ConsoleState().enter_osd_finish = 0;
        ConsoleState().mouse_here = 0;
        ConsoleState().update_ui = 0;
    }
    void TearDown() override {
        if (thread_.valid()) {
            SharedDisplay().is_finishthd = 1;
            peer_.SendTo("127.0.0.1", KVM_OSD_PORT, "x");
            thread_.wait_for(3s);
        }
        delete Handles().ast;
        Handles().ast = nullptr;
    }

    void Start() {
        thread_ = std::async(std::launch::async, [] { recvKVMOSD(nullptr); });
        ASSERT_TRUE(WaitFor([] { return ConsoleState().enter_osd_finish == 1; }));
    }
    void Send(const std::string& d) { ASSERT_TRUE(peer_.SendTo("127.0.0.1", KVM_OSD_PORT, d)); }
    // Sends d, then a marker text that every state ignores ("F24" is no key
    // here), and waits until the thread has read the marker (the socket's
    // queue is empty): it has handled d and goes on reading.
    void SendAndSettle(const std::string& d) {
        Send(d);
        Send("F24");
        EXPECT_TRUE(WaitFor([] { return nodetest::UdpQueuedBytes(KVM_OSD_PORT) == 0; })) << d;
    }
    bool Ended(std::chrono::milliseconds wait = 3s) {
        return thread_.valid() && thread_.wait_for(wait) == std::future_status::ready;
    }

    avtest::UdpPeer peer_;
    std::future<void> thread_;
};

TEST_F(OsdKeyTest, StartCentresThePointerOnTheOwnScreen) {
    Start();
    EXPECT_EQ(PointerState().real_global_mouse_x, 1920 + 960);
    EXPECT_EQ(PointerState().real_global_mouse_y, 540);
    EXPECT_EQ(PointerState().cell.load().real_x, 1);
    EXPECT_EQ(PointerState().cell.load().real_y, 0);
    EXPECT_EQ(PointerState().mouse_x, 960);
    EXPECT_EQ(PointerState().mouse_y, 540);
    EXPECT_EQ(ConsoleState().kvm_dest_ip, "10.77.0.2");
    for (const JpegInfo& j : Records().jpeg_info) EXPECT_EQ(j.cur_signal, -1);
}

TEST_F(OsdKeyTest, LoginTypesTheFieldsAndAnnouncesTheUser) {
    // Listener of the UserLogin= multicast on the console port.
    UDPSocket group;
    ASSERT_GE(group.CreateUDPServer(KVM_PORT, false, true), 0);
    ASSERT_EQ(group.AddMemberShip(CONTROL_GROUP, "eth0", true, 0), 1);
    group.SetTimeOut(3, 0);

    Start();
    testing::internal::CaptureStdout();
    for (const char* k : {"o", "p", "F10", "TAB", "k", "a", "BACKSPACE", "KP5"}) Send(k);
    Send(Key(0, kUsageO).substr(0, 11));  // an 11-byte frame is no key
    ASSERT_TRUE(WaitFor([] { return ConsoleState().user_password == "k5"; }));
    EXPECT_EQ(ConsoleState().user_name, "op");
    EXPECT_EQ(ConsoleState().type_name, 0);
    Send("ENTER");
    ASSERT_TRUE(WaitFor([] { return ConsoleState().lock_state == 0; }));
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ConsoleState().sel_user, 0);
    EXPECT_EQ(ConsoleState().error_flg, 0);
    EXPECT_EQ(ConsoleState().mouse_here, 1);
    // Name keys are printed, password keys never.
    EXPECT_NE(out.find("get str:o\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("get str:k"), std::string::npos) << out;
    EXPECT_EQ(out.find("get str:KP5"), std::string::npos) << out;

    // The console port hears the console's other messages too (MOUSE:, ...).
    std::string login;
    char buf[128];
    for (int n; login.empty() && (n = group.RecvFrom(buf, sizeof buf)) > 0;) {
        const std::string text(buf, static_cast<size_t>(n));
        if (text.rfind("UserLogin=", 0) == 0) login = text;
    }
    EXPECT_EQ(login, "UserLogin=7,0");
}

TEST_F(OsdKeyTest, ASharedUserIsNotAnnounced) {
    UDPSocket group;
    ASSERT_GE(group.CreateUDPServer(KVM_PORT, false, true), 0);
    ASSERT_EQ(group.AddMemberShip(CONTROL_GROUP, "eth0", true, 0), 1);
    group.SetTimeOut(0, 300000);
    Start();
    ConsoleState().user_name = "guest";
    ConsoleState().user_password = "g";
    Send("KPENTER");
    ASSERT_TRUE(WaitFor([] { return ConsoleState().lock_state == 0; }));
    EXPECT_EQ(ConsoleState().sel_user, 1);
    char buf[128];
    for (int n; (n = group.RecvFrom(buf, sizeof buf)) > 0;)
        EXPECT_NE(std::string(buf, static_cast<size_t>(n)).rfind("UserLogin=", 0), 0u);
}

TEST_F(OsdKeyTest, LoginFailsForAUserNotListedAtThisConsole) {
    Start();
    ConsoleState().user_name = "other";  // a user of the configuration, not of this console
    ConsoleState().user_password = "x";
    SendAndSettle("ENTER");
    ASSERT_TRUE(WaitFor([] { return ConsoleState().error_flg == 1; }));
    EXPECT_EQ(ConsoleState().lock_state, 1);
    EXPECT_EQ(ConsoleState().sel_user, -1);
    SendAndSettle("ESC");
    ASSERT_TRUE(WaitFor([] { return ConsoleState().error_flg == 0; }));
    EXPECT_EQ(ConsoleState().user_name, "");
    EXPECT_EQ(ConsoleState().user_password, "");
    EXPECT_EQ(ConsoleState().type_name, 1);
}

TEST_F(OsdKeyTest, FieldEditingEdgeCases) {
    Start();
    ConsoleState().user_name = "ab";
    Send("TAB");
    Send("TAB");  // back in the name field, which TAB emptied
    ASSERT_TRUE(WaitFor([] { return ConsoleState().type_name == 1 && ConsoleState().user_name.empty(); }));
    Send("TAB");
    Send("BACKSPACE");  // empty password: nothing
    // A 12-byte datagram that is no key frame is a text up to its first zero.
    Send(std::string("z\0\0\0\0\0\0\0\0\0\0\0", 12));
    ASSERT_TRUE(WaitFor([] { return ConsoleState().user_password == "z"; }));
    EXPECT_EQ(ConsoleState().type_name, 0);
}

TEST_F(OsdKeyTest, UnlockedKeysOfTheOsd) {
    ConsoleState().lock_state = 0;
    ConsoleState().sel_user = 0;
    Records().local_kvm.mark_state = 1;
    Start();
    SendAndSettle("CTRL");  // Left Ctrl alone: the marking pen
    ASSERT_TRUE(WaitFor([] { return Records().local_kvm.frame_tool; }));
    SendAndSettle("ESC");  // leaves marking, keeps the OSD
    ASSERT_TRUE(WaitFor([] { return Records().local_kvm.mark_state == 0; }));
    EXPECT_FALSE(Records().local_kvm.frame_tool);
    EXPECT_FALSE(Ended(50ms));
    ConsoleState().ui_mode = 3;
    SendAndSettle("ESC");  // collaboration mode: nothing
    EXPECT_FALSE(Ended(100ms));
    ConsoleState().ui_mode = 0;
    ConsoleState().user_name = "op";
    SendAndSettle("HOME");  // log out
    ASSERT_TRUE(WaitFor([] { return ConsoleState().lock_state == 1; }));
    EXPECT_EQ(ConsoleState().user_name, "");
    EXPECT_EQ(ConsoleState().type_name, 1);
}

TEST_F(OsdKeyTest, HomeWithoutUsersKeepsTheConsoleUnlocked) {
    ConsoleState().lock_state = 0;
    Records().user_num = 0;
    Start();
    SendAndSettle("HOME");
    EXPECT_EQ(ConsoleState().lock_state, 0);
}

TEST_F(OsdKeyTest, HotKeySwitchesOnlyOnTheUnlockedConsolePage) {
    if (!KeyNamesAvailable()) GTEST_SKIP() << "no key names from KeyToStr yet";
    ConsoleState().lock_state = 0;
    ConsoleState().sel_user = 0;
    Records().local_kvm.push_user = 4;
    Start();
    PointerState().cell = PointerCell{0, 0};  // the pointer on the grid position of the accepted push
    // Locked, marking or another page: the hot key does nothing.
    ConsoleState().lock_state = 1;
    SendAndSettle(Key(1, kUsageA));
    ConsoleState().lock_state = 0;
    ConsoleState().ui_mode = 2;
    SendAndSettle(Key(0, kF10));
    ConsoleState().ui_mode = 0;
    SendAndSettle("F10");  // a hot key's name as a text is no key frame
    EXPECT_EQ(Records().local_kvm.push_user, 4);
    // Switching there ends the accepted push.
    SendAndSettle(Key(1, kUsageA));  // "ctrl+a": source 1
    ASSERT_TRUE(WaitFor([] { return Records().local_kvm.push_user == -1; }));
    EXPECT_EQ(Records().local_kvm.mark_level, 3);  // level x the user's Mark flag
}

TEST_F(OsdKeyTest, EscClosesTheOsdAndTellsTheExtenderService) {
    board::SimSerialPort uart(1);
    Handles().ast = new ast_telnet();
    ASSERT_EQ(Handles().ast->open_hdmi_port("com1"), 1);
    UDPSocket service;
    ASSERT_GE(service.CreateUDPServer(51235, false, true), 0);
    service.SetTimeOut(3, 0);
    Extender().gEnableSdvoe = true;
    Extender().ast_server_ip = "127.0.0.1";
    ConsoleState().lock_state = 0;
    ConsoleState().sel_user = 0;
    Records().local_kvm.ast_output = true;
    Records().local_kvm.cell_ast[0][1] = true;
    Start();
    char buf[256] = {0};
    int n = service.RecvFrom(buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "EnterOSD,10.77.0.3,10.77.0.2");
    EXPECT_EQ(uart.ReadExactly(1, 2000), std::vector<uint8_t>{'A'});

    Send("ESC");  // as the console thread closes the OSD
    ASSERT_TRUE(Ended());
    n = service.RecvFrom(buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "Connect,10.77.0.3|10.77.0.60-1,10.77.0.2|10.77.0.50-1");
    EXPECT_EQ(uart.ReadExactly(1, 2000), std::vector<uint8_t>{'A'});
    EXPECT_EQ(ConsoleState().lock_state, 0);
    thread_ = {};
}

TEST_F(OsdKeyTest, StopFlagEndsAfterTheNextDatagram) {
    UDPSocket service;
    ASSERT_GE(service.CreateUDPServer(51235, false, true), 0);
    service.SetTimeOut(3, 0);
    Extender().gEnableSdvoe = true;
    Extender().ast_server_ip = "127.0.0.1";
    Start();
    char buf[256] = {0};
    ASSERT_GT(service.RecvFrom(buf, sizeof buf - 1), 0);  // EnterOSD
    SharedDisplay().is_finishthd = 1;
    EXPECT_FALSE(Ended(100ms));
    Send("x");
    ASSERT_TRUE(Ended());
    const int n = service.RecvFrom(buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("Connect,", 0), 0u);
    thread_ = {};
}

TEST_F(OsdKeyTest, KeysAreIgnoredWhileKvmModeIsOff) {
    Start();
    Settings().gbEnKvmMode = 0;
    SendAndSettle("o");
    Settings().gbEnKvmMode = 1;
    SendAndSettle("p");
    ASSERT_TRUE(WaitFor([] { return ConsoleState().user_name == "p"; }));
}

}  // namespace

TEST_F(OsdKeyTest, OnlyALoadedRecordLogsInAndTheFieldsStayBounded) {
    Records().local_kvm.user_count = 3;
    Records().local_kvm.user_list[2] = 200;  // beyond the 3 loaded users: an empty record
    Start();
    SendAndSettle("ENTER");  // empty name and password
    ASSERT_TRUE(WaitFor([] { return ConsoleState().error_flg == 1; }));
    EXPECT_EQ(ConsoleState().sel_user, -1);
    EXPECT_EQ(ConsoleState().lock_state, 1);

    ConsoleState().user_name = std::string(254, 'n');
    Send("a");
    ASSERT_TRUE(WaitFor([] { return ConsoleState().user_name.size() == 255; }));
    SendAndSettle("b");
    EXPECT_EQ(ConsoleState().user_name.size(), 255u);
}

TEST_F(OsdKeyTest, KeysFromANodeOutsideTheDeskAreDropped) {
    Start();
    kvmtest::Peer outsider("127.0.0.66", 0);
    outsider.SendTo("127.0.0.1", KVM_OSD_PORT, "a");
    outsider.SendTo("127.0.0.1", KVM_OSD_PORT, "ESC");
    SendAndSettle("b");
    ASSERT_TRUE(WaitFor([] { return ConsoleState().user_name == "b"; }));
    EXPECT_FALSE(Ended(50ms));
}

// The scene list is the wall page's, on the open OSD (opening it lays the
// walls out anew and empties their scene lists).
TEST_F(OsdKeyTest, TheRenameButtonsEditTypesTheSceneTitle) {
    kvmtest::GroupMember member;
    ASSERT_TRUE(member.Join());
    kvmtest::Peer group(CONTROL_GROUP, PELOX_PORT);
    ConsoleState().lock_state = 0;
    ConsoleState().sel_user = 0;
    Start();
    Records().panel_num = 1;
    ConsoleState().sel_panel = 0;
    Records().panels[0].uuid = 7;
    Records().panels[0].scene_count = 1;
    Records().panels[0].sel_scene = 0;
    Records().panels[0].scenes[0].name = "KVM_x";
    Records().panels[0].scenes[0].title = "Old";
    ConsoleState().scene_on = 1;
    ConsoleState().scene_name_edit = 1;  // the rename button was pressed
    for (const char* k : {"BACKSPACE", "a", "SPACE", "b", "BACKSPACE", ";", "KP7", "c"}) Send(k);
    ASSERT_TRUE(WaitFor([] { return Records().panels[0].scenes[0].title == "a 7c"; }));
    EXPECT_EQ(ConsoleState().scene_name_edit, 2);
    Send("BACKSPACE");  // later ones take the last character only
    ASSERT_TRUE(WaitFor([] { return Records().panels[0].scenes[0].title == "a 7"; }));
    Send("ENTER");
    EXPECT_EQ(group.Recv(nodetest::Scaled(3000)), "{SaveScene;7;KVM_x,a 7}");
    EXPECT_TRUE(WaitFor([] { return ConsoleState().scene_name_edit == 0; }));  // set once the scene is sent
    SendAndSettle("x");  // no edit any more: the title stays
    EXPECT_EQ(Records().panels[0].scenes[0].title, "a 7");
}
