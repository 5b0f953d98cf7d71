// The EDID read over the bit-banged DDC lines against the board's display
// EEPROM: real EDIDs byte for byte (checked with edid-decode), faulty
// displays, a missing acknowledge at each phase, the busy-wait delays; and
// edidreader as a program: the request texts and the board switch line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "board_sim.h"
#include "proc_view.h"
#include "edidreader.h"
#include "hi_reg.h"
#include "sandbox_env.h"
#include "soft_i2c.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

const std::string kData = EDID_DATA_DIR;
const std::string kEdidReader = EDIDREADER_BIN;

std::vector<unsigned char> Fixture(const std::string& name) {
    const std::vector<unsigned char> b = dtest::ReadBytes(kData + "/" + name);
    EXPECT_FALSE(b.empty()) << name;
    return b;
}

void Attach(const std::vector<unsigned char>& edid) {
    board::LoadEeprom(edid.data(), edid.size());
    board::SetI2cFault(board::I2cFault::kNone);
    board::ResetI2cStats();
}

std::string Read(int* rc = nullptr) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    if (rc) {
        uint8_t buf[512];
        hi_SetReg(0x12220400, hi_GetReg(0x12220400) | 0xC0);
        *rc = soft_i2c_read(0xA0, 0, buf, 512);
    } else {
        EXPECT_EQ(get_custom_edid_from_out(), -1);
    }
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

bool DecodeChecks(const std::string& path) {
    return nodetest::RunShell("edid-decode --check '" + path + "' >/dev/null 2>&1") == 0;
}

struct EdidCase {
    std::string file;
    size_t stored;
};
void PrintTo(const EdidCase& c, std::ostream* os) {
    *os << c.file;
}

class EdidRead : public testing::TestWithParam<EdidCase> {};

TEST_P(EdidRead, StoredByteForByte) {
    const std::vector<unsigned char> edid = Fixture(GetParam().file);
    Attach(edid);
    unlink(kEdidFile);
    const std::string out = Read();
    ASSERT_TRUE(dtest::Exists(kEdidFile)) << out.substr(0, 400);
    const std::vector<unsigned char> stored = dtest::ReadBytes(kEdidFile);
    ASSERT_EQ(stored.size(), GetParam().stored);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), edid.begin()));
    EXPECT_EQ(DecodeChecks(kEdidFile), DecodeChecks(kData + "/" + GetParam().file));
    // Blocks 0-1 in one sequential read of the 256-byte window from word
    // address 0; blocks 2-3 (when the EDID has them) in a second read with
    // the segment pointer at 1. Every read ends in a nack; each byte printed.
    const size_t second = GetParam().stored > 256 ? GetParam().stored - 256 : 0;
    const board::I2cStats st = board::I2c();
    EXPECT_EQ(st.device_acks, second ? 4u : 2u);
    EXPECT_EQ(st.word_address, 0u);
    EXPECT_EQ(st.segment_writes, second ? 1u : 0u);
    EXPECT_EQ(st.bytes_sent, 256u + second);
    EXPECT_EQ(st.master_acks, 255u + (second ? second - 1 : 0));
    EXPECT_EQ(st.master_nacks, second ? 2u : 1u);
    EXPECT_EQ(st.last_nack_index, second ? static_cast<int>(second) - 1 : 255);
    EXPECT_EQ(st.starts, second ? 5u : 2u);
    EXPECT_EQ(st.stops, second ? 2u : 1u);
    EXPECT_EQ(dtest::CountOf(out, "i= "), static_cast<int>(256 + second));
    char first[32];
    snprintf(first, sizeof first, "i= 0, 0\ni= 1, ff\n");
    EXPECT_EQ(out.rfind(first, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Displays, EdidRead,
                         testing::Values(EdidCase{"monitor_1080p.bin", 128}, EdidCase{"monitor_sxga_v14.bin", 128},
                                         EdidCase{"tv_hdmi_1080p.bin", 256}, EdidCase{"tv_hdmi_4k.bin", 256},
                                         EdidCase{"three_blocks_v14.bin", 384}, EdidCase{"four_blocks_v14.bin", 512},
                                         EdidCase{"header_byte7.bin", 128}),
                         [](const testing::TestParamInfo<EdidCase>& i) {
                             std::string n = i.param.file.substr(0, i.param.file.size() - 4);
                             for (char& c : n)
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

// The display model serves E-DDC: 256 bytes at 0xA0 (a longer sequential
// read wraps to byte 0), the rest through the segment pointer, which a stop
// sets back to 0; a display of 256 bytes has none.
TEST(EddcDisplay, WindowWrapsAndTheSegmentPointerShowsTheRest) {
    std::vector<unsigned char> edid(512);
    for (size_t i = 0; i < edid.size(); ++i)
        edid[i] = static_cast<unsigned char>(i / 128 * 16 + i % 7);
    Attach(edid);
    hi_SetReg(0x12220400, hi_GetReg(0x12220400) | 0xC0);
    uint8_t buf[300];
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(soft_i2c_read(0xA0, 0xFE, buf, 4), 0);
    EXPECT_EQ(soft_i2c_read_segment(1, 0xA0, 0, buf + 4, 260), 0);
    EXPECT_EQ(soft_i2c_read(0xA0, 0, buf + 264, 4), 0);  // after the stop: segment 0 again
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(buf[0], edid[254]);
    EXPECT_EQ(buf[2], edid[0]);  // the counter wraps within the window
    EXPECT_EQ(buf[4], edid[256]);
    EXPECT_EQ(buf[4 + 255], edid[511]);
    EXPECT_EQ(buf[4 + 256], edid[256]);
    EXPECT_EQ(buf[264], edid[0]);
    EXPECT_EQ(board::I2c().segment, 1u);

    Attach(Fixture("tv_hdmi_1080p.bin"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(soft_i2c_read_segment(1, 0xA0, 0, buf, 4), 30);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("segment pointer Error - 0x60 1"), std::string::npos);
}

// A faulty display never replaces a good stored EDID.
TEST(EdidFaults, BadDisplayKeepsTheStoredFile) {
    const std::vector<unsigned char> good = Fixture("tv_hdmi_1080p.bin");
    Attach(good);
    unlink(kEdidFile);
    Read();
    ASSERT_EQ(dtest::ReadBytes(kEdidFile), good);

    struct Bad {
        std::string file;
        std::string message;
    };
    for (const Bad& bad : {Bad{"bad_header.bin", "EDID header error, /home/public/custom_edid.bin not written\n"},
                           Bad{"five_blocks.bin", "EDID with 4 extension blocks not stored"}}) {
        SCOPED_TRACE(bad.file);
        Attach(Fixture(bad.file));
        int rc = -1;
        const std::string out = Read(&rc);
        EXPECT_EQ(rc, 0);  // the bus worked
        EXPECT_NE(out.find(bad.message), std::string::npos) << out.substr(out.size() - 200);
        EXPECT_EQ(dtest::ReadBytes(kEdidFile), good);
    }
}

struct NackCase {
    board::I2cFault fault;
    std::string message;
};
void PrintTo(const NackCase& c, std::ostream* os) {
    *os << static_cast<int>(c.fault);
}

std::string NackName(const testing::TestParamInfo<NackCase>& i) {
    static const char* const kNames[] = {"NoDisplay", "DeviceWrite", "WordAddress", "DeviceRead"};
    return kNames[static_cast<int>(i.param.fault)];
}

class EdidNack : public testing::TestWithParam<NackCase> {};

TEST_P(EdidNack, NoFileChangeAndCode30) {
    const std::vector<unsigned char> good = Fixture("monitor_1080p.bin");
    Attach(good);
    Read();
    ASSERT_EQ(dtest::ReadBytes(kEdidFile), good);
    Attach(Fixture("tv_hdmi_4k.bin"));
    if (GetParam().fault == board::I2cFault::kNone)
        board::RemoveEeprom();  // no display at all
    else
        board::SetI2cFault(GetParam().fault);
    int rc = -1;
    const std::string out = Read(&rc);
    EXPECT_EQ(rc, 30);
    EXPECT_NE(out.find("\r\n Ack Error!\n\r Acknoledge Error"), std::string::npos) << out;
    if (!GetParam().message.empty()) {
        EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("i= "), std::string::npos);
    EXPECT_EQ(dtest::ReadBytes(kEdidFile), good);
    EXPECT_EQ(board::I2c().device_nacks + (GetParam().fault == board::I2cFault::kNackWordAddress ? 1u : 0u), 1u);
    // The next read starts clean.
    board::SetI2cFault(board::I2cFault::kNone);
    Attach(Fixture("tv_hdmi_4k.bin"));
    Read();
    EXPECT_EQ(dtest::ReadBytes(kEdidFile).size(), 256u);
}

INSTANTIATE_TEST_SUITE_P(Phases, EdidNack,
                         testing::Values(NackCase{board::I2cFault::kNone, "\n\r Rx device_addr Error - 0xa0"},
                                         NackCase{board::I2cFault::kNackDeviceWrite, "\n\r Rx device_addr Error - 0xa0"},
                                         NackCase{board::I2cFault::kNackWordAddress,
                                                  "\n\r Rx sub_addr Error - 0xa0 0x 0"},
                                         NackCase{board::I2cFault::kNackDeviceRead, ""}),
                         NackName);

// The delays count in 64 bits: more than 2.1 s of nanoseconds still waits.
TEST(EdidDelay, LongWaitsAreWhole) {
    const auto t0 = std::chrono::steady_clock::now();
    soft_delay_ms(2200);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 2.2);
    EXPECT_LT(s, 3.5);
    const auto t1 = std::chrono::steady_clock::now();
    soft_delay_us(5);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::microseconds(5));
}

TEST(EdidRequest, TextsAndBoardIds) {
    EXPECT_TRUE(IsEdidRequest("GET_EDID", 8));
    EXPECT_TRUE(IsEdidRequest("GET_EDID\0junk", 13));
    EXPECT_FALSE(IsEdidRequest("GET_EDID\n", 9));
    EXPECT_FALSE(IsEdidRequest("get_edid", 8));
    EXPECT_FALSE(IsEdidRequest("GET_EDIDX", 9));
    EXPECT_FALSE(IsEdidRequest("GET_EDI", 7));
    char out[kBoardIdSize] = {};
    EXPECT_EQ(GetJsonValue("{\"board\":\"BRD-30\"}", "board", out, sizeof out), 1);
    EXPECT_STREQ(out, "BRD-30");
    char none[kBoardIdSize] = {};
    EXPECT_EQ(GetJsonValue("{\"board\":7}", "board", none, sizeof none), 1);
    EXPECT_STREQ(none, "");
    EXPECT_EQ(GetJsonValue("{\"Board\":\"x\"}", "board", none, sizeof none), 0);
    const std::string longid(300, 'L');
    EXPECT_EQ(GetJsonValue(("{\"board\":\"" + longid + "\"}").c_str(), "board", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), longid.substr(0, kBoardIdSize - 1));
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetJsonValue("{oops", "board", none, sizeof none), 0);
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error before: "), std::string::npos);
    EXPECT_STREQ(switch_gpio_command("BRD-30"), "/home/public/gpio 0_1 out low");
    EXPECT_STREQ(switch_gpio_command("BRD-43"), "/home/public/gpio 12_2 out high");
    EXPECT_EQ(switch_gpio_command("BRD-01"), nullptr);
}

// A datagram to the request port from `from` (a loopback address: the
// lines of texts that are no request are bounded per sender).
void SendRequest(const std::string& text, const char* from = "127.0.0.1") {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, from, &me.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEdidRequestPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
}

struct DaemonCase {
    std::string board;
    std::string gpio;  // the switch command the request runs, "" none
};
void PrintTo(const DaemonCase& c, std::ostream* os) {
    *os << c.board;
}

class EdidDaemon : public testing::TestWithParam<DaemonCase> {};

// Only the exact text is a request; each request switches the board's line
// (when it has one) and reads the EDID into the file.
TEST_P(EdidDaemon, RequestsAndSwitchLine) {
    dtest::BoardIdScope id;
    dtest::SetBoardId(0, GetParam().board);
    const std::vector<unsigned char> edid = Fixture("tv_hdmi_1080p.bin");
    Attach(edid);
    unlink(kEdidFile);
    const std::string fake_log = getenv("NODE_SANDBOX_FAKE_LOG") ? getenv("NODE_SANDBOX_FAKE_LOG") : "";
    // What the board tools were asked before this case is not its.
    const size_t tools_before = fake_log.empty() ? 0 : dtest::ReadFile(fake_log).size();
    dtest::Child d;
    ASSERT_TRUE(d.Start({kEdidReader}, "/tmp/edid.log"));
    ASSERT_TRUE(dtest::WaitFor([] { return dtest::ReadFile("/tmp/edid.log").find('\n') != std::string::npos; }, 2s));
    // The request socket is bound right after.
    ASSERT_TRUE(dtest::WaitFor([] { return nodetest::UdpQueuedBytes(kEdidRequestPort) >= 0; }, 2s));
    EXPECT_EQ(dtest::ReadFile("/tmp/edid.log"), GetParam().board + "\n");

    struct Req {
        std::string text;
        bool printed, read;
    };
    const Req reqs[] = {
        {"GET_E", false, false},          {"GET_EDID\n", true, false},         {"get_edid", true, false},
        {std::string(300, 'A'), true, false}, {std::string("GET_EDID\0junk", 13), true, true},
        {"GET_EDID", true, true},
    };
    uint32_t starts = board::I2c().starts;
    int printed = 0, sender = 10;
    for (const Req& r : reqs) {
        SCOPED_TRACE(r.text.substr(0, 20));
        // Each text from a sender of its own, so that each is shown.
        const std::string from = "127.0.0." + std::to_string(sender++);
        SendRequest(r.text, from.c_str());
        if (r.printed)
            ++printed;
        if (r.read) {
            EXPECT_TRUE(dtest::WaitFor([&] { return board::I2c().starts >= starts + 2 && board::I2c().stops >= 1; },
                                       5s));
            EXPECT_TRUE(dtest::WaitFor([&] { return dtest::ReadBytes(kEdidFile) == edid; }, 3s));
            board::ResetI2cStats();
            starts = 0;
        } else {
            // Handled once the program has read a request behind it that
            // reads nothing either ("GET_E").
            SendRequest("GET_E");
            EXPECT_TRUE(dtest::WaitFor([] { return nodetest::UdpQueuedBytes(kEdidRequestPort) == 0; }, 2s));
            EXPECT_EQ(board::I2c().starts, starts);
        }
    }
    EXPECT_TRUE(dtest::WaitFor(
        [&] { return dtest::CountOf(dtest::ReadFile("/tmp/edid.log"), "recv udp data: ") == printed; }, 2s));
    const std::string log = dtest::ReadFile("/tmp/edid.log");
    EXPECT_NE(log.find("recv udp data: " + std::string(127, 'A') + "\n"), std::string::npos);  // cut to the buffer
    EXPECT_EQ(log.find("GET_E\n"), std::string::npos);
    const std::string tools = fake_log.empty() ? "" : dtest::ReadFile(fake_log).substr(tools_before);
    if (GetParam().gpio.empty()) {
        EXPECT_EQ(tools.find("gpio"), std::string::npos) << tools;
    } else {
        EXPECT_EQ(dtest::CountOf(tools, GetParam().gpio), 2) << tools;
    }

    const int status = d.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(dtest::ReadFile("/tmp/edid.log").find("handle signal -->0xf\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Boards, EdidDaemon,
                         testing::Values(DaemonCase{"BRD-30", "gpio 0_1 out low"},
                                         DaemonCase{"BRD-27", "gpio 5_6 out high"}, DaemonCase{"BRD-01", ""}),
                         [](const testing::TestParamInfo<DaemonCase>& i) { return i.param.board.substr(4); });

// A flood of texts that are no request, from one sender: a line a second
// at most, the ones left out counted (every one is shown or counted); a
// request behind it is served; outside bytes are shown escaped.
TEST(EdidFlood, BoundedLinesAndTheRequestServed) {
    dtest::BoardIdScope id;
    dtest::SetBoardId(0, "BRD-01");
    const std::vector<unsigned char> edid = Fixture("tv_hdmi_1080p.bin");
    Attach(edid);
    unlink(kEdidFile);
    dtest::Child d;
    ASSERT_TRUE(d.Start({kEdidReader}, "/tmp/edid.log"));
    ASSERT_TRUE(dtest::WaitFor([] { return nodetest::UdpQueuedBytes(kEdidRequestPort) >= 0; }, 2s));
    const auto handled = [] { return dtest::WaitFor([] { return nodetest::UdpQueuedBytes(kEdidRequestPort) == 0; }, 2s); };
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    for (int round = 0; round < 30; ++round) {  // 3000, in rounds the socket's buffer holds
        for (int i = 0; i < 100; ++i, ++sent)
            SendRequest("get_edid");
        ASSERT_TRUE(handled()) << "round " << round;
    }
    SendRequest("GET_EDID");
    ASSERT_TRUE(dtest::WaitFor([&] { return dtest::ReadBytes(kEdidFile) == edid; }, 5s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string shown = "recv udp data: get_edid\n";
    std::string log = dtest::ReadFile("/tmp/edid.log");
    EXPECT_GE(dtest::CountOf(log, shown), 1);
    EXPECT_LE(dtest::CountOf(log, shown), static_cast<int>(seconds) + 2) << seconds << " s";
    EXPECT_EQ(dtest::CountOf(log, "recv udp data: GET_EDID\n"), 1);
    // One more at a time until the next line comes with the count of those
    // left out: every one sent is shown or counted (but the one sent last,
    // which may have come in behind the line while it was written).
    const std::string counted = " more from 127.0.0.1 dropped)";
    const int before = dtest::CountOf(log, counted);
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            SendRequest("get_edid");
            ++sent;
            handled();
            return dtest::CountOf(dtest::ReadFile("/tmp/edid.log"), counted) > before;
        },
        5s));
    ASSERT_TRUE(handled());
    log = dtest::ReadFile("/tmp/edid.log");
    long dropped = 0;
    for (size_t at = log.find(counted); at != std::string::npos; at = log.find(counted, at + 1))
        dropped += std::atol(log.c_str() + log.rfind('(', at) + 1);
    EXPECT_LE(dtest::CountOf(log, shown) + dropped, sent);
    EXPECT_GE(dtest::CountOf(log, shown) + dropped, sent - 1);
    // A line feed and ESC in a datagram: one line, escaped.
    SendRequest("GET\nEDID\x1b[2J", "127.0.0.9");
    EXPECT_TRUE(dtest::WaitFor(
        [] { return dtest::ReadFile("/tmp/edid.log").find("recv udp data: GET\\nEDID\\x1b[2J\n") != std::string::npos; },
        2s));
    EXPECT_EQ(dtest::ReadFile("/tmp/edid.log").find("EDID\x1b"), std::string::npos);
    d.Stop(SIGTERM);
}

}  // namespace
