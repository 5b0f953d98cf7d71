// hidbridge as a process on the board stand-in, with a fake chip on its
// UART, the HDMI receiver's reports, consoles on other simulated boards,
// and hidsender on another board driving it end to end.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "board_sim.h"
#include "fake_chips.h"
#include "board_media.h"
#include "input_sim.h"
#include "kvm_test_util.h"
#include "proc_view.h"
#include "slow_machine.h"

using kvmtest::Bytes;
using kvmtest::Datagram;
using kvmtest::FakeCh9329;
using kvmtest::FakeCh9350;
using kvmtest::HexOf;
using kvmtest::UdpPeer;

namespace {

const std::string kKey = Bytes({0x57, 0xAB, 0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0});

class BridgeProgram : public ::testing::Test {
protected:
    // Each case starts on the sandbox's own board with no settings file, and
    // leaves it so.
    void SetUp() override {
        mkdir(dir_.c_str(), 0755);
        kvmtest::WriteFile("/data/net.ini", "kEth0Ip=10.77.0.2\n");
        board_ = kvmtest::ReadFile("/version/hardware_info");
        unlink((dir_ + "/hidbridge.ini").c_str());
    }
    void TearDown() override {
        if (prog_)
            prog_->Stop();
        kvmtest::WriteFile("/version/hardware_info", board_);
        unlink((dir_ + "/hidbridge.ini").c_str());
    }

    void Board(const std::string& id) {
        kvmtest::WriteFile("/version/hardware_info", "{\"board\": \"" + id + "\", \"ver\": \"1\"}");
    }

    void Start(const std::string& ready = "add mut:224.168.1.1") {
        prog_ = std::make_unique<kvmtest::Program>(HIDBRIDGE_BIN, dir_);
        ASSERT_TRUE(prog_->WaitOutput(ready, 15000)) << prog_->Output();
        // The HID frame port is bound a moment after the start's last line.
        ASSERT_TRUE(nodetest::WaitFor([] { return nodetest::UdpQueuedBytes(80) >= 0; }, 5000)) << prog_->Output();
    }

    std::string Ini() { return kvmtest::ReadFile(dir_ + "/hidbridge.ini"); }

    // The answer to "link" on the HID frame port.
    std::string Link() {
        UdpPeer p(0);
        p.Send("10.77.0.2", 80, "link");
        Datagram d;
        return p.Recv(&d, 1000) ? d.data : "";
    }

    std::string dir_ = "/tmp/hb";
    std::string board_;
    std::unique_ptr<kvmtest::Program> prog_;
};

TEST_F(BridgeProgram, Ch9350BoardPassesFramesAndEndsOnSigterm) {
    FakeCh9350 chip(3);
    Start();
    UdpPeer source(0);
    source.Send("10.77.0.2", 80, kKey);
    source.Send("10.77.0.2", 80, Bytes({0x57, 0xAB, 0x04, 0x01, 0x00, 0x80, 0x07, 0x38, 0x04, 0x00}));
    ASSERT_TRUE(chip.WaitFrames(2, 2000)) << prog_->Output();
    EXPECT_EQ(HexOf(chip.Frames()[0]), "57 AB 01 00 00 04 00 00 00 00 00");
    EXPECT_EQ(HexOf(chip.Frames()[1]), "57 AB 04 01 00 FF 03 FF 03 00");
    EXPECT_EQ(chip.Port().BaudRate(), 115200u);
    EXPECT_EQ(Link(), "vi_w=1920&vi_h=1080&kvm=abs");
    const std::string ini = Ini();
    EXPECT_NE(ini.find("com_port=COM3\nbuad_rate=115200\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("chip_vision=CH9350\n"), std::string::npos);
    // The USB power pin of this board family is driven low.
    EXPECT_EQ(board::ReadRegister(0x120F02D8), 0u);
    EXPECT_EQ(board::ReadRegister(0x12230400) & 0x02, 0x02u);
    EXPECT_EQ(prog_->Stop(SIGTERM), 255);
    EXPECT_NE(prog_->Output().find("program exit--->0xf"), std::string::npos);
    EXPECT_NE(prog_->Output().find("SoftwareConfig Normal Exit!"), std::string::npos);
}

TEST_F(BridgeProgram, Ch9329BoardFindsTheChipSpeedAndWritesCommandFrames) {
    Board("BRD-26");
    kvmtest::WriteFile(dir_ + "/hidbridge.ini", "[serial]\nbuad_rate=9600\nper_enable=x\n");
    FakeCh9329 chip(2, 115200);
    Start("---ch9329 ini ok---");
    ASSERT_TRUE(prog_->WaitOutput("add mut:224.168.1.1", 5000));
    EXPECT_NE(prog_->Output().find("---9600 ch9329 not echo---"), std::string::npos);
    EXPECT_EQ(board::ReadRegister(0x120F0100), 1u);
    EXPECT_EQ(board::ReadRegister(0x120F0104), 1u);
    EXPECT_EQ(board::ReadRegister(0x120F0170), 0u);
    const size_t before = chip.Frames().size();
    UdpPeer source(0);
    source.Send("10.77.0.2", 80, kKey);  // permission mode is off: "x" counts as 0
    ASSERT_TRUE(chip.WaitFrames(before + 1, 2000));
    EXPECT_EQ(HexOf(chip.Frames().back().raw), "57 AB 00 02 08 00 00 04 00 00 00 00 00 10");
    EXPECT_EQ(chip.BadSums(), 0);
    const std::string ini = Ini();
    EXPECT_NE(ini.find("com_port=COM2\nbuad_rate=115200\n"), std::string::npos) << ini;
}

TEST_F(BridgeProgram, HeldKeysAreReleasedWhenTheConsoleGoesQuiet) {
    FakeCh9350 chip(3);
    Start();
    UdpPeer source(0);
    source.Send("10.77.0.2", 80, Bytes({0x57, 0xAB, 0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0}));  // Shift+A
    source.Send("10.77.0.2", 80, Bytes({0x57, 0xAB, 0x04, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00}));  // left button
    ASSERT_TRUE(chip.WaitFrames(2, 2000)) << prog_->Output();
    EXPECT_TRUE(chip.Pc().Holds());
    // The releases are lost: after a few seconds without a frame the
    // bridge releases everything itself.
    ASSERT_TRUE(prog_->WaitOutput("while keys or buttons are held: released", 10000)) << prog_->Output();
    ASSERT_TRUE(chip.WaitFrames(4, 2000));
    EXPECT_FALSE(chip.Pc().Holds());
    const auto f = chip.Frames();
    EXPECT_EQ(HexOf(f[2]), "57 AB 01 00 00 00 00 00 00 00 00");
    EXPECT_EQ(HexOf(f[3]), "57 AB 04 01 00 88 00 F2 00 00");  // where the pointer is, no button
}

TEST_F(BridgeProgram, FastMouseLosesNoClickOnASlowLine) {
    Board("BRD-26");
    FakeCh9329 chip(2, 115200);
    Start("---ch9329 ini ok---");
    ASSERT_TRUE(prog_->WaitOutput("add mut:224.168.1.1", 5000));
    chip.EmulateWireTime(true);  // 13 bytes a report take 1.1 ms at 115200
    UdpPeer source(0);
    // 2000 absolute reports 1 ms apart (the line takes at most one a
    // wire time), with a one-report click every 100 reports.
    int clicks = 0;
    for (int i = 0; i < 2000; ++i) {
        const int x = i % 1900, y = 540, b = i % 100 == 50 ? 1 : 0;
        clicks += b;
        source.Send("10.77.0.2", 80, Bytes({0x57, 0xAB, 0x04, 0x01, b, x & 0xFF, x >> 8, y & 0xFF, y >> 8, 0}));
        kvmtest::SleepMs(1);
    }
    source.Send("10.77.0.2", 80, Bytes({0x57, 0xAB, 0x04, 0x01, 0, 0xD2, 0x04, 0x37, 0x02, 0}));  // 1234, 567
    const int want_x = 1234 * 4096 / 1920, want_y = 567 * 4096 / 1080;
    for (int i = 0; i < 100 && (chip.Pc().x != want_x || chip.Pc().y != want_y); ++i)
        kvmtest::SleepMs(50);
    EXPECT_EQ(chip.Pc().x, want_x) << prog_->Output().substr(0, 2000);
    EXPECT_EQ(chip.Pc().y, want_y);
    int pressed = 0;
    uint8_t last = 0;
    for (const auto& r : chip.Reports()) {
        if (r.bytes.size() == 13 && r.bytes[3] == 0x04) {
            pressed += r.bytes[6] == 1 && last == 0;
            last = r.bytes[6];
        }
    }
    EXPECT_EQ(pressed, clicks);
    EXPECT_EQ(chip.BadSums(), 0);
}

TEST_F(BridgeProgram, RightsModeAcrossBoards) {
    kvmtest::WriteFile(dir_ + "/hidbridge.ini", "[serial]\nper_enable=1\n");
    FakeCh9350 chip(3);
    Start();
    UdpPeer console1(0, "", 1), answers1(2333, "", 1);
    UdpPeer console2(0, "", 2), answers2(2333, "", 2);
    console2.Send("10.77.0.2", 80, kKey);  // nobody holds the link: dropped
    console1.Send("10.77.0.2", 41302, "connect|10.77.0.11-1|10.77.0.11|2");
    Datagram d;
    ASSERT_TRUE(answers1.Recv(&d, 2000)) << prog_->Output();
    EXPECT_EQ(d.data, "connect|10.77.0.2|1|10.77.0.11-1|2");
    console1.Send("10.77.0.2", 80, kKey);
    console2.Send("10.77.0.2", 80, kKey);
    ASSERT_TRUE(chip.WaitFrames(1, 2000));
    kvmtest::SleepMs(200);
    EXPECT_EQ(chip.Frames().size(), 1u);
    console2.Send("10.77.0.2", 41302, "connect|10.77.0.12-1|10.77.0.12|1");
    ASSERT_TRUE(answers2.Recv(&d, 2000));
    EXPECT_EQ(std::string(d.data.c_str()), "connect|10.77.0.2|1|10.77.0.11-1|2");
    // A console cannot speak for another one.
    console2.Send("10.77.0.2", 41302, "disconnect|10.77.0.11-1|0");
    console2.Send("10.77.0.2", 41302, "query");
    ASSERT_TRUE(console2.Recv(&d, 2000));
    EXPECT_EQ(d.data, "query|10.77.0.2|1|10.77.0.11-1|2");
    EXPECT_NE(Ini().find("connect_name=10.77.0.11-1\nconnect_per=2\nconnect_ip0=10.77.0.11\n"), std::string::npos);
}

TEST_F(BridgeProgram, ManagementCommandsOnlyFromTheManagementHosts) {
    // Board 2 is the management host the settings name; board 1 another
    // board of the network, no console, holding no link.
    kvmtest::WriteFile(dir_ + "/hidbridge.ini", "[serial]\nper_enable=1\nmanage_hosts=10.77.0.12\n");
    FakeCh9350 chip(3);
    Start();
    const std::string before = Ini();
    ASSERT_NE(before.find("\nper_enable=1\n"), std::string::npos) << before;
    ASSERT_NE(before.find("\nmanage_hosts=10.77.0.12\n"), std::string::npos) << before;
    const char* const kCommands[] = {"per_enable=0", "chip=rel", "kUsbPower=1", "getKvmInfo"};
    UdpPeer other(0, "", 1), other_frames(0, "", 1), tool(0, "", 2);
    for (const char* c : kCommands)
        other.Send("10.77.0.2", 41302, c);
    // The command port serves one datagram after the other: the answer to
    // the query comes after whatever the four above caused.
    other.Send("10.77.0.2", 41302, "query");
    Datagram d;
    ASSERT_TRUE(other.Recv(&d, 5000)) << prog_->Output();
    EXPECT_EQ(d.data, "query|10.77.0.2|0||0");  // the first answer: none to getKvmInfo
    // Permission mode stayed on: a key frame of the other board is dropped.
    other_frames.Send("10.77.0.2", 80, kKey);
    other_frames.Send("10.77.0.2", 80, "link");
    ASSERT_TRUE(other_frames.Recv(&d, 5000));
    EXPECT_TRUE(chip.Frames().empty());
    EXPECT_EQ(Ini(), before);
    EXPECT_EQ(board::ReadRegister(0x120F02D8), 0u);  // the USB power pin stays a GPIO, low
    const std::string out = prog_->Output();
    for (const char* word : {"per_enable", "chip", "kUsbPower", "getKvmInfo"})
        EXPECT_EQ(kvmtest::LinesWith(out, std::string(word) + " from 10.77.0.11 refused: not a management host"), 1)
            << word << "\n" << out;
    EXPECT_EQ(out.find("UMP set"), std::string::npos);

    // The same from the management host are taken.
    for (const char* c : kCommands)
        tool.Send("10.77.0.2", 41302, c);
    ASSERT_TRUE(tool.Recv(&d, 5000)) << prog_->Output();
    EXPECT_EQ(d.data, Ini().substr(0, 512));
    EXPECT_NE(d.data.find("\nper_enable=0\n"), std::string::npos) << d.data;
    EXPECT_NE(d.data.find("\nusb_power=1\n"), std::string::npos);
    EXPECT_NE(d.data.find("\nchip_model=rel\n"), std::string::npos);
    EXPECT_EQ(board::ReadRegister(0x120F02D8), 1u);
    ASSERT_TRUE(chip.WaitFrames(1, 2000));
    EXPECT_EQ(HexOf(chip.Frames()[0]), "57 AB 40 02");  // the CH9350 in relative mode
    EXPECT_EQ(prog_->Output().find("from 10.77.0.12 refused"), std::string::npos);
    // Permission mode is off now: the other board's frames are taken.
    other_frames.Send("10.77.0.2", 80, kKey);
    EXPECT_TRUE(chip.WaitFrames(2, 2000));
}

// A flood of bad datagrams from one host of the network (no console, no
// link, no management host) on both ports: every line it causes is
// written about once a second per cause, with its bytes escaped, and the
// program still serves a good command after it.
TEST_F(BridgeProgram, FloodOfBadDatagramsLogsAFewLinesPerCause) {
    kvmtest::WriteFile(dir_ + "/hidbridge.ini", "[serial]\nper_enable=1\n");
    FakeCh9350 chip(3);
    Start();
    const std::string ini = Ini();
    const std::string forged = "garbage\n[SaveConfig]-110: save ./hidbridge.ini succeed\x1b[2J";
    const std::vector<std::string> commands = {forged, "connect|10.77.0.2-1|10.77.0.11|9", "per_enable=0", "chip=rel",
                                               std::string("\x01\x02\xff\x00x", 5)};
    const std::vector<std::string> frames = {"capslock\n", "software=" + Bytes({0x57, 0xAB, 4, 1, 0, 0, 1, 0, 1, 0}),
                                             Bytes({0x57, 0x00, 0x01, 0x02}), "out&capslock=on#numlock=on",
                                             "x\n0x57 0xab \x1b[31m"};
    std::vector<std::string> to_commands, to_frames;
    for (int i = 0; i < 2000; ++i) {
        to_commands.push_back(commands[i % commands.size()]);
        to_frames.push_back(frames[i % frames.size()]);
    }
    UdpPeer other(0, "", 1);
    const size_t at = prog_->Output().size();
    const long drops = nodetest::UdpReceiveDrops();
    const int64_t t0 = kvmtest::NowMs();
    ASSERT_TRUE(kvmtest::SendDrained(other, "10.77.0.2", 41302, to_commands));
    ASSERT_TRUE(kvmtest::SendDrained(other, "10.77.0.2", 80, to_frames));
    // Lines go on being left out and counted: the next one written after a
    // second says how many.
    ASSERT_TRUE(nodetest::WaitFor(
        [&] {
            other.Send("10.77.0.2", 41302, "garbage");
            return prog_->Output().find("more from 10.77.0.11 dropped)", at) != std::string::npos;
        },
        10000));
    // A good command is served.
    UdpPeer console(0);
    console.Send("10.77.0.2", 41302, "query");
    Datagram d;
    ASSERT_TRUE(console.Recv(&d, 5000));
    EXPECT_EQ(d.data, "query|10.77.0.2|0||0");
    EXPECT_EQ(Link(), "vi_w=1920&vi_h=1080&kvm=abs");
    const int seconds = static_cast<int>((kvmtest::NowMs() - t0) / 1000) + 1;
    if (drops >= 0) {
        EXPECT_EQ(nodetest::UdpReceiveDrops(), drops) << "datagrams lost before hidbridge read them";
    }

    const std::string out = prog_->Output().substr(at);
    for (const char* cause : {"osd rcv command-->", "link message from 10.77.0.11 for 10.77.0.2-1 refused",
                              "per_enable from 10.77.0.11 refused", "chip from 10.77.0.11 refused",
                              "10.77.0.11 data error: ", "software frame from 10.77.0.11 refused"}) {
        EXPECT_GE(kvmtest::LinesWith(out, cause), 1) << cause;
        EXPECT_LE(kvmtest::LinesWith(out, cause), seconds + 2) << cause << " in " << seconds << " s";
    }
    // Six causes, each a line (two for a data error) and a count a second.
    EXPECT_LE(kvmtest::LinesWith(out, ""), 18 * (seconds + 1)) << out.substr(0, 4000);
    // Outside bytes cannot end a line or reach the terminal.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find("osd rcv command-->garbage\\n[SaveConfig]-110: save ./hidbridge.ini succeed\\x1b[2J"),
              std::string::npos)
        << out.substr(0, 2000);
    EXPECT_EQ(out.find("\n[SaveConfig]-110: save ./hidbridge.ini succeed"), std::string::npos);
    EXPECT_EQ(out.find("\n0x57 0xab "), std::string::npos);
    EXPECT_EQ(Ini(), ini);
    EXPECT_TRUE(chip.Frames().empty());
}

TEST_F(BridgeProgram, VideoInputSizeFollowsTheHdmiReceiver) {
    FakeCh9350 chip(3);
    Start();
    // The receiver reports again and again, as its driver does; the monitor
    // takes the size after repeated readings.
    std::string link;
    for (int i = 0; i < 60 && (link = Link()) != "vi_w=1280&vi_h=720&kvm=abs"; ++i) {
        board::ReportInputTiming({1280, 720, 60, 0, 0, 48000});
        kvmtest::SleepMs(500);
    }
    EXPECT_EQ(link, "vi_w=1280&vi_h=720&kvm=abs");
    UdpPeer source(0);
    source.Send("10.77.0.2", 80, Bytes({0x57, 0xAB, 0x04, 0x01, 0x00, 0x80, 0x02, 0x68, 0x01, 0x00}));  // 640, 360
    ASSERT_TRUE(chip.WaitFrames(1, 2000));
    EXPECT_EQ(HexOf(chip.Frames()[0]), "57 AB 04 01 00 FF 01 FF 01 00");
}

TEST_F(BridgeProgram, KeyboardOnAConsoleBoardReachesTheChipOfTheSource) {
    FakeCh9350 chip(3);
    Start();
    // hidsender on board 1: its keyboard and mouse, its address, a layout
    // whose one input is this board's hidbridge.
    kvmtest::BringUpBoard(1);
    const std::string b1 = "/run/node-sandbox/boards/1";
    kvmtest::WriteFile(b1 + "/data/net.ini", "kEth0Ip=10.77.0.11\n");
    kvmtest::WriteFile(b1 + "/data/hidsender.ini",
                       "kUdpServerPort=80\nkActKeyEvent=\nkHotkeymap=\nkHotCmd0=\nkHotCmd1=\nkHotCmd2=\nkOutNum=1\n"
                       "kOutIpmap0=0,0,10.77.0.11#0,0,10.77.0.2\n");
    auto kbd = board::PlugKeyboard(1, "USB Keyboard", kvmtest::BoardDirOf(1));
    auto mouse = board::PlugMouse(2, 0, "USB Mouse", kvmtest::BoardDirOf(1));
    mkdir("/tmp/hs1", 0755);
    kvmtest::Program sender(HIDSENDER_BIN, "/tmp/hs1", {"sandbox-board", "1", "--"});
    ASSERT_TRUE(sender.WaitOutput("======>start listenInput<======", 15000)) << sender.Output();
    ASSERT_TRUE(kbd->WaitOpens(1, 3000));
    kvmtest::SleepMs(200);
    chip.ClearReceived();
    const size_t before = chip.Frames().size();
    kbd->Key(KEY_A, 1);
    kbd->Key(KEY_A, 0);
    ASSERT_TRUE(chip.WaitFrames(before + 2, 3000)) << sender.Output();
    mouse->Move(960, 540);
    ASSERT_TRUE(chip.WaitFrames(before + 3, 3000)) << sender.Output();
    const auto f = chip.Frames();
    EXPECT_EQ(HexOf(f[before]), "57 AB 01 00 00 04 00 00 00 00 00");
    EXPECT_EQ(HexOf(f[before + 1]), "57 AB 01 00 00 00 00 00 00 00 00");
    EXPECT_EQ(HexOf(f[before + 2]), "57 AB 04 01 00 FF 01 FF 01 00");
    // The console asked the source for its size.
    EXPECT_NE(sender.Output().find("input echo:vi_w=1920&vi_h=1080&kvm=abs"), std::string::npos) << sender.Output();
}

}  // namespace
