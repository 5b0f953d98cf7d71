// The logger: line formats per level, filters, cutting, colour, raw output,
// the log server as a real UDP receiver (greeting first, then datagrams
// byte-identical to the console lines) and the output lock around arming.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "elog.h"
#include "proc_view.h"
#include "sandbox_env.h"
#include "slow_machine.h"
#include "test_util.h"

namespace {

using commontest::CaptureStdout;
using commontest::Like;
using commontest::Lines;
using commontest::UdpReceiver;

constexpr unsigned short kServerPort = 45001;
const char kTime[] = "##:##:##.######";

std::string Eth0() { return nodetest::SandboxEth0Address(); }

void LogStarted(uint8_t level, const char* tag = "MAIN") {
    elog_output(level, tag, "main", "main", 42, "%s", "started");
}

// Each case starts the logger afresh (the start line is captured and
// dropped) with colour off, no filters and no log server.
class Elog : public testing::Test {
protected:
    void SetUp() override {
        start_output_ = CaptureStdout([] { EasyloggerInit(ELOG_LVL_VERBOSE); });
        colour_after_start_ = elog_get_text_color_enabled();
        elog_set_text_color_enabled(false);
        elog_set_filter_tag("");
        elog_set_filter_kw("");
        elog_set_logserver_ip(nullptr, 0);
    }
    void TearDown() override { elog_set_logserver_ip(nullptr, 0); }

    std::string start_output_;
    bool colour_after_start_ = false;
};

TEST_F(Elog, StartUpPrintsTheStartLineWithoutColour) {
    EXPECT_TRUE(Like(start_output_, std::string("[INFO   ] ") + kTime +
                                        " - (elog)elog_start:%:>> EasyLogger V2.0.0 is initialize success.\n"))
        << start_output_;
    EXPECT_TRUE(colour_after_start_);  // colour is switched on after it
    EXPECT_EQ(elog_get_filter_lvl(), ELOG_LVL_VERBOSE);
}

struct FormatCase {
    uint8_t level;
    const char* pattern;  // after the level text and the time
};

TEST_F(Elog, EachLevelHasItsLineFormat) {
    const FormatCase cases[] = {
        {0, "[ASSERT ] TIME - (MAIN)pid:###% tid:###% main main:42:>> started\n"},
        {1, "[ERROR  ] TIME - (MAIN)main main:42:>> started\n"},
        {2, "[WARN   ] TIME - (MAIN)main main:42:>> started\n"},
        {3, "[INFO   ] TIME - (MAIN)main:42:>> started\n"},
        {4, "[DEBUG  ] TIME - main:42:>> started\n"},
        {5, "[VERBOSE] TIME - (MAIN)pid:###% tid:###% main main:42:>> started\n"},
    };
    for (const FormatCase& c : cases) {
        const std::string out = CaptureStdout([&] { LogStarted(c.level); });
        std::string pattern = c.pattern;
        pattern.replace(pattern.find("TIME"), 4, kTime);
        EXPECT_TRUE(Like(out, pattern)) << int(c.level) << ": " << out;
    }
    // The process text is that of this process, at least four digits.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04ld", static_cast<long>(getpid()));
    const std::string expected = "pid:" + std::string(digits).substr(0, 5) + " tid:";
    const std::string out = CaptureStdout([] { LogStarted(5); });
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

// The shorthands fill in the file name relative to the source tree,
// wherever the tree was built: this file's as common/tests/elog_test.cpp.
TEST_F(Elog, FileNamesAreRelativeToTheSourceTree) {
    EXPECT_STREQ(__FILE__, "common/tests/elog_test.cpp");
    const std::string out = CaptureStdout([] { elog_e("MAIN", "%s", "relative"); });
    EXPECT_NE(out.find("(MAIN)common/tests/elog_test.cpp "), std::string::npos) << out;
}

TEST_F(Elog, ColourWrapsTheWholeLine) {
    elog_set_text_color_enabled(true);
    const char* colours[] = {"35;22m", "31;22m", "33;22m", "36;22m", "32;22m", "34;22m"};
    for (uint8_t level = 0; level <= 5; ++level) {
        const std::string out = CaptureStdout([&] { LogStarted(level); });
        EXPECT_EQ(out.rfind(std::string("\033[") + colours[level] + "[", 0), 0u) << out;
        ASSERT_GE(out.size(), 5u);
        EXPECT_EQ(out.substr(out.size() - 5), "\033[0m\n") << out;
    }
}

struct FilterCase {
    const char* name;
    uint8_t filter_level;
    const char* filter_tag;
    const char* keyword;
    uint8_t level;
    const char* tag;
    bool printed;
};

TEST_F(Elog, FiltersDropWhatTheyShould) {
    const FilterCase cases[] = {
        {"level 2 keeps 0", 2, "", "", 0, "MAIN", true},
        {"level 2 keeps 2", 2, "", "", 2, "MAIN", true},
        {"level 2 drops 3", 2, "", "", 3, "MAIN", false},
        {"level 2 drops 5", 2, "", "", 5, "MAIN", false},
        {"level 0 keeps 0", 0, "", "", 0, "MAIN", true},
        {"level 0 drops 1", 0, "", "", 1, "MAIN", false},
        {"tag part passes", 5, "Himpp", "", 3, "HimppMaster", true},
        {"other tag dropped", 5, "Himpp", "", 3, "MAIN", false},
        {"keyword in message", 5, "", "arte", 3, "MAIN", true},
        {"keyword in header", 5, "", "INFO", 3, "MAIN", true},
        {"keyword absent", 5, "", "rtsp", 3, "MAIN", false},
        {"keyword is cut to 16", 5, "", "startedXXXXXXXXXZZZ", 3, "MAIN", false},
    };
    for (const FilterCase& c : cases) {
        elog_set_filter_lvl(c.filter_level);
        elog_set_filter_tag(c.filter_tag);
        elog_set_filter_kw(c.keyword);
        const std::string out = CaptureStdout([&] { LogStarted(c.level, c.tag); });
        EXPECT_EQ(!out.empty(), c.printed) << c.name << ": " << out;
    }
    elog_set_filter_kw("0123456789abcdefghij");
    EXPECT_STREQ(elog_get_filter_kw(), "0123456789abcdef");
}

TEST_F(Elog, OutputOffDropsLinesAndRawText) {
    elog_set_output_enabled(false);
    EXPECT_EQ(CaptureStdout([] {
                  LogStarted(1);
                  elog_raw("raw %d", 1);
              }),
              "");
}

TEST_F(Elog, LongLinesAreCutAndLineNumbersToFiveDigits) {
    const std::string out = CaptureStdout(
        [] { elog_output(ELOG_LVL_ERROR, "MAIN", "main", "main", 123456, "%s", "x"); });
    EXPECT_NE(out.find("main main:12345:>> x\n"), std::string::npos) << out;

    const std::string big(2000, 'm');
    for (bool colour : {false, true}) {
        elog_set_text_color_enabled(colour);
        const std::string line = CaptureStdout([&] {
            LogStarted(1);
            elog_output(1, "MAIN", "main", "main", 1, "%s", big.c_str());
        });
        const std::vector<std::string> lines = Lines(line);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].size(), colour ? 1024u : 1020u);
        EXPECT_EQ(lines[1].back(), '\n');
        if (colour) {
            EXPECT_EQ(lines[1].substr(1019), "\033[0m\n");
        }
    }
}

TEST_F(Elog, RawTextHasNoHeaderAndPassesEveryFilter) {
    elog_set_filter_lvl(0);
    elog_set_filter_tag("nothing");
    elog_set_filter_kw("nothing");
    EXPECT_EQ(CaptureStdout([] { elog_raw("raw %d|", 7); }), "raw 7|");
}

TEST_F(Elog, LogServerGetsTheGreetingThenTheConsoleBytes) {
    UdpReceiver server(Eth0(), kServerPort);
    ASSERT_TRUE(server.bound());
    elog_set_text_color_enabled(true);
    std::string console = CaptureStdout([] {
        EXPECT_EQ(elog_set_logserver_ip(Eth0().c_str(), kServerPort), 1);
        for (uint8_t level = 0; level <= 5; ++level) LogStarted(level);
        elog_raw("raw text without newline");
    });
    std::vector<std::string> got = server.Drain();
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], "Welcome back, debugger!\n");
    std::vector<std::string> lines = Lines(console);
    ASSERT_EQ(lines.size(), 7u) << console;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i + 1], lines[i]) << i;
    EXPECT_NE(got[1].find("\033[35;22m"), std::string::npos);

    // A cut long line goes out at the same length.
    console = CaptureStdout(
        [] { elog_output(1, "MAIN", "m", "f", 1, "%s", std::string(2000, 'z').c_str()); });
    got = server.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1024u);
    EXPECT_EQ(got[0], console);

    // Disarmed: the console goes on, the datagrams stop.
    EXPECT_EQ(elog_set_logserver_ip(nullptr, 0), 1);
    console = CaptureStdout([] { LogStarted(1); });
    EXPECT_FALSE(console.empty());
    EXPECT_TRUE(server.Drain().empty());
}

TEST_F(Elog, InvalidServerAddressIsRefusedAndTheOldServerKept) {
    UdpReceiver server(Eth0(), kServerPort);
    ASSERT_TRUE(server.bound());
    ASSERT_EQ(elog_set_logserver_ip(Eth0().c_str(), kServerPort), 1);
    std::string console = CaptureStdout([] {
        EXPECT_EQ(elog_set_logserver_ip("192.168.1.300", kServerPort + 1), 0);
        EXPECT_EQ(elog_set_logserver_ip("10.77.0", kServerPort + 1), 0);
        LogStarted(1);
    });
    EXPECT_NE(console.find("(elog)"), std::string::npos);
    EXPECT_NE(console.find(":>> set udp server ip(192.168.1.300) is Invalid!\n"), std::string::npos)
        << console;
    std::vector<std::string> got = server.Drain();
    ASSERT_EQ(got.size(), 4u);  // greeting, two error lines, the line
    EXPECT_EQ(got[0], "Welcome back, debugger!\n");
    EXPECT_EQ(got[1] + got[2] + got[3], console);
}

TEST_F(Elog, ReArmingMovesTheDatagramsToTheNewServer) {
    UdpReceiver first(Eth0(), kServerPort);
    UdpReceiver second("127.0.0.1", kServerPort + 1);
    ASSERT_TRUE(first.bound() && second.bound());
    ASSERT_EQ(elog_set_logserver_ip(Eth0().c_str(), kServerPort), 1);
    ASSERT_EQ(elog_set_logserver_ip("127.0.0.1", kServerPort + 1), 1);
    const std::string console = CaptureStdout([] { LogStarted(2); });
    EXPECT_EQ(first.Drain().size(), 1u);  // its greeting only
    const std::vector<std::string> got = second.Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], console);
}

// Arming and disarming wait for the output lock, so they never change the
// address under a line that is being sent.
TEST_F(Elog, ArmingWaitsForTheOutputLock) {
    UdpReceiver server(Eth0(), kServerPort);
    ASSERT_TRUE(server.bound());
    for (bool arm : {true, false}) {
        std::atomic<bool> done{false};
        std::atomic<pid_t> tid{0};
        elog_output_lock();
        std::thread setter([&] {
            tid = nodetest::ThreadId();
            elog_set_logserver_ip(arm ? Eth0().c_str() : nullptr, kServerPort);
            done = true;
        });
        // The setter waits for the lock (on its futex), not done.
        EXPECT_TRUE(nodetest::WaitFor([&] { return nodetest::SleepsIn(tid, "futex"); }, 3000)) << arm;
        EXPECT_FALSE(done.load()) << arm;
        elog_output_unlock();
        setter.join();
        EXPECT_TRUE(done.load());
    }
    EXPECT_EQ(server.Drain().size(), 1u);  // one greeting
}

// Lines from many threads while the server is re-armed and disarmed: every
// datagram is one whole line that the console also got.
TEST_F(Elog, ConcurrentLinesAndArmingNeverTearALine) {
    UdpReceiver server(Eth0(), kServerPort);
    ASSERT_TRUE(server.bound());
    int rcvbuf = 4 << 20;
    setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const std::string console = CaptureStdout([] {
        std::atomic<bool> run{true};
        std::thread armer([&] {
            while (run) {
                elog_set_logserver_ip(Eth0().c_str(), kServerPort);
                elog_set_logserver_ip(nullptr, 0);
            }
        });
        std::vector<std::thread> loggers;
        for (int t = 0; t < 4; ++t) {
            loggers.emplace_back([t] {
                for (int i = 0; i < 200; ++i) {
                    elog_output(3, "MAIN", "f", "g", i, "thread %d line %d", t, i);
                }
            });
        }
        for (auto& l : loggers) l.join();
        run = false;
        armer.join();
    });
    const std::vector<std::string> lines = Lines(console);
    EXPECT_EQ(lines.size(), 800u);
    const std::string all(console);
    for (const std::string& d : server.Drain()) {
        if (d == "Welcome back, debugger!\n") continue;
        ASSERT_EQ(d.back(), '\n');
        EXPECT_EQ(d.find('\n'), d.size() - 1);
        EXPECT_NE(all.find(d), std::string::npos) << d;
    }
}

TEST(ElogStartUp, LevelSixLeavesOutputOffAfterTheStartLine) {
    const std::string out = CaptureStdout([] {
        EasyloggerInit(6);
        LogStarted(0);
        elog_raw("raw");
    });
    EXPECT_NE(out.find("EasyLogger V2.0.0 is initialize success.\n"), std::string::npos);
    EXPECT_EQ(out.find("started"), std::string::npos) << out;
    EXPECT_FALSE(elog_get_output_enabled());
}

// A logger that was never started stays silent, even when a control
// command switches it on and arms a server; this runs in a child process
// so that no earlier case has started the logger (the "threadsafe" style
// runs the child from a fresh start of this binary).
TEST(ElogStartUp, NeverStartedLoggerIsSilent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UdpReceiver server(Eth0(), kServerPort);
            const std::string out = CaptureStdout([] {
                elog_set_output_enabled(true);
                elog_set_filter_lvl(5);
                elog_set_logserver_ip(Eth0().c_str(), kServerPort);
                LogStarted(0);
                elog_raw("raw");
            });
            std::exit(out.empty() && server.Drain().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Runs fn with stdout into a pipe, then reads the pipe until a whole line
// holding text has come (a generous bound: a thread of fn may be slow to
// start on a busy machine); stdout stays in the pipe.
std::string StdoutUntil(const std::string& text, const std::function<void()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    std::fflush(stdout);
    dup2(fds[1], 1);
    fn();
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t at = out.find(text);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A level above verbose is a programming error: the assert line is logged
// and the calling thread stops there for good.
TEST(ElogStartUp, LevelAboveVerboseStopsTheCallerWithAnAssertLine) {
    EXPECT_EXIT(
        {
            std::atomic<bool> returned{false};
            const std::string assert_text = ":>> (level <= ELOG_LVL_VERBOSE) has assert failed at elog_output:";
            const std::string out = StdoutUntil(assert_text, [&] {
                EasyloggerInit(5);
                elog_set_text_color_enabled(false);
                std::thread([&] {
                    elog_output(6, "MAIN", "f", "g", 1, "never");
                    returned = true;
                }).detach();
            });
            // Past the assert line the thread never returns.
            const bool ok = !returned &&
                            out.find("[ASSERT ]") != std::string::npos &&
                            out.find("(elog)") != std::string::npos &&
                            out.find(assert_text) != std::string::npos &&
                            out.find("never") == std::string::npos;
            if (!ok) std::fprintf(stderr, "%s", out.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ElogHelpers, CopyFunctionsStayInBounds) {
    char buf[ELOG_LINE_BUF_SIZE];
    EXPECT_EQ(elog_strcpy(0, buf, "abc"), 3u);
    EXPECT_EQ(elog_strcpy(1022, buf + 1022, "abc"), 2u);
    EXPECT_EQ(elog_strcpy(1024, buf, "abc"), 0u);
    EXPECT_EQ(elog_strcpy(0, buf, ""), 0u);

    char line[16] = {};
    EXPECT_EQ(elog_cpyln(line, "ab\ncd", 10), 3u);
    EXPECT_EQ(std::string(line, 3), "ab\n");
    EXPECT_EQ(elog_cpyln(line, "abcdef", 4), 4u);
}

}  // namespace

// A message is one line whatever its arguments hold: a sender's bytes with a
// line end and terminal escapes cannot forge a second line.
TEST_F(Elog, ControlCharactersOfAMessageAreEscaped) {
    const std::string forged = "bad\n[ERROR  ] 06:00:00.000000 - (MAIN)avnode/main.cpp main:1:>> FORGED\x1b[2J";
    for (bool colour : {false, true}) {
        elog_set_text_color_enabled(colour);
        const std::string out = CaptureStdout([&] { elog_output(1, "MAIN", "main", "main", 7, "%s", forged.c_str()); });
        const std::vector<std::string> lines = Lines(out);
        ASSERT_EQ(lines.size(), 1u) << out;
        EXPECT_NE(out.find(">> bad\\n[ERROR  ] 06:00:00.000000 - (MAIN)avnode/main.cpp main:1:>> FORGED\\x1b[2J"),
                  std::string::npos)
            << out;
    }
    elog_set_text_color_enabled(false);
    // A format's own line ends stay (a dump over several lines), as does
    // UTF-8 text.
    const std::string out =
        CaptureStdout([] { elog_output(1, "MAIN", "main", "main", 7, "\nname: %s,\nid: %d", "Grüße", 3); });
    EXPECT_TRUE(Like(out, std::string("[ERROR  ] ") + kTime + " - (MAIN)main main:7:>> \nname: Grüße,\nid: 3\n"))
        << out;
    // Escapes that would pass the line's room are cut whole.
    const std::string many(600, '\x01');
    const std::string cut = CaptureStdout([&] { elog_output(1, "MAIN", "main", "main", 7, "%s", many.c_str()); });
    ASSERT_EQ(Lines(cut).size(), 1u);
    EXPECT_LE(cut.size(), 1020u);
    EXPECT_GT(cut.size(), 1016u);
    EXPECT_EQ(cut.substr(cut.size() - 5), "\\x01\n");
}
