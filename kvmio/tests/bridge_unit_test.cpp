// hidbridge in one process: settings file, serial port, CH9329 frames and
// set-up, CH9350 writer, registers, the video-input rule and the MCU
// upload.
#include <sys/msg.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "board_sim.h"
#include "bridge_fixture.h"
#include "cmd_ch9329.h"
#include "fake_chips.h"
#include "kvm_comm.h"
#include "kvm_test_util.h"
#include "myupdata.h"

using namespace hidbridge;
using kvmtest::FakeCh9329;
using kvmtest::FakeCh9350;
using kvmtest::HexOf;
using kvmtest::Vec;

namespace {

// ---- Settings ---------------------------------------------------------------------

struct IniCase {
    // Also becomes the test's name through kvmtest::TestName, so two cases need different names.
    const char* name;
    const char* file;
    // Index of the key in SoftwareConfig: 0 is com_port, 1 buad_rate, 11 ip, 25 manage_hosts.
    int id;
    // What GetConfig must give after the read. Where the file's line is not taken this is the
    // built-in default, such as COM3 for com_port.
    const char* value;
};

// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// IniCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.name;
}

class BridgeSettings : public ::testing::TestWithParam<IniCase> {};

// ReadConfig must return true even for an empty file or a refused value. A new SoftwareConfig per
// case means that a key not taken from the file still shows its default.
TEST_P(BridgeSettings, ReadsTheKeyWhereverItStands) {
    kvmtest::WriteFile("/tmp/t.ini", GetParam().file);
    SoftwareConfig c;
    c.SetPath("/tmp/t.ini");
    EXPECT_TRUE(c.ReadConfig());
    EXPECT_EQ(c.GetConfig(GetParam().id), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BridgeSettings,
    ::testing::Values(IniCase{"crlf", "[serial]\r\ncom_port=COM1\r\nbuad_rate=115200", 1, "115200"},
                      IniCase{"no final line feed", "com_port=COM1", 0, "COM1"},
                      IniCase{"final cr", "com_port=COM1\r", 0, "COM1"},
                      IniCase{"blank before the key", "  com_port=COM0\n", 0, "COM0"},
                      IniCase{"blank before the equals sign", "com_port =COM0\n", 0, "COM3"},
                      IniCase{"blanks after it are kept", "com_port= COM0 \n", 0, " COM0 "},
                      IniCase{"empty value keeps the default", "com_port=\n", 0, "COM3"},
                      IniCase{"comment", ";com_port=COM1\n#com_port=COM2\n!com_port=COM0\n", 0, "COM3"},
                      IniCase{"blank then hash is a line", " #com_port=COM1\n", 0, "COM1"},
                      IniCase{"first of two", "delay=5\ndelay=6\n", 12, "5"},
                      IniCase{"rest of the line", "chip_model=rel=x\n", 14, "rel=x"},
                      IniCase{"ip inside another key", "chip=9.9.9.9\nip=1.1.1.1\n", 11, "9.9.9.9"},
                      IniCase{"under another section", "[other]\nvmin=3\n", 6, "3"},
                      IniCase{"no file", "", 10, ""},
                      IniCase{"management hosts", "manage_hosts=10.77.0.12, 10.77.0.13\n", 25,
                              "10.77.0.12, 10.77.0.13"},
                      IniCase{"a file of before has no management host", "connect_ip7=0.0.0.0\n", 25, ""},
                      IniCase{"the management hosts are not the ip", "manage_hosts=10.77.0.12\n", 11, "128.0.111.55"},
                      // No list of IPv4 addresses: refused whole, only this board manages.
                      IniCase{"management host that is no address", "manage_hosts=10.77.0.12,tool\n", 25, ""},
                      IniCase{"management hosts with an empty entry", "manage_hosts=10.77.0.12,,10.77.0.13\n", 25, ""},
                      IniCase{"management host out of range", "manage_hosts=10.77.0.256\n", 25, ""},
                      IniCase{"management host with a port", "manage_hosts=10.77.0.12:80\n", 25, ""}),
    [](const ::testing::TestParamInfo<IniCase>& i) { return kvmtest::TestName(i.param.name); });

TEST(BridgeSettingsFile, SavedInCanonicalFormAndBounds) {
    SoftwareConfig c;
    c.SetPath("/tmp/h.ini");
    ASSERT_TRUE(c.SaveConfig());
    const std::string text = kvmtest::ReadFile("/tmp/h.ini");
    // The [serial] header plus 26 keys, ids 0 to 25, one line feed after each. Adding a key
    // changes this count and the ids tested below.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
    EXPECT_EQ(text.find("[serial]\ncom_port=COM3\nbuad_rate=9600\n"), 0u);
    EXPECT_NE(text.find("\nchip_vision=CH9329\nchip_model=abs\nconnect_name=\nconnect_per=0\nconnect_ip0=\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nconnect_ip7=\nmanage_hosts=\n"), std::string::npos);
    // The id one past the last key gives the whole file text instead of a value. The next id up
    // gives an empty string, and neither can be set.
    EXPECT_EQ(c.GetConfig(SoftwareConfig::kSoftWareConfigIDMax), text);
    EXPECT_EQ(c.GetConfig(27), "");
    EXPECT_FALSE(c.SetConfig(26, "x"));
    // The list separator is a comma. A value with a semicolon is refused by SetConfig, just as a
    // bad manage_hosts line is refused on reading.
    EXPECT_FALSE(c.SetConfig(SoftwareConfig::kManageHosts, "10.77.0.12;10.77.0.13"));
    EXPECT_TRUE(c.SetConfig(SoftwareConfig::kManageHosts, "10.77.0.12,10.77.0.13"));
    // A line feed inside a value would end the ip line and put a com_port line of its own into the
    // saved file.
    EXPECT_FALSE(c.SetConfig(SoftwareConfig::kIp, "1.2.3.4\ncom_port=COM0"));
    // Nobody can create a file under /proc, not even root, so the failure does not depend on the
    // user running the test.
    c.SetPath("/proc/nowhere/h.ini");
    EXPECT_FALSE(c.SaveConfig());
}

// Saves a good file, makes the next save fail half way, and then reads the file back through a
// second object. A save that emptied the old file before writing would lose per_enable here.
TEST(BridgeSettingsFile, ASaveCutShortKeepsThePreviousFile) {
    SoftwareConfig c;
    c.SetPath("/tmp/p.ini");
    c.SetConfig(SoftwareConfig::kPerEnable, "1");
    ASSERT_TRUE(c.SaveConfig());
    const std::string before = kvmtest::ReadFile("/tmp/p.ini");
    {
        // The limit must lie below the length of the saved text. The stretches matched in the test
        // above already come to 113 characters, so 100 cuts the write short. The block ends the
        // limit before the rest of the test.
        kvmtest::FileSizeLimit limit(100);  // power lost (here: the disk full) during the next save
        c.SetConfig(SoftwareConfig::kChipModel, "rel");
        EXPECT_FALSE(c.SaveConfig());
    }
    EXPECT_EQ(kvmtest::ReadFile("/tmp/p.ini"), before);
    // A separate object, because c still holds its values in memory and would answer "1" whatever
    // the file contains.
    SoftwareConfig next;
    next.SetPath("/tmp/p.ini");
    next.ReadConfig();
    EXPECT_EQ(next.GetConfig(SoftwareConfig::kPerEnable), "1");
}

// ---- Serial port --------------------------------------------------------------------

struct LineCase {
    // The request as it stands in the settings. The fields after parity are what the port must end
    // up with, which differs when a request is not supported.
    int speed, bits, stop;
    char parity;
    unsigned baud;
    tcflag_t size;
    bool two_stop, parity_on, odd;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.speed << " " << c.bits << c.parity << c.stop;
}

// WithParamInterface rather than TestWithParam: BridgeTest already is a googletest fixture, and
// TestWithParam would bring in ::testing::Test a second time.
class SerialLine : public BridgeTest, public ::testing::WithParamInterface<LineCase> {};

// First checks the termios that LineSetting computes without a port, then applies the same
// settings through set_opt to a simulated port and looks at what arrived there.
TEST_P(SerialLine, TermiosOfTheSettings) {
    const LineCase& c = GetParam();
    const termios t = LineSetting(c.speed, c.bits, c.stop, c.parity, 10, 1);
    EXPECT_EQ(board::BaudOf(cfgetospeed(&t)), c.baud);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity_on);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    // Without parity neither flag may be set. ISTRIP clears the top bit of received bytes, so the
    // 0xAB of a frame header would arrive as 0x2B.
    EXPECT_EQ((t.c_iflag & (INPCK | ISTRIP)) != 0, c.parity_on);
    // Frames are binary and hold no line ends: ICANON would keep received bytes back until a line
    // feed, and ECHO would send the chip its own bytes.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    // Output processing may rewrite bytes, for instance put a carriage return before 0x0A, which
    // would break a frame and its sum.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // VTIME counts tenths of a second, so 10 is one second.
    EXPECT_EQ(t.c_cc[VTIME], 10);

    // On the line (a pseudo-terminal keeps 8 data bits and no parity bit of
    // its own): the speed, the stop bits and the input checks.
    board::SimSerialPort chip(1);
    Serial()->open_port(MySerial::kUART1);
    ASSERT_TRUE(Serial()->set_opt(c.speed, c.bits, c.stop, c.parity, 10, 1));
    const termios line = chip.LineSettings();
    EXPECT_EQ(chip.BaudRate(), c.baud);
    EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ((line.c_iflag & INPCK) != 0, c.parity_on);
}

// Two rows show the fallbacks. 19200 baud gives 9600, and the last row turns 6 data bits into CS5,
// 3 stop bits into one and a zero parity character into no parity.
INSTANTIATE_TEST_SUITE_P(Settings, SerialLine,
                         ::testing::Values(LineCase{115200, 8, 1, 'N', 115200, CS8, false, false, false},
                                           LineCase{19200, 8, 1, 'N', 9600, CS8, false, false, false},
                                           LineCase{57600, 7, 2, 'E', 57600, CS7, true, true, false},
                                           LineCase{2400, 8, 1, 'O', 2400, CS8, false, true, true},
                                           LineCase{9600, 6, 3, '\0', 9600, CS5, false, false, false}),
                         [](const ::testing::TestParamInfo<LineCase>& i) {
                             return "Speed" + std::to_string(i.param.speed) + "Bits" + std::to_string(i.param.bits);
                         });

TEST_F(BridgeTest, PortNamesWaitsAndAClosedPort) {
    board::SimSerialPort chip(2);
    OpenUart(2, "115200");
    ASSERT_GE(MySerial::fd_, 0);
    EXPECT_EQ(Serial()->nwrite("abc", 3), 3);
    EXPECT_EQ(chip.ReadExactly(3, 1000), Vec({'a', 'b', 'c'}));
    chip.Write("xy");
    char buf[8];
    // nread returns what has arrived, here 2 bytes, and does not wait to fill the 8-byte buffer.
    EXPECT_EQ(Serial()->nread(buf, sizeof buf, 0), 2);
    // Time-outs: 60 ms by default, else as given.
    for (int t_us : {0, 120000}) {
        const auto t0 = std::chrono::steady_clock::now();
        // Zero means that the time ran out with the port open. A closed port gives a negative
        // result instead, as checked below.
        EXPECT_EQ(Serial()->nread(buf, sizeof buf, t_us), 0);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // The time-out is given in microseconds, so 120000 is 120 ms. The lower bounds allow 5 ms
        // of rounding, and the upper ones are wide for a busy machine.
        EXPECT_GE(ms, t_us ? 115 : 55);
        EXPECT_LT(ms, t_us ? 400 : 300);
    }
    // After a close nothing reaches a descriptor that may now be another file's.
    Serial()->close_port();
    EXPECT_EQ(MySerial::fd_, -1);
    EXPECT_EQ(Serial()->nwrite("abc", 3), -1);
    EXPECT_LT(Serial()->nread(buf, sizeof buf, 0), 0);
    // "com2" names no port: nothing opens and the line set-up fails.
    Config()->SetConfig(SoftwareConfig::kComPort, "com2");
    // openPort returns true here although fd_ stays -1, so its result does not tell whether a port
    // is open. Look at fd_ for that.
    EXPECT_TRUE(openPort());
    EXPECT_EQ(MySerial::fd_, -1);
}

// ---- CH9329 frames ---------------------------------------------------------------------

class Ch9329Frames : public BridgeTest {
protected:
    // The fake chip and the port are both set to 9600. With different speeds the chip would not
    // make out the frames.
    void SetUp() override {
        BridgeTest::SetUp();
        chip_ = std::make_unique<FakeCh9329>(1, 9600);
        OpenUart(1, "9600");
        Board().version = true;
    }
    // Waits for one frame only, so it suits the first frame after the start or a clear. Once a
    // frame is there it returns at once, possibly before a later one arrives, which is why the
    // tests wait for a count and index after that.
    std::vector<uint8_t> LastRaw() {
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. The test for an
        // empty list below then keeps back() from running on nothing.
        EXPECT_TRUE(chip_->WaitFrames(1, 1000));
        auto f = chip_->Frames();
        return f.empty() ? std::vector<uint8_t>() : f.back().raw;
    }
    std::unique_ptr<FakeCh9329> chip_;
};

TEST_F(Ch9329Frames, ReportsWithTheirSums) {
    // Every key held: the usages of bytes 5..10.
    const uint8_t key[11] = {0x57, 0xAB, 0x01, 0x02, 0x00, 0x04, 0x1E};
    EXPECT_TRUE(SendData(key, 11));
    // Layout: header 57 AB 00, command 02, length 08, eight report bytes, and the low byte of the
    // sum of everything before. The total is 0x130, so the last byte is 30.
    EXPECT_EQ(HexOf(LastRaw()), "57 AB 00 02 08 02 00 04 1E 00 00 00 00 30");

    // Button 1 at x = 0x03C0 = 960 and y = 0x021C = 540. On a 1920 x 1080 input 960 * 4096 / 1920
    // = 2048 = 0x0800, sent low byte first as 00 08, and y comes out the same.
    const uint8_t abs[10] = {0x57, 0xAB, 0x04, 0x01, 0x01, 0xC0, 0x03, 0x1C, 0x02, 0x00};
    EXPECT_TRUE(SendData(abs, 10));
    EXPECT_TRUE(chip_->WaitFrames(2, 1000));
    EXPECT_EQ(HexOf(chip_->Frames()[1].raw), "57 AB 00 04 07 02 01 00 08 00 08 00 20");

    const uint8_t edge[10] = {0x57, 0xAB, 0x04, 0x01, 0x03, 0x80, 0x07, 0x38, 0x04, 0xFF};
    EXPECT_TRUE(SendData(edge, 10));  // x = vi_w, y = vi_h, two buttons together
    EXPECT_TRUE(chip_->WaitFrames(3, 1000));
    const std::vector<uint8_t> e = chip_->Frames()[2].raw;
    // At the edge 1920 * 4096 / 1920 would be 4096, one beyond the range, so the position is held
    // at 4095 = 0x0FFF. The slice leaves out six leading bytes and the sum.
    EXPECT_EQ(HexOf(std::vector<uint8_t>(e.begin() + 6, e.end() - 1)), "03 FF 0F FF 0F FF");

    // Relative moves are signed bytes: 05 is 5 to one side, FB is -5. They pass unscaled into
    // command 05.
    const uint8_t rel[7] = {0x57, 0xAB, 0x02, 0x02, 0x05, 0xFB, 0x01};
    EXPECT_TRUE(sendRelData(rel, 7));
    EXPECT_TRUE(chip_->WaitFrames(4, 1000));
    const std::vector<uint8_t> r = chip_->Frames()[3].raw;
    EXPECT_EQ(r.size(), 11u);
    EXPECT_EQ(HexOf(std::vector<uint8_t>(r.begin(), r.end() - 1)), "57 AB 00 05 05 01 02 05 FB 01");
    const uint8_t rel3[7] = {0x57, 0xAB, 0x02, 0x0D, 0x00, 0x00, 0x00};  // three buttons (and a bit beyond)
    EXPECT_TRUE(sendRelData(rel3, 7));
    EXPECT_TRUE(chip_->WaitFrames(5, 1000));
    // 0x0D is binary 1101. The low three bits are kept, which gives 0x05.
    EXPECT_EQ(chip_->Frames()[4].raw[6], 0x05);
    // Also covers the sum bytes that the slices above cut off.
    EXPECT_EQ(chip_->BadSums(), 0);

    // SendData refuses a relative frame and sendRelData an absolute one. The clear makes the 200
    // ms of silence below prove that neither wrote a byte.
    chip_->ClearReceived();
    EXPECT_FALSE(SendData(rel, 7));
    EXPECT_FALSE(sendRelData(abs, 10));
    EXPECT_FALSE(chip_->WaitReceived(1, 200));
}

TEST_F(Ch9329Frames, LockLedsOfThePc) {
    chip_->SetLeds(0x03);
    // scroll starts true on purpose, so the false below shows that the query wrote it and did not
    // just leave it alone.
    bool caps = false, num = false, scroll = true;
    EXPECT_TRUE(queryKeyLock(&caps, &num, &scroll));
    EXPECT_TRUE(caps);
    EXPECT_TRUE(num);
    EXPECT_FALSE(scroll);
    // 0x08 lies above the three lock bits. The query still counts as answered and returns true,
    // but the flags keep their earlier values.
    chip_->SetLeds(0x08);  // not a LED byte the chip gives: flags stay
    EXPECT_TRUE(queryKeyLock(&caps, &num, &scroll));
    EXPECT_TRUE(caps);
    chip_->SetSilent(true);
    EXPECT_FALSE(queryKeyLock(&caps, &num, &scroll));
    // No answer clears the flags. After a false result they do not describe the PC any more.
    EXPECT_FALSE(caps || num || scroll);
}

TEST_F(Ch9329Frames, UsbLinkProbeRestoresNumLock) {
    chip_->SetLeds(0x01);
    Modes().query_link = true;
    EXPECT_TRUE(query_usb_link());
    // The probe clears query_link itself, and the caller sets it again to ask for another. The
    // lock lights must read 0x01 after it, with the PC attached or not.
    EXPECT_FALSE(Modes().query_link);
    EXPECT_EQ(chip_->Leds(), 0x01);
    chip_->SetPcAttached(false);
    EXPECT_FALSE(query_usb_link());
    EXPECT_EQ(chip_->Leds(), 0x01);
}

// ---- CH9329 set-up ----------------------------------------------------------------------------

struct SetupCase {
    const char* name;
    // The rate at which the fake chip starts. stored is the rate in the settings, which may
    // differ, and the set-up has to bring the two together.
    unsigned chip_speed;
    const char* stored;
    bool result;
    // Whether the serial port is open afterwards. This is separate from result: the chip found at
    // 9600 gives true with the port closed.
    bool port_open;
};

void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.name;
}

class Ch9329Setup : public BridgeTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(Ch9329Setup, FindsTheSpeedAndAsksFor115200) {
    const SetupCase& c = GetParam();
    FakeCh9329 chip(2, c.chip_speed);
    Config()->SetConfig(SoftwareConfig::kComPort, "COM2");
    Config()->SetConfig(SoftwareConfig::kBaudRate, c.stored);
    EXPECT_EQ(setCh9329(), c.result);
    EXPECT_EQ(Config()->GetConfig(SoftwareConfig::kBaudRate), "115200");
    // A chip found at 9600 has stored the new rate but uses it only after a restart, so no port is
    // left open to it yet.
    EXPECT_EQ(MySerial::fd_ >= 0, c.port_open);
    EXPECT_EQ(chip.StoredSpeed(), 115200u);
    EXPECT_EQ(chip.BadSums(), 0);
    if (c.chip_speed == 9600) {
        // The parameter block came back with the new rate, command 0x09 and its sum.
        bool seen = false;
        for (const auto& f : chip.Frames()) {
            if (f.cmd == kCmdSetPara) {
                seen = true;
                // Five header bytes, 50 parameter bytes and the sum.
                EXPECT_EQ(f.raw.size(), 56u);
                // The rate stands with its high byte first: 0x0001C200 is 115200. Positions in the
                // report frames go low byte first.
                EXPECT_EQ(HexOf(std::vector<uint8_t>(f.raw.begin() + 8, f.raw.begin() + 12)), "00 01 C2 00");
            }
        }
        EXPECT_TRUE(seen);
        // After its restart the chip answers at once at 115200.
        chip.Restart();
        // This call starts with 115200 in the settings and a chip that now runs at that speed, so
        // it opens the port and leaves it open.
        EXPECT_TRUE(setCh9329());
        EXPECT_EQ(chip.Port().BaudRate(), 115200u);
    }
}

// The rows are: chip and settings agree, the settings lag behind the chip, and a chip that must be
// told to change its speed.
INSTANTIATE_TEST_SUITE_P(Chips, Ch9329Setup,
                         ::testing::Values(SetupCase{"ready", 115200, "115200", true, true},
                                           SetupCase{"stored rate behind", 115200, "9600", true, true},
                                           SetupCase{"chip at 9600", 9600, "9600", true, false}),
                         [](const ::testing::TestParamInfo<SetupCase>& i) { return kvmtest::TestName(i.param.name); });

TEST_F(BridgeTest, SilentChipEndsTheSetUpAfterItsRounds) {
    FakeCh9329 chip(2, 115200);
    chip.SetSilent(true);
    Config()->SetConfig(SoftwareConfig::kComPort, "COM2");
    Config()->SetConfig(SoftwareConfig::kBaudRate, "115200");
    // Without an answer the set-up gives up with false but leaves the port open at 115200, the
    // reverse of the chip at 9600.
    EXPECT_FALSE(setCh9329(2));
    EXPECT_GE(MySerial::fd_, 0);
    EXPECT_EQ(chip.Port().BaudRate(), 115200u);
    // The array is not initialised, so ch9329Ini has to fill all 56 bytes. The last is the sum of
    // the 55 before it.
    uint8_t t[56];
    ch9329Ini(t);
    EXPECT_EQ(t[55], Ch9329Sum(t, 55));
}

// ---- CH9350 -----------------------------------------------------------------------------------

TEST_F(BridgeTest, Ch9350GetsFramesAsTheyComeWithScaledPositions) {
    FakeCh9350 chip(3);
    OpenUart(3, "115200");
    // The CH9350 range ends at 1023: 960 of 1920 gives 511.5, cut to 511 = 0x01FF and sent as FF
    // 01. Buttons and wheel pass unchanged, and no sum is added as for the CH9329.
    uint8_t abs[10] = {0x57, 0xAB, 0x04, 0x01, 0x01, 0xC0, 0x03, 0x1C, 0x02, 0x05};
    serialcontrol(abs, 10, 20);
    uint8_t edge[10] = {0x57, 0xAB, 0x04, 0x01, 0x00, 0x80, 0x07, 0x37, 0x04, 0x00};  // x = 1920, y = 1079
    serialcontrol(edge, 10, 20);
    uint8_t key[11] = {0x57, 0xAB, 0x01, 0x00, 0x00, 0x04};
    serialcontrol(key, 11, 20);
    EXPECT_TRUE(setCH9350Rel());
    // ASSERT, because the lines below index four frames and would read past the end of a shorter
    // list.
    ASSERT_TRUE(chip.WaitFrames(4, 1000));
    const auto f = chip.Frames();
    EXPECT_EQ(HexOf(f[0]), "57 AB 04 01 01 FF 01 FF 01 05");
    EXPECT_EQ(HexOf(f[1]), "57 AB 04 01 00 FF 03 FE 03 00");
    EXPECT_EQ(HexOf(f[2]), "57 AB 01 00 00 04 00 00 00 00 00");
    EXPECT_EQ(HexOf(f[3]), "57 AB 40 02");
    EXPECT_TRUE(chip.RelativeMode());
}

// ---- Registers, video input, numbers ----------------------------------------------------------

TEST(BridgeRegisters, DevMemLayerAndUsbPowerPin) {
    EXPECT_EQ(hi_sys_set_reg(0x120F0100, 5), 0);
    EXPECT_EQ(board::ReadRegister(0x120F0100), 5u);
    uint32_t v = 0;
    EXPECT_EQ(hi_sys_get_reg(0x120F0100, &v), 0);
    EXPECT_EQ(v, 5u);
    // A null result pointer must give this error code instead of being written through.
    EXPECT_EQ(hi_sys_get_reg(0x120F0100, nullptr), static_cast<int>(0xA0028006u));
    EXPECT_EQ(hi_sys_io_mmap(0x120F0100, 0), nullptr);

    board::WriteRegister(0x12220020, 0xFF);
    EXPECT_TRUE(set_usb_power(false, KHD_7000));
    EXPECT_EQ(board::ReadRegister(0x120F0170), 0u);
    EXPECT_EQ(board::ReadRegister(0x12220400) & 0x08, 0x08u);
    // Only bit 3 is cleared, 0xFF becoming 0xF7. The other seven pins of the port keep their
    // level.
    EXPECT_EQ(board::ReadRegister(0x12220020), 0xF7u);
    EXPECT_TRUE(set_usb_power(true, KHD_700));
    EXPECT_EQ(board::ReadRegister(0x120F02D8), 1u);
    EXPECT_TRUE(set_usb_power(false, KHD_31DV200));
}

TEST(ViSize, ChangesAtTheThirdDifferentReading) {
    ViSizeFilter f;
    // The accepted size is shared by the whole process, so it is reset here. Otherwise the first
    // readings would be judged against what an earlier test left.
    VideoInput() = {};
    EXPECT_FALSE(f.Reading(1920, 1080));
    EXPECT_FALSE(f.Reading(1920, 1080));
    EXPECT_TRUE(f.Reading(1920, 1080));  // the accepted size starts at 0 x 0
    EXPECT_FALSE(f.Reading(1920, 1080));
    // Three glitches of any size, between normal readings: the third counts.
    EXPECT_FALSE(f.Reading(800, 600));
    // A reading equal to the accepted size does not set the count back, so glitches add up across
    // normal readings.
    EXPECT_FALSE(f.Reading(1920, 1080));
    EXPECT_FALSE(f.Reading(1024, 768));
    // The size taken is that of the third different reading, 1280 x 720, though it was seen just
    // once and the two before it were other sizes.
    EXPECT_TRUE(f.Reading(1280, 720));
    EXPECT_EQ(VideoInput().vi.load().vi_w, 1280u);
    EXPECT_EQ(VideoInput().vi.load().vi_h, 720u);
    // Negative or absurd sizes are refused: they count as no reading.
    EXPECT_FALSE(f.Reading(-1920, 1080));
    EXPECT_FALSE(f.Reading(1920, -1));
    EXPECT_FALSE(f.Reading(-5, -5));
    EXPECT_FALSE(f.Reading(100000, 1080));
    // Four refused readings in a row have not moved the size, though three different ones that
    // counted would have.
    EXPECT_EQ(VideoInput().vi.load().vi_w, 1280u);
    EXPECT_EQ(VideoInput().vi.load().vi_h, 720u);
    // No signal: 480 x 270, again every third reading.
    EXPECT_FALSE(f.Reading(0, 0));
    EXPECT_FALSE(f.Reading(0, 0));
    EXPECT_TRUE(f.Reading(0, 0));
    EXPECT_EQ(VideoInput().vi.load().vi_w, 480u);
    EXPECT_FALSE(f.Reading(0, 0));
    EXPECT_FALSE(f.Reading(0, 0));
    // True again although the size was already 480 x 270, so a true result does not prove that the
    // size changed.
    EXPECT_TRUE(f.Reading(0, 0));
    // Group n is bit n - 1, so group 5 gives 0x10. Groups 0 and 33 have no bit in a 32-bit mask
    // and give 0, since a shift by -1 or 32 is undefined in C++.
    EXPECT_EQ(netlink_group_mask(0), 0u);
    EXPECT_EQ(netlink_group_mask(5), 0x10u);
    EXPECT_EQ(netlink_group_mask(32), 0x80000000u);
    EXPECT_EQ(netlink_group_mask(33), 0u);
}

// StrToNumber writes its output even when it fails, leaving the number read up to the bad place,
// so callers must look at the result before using the value. str2int gives no error at all: "ab"
// and "" look like a real 0.
TEST(Numbers, TextToNumberAndTheProgramsStr2int) {
    unsigned v = 7;
    EXPECT_EQ(StrToNumber("", &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(StrToNumber("4294967295", &v), 0);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(StrToNumber("4294967296", &v), -1);
    // 429496729 is what had been read before the last digit, 6, would have gone past 32 bits.
    EXPECT_EQ(v, 429496729u);
    EXPECT_EQ(StrToNumber("12x4", &v), -1);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(StrToNumber("x", &v), -1);
    EXPECT_EQ(StrToNumber("0x1Fa", &v), 0);
    EXPECT_EQ(v, 0x1FAu);
    EXPECT_EQ(StrToNumber("0X", &v), -1);
    EXPECT_EQ(StrToNumber("0x1G", &v), -1);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(StrToNumber("0x123456789", &v), -1);
    EXPECT_EQ(hidbridge::str2int("12ab"), 12);
    EXPECT_EQ(hidbridge::str2int("ab"), 0);
    EXPECT_EQ(hidbridge::str2int(""), 0);
}

// ---- MCU upload -------------------------------------------------------------------------------

struct MotCase {
    const char* name;
    const char* path;
    // A null pointer means that no file is written, for the case of a missing one.
    const char* text;
    bool ok;
    // The expected target letter. It is compared only where ok is true, since a refused file has
    // no type to check.
    char type;
};

void PrintTo(const MotCase& c, std::ostream* os) {
    *os << c.name;
}

class MotFile : public ::testing::TestWithParam<MotCase> {};

TEST_P(MotFile, NameAndMarkerGiveTheTarget) {
    if (GetParam().text)
        kvmtest::WriteFile(GetParam().path, GetParam().text);
    MyUpdata up(GetParam().path);
    EXPECT_EQ(up.FileCheckOut(), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(up.type_, GetParam().type);
    }
}

// The target comes from the S1 record: after "S105000000" the marker 00 gives 'I', 02 gives 'L'
// and 03 gives '2', while 05 is refused. An S2 record must be there too. In the name ".mot" and
// ".Mot" count, also before ".bin", but ".MOT" does not, even with good contents.
INSTANTIATE_TEST_SUITE_P(
    Files, MotFile,
    ::testing::Values(MotCase{"type 2", "/tmp/a.mot", "S0030000FC\r\nS1050000000312\r\nS2080000000102030412\r\nS9030000FC\r\n", true, '2'},
                      MotCase{"type I", "/tmp/b.Mot", "S0\nS1050000000012\nS20800000001\nS9\n", true, 'I'},
                      MotCase{"type L", "/tmp/c.mot.bin", "S0\nS1050000000212\nS2080000\n", true, 'L'},
                      MotCase{"marker out of range", "/tmp/d.mot", "S0\nS1050000000512\nS2080000\n", false, 0},
                      MotCase{"no S2 record", "/tmp/e.mot", "S0\nS1050000000212\n", false, 0},
                      MotCase{"upper case suffix", "/tmp/f.MOT", "S0\nS1050000000212\nS2\n", false, 0},
                      MotCase{"bin file", "/tmp/g.bin", "x", false, 0},
                      MotCase{"missing", "/tmp/none.mot", nullptr, false, 0}),
    [](const ::testing::TestParamInfo<MotCase>& i) { return kvmtest::TestName(i.param.name); });

// No file is written here: the name alone causes the reboot, and FileCheckOut returns false. The
// board's reboot command leaves its trace in the log read below.
TEST(MotFileRar, RarNameRebootsTheBoard) {
    MyUpdata up("/tmp/x.rar");
    EXPECT_FALSE(up.FileCheckOut());
    EXPECT_NE(kvmtest::ReadFile("/tmp/board-tools.log").find("reboot"), std::string::npos);
}

TEST_F(BridgeTest, UploadErasesAndWritesEveryRecordAndReports) {
    const std::string path = "/tmp/fw.mot";
    kvmtest::WriteFile(path, "S00600004844521B\nS2080000000102030412\nS20800000405060708AA\nS1050000000212\nS2\nS9\n");
    const int q = msgget(IPC_PRIVATE, 0600 | IPC_CREAT);
    ASSERT_GE(q, 0);
    // uploadFile sends its report to this queue, which must exist before the upload starts.
    Upload().c_netmsgid = q;
    board::SimSerialPort mcu(0);
    OpenUart(0, "115200");
    // The MCU: answers the board list through the reader's hand-over, then
    // "(OK)" to the erase and to each line.
    std::vector<std::string> commands;
    // Shared between two threads and therefore atomic. The commands list needs no lock, as the
    // test reads it only after join().
    std::atomic<bool> uploaded{false};
    std::thread reader([&] {
        std::string got;
        // Until the upload has returned and the line is quiet (a busy machine
        // may leave it quiet for seconds between two commands).
        for (int idle = 0; !(uploaded && idle >= 4);) {
            // Waits at most 50 ms, so four idle rounds after the upload make about 200 ms of quiet
            // before the reader ends.
            std::vector<uint8_t> b = mcu.Read(256, 50);
            if (b.empty()) {
                ++idle;
                continue;
            }
            idle = 0;
            got.append(b.begin(), b.end());
            // The line delivers bytes, not messages: one read may hold half a command or several.
            // Text without a closing bracket stays in got for the next read.
            for (size_t end; (end = got.find(')')) != std::string::npos;) {
                const std::string cmd = got.substr(0, end + 1);
                got.erase(0, end + 1);
                commands.push_back(cmd);
                // The board list goes in through initUploadANDloop, which stays in its loop while
                // the upload runs. Called directly it would hold up this reader, and nobody would
                // answer the erase, so it gets a thread of its own.
                if (cmd == "(GETM)")
                    std::thread([] { initUploadANDloop("(OK;OK;OK;OK;OK;OK;OK;OK;OK;OK;"); }).detach();
                else
                    mcu.Write("(OK)");
            }
        }
    });
    // The board list holds 31 characters: a type '2' file would run once as 'B';
    // this one is type 'L' (marker 02), one board, no reset.
    EXPECT_TRUE(uploadFile(path.c_str()));
    uploaded = true;
    reader.join();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], "(GETM)");
    EXPECT_EQ(commands[1], "(ERL)");
    // The record goes out without its leading "S2", the rest unchanged, its last two digits
    // included.
    EXPECT_EQ(commands[2], "(UDL|080000000102030412)");
    EXPECT_EQ(commands[3], "(UDL|0800000405060708AA)");
    // A successful upload deletes the file. The failed one in the next test leaves it in place.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    // Zeroed, so that the text ends in a null byte for the comparison even if the message was sent
    // without one.
    msg_st m{};
    // Takes the message of type 3 without waiting: uploadFile has returned, so its report must
    // already be queued.
    ASSERT_GT(msgrcv(q, &m, sizeof m.mtext, 3, IPC_NOWAIT), 0);
    EXPECT_STREQ(m.mtext, "0:OK;");
    // A System V queue outlives the process, so it has to be removed explicitly.
    msgctl(q, IPC_RMID, nullptr);
}

TEST_F(BridgeTest, UploadWithoutBoardListTimesOut) {
    const std::string path = "/tmp/fw2.mot";
    kvmtest::WriteFile(path, "S0\nS1050000000012\nS2080000\n");
    board::SimSerialPort mcu(0);
    OpenUart(0, "115200");
    EXPECT_FALSE(uploadFile(path.c_str()));  // no queue: the report is only printed
    // Marker 00 makes this a type 'I' file, and its board list is asked for with (GETIA), where
    // type 'L' used (GETM).
    EXPECT_EQ(mcu.ReadExactly(7, 500), Vec({'(', 'G', 'E', 'T', 'I', 'A', ')'}));
    // The state must fall back from waiting, so that a board list arriving late is refused.
    EXPECT_EQ(Upload().l_isupdata, kNo);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST(BoardList, AbsentBoardsAndWrongLengths) {
    // A list is accepted only while the upload waits for one, so the test puts the state there by
    // hand.
    Upload().l_isupdata = kWait;
    std::thread t([] { EXPECT_TRUE(initUploadANDloop("(OK;NA;OK;OK;OK;OK;OK;OK;OK;OK;")); });
    while (Upload().l_isupdata != kYse)
        kvmtest::SleepMs(10);
    // Ten entries of three characters after the opening bracket, 31 in all. "NA" marks a board as
    // absent but still counts it.
    EXPECT_EQ(Upload().l_broadnum, 10u);
    EXPECT_TRUE(Upload().l_broadstate[0]);
    EXPECT_FALSE(Upload().l_broadstate[1]);
    // Ends the loop in the other thread. Without it the join below would not return.
    Upload().l_isupdata = kNo;
    t.join();
    Upload().l_isupdata = kWait;
    EXPECT_FALSE(initUploadANDloop("(OK;NA)"));
    EXPECT_EQ(Upload().l_isupdata, kNo);
    // The same list that was good above is refused now, because the short one has put the state
    // back to kNo.
    EXPECT_FALSE(initUploadANDloop("(OK;NA;OK;OK;OK;OK;OK;OK;OK;OK;"));
}

// The results are 1 for a message begun but not ended, 2 for a complete one and 3 for text without
// a start mark. The caller keeps the partial text in dst and has to clear it before the next
// message.
TEST(SerialMessages, MergedUntilFramed) {
    std::string dst;
    EXPECT_EQ(mergeSerialMessage(dst, "(OK)", "(", ")"), 2);
    dst.clear();
    EXPECT_EQ(mergeSerialMessage(dst, "(O", "(", ")"), 1);
    EXPECT_EQ(mergeSerialMessage(dst, "K", "(", ")"), 1);
    EXPECT_EQ(mergeSerialMessage(dst, ")tail", "(", ")"), 2);
    // What follows the end mark is dropped, so "tail" does not reach dst.
    EXPECT_EQ(dst, "(OK)");
    std::string empty;
    EXPECT_EQ(mergeSerialMessage(empty, "noise", "(", ")"), 3);
}

}  // namespace
