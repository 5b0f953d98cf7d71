// Diagnostic replies and maintenance commands of the JSON protocol: section
// datagrams to the sender or a named receiver, the registers and GPIO pins
// through the board's register file, the removal of settings files, the
// logger's settings.
#include <unistd.h>

#include <string>

#include "board_sim.h"
#include "commandmap_fixture.h"
#include "elog.h"

using avtest::Contains;

namespace {

// The request lists get_uuid first, yet the version section comes back first, so replies follow
// the handler table and not the order of keys in the JSON. The vector indices below depend on that
// order.
TEST_F(CommandTest, SystemMessagesAnswerEachItemInTableOrder) {
    avtest::WriteFile("/data/net.ini", "kEth0Ip=10.77.0.2\n");
    avtest::WriteFile("/data/software.ini", "kLuma=50\n");
    avtest::WriteFile("/uuid/uuid", "u-1\n");
    avtest::WriteFile("/version/version", "{\"software_version\": \"3.2.1\", \"x\": 1}\n");
    // These values reach the reply as kChn0_VI_W, kChn0_VI_H and kChn0_SrcFrmRate, added after the
    // lines of software.ini. They must be set before the command is sent.
    InputTiming().now_w = 1280;
    InputTiming().now_h = 720;
    InputTiming().now_f = 50;
    Command("getSystemMsg", "{\"get_uuid\":\"echo\",\"get_version\":\"echo\",\"get_net_config\":\"echo\","
                            "\"get_software_config\":\"echo\",\"get_hdmi_state\":\"echo\"}");
    std::vector<std::string> got = Replies();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "[version]\n{\"software_version\": \"3.2.1\", \"x\": 1}\n");
    EXPECT_EQ(got[1], "[uuid]\nu-1\n");
    EXPECT_EQ(got[2], "[get_hdmi_state]\nhdmi_state: false");
    EXPECT_EQ(got[3], "[software]\nkLuma=50\nkChn0_VI_W=1280\nkChn0_VI_H=720\nkChn0_SrcFrmRate=50\n");
    EXPECT_EQ(got[4], "[net]\nkEth0Ip=10.77.0.2\n");

    // The summary: one line per entry, the software version from its key.
    Command("getSystemMsg", "{\"get_sys_info\":\"echo\",\"get_media_message\":\"echo\"}");
    got = Replies();
    ASSERT_EQ(got.size(), 2u);
    // With nothing to report, a section still goes out with the word null as its body, so the
    // receiver gets a datagram for the item either way.
    EXPECT_EQ(got[0], "[media]\nnull\n");
    // The 16 characters compared are the 11 of the header with its newline and the 5 of "CPU: ".
    // What follows depends on the machine, so it is not compared.
    EXPECT_EQ(got[1].compare(0, 16, "[sys_info]\nCPU: "), 0) << got[1];
    EXPECT_TRUE(Contains(got[1], "\nSoftware Version: 3.2.1\n")) << got[1];
    EXPECT_TRUE(Contains(got[1], "\nUUID: u-1\n")) << got[1];
    EXPECT_TRUE(Contains(got[1], "\nKernel Version: #")) << got[1];
}

// Each item's value names its target: "echo" is the sender, "address@port" another receiver. An
// address without a port and a plain number are both refused, which leaves two replies at the
// sender out of five items. The refused ones show up only in the log.
TEST_F(CommandTest, LogItemsGoToTheirOwnTargets) {
    avtest::UdpPeer other;
    Command("getLog", "{\"get_bin_log\":\"echo\",\"get_hardware_info\":\"127.0.0.1@" + std::to_string(other.port()) +
                          "\",\"get_sys_msg\":\"echo\",\"get_vo_log\":\"10.77.0.2\",\"get_ai_log\":5}");
    std::vector<std::string> got = Replies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "[bin_log]\nnull\n");
    EXPECT_EQ(got[1], "[sys_msg]\nnull\n");  // the board script printed nothing
    std::string info;
    ASSERT_TRUE(other.Receive(info, 2000));
    EXPECT_EQ(info.compare(0, 16, "[hardware_info]\n"), 0);
    EXPECT_TRUE(Contains(info, "\"board\":\"BRD-01\""));
    // The script has to appear among the recorded calls, which shows that the null of sys_msg
    // comes from empty output and not from a script that was never started.
    EXPECT_TRUE(Contains(avtest::BoardToolCalls(), "sysmonitor.sh"));
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "GetVoLogHandler() failed!"));
    EXPECT_TRUE(Contains(log, "get json Invalid format"));
    EXPECT_TRUE(Contains(log, "GetAiLogHandler() failed!"));
}

// Three outcomes are told apart: a refused word gets an explanatory text, a command line outside
// the fixed set gets null, and uptime gets real output.
TEST_F(CommandTest, ShellMessagesRunOnlyFixedCommands) {
    Command("getShellMsg", "{\"cmd\":\"reboot -f\",\"reply_way\":\"echo\"}");
    std::vector<std::string> got = Replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "[shell_cmd]\nrm/reboot/poweroff/halt/kill are not supported in this API");
    Command("getShellMsg", "{\"cmd\":\"echo hi; touch /tmp/owned\",\"reply_way\":\"echo\"}");
    got = Replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "[shell_cmd]\nnull\n");
    // A non-zero result means the file does not exist, so the part after the semicolon was not
    // run. A file left there by something else would fail this check.
    EXPECT_NE(access("/tmp/owned", F_OK), 0);
    Command("getShellMsg", "{\"cmd\":\"uptime\",\"reply_way\":\"echo\"}");
    got = Replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].compare(0, 12, "[shell_cmd]\n"), 0);
    // The header takes 12 characters, so at least three more must follow it. The text of uptime
    // changes from run to run and cannot be compared.
    EXPECT_GT(got[0].size(), 14u);
    EXPECT_FALSE(avtest::BoardToolCalls().find("reboot") != std::string::npos);
}

// ---- registers and GPIO ----

struct RegCase {
    // Also becomes the last part of the test's name, so it must be unique within the suite and
    // hold only letters, digits and underscores.
    const char* name;
    const char* value;
    uint32_t before;
    uint32_t after;
};
// GoogleTest finds this overload by argument type and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }
class RegTest : public CommandTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(RegTest, RegisterIsChangedUnderItsMask) {
    const RegCase& c = GetParam();
    // The result is built from the old content, so the register is seeded before the command.
    board::WriteRegister(0x12040000, c.before);
    Command("operateReg", c.value);
    ExpectAck("operateReg");
    EXPECT_EQ(board::ReadRegister(0x12040000), c.after);
}

// The new content is the old one ANDed with the mask, then ORed with the value. Without a mask the
// old bits stay: 0x80000010 with 1 gives 0x80000011. With 7FFFFFFE, 0x80000011 becomes 0x10. The
// mask FFFFFFFE is cut to 0x7FFFFFFF, so bit 31 is lost but bit 0 survives, giving 0x11. A request
// without an address changes nothing and is still acknowledged.
INSTANTIATE_TEST_SUITE_P(
    Values, RegTest,
    ::testing::Values(
        RegCase{"OrValue", "{\"io_reg\":\"0x12040000\",\"io_value\":\"1\"}", 0x80000010, 0x80000011},
        RegCase{"MaskClearsBits", "{\"io_reg\":\"12040000\",\"io_value\":\"0\",\"io_mask\":\"7FFFFFFE\"}", 0x80000011,
                0x00000010},
        RegCase{"MaskSaturates", "{\"io_reg\":\"0x12040000\",\"io_value\":\"0\",\"io_mask\":\"FFFFFFFE\"}",
                0x80000011, 0x00000011},
        RegCase{"NoAddress", "{\"io_value\":\"1\"}", 0x5, 0x5}),
    [](const ::testing::TestParamInfo<RegCase>& info) { return info.param.name; });

struct GpioCase {
    const char* name;
    const char* value;
    // An empty string also lowers the expected number of datagrams from two to one.
    const char* reply;    // the pin-state reply ("" for none)
    const char* ack;      // the last reply
    const char* logged;
};
void PrintTo(const GpioCase& c, std::ostream* os) { *os << c.name; }
class GpioTest : public CommandTest, public ::testing::WithParamInterface<GpioCase> {};

const char kGpioAck[] = "{\"Type\":\"ACK\",\"Function\":\"setGpioReg\",\"Value\":0}";
const char kGpioErr[] = "{\"Type\":\"ACK\",\"Function\":\"setGpioReg\",\"Value\":\"0x100001\"}";

TEST_P(GpioTest, PinRequestsAreCheckedAndAnswered) {
    const GpioCase& c = GetParam();
    // Address bits 2 to 9 select the pins, so offset 0x4 is pin 0 of the group whose registers
    // start at 0x12290000.
    board::WriteRegister(0x12290004, 0x1);  // gpio20_0 high
    board::WriteRegister(0x12290400, 0xFF);
    board::WriteRegister(0x12160400, 0x0F);
    Command("setGpioReg", c.value);
    std::vector<std::string> got = Replies();
    // The pin state is sent before the acknowledgement, hence got[0] for the one and got.back()
    // for the other.
    ASSERT_EQ(got.size(), c.reply[0] ? 2u : 1u);
    if (c.reply[0]) {
        EXPECT_EQ(got[0], c.reply);
    }
    EXPECT_EQ(got.back(), c.ack);
    if (c.logged[0]) {
        EXPECT_TRUE(Contains(Log(), c.logged));
    }
}

// In io_reg the three parts are the mux offset, the mux value and the data address. The pin comes
// from that address: 0x20 is bit 5, less 2 gives pin 3, while 0x400 is bit 10 and gives pin 8,
// beyond the last pin, 7. A request by register has no group number, so its reply names the pin
// gpio-1_3.
INSTANTIATE_TEST_SUITE_P(
    Pins, GpioTest,
    ::testing::Values(
        GpioCase{"OutGpio5_3", "{\"io_name\":\"gpio5_3\",\"io_mode\":\"out\",\"io_write\":1}", "", kGpioAck,
                 "muxctrl_reg: 0x120f00a8, val: 0x1"},
        GpioCase{"InGpio20_0", "{\"io_name\":\"gpio20_0\",\"io_mode\":\"in\"}",
                 "{\"Type\":\"System\",\"Function\":\"setGpioReg\",\"Value\":{\"io_name\":\"gpio20_0\",\"io_value\":1}}",
                 kGpioAck, "muxctrl is JTAG_EN"},
        GpioCase{"GroupTooLarge", "{\"io_name\":\"gpio25_0\",\"io_mode\":\"in\"}", "", kGpioErr,
                 "setGpioReg->gpio_group or gpio Invalid format"},
        GpioCase{"PinTooLarge", "{\"io_name\":\"gpio3_8\",\"io_mode\":\"in\"}", "", kGpioErr,
                 "setGpioReg->gpio_group or gpio Invalid format"},
        GpioCase{"NoUnderscore", "{\"io_name\":\"gpio3-1\",\"io_mode\":\"in\"}", "", kGpioErr,
                 "setGpioReg->io_name Invalid format"},
        GpioCase{"NotAPin", "{\"io_name\":\"led3\",\"io_mode\":\"out\"}", "", kGpioErr,
                 "setGpioReg->io_name or io_reg Invalid format"},
        GpioCase{"BadMode", "{\"io_name\":\"gpio1_1\",\"io_mode\":\"both\"}", "", kGpioErr,
                 "setGpioReg->io_mode Invalid format"},
        GpioCase{"RegIn", "{\"io_reg\":\"0x144|0x0|0x12160020\",\"io_mode\":\"in\"}",
                 "{\"Type\":\"System\",\"Function\":\"setGpioReg\",\"Value\":{\"io_name\":\"gpio-1_3\",\"io_value\":0}}",
                 kGpioAck, "muxctrl_reg: 0x120f0144, val: 0x0"},
        GpioCase{"RegPin8", "{\"io_reg\":\"0x144|0x0|0x12160400\",\"io_mode\":\"in\"}", "", kGpioErr,
                 "setGpioReg->gpio_group or gpio Invalid format"},
        GpioCase{"RegTwoParts", "{\"io_reg\":\"0x144|0x12160020\",\"io_mode\":\"in\"}", "", kGpioErr,
                 "setGpioReg->io_reg Invalid format"}),
    [](const ::testing::TestParamInfo<GpioCase>& info) { return info.param.name; });

TEST_F(CommandTest, GpioRegistersOfOutputAndInput) {
    board::WriteRegister(0x120F00A8, 0);
    // Pin 0 is already an output here. Making pin 3 one too must add 0x08 and keep 0x01, which
    // gives 0x09.
    board::WriteRegister(0x121A0400, 0x01);
    Command("setGpioReg", "{\"io_name\":\"gpio5_3\",\"io_mode\":\"out\",\"io_write\":3}");
    EXPECT_EQ(board::ReadRegister(0x120F00A8), 1u);
    EXPECT_EQ(board::ReadRegister(0x121A0400), 0x09u);
    // Offset 0x20 selects pin 3 alone, whose level is bit 3. The io_write of 3 ends as a high
    // level.
    EXPECT_EQ(board::ReadRegister(0x121A0020) & 0x8u, 0x8u);
    // Bit 8 lies above the eight pins: 0x1FF cut to 0xFF and with bit 0 cleared is 0xFE.
    board::WriteRegister(0x12290400, 0x1FF);
    Command("setGpioReg", "{\"io_name\":\"gpio20_0\",\"io_mode\":\"in\"}");
    EXPECT_EQ(board::ReadRegister(0x12290400), 0xFEu);  // pin 0 an input, low 8 bits kept
}

// ---- files and logger ----

TEST_F(CommandTest, OnlyListedSettingsFilesAreRemoved) {
    avtest::WriteFile("/data/net.ini", "x\n");
    avtest::WriteFile("/data/venc.ini", "x\n");
    Command("removeFile", "{\"filename\":\"net.ini\"}");
    ExpectAck("removeFile");
    EXPECT_NE(access("/data/net.ini", F_OK), 0);
    // The path leads to the existing venc.ini, so the file's survival shows that the name is
    // checked as given, before any removal.
    Command("removeFile", "{\"filename\":\"../data/venc.ini\"}");
    std::vector<std::string> got = Replies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "{\"Type\":\"ACK\",\"Function\":\"removeFile\",\"Value\":\"0x100002\"}");
    EXPECT_EQ(access("/data/venc.ini", F_OK), 0);
    EXPECT_TRUE(Contains(Log(), "Host want to remove [../data/venc.ini] was prevented."));
    // A request without a filename is acknowledged as a success and not answered with an error.
    Command("removeFile", "{}");
    ExpectAck("removeFile");
}

TEST_F(CommandTest, LogServerFollowsTheSender) {
    avtest::UdpPeer server;
    // The command carries only an address; the port of the log server is taken from the control
    // peer, so it is pointed at this socket first.
    ControlPeer().gClientPort = server.port();
    Command("setLogConfig", "{\"server_ip\":\"127.0.0.1\",\"set_lvl\":\"x\"}");
    std::string hello;
    ASSERT_TRUE(server.Receive(hello, 2000));
    EXPECT_EQ(hello, "Welcome back, debugger!\n");
    EXPECT_EQ(elog_get_filter_lvl(), 5);
    // Other datagrams may arrive among the log lines, so all of them are searched for the message.
    std::vector<std::string> lines = server.Drain();
    bool logged = false;
    for (const std::string& l : lines) logged = logged || Contains(l, "setLogConfig->set_lvl Invalid format");
    EXPECT_TRUE(logged);
    Command("setLogConfig", "{\"server_ip\":\"null\"}");
    // Whatever was sent before the switch-off took effect is emptied out, otherwise the Receive
    // below would pick it up and fail the test.
    server.Drain();
    elog_e("COMMAND_JSON", "after");
    std::string none;
    // A passing run waits out the whole timeout, so it is kept much shorter than the 2000 used
    // where a datagram is expected.
    EXPECT_FALSE(server.Receive(none, 200));
    Command("setLogConfig", "{\"server_ip\":\"10.1.2\"}");
}

}  // namespace
