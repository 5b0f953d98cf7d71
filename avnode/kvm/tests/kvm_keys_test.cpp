// Key names of keyboard frames, and a hot key switching the controlled
// screen of the desk.
#include <gtest/gtest.h>

#include "kvm_test_util.h"
#include "udpsocket.h"

namespace {

// The modifier mask goes into byte 3 of the frame and the usage into byte 5, while caps is handed
// to KeyToStr as an argument of its own.
struct KeyCase {
    int mod, usage, caps;
    const char* name;
};

class KeyNames : public ::testing::TestWithParam<KeyCase> {};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

TEST_P(KeyNames, FromModifierUsageAndCaps) {
    const KeyCase& c = GetParam();
    unsigned char f[12] = {0x57, 0xAB, 0x01, static_cast<unsigned char>(c.mod), 0, static_cast<unsigned char>(c.usage)};
    // The old text lets the rows that expect an empty name prove that KeyToStr overwrites its
    // output even for a key without a name.
    std::string out = "stale";
    KeyToStr(f, out, c.caps);
    EXPECT_EQ(out, c.name);
}

// Shift and caps cancel out, so usage 0x04 with modifier 0x02 and caps 1 gives "a"; Ctrl and Alt
// together (0x05) give no prefix. The tests are named by index because gtest names cannot hold
// characters such as "+" or "|".
INSTANTIATE_TEST_SUITE_P(
    Table, KeyNames,
    ::testing::Values(KeyCase{0x01, 0x04, 0, "ctrl+a"}, KeyCase{0x01, 0x04, 1, "ctrl+A"}, KeyCase{0x02, 0x04, 1, "a"},
                      KeyCase{0x20, 0x04, 0, "A"}, KeyCase{0x02, 0x1E, 0, "!"}, KeyCase{0x00, 0x27, 0, "0"},
                      KeyCase{0x00, 0x31, 0, "\\"}, KeyCase{0x02, 0x31, 0, "|"}, KeyCase{0x02, 0x34, 0, "\""},
                      KeyCase{0x00, 0x35, 0, "`"}, KeyCase{0x02, 0x38, 0, "?"}, KeyCase{0x00, 0x32, 0, ""},
                      KeyCase{0x01, 0x00, 0, "CTRL"}, KeyCase{0x04, 0x64, 0, "ALT"}, KeyCase{0x05, 0x04, 0, "a"},
                      KeyCase{0x10, 0x28, 0, "ENTER"}, KeyCase{0x00, 0x45, 0, "F12"}, KeyCase{0x00, 0x52, 0, "UP"},
                      KeyCase{0x00, 0x62, 0, "KP0"}, KeyCase{0x00, 0x63, 0, "."}, KeyCase{0x00, 0x65, 0, "COMPOSE"},
                      KeyCase{0x00, 0x66, 0, ""}, KeyCase{0x04, 0x3A, 0, "alt+F1"}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return "Case" + std::to_string(i.index); });

TEST(KvmHotKey, SwitchesTheControlledScreen) {
    UDPSocket sock;
    ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
    kvmtest::SetGrid({"10.77.0.2", "127.0.0.2"});
    for (int c = 0; c < 4; ++c) Records().local_kvm.target[0][c] = "0.0.0.0";
    Records().in_signal_num = 1;
    Records().in_signals[0].id = "127.0.0.5-0";
    Records().in_signals[0].hotkey = "F2";
    Records().in_group_num = 1;
    Records().in_groups[0].signal_count = 1;
    Records().in_groups[0].signal_list[0] = 0;
    Records().local_kvm.group_count = 1;
    Records().local_kvm.group_list[0] = 0;
    // This is the address of grid column 1, so the switch has to land in target[0][1].
    ConsoleState().kvm_dest_ip = "127.0.0.2";
    kvmtest::Peer p2("127.0.0.2", PELOX_PORT);
    // Usage 0x3B is one above the 0x3A that the table names F1, so it reads as F2, the hot key of
    // source 0, which the desk lists through group 0.
    static const unsigned char frame[11] = {0x57, 0xAB, 0x01, 0, 0, 0x3B};
    kvm::ConsoleDispatch(&sock, kvm::Datagram{frame, 11, std::string(), "127.0.0.1", 1});
    EXPECT_EQ(Records().local_kvm.target[0][1], "127.0.0.5-0");
    EXPECT_EQ(PointerState().glTran, 100);
    EXPECT_EQ(ConsoleState().real_master, "10.77.0.2");
    EXPECT_EQ(p2.Recv(), "{SetWindows;100;127.0.0.5-0,,0,0,1920,1080}");
}
