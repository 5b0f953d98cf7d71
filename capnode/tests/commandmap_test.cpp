// capnode's JSON control protocol, the commands that need no running
// pipeline: dispatch and the Params rules, system and file commands, sync
// commands, the GPIO and register command and the diagnostics reports.
// Every text goes as a UDP datagram through the control front-end into the
// queue that capnode's control receive thread reads; the replies are the
// datagrams that come back.
#include <gtest/gtest.h>

#include "board_sim.h"
#include "case_files.h"
#include "command_fixture.h"
#include "networkinfo.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using namespace captest;

namespace {

// ---- Dispatch --------------------------------------------------------------------------

using Dispatch = CommandTest;

// SEQ serves as the probe: a Value that runs produces one ACK, a Value that is held back produces
// no datagram, so the reply count alone tells the two apart. The list passes as soon as one
// element is the node's address 10.77.0.2. The number 5 ahead of it in the second row is stepped
// over and does not end the search, while an empty list matches no node.
TEST_F(Dispatch, ControlledListDecidesWhetherTheValueRuns) {
    Control();
    struct Case {
        const char* params;
        bool runs;
    } cases[] = {
        {"{\"controlled\":[\"10.77.0.2\"]}", true},
        {"{\"controlled\":[\"10.77.0.99\",5,\"10.77.0.2\"]}", true},
        {"{\"controlled\":[\"10.77.0.99\"]}", false},
        {"{\"controlled\":[]}", false},
        {"{\"controlled\":\"10.77.0.99\"}", true},  // not a list: no effect
        {"{}", true},
    };
    for (const Case& c : cases) {
        // Params has to stand in front of Value, because items act in the order they are written
        // and the list must be known before the Value is reached.
        const auto got = RepliesTo(std::string("{\"Type\":\"T\",\"Function\":\"SEQ\",\"Params\":") + c.params +
                                   ",\"Value\":[\"kSysTTL\"]}");
        // A skipped Value is skipped once: the read-back behind it runs.
        ASSERT_EQ(got.size(), c.runs ? 1u : 0u) << c.params;
        if (c.runs) {
            EXPECT_EQ(got[0], "{\"Type\":\"T\",\"Function\":\"ACK\",\"Value\":{\"kSysTTL\":\"1\"}}");
        }
    }
}

// A usable receiver has the form address:port. The replies then go there instead of to the sender,
// so each step checks both ends: what the sender gets and what the other peer gets.
TEST_F(Dispatch, ReceiverRedirectsTheRepliesOfItsMessage) {
    Control();
    UdpPeer other(kNode);
    const std::string name = "{\"Function\":\"setHardwareName\",\"Params\":{\"receiver\":\"%s\"},"
                             "\"Value\":{\"hardware_name\":\"X\"}}";
    // Fills the two characters "%s" in a copy of the template, so the template itself can be used
    // again for each receiver.
    auto with = [&](const std::string& receiver) {
        std::string t = name;
        return t.replace(t.find("%s"), 2, receiver);
    };
    // The sender sees nothing here because the acknowledgement is on its way to the other peer's
    // port.
    EXPECT_TRUE(RepliesTo(with("10.77.0.2:" + std::to_string(other.port()))).empty());
    std::string d;
    ASSERT_TRUE(other.Receive(d, 3000));
    EXPECT_EQ(d, Ack("setHardwareName"));
    // Unusable receivers leave the sender as the reply address; a port
    // beyond 65535 is refused, not taken modulo 65536 (here: the other's).
    for (const std::string& r : {std::string("10.77.0.2"), std::string("10.77.0.2:"),
                                 std::string("123456789012345678901234:5000"),
                                 "10.77.0.2:" + std::to_string(other.port() + 65536)})
        EXPECT_EQ(RepliesTo(with(r)), std::vector<std::string>{Ack("setHardwareName")}) << r;
    // Silence at the other peer proves two things. The oversized port was not wrapped: with port
    // 40000 the text says 105536, which modulo 65536 would be 40000 again. And the receiver of the
    // first message is not remembered: the fallback is the sender of the current message, not the
    // last redirect.
    EXPECT_FALSE(other.Receive(d, 200));
}

// Type and Function are state of the dispatcher. Each item changes that state or acts on it the
// moment it is reached, and what is set stays set for later objects and later datagrams. The steps
// below build on each other, so their order matters.
TEST_F(Dispatch, ItemsActInDocumentOrder) {
    Control();
    StdoutCapture out;
    // An unknown Function and an unknown key: nothing runs, the rest goes
    // on. (From a sender of their own: the lines of refused items are
    // bounded per sender, and the cases before sent refused items too.)
    UdpPeer sender("127.0.0.31");
    sender.SendTo("127.0.0.1", 41234, "{\"Function\":\"noSuchCommand\",\"Value\":1}");
    // The refused command sends no reply, so the printed line is the sole sign that the message
    // was handled. The line names "Value" because a Value without a known Function has nothing to
    // run.
    EXPECT_TRUE(out.WaitFor("First-level keyword - \"Value\" not found"));
    sender.SendTo("127.0.0.1", 41234, "{\"Bogus\":1,\"Type\":\"T\",\"Function\":\"SEQ\",\"Value\":[\"kSysTTL\"]}");
    std::string reply;
    ASSERT_TRUE(sender.Receive(reply, 15000));  // in order: the first reply is SEQ's
    EXPECT_EQ(reply, "{\"Type\":\"T\",\"Function\":\"ACK\",\"Value\":{\"kSysTTL\":\"1\"}}");
    // Bogus stands ahead of the SEQ in the same text, so its line is already out once the SEQ
    // reply has come and no further wait is needed.
    EXPECT_TRUE(Contains(out.Text(), "First-level keyword - \"Bogus\" not found"));
    // Two Values run twice; a Type that is not a text is "null".
    EXPECT_EQ(RepliesTo("{\"Type\":7,\"Function\":\"SEQ\",\"Value\":[\"kSysTTL\"],\"Value\":[\"kRtspPort\"]}"),
              (std::vector<std::string>{"{\"Type\":\"null\",\"Function\":\"ACK\",\"Value\":{\"kSysTTL\":\"1\"}}",
                                        "{\"Type\":\"null\",\"Function\":\"ACK\",\"Value\":{\"kRtspPort\":\"554\"}}"}));
    // An array of commands: each object with the state the previous left;
    // a message without Function runs the kept one.
    EXPECT_EQ(RepliesTo("[{\"Type\":\"A\",\"Function\":\"SEQ\",\"Value\":[\"kSysTTL\"]},{\"Value\":[\"kRtspPort\"]}]"),
              (std::vector<std::string>{"{\"Type\":\"A\",\"Function\":\"ACK\",\"Value\":{\"kSysTTL\":\"1\"}}",
                                        "{\"Type\":\"A\",\"Function\":\"ACK\",\"Value\":{\"kRtspPort\":\"554\"}}"}));
    // Three separate datagrams. The first is not JSON, gets no reply and does not disturb the
    // state. The second only sets Type to B. The third has only a Value and runs with that Type
    // and with the SEQ kept from the array message before, hence a single reply.
    EXPECT_EQ(RepliesTo(std::vector<std::string>{"{SetWindows;1}", "{\"Type\":\"B\"}", "{\"Value\":[\"kOled\"]}"}),
              std::vector<std::string>{"{\"Type\":\"B\",\"Function\":\"ACK\",\"Value\":{\"kOled\":\"1\"}}"});
}

// ---- System and file commands --------------------------------------------------------------

using SystemCommands = CommandTest;

// One list with a good entry, an entry of an unknown name and another good entry. The bad one in
// the middle is reported and skipped, and the entry behind it is still stored.
TEST_F(SystemCommands, SetNetStoresBothInterfacesAndAppliesOnlyTheSpeed) {
    Control();
    StdoutCapture out;
    EXPECT_EQ(RepliesTo("{\"Function\":\"setNet\",\"Value\":["
                        "{\"name\":\"eth0\",\"ip\":\"10.1.1.5\",\"mask\":\"255.255.0.0\",\"gateway\":\"10.1.0.1\","
                        "\"dns\":\"8.8.8.8\",\"mac\":\"02:00:00:00:00:05\",\"speed\":100},"
                        "{\"name\":\"eth2\",\"ip\":\"1.1.1.1\"},"
                        "{\"name\":\"eth1\",\"ip\":\"192.168.9.9\",\"speed\":10}]}"),
              std::vector<std::string>{Ack("setNet")});
    EXPECT_TRUE(Contains(out.Text(), "set net->name Invalid format"));
    const std::string net = ReadFile("/data/net.ini");
    EXPECT_EQ(FileValue("/data/net.ini", "kEth0Ip"), "10.1.1.5");
    EXPECT_EQ(FileValue("/data/net.ini", "kEth0Mac"), "02:00:00:00:00:05");
    // A save of net.ini leaves net_old.ini with the same content, so the two are compared whole.
    EXPECT_EQ(ReadFile("/data/net_old.ini"), net);
    // The shell log shows the command as the node issued it, with its line break; the board tool
    // record shows that it also arrived at the tool.
    EXPECT_TRUE(ShellLog::Get().Has("ethtool -s eth0 autoneg off speed 100\n"));
    EXPECT_TRUE(Contains(BoardToolCalls(), "ethtool -s eth0 autoneg off speed 100"));
    // The line break in the pattern matters: without it "speed 10" would also be found inside
    // "speed 100", and the check could not tell eth1's speed from eth0's.
    EXPECT_FALSE(Contains(BoardToolCalls(), "speed 10\n"));
    // eth1 lives in venc.ini, which setNet does not write.
    EXPECT_EQ(Stored(Cfg::kEth1Ip), "192.168.9.9");
    EXPECT_NE(FileValue("/data/venc.ini", "kEth1Ip"), "192.168.9.9");

    // An object in place of the list: every member is an element without a name.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setNet\",\"Value\":{\"name\":\"eth0\",\"ip\":\"10.9.9.9\"}}"),
              std::vector<std::string>{Ack("setNet")});
    EXPECT_EQ(FileValue("/data/net.ini", "kEth0Ip"), "10.1.1.5");
}

// Sends most settings in one message and follows each to where it ends up: a file, a variable in
// memory or a shell command. A member that is refused is left at its old value and does not stop
// the others or change the answer, except for the node name tested at the end.
TEST_F(SystemCommands, SetBasicConfigStoresAndActs) {
    Control("", "BRD-05");
    LogCapture log;
    // Members not taken as sent are mixed in: rtsp_user is a number, so the stored user stays
    // admin; force_restart false is logged as invalid; and VGA is stored as HDMI on this board,
    // while the board BRD-06 keeps VGA.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"node_name\":\"Hall A\",\"edid\":2,"
                        "\"edid_from\":1,\"gain\":3,\"mcast_level\":4,\"mlt_ttl\":9,\"force_restart\":false,"
                        "\"eth_user\":\"eth1\",\"tftpd\":true,\"mcast_diff\":5,\"vi_module\":1,\"rtsp_port\":8554,"
                        "\"rtsp_user\":7,\"rtsp_passwd\":\"c2VjcmV0\",\"vi_input_model\":\"VGA\",\"auto_save\":1}}"),
              std::vector<std::string>{Ack("setBasicConfig")});
    // The node name goes to two places, a one-line file of its own and the kNodeName entry of
    // net.ini.
    EXPECT_EQ(ReadFile("/data/in_node_name"), "Hall A\n");
    EXPECT_EQ(FileValue("/data/net.ini", "kNodeName"), "Hall A");
    for (const auto& kv : std::vector<std::pair<const char*, const char*>>{
             {"kEdid", "2"}, {"kEdid_From", "1"}, {"kHdmiGain", "3"}, {"kMcastLevel", "4"}, {"kSysTTL", "9"},
             {"kSysEthUser", "eth1"}, {"kChn0_VI_Module", "1"}, {"kRtspPort", "8554"}, {"kRtspUser", "admin"},
             {"kRtspPasswd", "c2VjcmV0"}, {"kViInputModel", "HDMI"}, {"kAutoSave", "1"}})
        EXPECT_EQ(FileValue("/data/venc.ini", kv.first), kv.second) << kv.first;
    // The multicast level and the TTL take effect in the running process too, not just in
    // venc.ini.
    EXPECT_EQ(capnode::MultCastCtrl_num.load(), 4);
    EXPECT_EQ(capnode::ttl, 9);
    // An edid of 2 selects the custom EDID, which this board takes from the input directory; other
    // boards use another one, see EdidSourceFollowsTheBoard.
    EXPECT_TRUE(ShellLog::Get().Has("mv /home/input/custom_edid.bin /home/public"));
    EXPECT_TRUE(ShellLog::Get().Has("udpsvd -vE 0 69 tftpd -c " + CurrentDir() + " &"));
    EXPECT_TRUE(log.WaitFor("set sys->force_restart Invalid format"));

    // A name with a line break would add lines to net.ini: refused whole,
    // and the answer says so; the other members are taken.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"node_name\":\"a\\nkEth0Ip=1.2.3.4\","
                        "\"tftpd\":false}}"),
              std::vector<std::string>{Ack("setBasicConfig", 1)});
    EXPECT_EQ(ReadFile("/data/in_node_name"), "Hall A\n");
    // Still the default address: the text behind the line break did not become a line of its own
    // in net.ini. The node name file also keeps the earlier name, so nothing of the refused value
    // was written.
    EXPECT_EQ(FileValue("/data/net.ini", "kEth0Ip"), "0.0.0.0");
    // tftpd false came behind the refused name in the same message and was still carried out.
    EXPECT_TRUE(ShellLog::Get().Has("killall -9 udpsvd"));
}

// The board name decides from which directory the custom EDID is moved, and whether the input
// model VGA is accepted. The name is changed in memory between the messages, so one control
// session covers several boards.
TEST_F(SystemCommands, EdidSourceFollowsTheBoard) {
    Control();
    for (const char* board : {"BRD-29", "BRD-31"}) {
        capnode::CopyText(capnode::hw_info_, board);
        RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"edid\":2}}");
        // The whole command list is compared, so this also proves that the message starts nothing
        // else. That is why the log is cleared after each board.
        EXPECT_EQ(ShellLog::Get().Commands(),
                  std::vector<std::string>{"mv /home/processor/custom_edid.bin /home/public"})
            << board;
        ShellLog::Get().Clear();
    }
    capnode::CopyText(capnode::hw_info_, "BRD-06");
    RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"edid\":4,\"vi_input_model\":\"VGA\"}}");
    // Only the stored number changes with edid 4: no file is moved.
    EXPECT_TRUE(ShellLog::Get().Commands().empty());
    EXPECT_EQ(FileValue("/data/venc.ini", "kEdid"), "4");
    EXPECT_EQ(FileValue("/data/venc.ini", "kViInputModel"), "VGA");
}

// The node name is written first, then the node syncs twice and reboots. No reply is sent, and the
// port in the same message reaches neither venc.ini nor the settings in memory.
TEST_F(SystemCommands, ForceRestartRebootsBeforeAnythingElseIsSaved) {
    Control();
    // Taken before the message so that the file can be compared whole afterwards; a save that
    // rewrote any setting would show.
    const std::string before = ReadFile("/data/venc.ini");
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"node_name\":\"N\",\"force_restart\":true,"
                          "\"rtsp_port\":8554}}")
                    .empty());
    EXPECT_EQ(ShellLog::Get().Commands(), (std::vector<std::string>{"sync\n", "sync\n", "reboot - f\n"}));
    EXPECT_TRUE(Contains(BoardToolCalls(), "reboot - f"));
    EXPECT_EQ(ReadFile("/data/in_node_name"), "N\n");
    EXPECT_EQ(ReadFile("/data/venc.ini"), before);
    // The value in memory is checked as well as the file, since a setting could be changed in
    // memory and merely not be saved yet.
    EXPECT_EQ(Stored(Cfg::kRtspPort), "554");
}

// fix_mac copies the hardware address of the running interface into net.ini, but only while no
// address is stored there. The first message finds none and fills it; after setNet has stored one,
// the second message leaves it alone.
TEST_F(SystemCommands, FixMacFillsOnlyAnUnsetEth0Mac) {
    Control();
    NetworkInfo info;
    char mac[32] = {};
    // The address is read from the system by the same class, so the expected value is whatever
    // this host's eth0 has. Without an eth0 there is nothing to compare, hence the assertion.
    ASSERT_EQ(info.GetNetworkInfo("eth0", NetworkInfo::IF_HWADDR, mac), 1);
    LogCapture log;
    RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"fix_mac\":1}}");
    EXPECT_EQ(FileValue("/data/net.ini", "kEth0Mac"), mac);
    EXPECT_TRUE(log.WaitFor("Get mac failed!"));  // there is no eth1
    // A failed lookup of eth1 does not stop eth0 from being filled; the second address is reported
    // as zeros.
    EXPECT_TRUE(log.WaitFor(std::string("mac[0]: ") + mac + " mac[1]: 00:00:00:00:00:00"));
    // Stores an address that differs from the interface's own, so that a second copy by fix_mac
    // would be visible in the file.
    RepliesTo("{\"Function\":\"setNet\",\"Value\":[{\"name\":\"eth0\",\"mac\":\"02:11:22:33:44:55\"}]}");
    RepliesTo("{\"Function\":\"setBasicConfig\",\"Value\":{\"fix_mac\":1}}");
    EXPECT_EQ(FileValue("/data/net.ini", "kEth0Mac"), "02:11:22:33:44:55");
    EXPECT_EQ(FileValue("/data/venc.ini", "kSysFixMac"), "1");
}

// Two kinds of refusal are told apart: a name that is missing or not a text gets no reply, while a
// text that cannot be stored is answered with code 1. Neither changes the file.
TEST_F(SystemCommands, HardwareNameFileAndRefusals) {
    Control();
    EXPECT_EQ(RepliesTo("{\"Function\":\"setHardwareName\",\"Value\":{\"hardware_name\":\"Encoder 7\"}}"),
              std::vector<std::string>{Ack("setHardwareName")});
    EXPECT_EQ(ReadFile("/version/hardware_name"), "Encoder 7\n");
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setHardwareName\",\"Value\":{\"hardware_name\":3}}").empty());
    EXPECT_TRUE(RepliesTo("{\"Function\":\"setHardwareName\",\"Value\":{}}").empty());
    // The file is one line: a name with a line break is refused.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setHardwareName\",\"Value\":{\"hardware_name\":\"a\\nb\"}}"),
              std::vector<std::string>{Ack("setHardwareName", 1)});
    EXPECT_EQ(ReadFile("/version/hardware_name"), "Encoder 7\n");
}

// The name is compared as a whole with the names the command accepts. A path, relative or
// absolute, or an accepted name with something appended is answered with code 2. Code -1 comes
// back both after a removal and when no usable filename was given, so the code alone does not show
// that a file went; the test therefore looks at the file as well.
TEST_F(SystemCommands, RemoveFileOnlyTheNodesOwnFiles) {
    Control();
    // The files have to exist beforehand, or their absence afterwards would prove nothing.
    // venc.ini is already there once the control session is up.
    WriteFile("/data/media.json", "{}");
    WriteFile("/data/remserial.ini", "x");
    WriteFile("/tmp/victim", "x");
    StdoutCapture out;
    struct Case {
        const char* value;
        int code;
        const char* removed;
    } cases[] = {
        {"{\"filename\":\"media.json\"}", -1, "/data/media.json"},
        {"{\"filename\":\"remserial.ini\"}", -1, "/data/remserial.ini"},
        {"{\"filename\":\"venc.ini\"}", -1, "/data/venc.ini"},
        {"{\"filename\":\"../tmp/victim\"}", 2, nullptr},
        {"{\"filename\":\"/tmp/victim\"}", 2, nullptr},
        {"{\"filename\":\"venc.ini.tmp\"}", 2, nullptr},
        {"{\"filename\":5}", -1, nullptr},
        {"{}", -1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RepliesTo(std::string("{\"Function\":\"removeFile\",\"Value\":") + c.value + "}"),
                  std::vector<std::string>{Ack("removeFile", c.code)})
            << c.value;
        // Rows without a path expect no removal, so there is nothing to look for.
        if (c.removed) {
            EXPECT_NE(access(c.removed, F_OK), 0) << c.removed;
        }
    }
    // The same file was named once by a relative and once by an absolute path and survived both.
    EXPECT_EQ(ReadFile("/tmp/victim"), "x");
    EXPECT_TRUE(Contains(out.Text(), "Host want to remove [/data/media.json]"));
    EXPECT_TRUE(Contains(out.Text(), "Host want to remove [../tmp/victim] was prevented."));
}

// Only the file is removed. Since the settings live on in memory, any later command that saves
// writes them all out again, including the snapshot width set at the start.
TEST_F(SystemCommands, DeleteConfigRemovesVencIniWithoutAReply) {
    Control("kChn0_Snap_W=640\n");
    // Makes sure the value was in the file before the removal, so that finding it at the end means
    // it was written back.
    ASSERT_EQ(FileValue("/data/venc.ini", "kChn0_Snap_W"), "640");
    EXPECT_TRUE(RepliesTo("{\"Function\":\"deleteConfig\",\"Value\":0}").empty());
    EXPECT_NE(access("/data/venc.ini", F_OK), 0);
    // The values in memory stay and come back with the next save.
    EXPECT_EQ(RepliesTo("{\"Function\":\"setAuMulticast\",\"Value\":{}}").size(), 1u);
    EXPECT_EQ(FileValue("/data/venc.ini", "kChn0_Snap_W"), "640");
}

// The answer follows the request list element by element. A name may end in "=", and then the key
// in the reply carries it too. A number, an unknown name and a name in the wrong case are left out
// without an error. A name asked for twice is answered twice, so the reply object can hold the
// same key two times.
TEST_F(SystemCommands, SeqReadsSettingsBackByName) {
    Control();
    EXPECT_EQ(RepliesTo("{\"Type\":\"Fast\",\"Function\":\"SEQ\",\"Value\":[\"kChn0_VI_W\",\"kChn0_VI_H=\",3,"
                        "\"kNoSuchKey\",\"kchn0_vi_w\",\"kChn0_VI_W\"]}"),
              std::vector<std::string>{"{\"Type\":\"Fast\",\"Function\":\"ACK\",\"Value\":{\"kChn0_VI_W\":\"1920\","
                                       "\"kChn0_VI_H=\":\"1080\",\"kChn0_VI_W\":\"1920\"}}"});
    // Asking for nothing still gets an answer, with an empty object.
    EXPECT_EQ(RepliesTo("{\"Type\":\"Fast\",\"Function\":\"SEQ\",\"Value\":[]}"),
              std::vector<std::string>{"{\"Type\":\"Fast\",\"Function\":\"ACK\",\"Value\":{}}"});
}

// ---- Sync commands -------------------------------------------------------------------------

using SyncCommands = CommandTest;

// The name member picks the side: "vo" works on the kTick settings and the process pacer, "vi" on
// the kViTick settings and vi_pacer. A value that fails its check keeps what was stored. The steps
// depend on the role left by the one before.
TEST_F(SyncCommands, SetPacerStoresCheckedOptionsAndStopsPacerOnARoleChange) {
    Control();
    // The node must start as a slave here, or the first message would not be a role change and
    // would stop nothing.
    ASSERT_EQ(capnode::gb_master.load(), 0);
    StdoutCapture out;
    EXPECT_EQ(RepliesTo("{\"Function\":\"setPacer\",\"Value\":{\"name\":\"vo\",\"module\":\"master\",\"auto\":true,"
                        "\"rate\":60,\"offset\":-900,\"master_delay\":-1,\"master_ip\":\"10.77.0.50\","
                        "\"master_port\":10101}}"),
              std::vector<std::string>{Ack("setPacer")});
    EXPECT_EQ(ShellLog::Get().Commands(), std::vector<std::string>{"killall pacer"});
    EXPECT_EQ(capnode::gb_master.load(), 1);
    EXPECT_TRUE(Contains(out.Text(), "pacer->offset Invalid format"));
    // The refused offset of -900 leaves 80 in the file, while a master_delay of -1 is a permitted
    // value and is stored.
    for (const auto& kv : std::vector<std::pair<const char*, const char*>>{
             {"kTickModule", "master"}, {"kTickAuto", "1"}, {"kTickRate", "60"}, {"kTickOffset", "80"},
             {"kTickMDelay", "-1"}, {"kTickServerIp", "10.77.0.50"}, {"kTickServerPort", "10101"}})
        EXPECT_EQ(FileValue("/data/venc.ini", kv.first), kv.second) << kv.first;
    // The same role again: nothing is stopped.
    ShellLog::Get().Clear();
    RepliesTo("{\"Function\":\"setPacer\",\"Value\":{\"name\":\"vo\",\"module\":\"master\",\"rate\":30}}");
    EXPECT_TRUE(ShellLog::Get().Commands().empty());
    // The input side: checked values, vi_pacer stopped in every case.
    RepliesTo("{\"Function\":\"setPacer\",\"Value\":{\"name\":\"vi\",\"rate\":2000,\"module\":\"boss\","
              "\"master_delay\":16700}}");
    EXPECT_EQ(ShellLog::Get().Commands(), std::vector<std::string>{"killall vi_pacer"});
    EXPECT_TRUE(Contains(out.Text(), "pacer->rate Invalid format"));
    EXPECT_TRUE(Contains(out.Text(), "pacer->module Invalid format"));
    // The rate 2000 was refused and the stored 512 remains; a master_delay of 16700 likewise
    // leaves the -1.
    EXPECT_EQ(FileValue("/data/venc.ini", "kViTickRate"), "512");
    EXPECT_EQ(FileValue("/data/venc.ini", "kViTickMDelay"), "-1");
    // The daemon's own form (no name) stores nothing; the stored role decides.
    ShellLog::Get().Clear();
    EXPECT_EQ(RepliesTo("{\"Function\":\"setPacer\",\"Value\":{\"module\":\"slave\"}}"),
              std::vector<std::string>{Ack("setPacer")});
    // The nameless message asked for slave, but the stored role is still master. As that is the
    // role already in force, no process is stopped.
    EXPECT_EQ(FileValue("/data/venc.ini", "kTickModule"), "master");
    EXPECT_TRUE(ShellLog::Get().Commands().empty());
    // With the name given, the same wish is stored, and this time it is a change: pacer is stopped
    // and the node is no longer master.
    RepliesTo("{\"Function\":\"setPacer\",\"Value\":{\"name\":\"vo\",\"module\":\"slave\"}}");
    EXPECT_EQ(ShellLog::Get().Commands(), std::vector<std::string>{"killall pacer"});
    EXPECT_EQ(capnode::gb_master.load(), 0);
}

// The node becomes master when master_ip is its own stored address or the loopback address, and
// slave for other addresses. A member that is absent keeps its last value, so the rows below must
// run in this order.
TEST_F(SyncCommands, SetViSyncRoleAndPeerTable) {
    Control();
    // With no address of its own stored ("0.0.0.0"), no master address names the node.
    RepliesTo("{\"Function\":\"setViSync\",\"Value\":{\"master_ip\":\"10.0.0.0\"}}");
    EXPECT_EQ(capnode::vi_master.load(), 0);
    RepliesTo("{\"Function\":\"setNet\",\"Value\":[{\"name\":\"eth0\",\"ip\":\"192.168.1.10\"}]}");
    struct Case {
        std::string value;
        int master;
        std::vector<std::string> peers;
    } cases[] = {
        // An address that merely holds ours is another node's.
        {"{\"master_ip\":\"192.168.1.100\",\"ip_table\":\"10.0.0.1#10.0.0.2#\",\"times\":2}", 0,
         {"10.0.0.1", "10.0.0.2"}},
        {"{\"master_ip\":\"192.168.1.10\"}", 1, {"10.0.0.1", "10.0.0.2"}},
        {"{\"master_ip\":\"x127.0.0.1\"}", 0, {"10.0.0.1", "10.0.0.2"}},
        {"{\"master_ip\":\"10.0.0.9\",\"ip_table\":\"10.0.0.1##10.0.0.3\"}", 0, {"10.0.0.1", "", "10.0.0.3"}},
        {"{\"master_ip\":\"127.0.0.1\",\"ip_table\":\"10.0.0.7\",\"times\":3}", 1, {"10.0.0.7"}},
        {"{\"ip_table\":\"\"}", 1, {""}},
    };
    std::string all;
    for (int i = 1; i <= 25; ++i)
        all += "10.1.0." + std::to_string(i) + "#";
    for (const Case& c : cases) {
        EXPECT_EQ(RepliesTo("{\"Function\":\"setViSync\",\"Value\":" + c.value + "}"),
                  std::vector<std::string>{Ack("setViSync")});
        EXPECT_EQ(capnode::vi_master.load(), c.master) << c.value;
        // Must hold before the loop, since the entries are only compared up to the expected count.
        ASSERT_EQ(capnode::ip_num.load(), static_cast<int>(c.peers.size())) << c.value;
        for (size_t i = 0; i < c.peers.size(); ++i)
            EXPECT_STREQ(capnode::ip_map[i], c.peers[i].c_str()) << c.value;
    }
    EXPECT_EQ(capnode::vi_sync_time.load(), 2);  // "times":3 kept the old value
    EXPECT_STREQ(capnode::masterIP, "127.0.0.1");
    EXPECT_EQ(FileValue("/data/venc.ini", "kViSyncModule"), "master");
    RepliesTo("{\"Function\":\"setViSync\",\"Value\":{\"ip_table\":\"" + all + "\",\"tovar_rtsp\":1,\"vi_sync\":1}}");
    EXPECT_EQ(capnode::ip_num.load(), 20);
    EXPECT_STREQ(capnode::ip_map[19], "10.1.0.20");
    EXPECT_EQ(capnode::tovar_rtsp, 1);
    EXPECT_EQ(FileValue("/data/venc.ini", "kViSyncEnable"), "1");
}

// ---- GPIO and register command ------------------------------------------------------------------

using GpioCommand = CommandTest;

// Each group has its own register block: group 13 at 0x12220000, group 20 at 0x12290000. The
// direction register is at offset 0x400, one bit per pin. A data address carries the pin's bit
// shifted left by two: pin 6 is 0x40, so its offset is 0x100. The steps preset registers to values
// that make the following write, or the lack of one, visible.
TEST_F(GpioCommand, PinsByNameAndByRegisters) {
    Control();
    board::WriteRegister(0x12220100, 0x40);  // gpio13_6 reads high
    // Two other direction bits are set beforehand. Switching pin 6 to output must add 0x40 and
    // keep them: 0x81 becomes 0xC1.
    board::WriteRegister(0x12220400, 0x81);
    const std::string gpio = "{\"Type\":\"Io\",\"Function\":\"setGpioReg\",\"Value\":";
    // Drive gpio13_6 high: multiplexer, direction bit 6, the pin's data address.
    EXPECT_EQ(RepliesTo(gpio + "{\"io_name\":\"gpio13_6\",\"io_mode\":\"out\",\"io_write\":1}}"),
              std::vector<std::string>{Ack("setGpioReg")});
    // A value the pin does not use, so the 0 read after the next command shows that the
    // multiplexer really was written.
    board::WriteRegister(0x120F02CC, 0x55);
    EXPECT_EQ(board::ReadRegister(0x12220400), 0xC1u);
    EXPECT_EQ(board::ReadRegister(0x12220100), 0x40u);
    // io_write 2 drives the pin low (bit 0).
    RepliesTo(gpio + "{\"io_name\":\"gpio13_6\",\"io_mode\":\"out\",\"io_write\":2}}");
    EXPECT_EQ(board::ReadRegister(0x120F02CC), 0u);
    EXPECT_EQ(board::ReadRegister(0x12220100) & 0x40u, 0u);
    // Read it: direction bit cleared (low 8 bits kept), the level in the reply.
    board::WriteRegister(0x12220100, 0x40);
    // Bit 8 is set on top of 0xC1. Switching to input keeps the low 8 bits, which gives 0xC1, and
    // then clears bit 6, which gives 0x81.
    board::WriteRegister(0x12220400, 0x1C1);
    // Reading a pin gives two datagrams, first the level and then the acknowledgement. The level
    // is 1 although the register reads 0x40: it is the state of the pin, not the register value.
    EXPECT_EQ(RepliesTo(gpio + "{\"io_name\":\"gpio13_6\",\"io_mode\":\"in\"}}"),
              (std::vector<std::string>{
                  "{\"Type\":\"Io\",\"Function\":\"setGpioReg\",\"Value\":{\"io_name\":\"gpio13_6\",\"io_value\":1}}",
                  Ack("setGpioReg")}));
    EXPECT_EQ(board::ReadRegister(0x12220400), 0x81u);
    // By registers: mux 0x14C value 3, data address 0x12220020 (bit 3).
    board::WriteRegister(0x12220020, 0);
    // The three fields are hexadecimal: multiplexer offset, multiplexer value, data address. The
    // pin is worked out from the address: offset 0x20 shifted right by two is 8, which is bit 3.
    // No group was named, so the reply shows -1 for it.
    EXPECT_EQ(RepliesTo(gpio + "{\"io_reg\":\"14C|3|12220020\",\"io_mode\":\"in\"}}"),
              (std::vector<std::string>{
                  "{\"Type\":\"Io\",\"Function\":\"setGpioReg\",\"Value\":{\"io_name\":\"gpio-1_3\",\"io_value\":0}}",
                  Ack("setGpioReg")}));
    EXPECT_EQ(board::ReadRegister(0x120F014C), 3u);
    // A JTAG pin: no multiplexer write.
    board::WriteRegister(0x120F0000, 0x77);
    RepliesTo(gpio + "{\"io_name\":\"gpio20_1\",\"io_mode\":\"out\",\"io_write\":1}}");
    EXPECT_EQ(board::ReadRegister(0x120F0000), 0x77u);
    // Pin 1 of group 20: direction bit 0x2, and data offset 0x8, which is 0x2 shifted left by two.
    // Both are written although the multiplexer step is left out.
    EXPECT_EQ(board::ReadRegister(0x12290400), 0x2u);
    EXPECT_EQ(board::ReadRegister(0x12290008), 0x2u);
}

// Every row must be turned down before the first register write, because a half-done request would
// leave a pin switched to another function or direction. The answer has code 1 for all of them;
// which check failed is only told in the log.
TEST_F(GpioCommand, RefusalsTouchNoRegister) {
    Control();
    LogCapture log;
    // Some rows differ from an accepted request in one field: offset 14C is valid with value 3 but
    // not with 0, and 2CC, the offset of gpio13_6, takes 0 but not 3. Pins run from 0 to 7, so
    // gpio3_8 is out of range. The data address 12220000 selects no pin, and 12220400 would be pin
    // 8, which is where the direction register lies.
    struct Case {
        const char* value;
        const char* line;
    } cases[] = {
        {"{\"io_name\":\"gpio25_0\",\"io_mode\":\"in\"}", "setGpioReg->gpio_group or gpio Invalid format"},
        {"{\"io_name\":\"gpio3_8\",\"io_mode\":\"in\"}", "setGpioReg->gpio_group or gpio Invalid format"},
        {"{\"io_name\":\"gpio-1_0\",\"io_mode\":\"in\"}", "setGpioReg->gpio_group or gpio Invalid format"},
        {"{\"io_name\":\"gpio1\",\"io_mode\":\"in\"}", "setGpioReg->io_name Invalid format"},
        {"{\"io_name\":\"gpio12_0\",\"io_mode\":\"out\"}", "setGpioReg->io_name or io_reg Invalid format"},
        {"{\"io_name\":\"led1\",\"io_mode\":\"out\"}", "setGpioReg->io_name or io_reg Invalid format"},
        {"{\"io_reg\":\"14C|3\",\"io_mode\":\"in\"}", "setGpioReg->io_reg Invalid format"},
        {"{\"io_reg\":\"14C|3|12000020\",\"io_mode\":\"out\",\"io_write\":1}", "setGpioReg->io_reg Invalid format"},
        {"{\"io_reg\":\"10000|3|12220020\",\"io_mode\":\"out\"}", "setGpioReg->io_reg Invalid format"},
        // Multiplexer writes that are not the pin table's: another function
        // for a pin, an offset of no pin.
        {"{\"io_reg\":\"0B0|7|12220020\",\"io_mode\":\"out\"}", "setGpioReg->io_reg Invalid format"},
        {"{\"io_reg\":\"14C|0|12220020\",\"io_mode\":\"in\"}", "setGpioReg->io_reg Invalid format"},
        {"{\"io_reg\":\"2CC|3|12220020\",\"io_mode\":\"in\"}", "setGpioReg->io_reg Invalid format"},
        {"{\"io_reg\":\"300|0|12220020\",\"io_mode\":\"in\"}", "setGpioReg->io_reg Invalid format"},
        {"{\"io_reg\":\"14C|3|12220000\",\"io_mode\":\"out\"}", "setGpioReg->gpio_group or gpio Invalid format"},
        {"{\"io_reg\":\"14C|3|12220400\",\"io_mode\":\"out\"}", "setGpioReg->gpio_group or gpio Invalid format"},
        {"{\"io_name\":\"gpio13_6\"}", "setGpioReg->io_mode is missing"},
        {"{\"io_name\":\"gpio13_6\",\"io_mode\":\"toggle\"}", "setGpioReg->io_mode Invalid format"},
        {"{}", "setGpioReg->io_mode is missing"},
        {"{\"io_mode\":\"in\"}", "setGpioReg->io_name or io_reg Invalid format"},
    };
    // Clears what earlier cases left, so that any value other than 0 at the end comes from one of
    // these requests.
    board::ResetRegisters();
    for (const Case& c : cases) {
        EXPECT_EQ(RepliesTo(std::string("{\"Function\":\"setGpioReg\",\"Value\":") + c.value + "}"),
                  std::vector<std::string>{Ack("setGpioReg", 1)})
            << c.value;
        EXPECT_TRUE(log.WaitFor(c.line)) << c.value;
    }
    // These are the addresses the rows above would have written: the multiplexer offsets added to
    // 0x120F0000, the data addresses, and the data and direction registers of gpio13_6.
    for (uint32_t a : {0x120F014Cu, 0x120F02CCu, 0x120F00B0u, 0x120F0300u, 0x12000020u, 0x12220020u, 0x12220400u,
                       0x12220100u})
        EXPECT_EQ(board::ReadRegister(a), 0u) << std::hex << a;
}

// ---- Diagnostics --------------------------------------------------------------------------------

using Diagnostics = CommandTest;

// Each report member says where its report goes: "echo" to the sender, "address@port" to that
// peer. So one message with three members gives the sender a single datagram: the net report goes
// to the other peer, and the UUID report fails and is only logged.
TEST_F(Diagnostics, FileReportsToTheSenderOrAnAddress) {
    Control();
    UdpPeer other(kNode);
    std::string venc = ReadFile("/data/venc.ini");
    // The settings leave the node without the RTSP password's value.
    const std::string secret = "\nkRtspPasswd=" + Stored(Cfg::kRtspPasswd) + "\n";
    ASSERT_TRUE(Contains(venc, secret));
    // Builds the expected report from the real file: the key stays in it, only its value is
    // emptied, and all else must arrive unchanged.
    venc.replace(venc.find(secret), secret.size(), "\nkRtspPasswd=\n");
    LogCapture log;
    EXPECT_EQ(RepliesTo("{\"Function\":\"getSystemMsg\",\"Value\":{\"get_uuid\":1,\"get_net_config\":\"10.77.0.2@" +
                        std::to_string(other.port()) + "\",\"get_venc_config\":\"echo\"}}"),
              std::vector<std::string>{"[venc]\n" + venc});
    EXPECT_TRUE(Contains(venc, "\nkRtspUser=admin\n"));
    std::string d;
    ASSERT_TRUE(other.Receive(d, 3000));
    EXPECT_EQ(d, "[net]\n");  // no net.ini yet: the tag line alone
    EXPECT_TRUE(log.WaitFor("get uuid failed!"));
    // getLog reports in its own order, whatever the request's.
    WriteFile("/data/log/abnormal_long.log", "sig 11\n");
    // The debug log is asked for first but comes second. The elog report has no content and still
    // arrives, as its tag line alone.
    EXPECT_EQ(RepliesTo("{\"Function\":\"getLog\",\"Value\":{\"get_debug_log\":\"echo\",\"get_elog\":\"echo\"}}"),
              (std::vector<std::string>{"[elog]\n", "[debug_log]\nsig 11\n"}));
}

// An address is listed while its lease is above 0: 20 and 1 count, 0 does not, though the address
// text is still in the slot. The slots are filled with gaps on purpose, since the listing must not
// stop at the first empty one. A list without leases is reported as the tag line alone.
TEST_F(Diagnostics, ReceiverListsShowTheLeasedAddresses) {
    Control();
    std::strcpy(capnode::UcastList[0].ip[3], "10.77.0.31");
    capnode::UcastList[0].lease[3] = 20;
    std::strcpy(capnode::UcastList[0].ip[5], "10.77.0.35");
    capnode::UcastList[0].lease[5] = 0;
    std::strcpy(capnode::UcastList[4].ip[0], "10.77.0.40");
    capnode::UcastList[4].lease[0] = 1;
    EXPECT_EQ(RepliesTo("{\"Function\":\"getLog\",\"Value\":{\"get_amcast_list\":\"echo\",\"get_mcast_list\":"
                        "\"echo\",\"get_sub1_list\":\"echo\"}}"),
              (std::vector<std::string>{"[mcast_info]\n10.77.0.31\n", "[mcast_info]\n", "[mcast_info]\n10.77.0.40\n"}));
    // After all three reports the file still holds the address from list 0, not the one from list
    // 4.
    EXPECT_EQ(ReadFile("/tmp/mcast.ini"), "10.77.0.31\n");
}

// The command text must equal an entry of the list as a whole. An accepted command with a second
// one attached is therefore refused like an unknown one, and all refusals get the same fixed text.
TEST_F(Diagnostics, ShellCommandsFromTheFixedListOnly) {
    Control();
    auto got = RepliesTo("{\"Function\":\"getShellMsg\",\"Value\":{\"cmd\":\"top\",\"reply_way\":\"echo\"}}");
    ASSERT_EQ(got.size(), 1u);
    // 12 is the length of the tag line with its line break; what follows is the live output of top
    // and differs from run to run.
    EXPECT_EQ(got[0].compare(0, 12, "[shell_cmd]\n"), 0);
    EXPECT_TRUE(Contains(got[0], "PID")) << got[0];
    for (const char* cmd : {"reboot", "rm -rf /data", "killall capnode", "top; touch /tmp/owned", "ls /data; id"})
        EXPECT_EQ(RepliesTo(std::string("{\"Function\":\"getShellMsg\",\"Value\":{\"cmd\":\"") + cmd +
                            "\",\"reply_way\":\"echo\"}}"),
                  std::vector<std::string>{
                      "[shell_cmd]\nrm/reboot/poweroff/halt/kill are not supported in this API\n"})
            << cmd;
    // The file would exist had the part behind the semicolon been run.
    EXPECT_NE(access("/tmp/owned", F_OK), 0);
    EXPECT_FALSE(Contains(BoardToolCalls(), "reboot"));
    // Without a reply way the command runs and nothing is sent.
    EXPECT_TRUE(RepliesTo("{\"Function\":\"getShellMsg\",\"Value\":{\"cmd\":\"ls /data\"}}").empty());
    // The output is kept in a file, and with no reply to look at, this is how the test sees that
    // the command did run.
    EXPECT_TRUE(Contains(ReadFile("/tmp/cmd.tmp"), "venc.ini"));
}

// The summary is checked by the heading of each line in its fixed order, since most values depend
// on the host. Only values known beforehand are compared further.
TEST_F(Diagnostics, SystemSummaryHasItsElevenLines) {
    Control();
    // The UUID and the version string have to be made first, as the summary only reports them;
    // both are compared below.
    capnode::GenerateUuid();
    capnode::GenerateVersion(capnode::sw_version, 0x3531D100, "in");
    auto got = RepliesTo("{\"Function\":\"getSystemMsg\",\"Value\":{\"get_sys_info\":\"echo\"}}");
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> lines;
    SplitString(got[0], lines, "\n");
    // Twelve lines each end in a line break, so the split gives one more, empty, part. The
    // assertion also guards the indexes used below.
    ASSERT_EQ(lines.size(), 13u) << got[0];  // the tag, eleven lines, the empty line
    const char* heads[] = {"[sys_info]",        "CPU: ",          "Runing time: ",   "Iidleness: ",
                           "OS Mem: ",          "Memory Status: ", "Flash Size: rootfs ", "U-Boot Version: ",
                           "Kernel Version: #", "Compiler Version: ", "Software Version: ", "UUID: "};
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(lines[i].compare(0, std::strlen(heads[i]), heads[i]), 0) << lines[i];
    EXPECT_TRUE(lines[12].empty());
    std::string uuid = ReadFile("/uuid/uuid");
    // The file ends in a line break, which the summary line does not have after the split.
    uuid.erase(uuid.find_last_not_of("\n") + 1);
    EXPECT_EQ(lines[11], "UUID: " + uuid);
    EXPECT_TRUE(Contains(lines[5], "total ") && Contains(lines[5], "M | used ")) << lines[5];
    EXPECT_EQ(lines[7], "U-Boot Version: <null>");
    // 24 is the length of the heading plus "1.8.1."; the rest of the version is not fixed here.
    EXPECT_EQ(lines[10].compare(0, 24, "Software Version: 1.8.1."), 0) << lines[10];
    EXPECT_EQ(lines[10].find('"'), std::string::npos) << lines[10];  // the host's kernel line has no "ver="
}

}  // namespace
