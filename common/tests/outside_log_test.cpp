// Lines caused by outside input: the escape of outside bytes and the bound
// per cause and sender, on a clock the test moves.
#include <gtest/gtest.h>

#include <string>

#include "outside_log.h"
#include "test_util.h"

namespace {

struct EscapeCase {
    std::string in;
    const char* shown;
};

TEST(OutsideLog, EscapeShowsControlBytesAndKeepsText) {
    const EscapeCase cases[] = {
        {"plain text {\"a\":1}", "plain text {\"a\":1}"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"Grüße 中文", "Grüße 中文"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},    // C1 CSI, as UTF-8
        {"\x9b" "2J", "\\x9b2J"},             // C1 CSI, as one byte
        {"\xe4\xb8", "\\xe4\\xb8"},           // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
    };
    for (const EscapeCase& c : cases) EXPECT_EQ(EscapeOutside(c.in), c.shown) << c.shown;
    EXPECT_EQ(EscapeOutside(std::string(300, 'x'), 4), "xxxx...");
    EXPECT_EQ(EscapeOutside(nullptr, 5), "");
}

OutsideLines::Clock::time_point g_now;
OutsideLines::Clock::time_point Now() { return g_now; }
void Advance(int ms) { g_now += std::chrono::milliseconds(ms); }

TEST(OutsideLog, OneLineAPeriodPerCauseAndSenderThenTheCount) {
    g_now = OutsideLines::Clock::time_point() + std::chrono::hours(1);
    OutsideLines lines(std::chrono::milliseconds(1000), 8, &Now);
    // A flood from one sender: the first line, then nothing for a period.
    EXPECT_TRUE(lines.Take("bad json", "10.0.0.9"));
    for (int i = 0; i < 500; ++i) {
        Advance(1);
        EXPECT_FALSE(lines.Take("bad json", "10.0.0.9"));
    }
    // Another cause and another sender have their own lines meanwhile.
    EXPECT_TRUE(lines.Take("bad pelox", "10.0.0.9"));
    EXPECT_TRUE(lines.Take("bad json", "10.0.0.8"));
    Advance(500);
    OutsideLines::Pass p = lines.Take("bad json", "10.0.0.9");
    ASSERT_TRUE(p);
    EXPECT_EQ(p.dropped, 500u);
    EXPECT_EQ(p.DroppedText(), "(500 more from 10.0.0.9 dropped)");
    // A sender quiet for a period is written at once again, with no count.
    Advance(1000);
    p = lines.Take("bad json", "10.0.0.9");
    ASSERT_TRUE(p);
    EXPECT_EQ(p.dropped, 0u);
    // Forgotten: written at once within the period, and the count is gone.
    EXPECT_FALSE(lines.Take("bad json", "10.0.0.9"));
    lines.Forget();
    p = lines.Take("bad json", "10.0.0.9");
    ASSERT_TRUE(p);
    EXPECT_EQ(p.dropped, 0u);
}

TEST(OutsideLog, AnOpenedLineIsWrittenAtOnceWithItsCount) {
    g_now = OutsideLines::Clock::time_point() + std::chrono::hours(1);
    OutsideLines lines(std::chrono::milliseconds(30000), 1, &Now);
    EXPECT_TRUE(lines.Take("session", "1"));
    Advance(1);
    EXPECT_FALSE(lines.Take("session", "1"));
    lines.Open("session", "1");
    Advance(1);
    OutsideLines::Pass p = lines.Take("session", "1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p.dropped, 1u);
    // The period runs from that line again.
    Advance(1);
    EXPECT_FALSE(lines.Take("session", "1"));
    Advance(29999);
    p = lines.Take("session", "1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p.dropped, 1u);
}

TEST(OutsideLog, ManySendersShareOneLineOnceTheTableIsFull) {
    g_now = OutsideLines::Clock::time_point() + std::chrono::hours(1);
    OutsideLines lines(std::chrono::milliseconds(1000), 4, &Now);
    int written = 0;
    for (int i = 0; i < 1000; ++i) written += lines.Take("flood", "10.0.1." + std::to_string(i)) ? 1 : 0;
    // Four followed one by one, one line for all the others.
    EXPECT_EQ(written, 5);
    Advance(1000);
    const OutsideLines::Pass p = lines.Take("flood", "10.0.2.1");
    // Aged entries without a count make room again; the others keep theirs.
    ASSERT_TRUE(p);
    EXPECT_EQ(p.sender, "10.0.2.1");
    const OutsideLines::Pass others = lines.Take("flood", "10.0.3.1");
    EXPECT_TRUE(others);
}

TEST(OutsideLog, PrintfWritesTheLineAndTheCountLine) {
    // The process's table outlives a case: a sender of this run's own.
    static int run = 0;
    const std::string sender = "printf-test-sender-" + std::to_string(++run);
    const std::string out = commontest::CaptureStdout([&] {
        OutsidePrintf("printf case", sender, "bad datagram: %s", "x");
        for (int i = 0; i < 3; ++i) OutsidePrintf("printf case", sender, "bad datagram: %s", "x");
    });
    EXPECT_EQ(out, "bad datagram: x\n");
}

}  // namespace
