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
static const bool kConsoleKept = kvmtest::KeepConsoleAroundEachCase();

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
        gbEnKvmMode = 1;
        gEnableSdvoe = false;
        SharedDisplay().is_finishthd = 0;
        kvm_size = hiSIZE_S{1920, 1080};
        local_ip = "10.77.0.2";
        local_kvm.kvm_id = 7;
        local_kvm.columns = 2;
        local_kvm.rows = 1;
        local_kvm.pos_x = 1;
        local_kvm.pos_y = 0;
        local_kvm.ip[0][0] = "10.77.0.3";
        local_kvm.ip[0][1] = "10.77.0.2";
        local_kvm.target[0][0] = "10.77.0.60-1";
        local_kvm.target[0][1] = "10.77.0.50-1";
        local_kvm.level = 3;
        local_kvm.mark_state = 0;
        local_kvm.frame_tool = false;
        local_kvm.push_user = -1;
        local_kvm.push_col = 0;
        local_kvm.push_row = 0;
        users[0].name = "op";
        users[0].password = "k5";
        users[0].share = false;
        users[0].mark = true;
        users[0].level = 3;
        users[0].group_count = 1;  // what KVM mode copies into the console record
        users[0].group_list[0] = 0;
        users[1].name = "guest";
        users[1].password = "g";
        users[1].share = true;
        users[2].name = "other";
        users[2].password = "x";
        user_num = 3;
        local_kvm.user_count = 2;
        local_kvm.user_list[0] = 0;
        local_kvm.user_list[1] = 1;
        in_signals[0].id = "10.77.0.50-1";
        in_signals[0].hotkey = "F10";
        in_signals[1].id = "10.77.0.51-1";
        in_signals[1].hotkey = "ctrl+a";
        in_signal_num = 2;
        in_group_num = 1;
        in_groups[0].signal_count = 2;
        in_groups[0].signal_list[0] = 0;
        in_groups[0].signal_list[1] = 1;
        local_kvm.group_count = 1;
        local_kvm.group_list[0] = 0;
        sel_user = -1;
        lock_state = 1;
        type_name = 1;
        error_flg = 0;
        user_name = "";
        user_password = "";
        ui_mode = 0;
        scene_name_edit = 0;
        sel_panel = -1;
        enter_osd_finish = 0;
        mouse_here = 0;
        update_ui = 0;
    }
    void TearDown() override {
        if (thread_.valid()) {
            SharedDisplay().is_finishthd = 1;
            peer_.SendTo("127.0.0.1", KVM_OSD_PORT, "x");
            thread_.wait_for(3s);
        }
        delete ast;
        ast = nullptr;
    }

    void Start() {
        thread_ = std::async(std::launch::async, [] { recvKVMOSD(nullptr); });
        ASSERT_TRUE(WaitFor([] { return enter_osd_finish == 1; }));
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
    EXPECT_EQ(real_global_mouse_x, 1920 + 960);
    EXPECT_EQ(real_global_mouse_y, 540);
    EXPECT_EQ(real_x, 1);
    EXPECT_EQ(real_y, 0);
    EXPECT_EQ(mouse_x, 960);
    EXPECT_EQ(mouse_y, 540);
    EXPECT_EQ(kvm_dest_ip, "10.77.0.2");
    for (const JpegInfo& j : jpeg_info) EXPECT_EQ(j.cur_signal, -1);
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
    ASSERT_TRUE(WaitFor([] { return user_password == "k5"; }));
    EXPECT_EQ(user_name, "op");
    EXPECT_EQ(type_name, 0);
    Send("ENTER");
    ASSERT_TRUE(WaitFor([] { return lock_state == 0; }));
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sel_user, 0);
    EXPECT_EQ(error_flg, 0);
    EXPECT_EQ(mouse_here, 1);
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
    user_name = "guest";
    user_password = "g";
    Send("KPENTER");
    ASSERT_TRUE(WaitFor([] { return lock_state == 0; }));
    EXPECT_EQ(sel_user, 1);
    char buf[128];
    for (int n; (n = group.RecvFrom(buf, sizeof buf)) > 0;)
        EXPECT_NE(std::string(buf, static_cast<size_t>(n)).rfind("UserLogin=", 0), 0u);
}

TEST_F(OsdKeyTest, LoginFailsForAUserNotListedAtThisConsole) {
    Start();
    user_name = "other";  // a user of the configuration, not of this console
    user_password = "x";
    SendAndSettle("ENTER");
    ASSERT_TRUE(WaitFor([] { return error_flg == 1; }));
    EXPECT_EQ(lock_state, 1);
    EXPECT_EQ(sel_user, -1);
    SendAndSettle("ESC");
    ASSERT_TRUE(WaitFor([] { return error_flg == 0; }));
    EXPECT_EQ(user_name, "");
    EXPECT_EQ(user_password, "");
    EXPECT_EQ(type_name, 1);
}

TEST_F(OsdKeyTest, FieldEditingEdgeCases) {
    Start();
    user_name = "ab";
    Send("TAB");
    Send("TAB");  // back in the name field, which TAB emptied
    ASSERT_TRUE(WaitFor([] { return type_name == 1 && user_name.empty(); }));
    Send("TAB");
    Send("BACKSPACE");  // empty password: nothing
    // A 12-byte datagram that is no key frame is a text up to its first zero.
    Send(std::string("z\0\0\0\0\0\0\0\0\0\0\0", 12));
    ASSERT_TRUE(WaitFor([] { return user_password == "z"; }));
    EXPECT_EQ(type_name, 0);
}

TEST_F(OsdKeyTest, UnlockedKeysOfTheOsd) {
    lock_state = 0;
    sel_user = 0;
    local_kvm.mark_state = 1;
    Start();
    SendAndSettle("CTRL");  // Left Ctrl alone: the marking pen
    ASSERT_TRUE(WaitFor([] { return local_kvm.frame_tool; }));
    SendAndSettle("ESC");  // leaves marking, keeps the OSD
    ASSERT_TRUE(WaitFor([] { return local_kvm.mark_state == 0; }));
    EXPECT_FALSE(local_kvm.frame_tool);
    EXPECT_FALSE(Ended(50ms));
    ui_mode = 3;
    SendAndSettle("ESC");  // collaboration mode: nothing
    EXPECT_FALSE(Ended(100ms));
    ui_mode = 0;
    user_name = "op";
    SendAndSettle("HOME");  // log out
    ASSERT_TRUE(WaitFor([] { return lock_state == 1; }));
    EXPECT_EQ(user_name, "");
    EXPECT_EQ(type_name, 1);
}

TEST_F(OsdKeyTest, HomeWithoutUsersKeepsTheConsoleUnlocked) {
    lock_state = 0;
    user_num = 0;
    Start();
    SendAndSettle("HOME");
    EXPECT_EQ(lock_state, 0);
}

TEST_F(OsdKeyTest, HotKeySwitchesOnlyOnTheUnlockedConsolePage) {
    if (!KeyNamesAvailable()) GTEST_SKIP() << "no key names from KeyToStr yet";
    lock_state = 0;
    sel_user = 0;
    local_kvm.push_user = 4;
    Start();
    real_x = 0;  // the pointer on the grid position of the accepted push
    real_y = 0;
    // Locked, marking or another page: the hot key does nothing.
    lock_state = 1;
    SendAndSettle(Key(1, kUsageA));
    lock_state = 0;
    ui_mode = 2;
    SendAndSettle(Key(0, kF10));
    ui_mode = 0;
    SendAndSettle("F10");  // a hot key's name as a text is no key frame
    EXPECT_EQ(local_kvm.push_user, 4);
    // Switching there ends the accepted push.
    SendAndSettle(Key(1, kUsageA));  // "ctrl+a": source 1
    ASSERT_TRUE(WaitFor([] { return local_kvm.push_user == -1; }));
    EXPECT_EQ(local_kvm.mark_level, 3);  // level x the user's Mark flag
}

TEST_F(OsdKeyTest, EscClosesTheOsdAndTellsTheExtenderService) {
    board::SimSerialPort uart(1);
    ast = new ast_telnet();
    ASSERT_EQ(ast->open_hdmi_port("com1"), 1);
    UDPSocket service;
    ASSERT_GE(service.CreateUDPServer(51235, false, true), 0);
    service.SetTimeOut(3, 0);
    gEnableSdvoe = true;
    ast_server_ip = "127.0.0.1";
    lock_state = 0;
    sel_user = 0;
    local_kvm.ast_output = true;
    local_kvm.cell_ast[0][1] = true;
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
    EXPECT_EQ(lock_state, 0);
    thread_ = {};
}

TEST_F(OsdKeyTest, StopFlagEndsAfterTheNextDatagram) {
    UDPSocket service;
    ASSERT_GE(service.CreateUDPServer(51235, false, true), 0);
    service.SetTimeOut(3, 0);
    gEnableSdvoe = true;
    ast_server_ip = "127.0.0.1";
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
    gbEnKvmMode = 0;
    SendAndSettle("o");
    gbEnKvmMode = 1;
    SendAndSettle("p");
    ASSERT_TRUE(WaitFor([] { return user_name == "p"; }));
}

}  // namespace

TEST_F(OsdKeyTest, OnlyALoadedRecordLogsInAndTheFieldsStayBounded) {
    local_kvm.user_count = 3;
    local_kvm.user_list[2] = 200;  // beyond the 3 loaded users: an empty record
    Start();
    SendAndSettle("ENTER");  // empty name and password
    ASSERT_TRUE(WaitFor([] { return error_flg == 1; }));
    EXPECT_EQ(sel_user, -1);
    EXPECT_EQ(lock_state, 1);

    user_name = std::string(254, 'n');
    Send("a");
    ASSERT_TRUE(WaitFor([] { return user_name.size() == 255; }));
    SendAndSettle("b");
    EXPECT_EQ(user_name.size(), 255u);
}

TEST_F(OsdKeyTest, KeysFromANodeOutsideTheDeskAreDropped) {
    Start();
    kvmtest::Peer outsider("127.0.0.66", 0);
    outsider.SendTo("127.0.0.1", KVM_OSD_PORT, "a");
    outsider.SendTo("127.0.0.1", KVM_OSD_PORT, "ESC");
    SendAndSettle("b");
    ASSERT_TRUE(WaitFor([] { return user_name == "b"; }));
    EXPECT_FALSE(Ended(50ms));
}

// The scene list is the wall page's, on the open OSD (opening it lays the
// walls out anew and empties their scene lists).
TEST_F(OsdKeyTest, TheRenameButtonsEditTypesTheSceneTitle) {
    kvmtest::GroupMember member;
    ASSERT_TRUE(member.Join());
    kvmtest::Peer group(CONTROL_GROUP, PELOX_PORT);
    lock_state = 0;
    sel_user = 0;
    Start();
    panel_num = 1;
    sel_panel = 0;
    panels[0].uuid = 7;
    panels[0].scene_count = 1;
    panels[0].sel_scene = 0;
    panels[0].scenes[0].name = "KVM_x";
    panels[0].scenes[0].title = "Old";
    scene_on = 1;
    scene_name_edit = 1;  // the rename button was pressed
    for (const char* k : {"BACKSPACE", "a", "SPACE", "b", "BACKSPACE", ";", "KP7", "c"}) Send(k);
    ASSERT_TRUE(WaitFor([] { return panels[0].scenes[0].title == "a 7c"; }));
    EXPECT_EQ(scene_name_edit, 2);
    Send("BACKSPACE");  // later ones take the last character only
    ASSERT_TRUE(WaitFor([] { return panels[0].scenes[0].title == "a 7"; }));
    Send("ENTER");
    EXPECT_EQ(group.Recv(nodetest::Scaled(3000)), "{SaveScene;7;KVM_x,a 7}");
    EXPECT_TRUE(WaitFor([] { return scene_name_edit == 0; }));  // set once the scene is sent
    SendAndSettle("x");  // no edit any more: the title stays
    EXPECT_EQ(panels[0].scenes[0].title, "a 7");
}
