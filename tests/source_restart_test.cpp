// A source that dies and comes back, as avnode's windows show it: capnode
// (board 1, 10.77.0.11) is killed with SIGKILL and started again while
// avnode (this board) shows four windows of it: its RTSP streams /0 (H.264)
// and /1 (H.265) and its two multicast streams (H.264 and H.265). Each
// window must show, through every restart, a whole picture of its source or
// the no-signal picture, never a broken or mixed one: after the kill the
// no-signal picture within about two seconds, and after the start the new
// stream, its first picture whole and its pictures in the order they were
// captured. The composed output (720x576, NODE_MPP_VO_DUMP) is taken again
// and again, and each window is judged against capnode's test pattern as
// the stand-in's capture paints it for the frame counter in its band.
// capnode's key pictures are two seconds apart, so a picture decoded
// without its key picture (or on the killed stream's) stays long enough to
// be seen.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_queue.h"
#include "main_msg.h"
#include "sandbox_env.h"
#include "slow_machine.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAvnodeDir = "/tmp/restart-e2e";
constexpr const char* kDumpDir = "/tmp/restart-e2e/vo";
constexpr int kOutW = 720, kOutH = 576;
// capnode's input: the test pattern at 640x360, 25 pictures a second.
constexpr int kInW = 640, kInH = 360, kInRate = 25;
constexpr uint32_t kNoSignal = 0x969696;         // avnode's no-signal colour
constexpr uint32_t kCapnodeNoSignal = 0x009632;  // capnode's picture without an input
// The pattern's white and black (luma 235 and 16) as the output's picture
// gives them.
constexpr uint32_t kWhite = 0xEBEBEB, kBlack = 0x101010;

std::string Board1(const std::string& path) {
    return "/run/node-sandbox/boards/1" + path;
}

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A decoded PNG: 8-bit RGB rows.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

bool ReadPng(const std::string& path, Picture* pic) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    pic->w = static_cast<int>(image.width);
    pic->h = static_cast<int>(image.height);
    pic->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, nullptr, pic->rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// The RGB colour of the test pattern at input pixel (x, y) for picture n
// (platform/mpp's capture): the counter band (16 blocks of b pixels, white
// for a set bit, in a black band 2b high), eight colour bars below it, and a
// white square that moves 4 pixels a picture.
uint32_t PatternAt(int x, int y, uint32_t n) {
    static const uint32_t kBars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000, 0xC000C0, 0xC00000, 0x0000C0, 0x101010};
    const int b = std::max(4, (kInW / 32) & ~1);
    const int top = std::min(kInH, 2 * b);
    if (y < top) {
        if (y < b && x < 16 * b)
            return ((n >> (x / b)) & 1) ? kWhite : kBlack;
        return kBlack;
    }
    const int sq = std::max(2, (kInH / 6) & ~1);
    const int sx = static_cast<int>((n * 4) % static_cast<uint32_t>(kInW - sq)) & ~1;
    const int sy = (top + (kInH - top - sq) / 2) & ~1;
    if (x >= sx && x < sx + sq && y >= sy && y < sy + sq)
        return kWhite;
    const int bar = std::max(2, (kInW / 8) & ~1);
    return kBars[std::min(7, x / bar)];
}

struct Rect {
    int x, y, w, h;
};

// What a window shows.
struct Seen {
    enum Kind { kPicture, kNoSignal, kCapnodeNoSignal, kBroken } kind = kBroken;
    uint32_t counter = 0;  // kPicture: the frame counter of the picture
    double bad = 1;        // kPicture / kBroken: the part of its blocks off the pattern
};

const char* Name(Seen::Kind k) {
    switch (k) {
    case Seen::kPicture: return "picture";
    case Seen::kNoSignal: return "no-signal";
    case Seen::kCapnodeNoSignal: return "capnode's no-signal picture";
    default: return "broken";
    }
}

// The window judged in blocks of 8 x 8: a block is off when its mean
// colour differs from what it should show by more than 40 in a channel.
// A picture of the pattern has at most 4 % of its blocks off (the moving
// square's edges, coding); a flat picture has none off its colour.
Seen Judge(const Picture& pic, const Rect& r) {
    constexpr int kB = 8;
    const int bx = r.w / kB, by = r.h / kB;
    // Mean colour of each block.
    std::vector<int> mean(static_cast<size_t>(bx * by) * 3, 0);
    for (int j = 0; j < by; ++j)
        for (int i = 0; i < bx; ++i) {
            int s[3] = {0, 0, 0};
            for (int y = 0; y < kB; ++y)
                for (int x = 0; x < kB; ++x) {
                    const uint8_t* p = pic.At(r.x + i * kB + x, r.y + j * kB + y);
                    for (int c = 0; c < 3; ++c)
                        s[c] += p[c];
                }
            for (int c = 0; c < 3; ++c)
                mean[(static_cast<size_t>(j) * bx + i) * 3 + c] = s[c] / (kB * kB);
        }
    // The part of the blocks whose mean is off the mean of what its pixels
    // should show (colour_of a pixel of the window).
    auto part_off = [&](auto colour_of) {
        int n = 0;
        for (int j = 0; j < by; ++j)
            for (int i = 0; i < bx; ++i) {
                int want[3] = {0, 0, 0};
                for (int y = 0; y < kB; ++y)
                    for (int x = 0; x < kB; ++x) {
                        const uint32_t rgb = colour_of(i * kB + x, j * kB + y);
                        want[0] += rgb >> 16 & 255;
                        want[1] += rgb >> 8 & 255;
                        want[2] += rgb & 255;
                    }
                const int* m = &mean[(static_cast<size_t>(j) * bx + i) * 3];
                bool off = false;
                for (int c = 0; c < 3; ++c)
                    off = off || std::abs(m[c] - want[c] / (kB * kB)) > 40;
                n += off ? 1 : 0;
            }
        return static_cast<double>(n) / (bx * by);
    };
    Seen seen;
    if (part_off([](int, int) { return kNoSignal; }) == 0) {
        seen.kind = Seen::kNoSignal;
        return seen;
    }
    if (part_off([](int, int) { return kCapnodeNoSignal; }) == 0) {
        seen.kind = Seen::kCapnodeNoSignal;
        return seen;
    }
    // The counter from the band, then the pattern of that picture and of its
    // neighbours, each block by the input pixel under its centre.
    const int b = std::max(4, (kInW / 32) & ~1);
    uint32_t n = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const int x = r.x + (bit * b + b / 2) * r.w / kInW, y = r.y + (b / 2) * r.h / kInH;
        const uint8_t* p = pic.At(x, y);
        if ((p[0] + p[1] + p[2]) / 3 > 128)
            n |= 1u << bit;
    }
    seen.counter = n;
    for (uint32_t k : {n, n - 1, n + 1}) {
        const double bad = part_off([&](int x, int y) {
            return PatternAt((2 * x + 1) * kInW / (2 * r.w), (2 * y + 1) * kInH / (2 * r.h), k & 0xFFFF);
        });
        seen.bad = std::min(seen.bad, bad);
    }
    seen.kind = seen.bad <= 0.04 ? Seen::kPicture : Seen::kBroken;
    return seen;
}

struct Window {
    const char* name;
    int signal;
    Rect rect;
};

// The four windows, one quarter of the output each.
const Window kWindows[] = {
    {"rtsp /0 (H.264)", 0, {0, 0, 352, 288}},
    {"rtsp /1 (H.265)", 1, {360, 0, 352, 288}},
    {"multicast main (H.264)", 2, {0, 288, 352, 288}},
    {"multicast second (H.265)", 3, {360, 288, 352, 288}},
};
constexpr int kWindowCount = 4;

struct Sample {
    double t;  // s since the kill
    Seen seen[kWindowCount];
};

// How many samples show window k as `kind`.
int Count(const std::vector<Sample>& samples, int k, Seen::Kind kind) {
    int n = 0;
    for (const Sample& s : samples)
        n += s.seen[k].kind == kind ? 1 : 0;
    return n;
}

std::string Describe(const std::vector<Sample>& samples, int k) {
    std::ostringstream os;
    for (const Sample& s : samples) {
        const Seen& v = s.seen[k];
        os << "  " << s.t << " s: " << Name(v.kind);
        if (v.kind == Seen::kPicture || v.kind == Seen::kBroken)
            os << " " << v.counter << " (" << static_cast<int>(v.bad * 100) << " % off)";
        os << "\n";
    }
    return os.str();
}

class SourceRestart : public testing::Test {
protected:
    void SetUp() override {
        // capnode's board has audio (BRD-40), as its RTSP sessions expect.
        dtest::BoardUp(1);
        board1_ = std::make_unique<dtest::BoardIdScope>(1);
        dtest::SetBoardId(1, "BRD-40");
        std::system((std::string("rm -rf ") + kAvnodeDir).c_str());
        mkdir(kAvnodeDir, 0755);
        mkdir(kDumpDir, 0755);
        // Main stream H.264 640x360, second stream H.265 320x180, both by
        // multicast and by RTSP, 25 pictures a second, a key picture every 50.
        dtest::WriteFile(Board1("/data/venc.ini"),
                         "kChn0_SnapEnable=0\nkChn0_M_VENC_SAME_INPUT=0\nkChn0_M_VENC_W=640\nkChn0_M_VENC_H=360\n"
                         "kChn0_M_VENC_Type=96\nkChn0_M_Gop=50\nkChn0_M_DstFrmRate=25\nkChn0_M_McastEnable=1\n"
                         "kChn0_M_McastIp=224.1.2.1\nkChn0_M_McastPort=6000\n"
                         "kChn0_S0_VENC_W=320\nkChn0_S0_VENC_H=180\nkChn0_S0_VENC_Type=265\nkChn0_S0_Gop=50\n"
                         "kChn0_S0_DstFrmRate=25\nkChn0_S0_McastEnable=1\nkChn0_S0_McastIp=224.1.2.2\n"
                         "kChn0_S0_McastPort=6002\nkChn0_S1_VENC_En=0\n");
        dtest::WriteFile("/data/software.ini", "kMCtrlProtocol=json\nkVoIntfSync=576P50\n");
        for (const char* f : {"/data/media.json", "/data/media.json.bak"})
            std::remove(f);
    }
    void TearDown() override {
        avnode_.Stop(SIGKILL);
        capnode_.Stop(SIGKILL);
        if (HasFailure()) {
            // What avnode did with its sources, and how each program ended.
            std::string lines;
            for (const std::string& l : dtest::Lines(dtest::ReadFile(avnode_log_)))
                if (l.find("rtsp") != std::string::npos || l.find("PLAY>") != std::string::npos ||
                    l.find("multicast") != std::string::npos || l.find("vdchn") != std::string::npos)
                    lines += l.substr(0, 200) + "\n";
            std::cerr << "--- avnode, its sources:\n"
                      << (lines.size() > 6000 ? lines.substr(0, 3000) + "...\n" + lines.substr(lines.size() - 3000) : lines)
                      << "--- avnode:\n" << Tail(avnode_log_) << "--- capnode:\n" << Tail(capnode_log_);
        }
        const int q = msgget(ftok(kAvnodeDir, kMainMsgProjId), 0);
        if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
        std::system((std::string("rm -rf ") + kAvnodeDir).c_str());
        board1_.reset();
        for (const std::string& f : {capnode_log_, avnode_log_, Board1("/data/venc.ini"), std::string("/data/software.ini"),
                                     std::string("/data/media.json"), std::string("/data/media.json.bak")})
            std::remove(f.c_str());
    }
    static std::string Tail(const std::string& path) {
        const std::string text = dtest::ReadFile(path);
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }
    // One control text into avnode's control queue, as the front-end puts it.
    static void Put(const std::string& text) { systest::PutControl(kAvnodeDir, text); }
    // capnode started on board 1, its input reported until it took it.
    void StartCapnode() {
        std::remove(Board1("/tmp/vi0").c_str());
        ASSERT_TRUE(capnode_.StartOnBoard(1, {"sh", "-c", "cd /tmp && exec " CAPNODE_BIN}, capnode_log_));
        ASSERT_TRUE(dtest::WaitFor(
            [&] { return dtest::ReadFile(capnode_log_).find("venc=1, maxfd=") != std::string::npos; },
            std::chrono::seconds(30)))
            << Tail(capnode_log_);
        const std::string want = "VI0:" + std::to_string(kInW) + "*" + std::to_string(kInH) + "@" +
                                 std::to_string(kInRate) + "P\n";
        // Started again, it takes the timing the board reported before (a
        // report again would rebuild its pipeline while it streams).
        const bool taken = dtest::WaitFor([&] { return dtest::ReadFile(Board1("/tmp/vi0")) == want; },
                                          std::chrono::seconds(5)) ||
                           dtest::ReportInputUntilTaken(1, INPUT_TIMING_BIN, kInW, kInH, kInRate);
        ASSERT_TRUE(taken) << Tail(capnode_log_);
    }
    // The output now, each window judged; false when no picture came.
    bool Take(Sample* s) {
        const std::string request = std::string(kDumpDir) + "/vo0.request", png = std::string(kDumpDir) + "/vo0.png";
        std::remove(png.c_str());
        dtest::WriteFile(request, "");
        if (!dtest::WaitFor([&] { return !dtest::Exists(request) && dtest::Exists(png); }, std::chrono::seconds(5)))
            return false;
        Picture pic;
        if (!ReadPng(png, &pic) || pic.w != kOutW || pic.h != kOutH)
            return false;
        for (int k = 0; k < kWindowCount; ++k)
            s->seen[k] = Judge(pic, kWindows[k].rect);
        return true;
    }
    // Takes the output until pred holds for a sample or the time passes.
    template <class Pred>
    bool TakeUntil(std::vector<Sample>* samples, Clock::time_point t0, double seconds, Pred pred) {
        const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (Clock::now() < end) {
            Sample s;
            if (!Take(&s))
                continue;
            s.t = Since(t0);
            samples->push_back(s);
            if (pred(s))
                return true;
        }
        return false;
    }

    // capnode started, avnode showing the four windows of it, each with a
    // picture of capnode's pattern.
    void ShowWall() {
        ASSERT_NO_FATAL_FAILURE(StartCapnode());
        ASSERT_TRUE(avnode_.Start({"sh", "-c",
                                   std::string("cd ") + kAvnodeDir + " && NODE_MPP_VO_DUMP=" + kDumpDir +
                                       " exec " AVNODE_BIN},
                                  avnode_log_));
        ASSERT_TRUE(dtest::WaitFor(
            [&] { return dtest::ReadFile(avnode_log_).find("open watchdog failed.") != std::string::npos; },
            std::chrono::seconds(30)))
            << Tail(avnode_log_);
        ASSERT_NO_FATAL_FAILURE(Put("{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":["
                                    "{\"id\":0,\"url\":\"rtsp://10.77.0.11:554/0\",\"protocol\":\"rtsp\"},"
                                    "{\"id\":1,\"url\":\"rtsp://10.77.0.11:554/1\",\"protocol\":\"rtsp\"},"
                                    "{\"id\":2,\"url\":\"udp://224.1.2.1:6000\",\"protocol\":\"multicast\"},"
                                    "{\"id\":3,\"url\":\"udp://224.1.2.2:6002\",\"protocol\":\"multicast\"}]}"));
        std::string windows;
        for (int k = 0; k < kWindowCount; ++k) {
            const Rect& r = kWindows[k].rect;
            char w[256];
            std::snprintf(w, sizeof w,
                          "%s{\"signal_id\":%d,\"vochn\":%d,\"size\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"pri\":0},"
                          "\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}",
                          k ? "," : "", kWindows[k].signal, k + 1, r.x, r.y, r.w, r.h);
            windows += w;
        }
        ASSERT_NO_FATAL_FAILURE(Put("{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[" + windows + "]}"));
        std::vector<Sample> start;
        ASSERT_TRUE(TakeUntil(&start, Clock::now(), nodetest::Scaled(60000) / 1000.0,
                              [&](const Sample& s) { return All(s, Seen::kPicture); }))
            << "the windows never all showed capnode's pattern:\n"
            << Describe(start, 0) << Tail(avnode_log_);
    }
    static bool All(const Sample& s, Seen::Kind kind) {
        for (const Seen& v : s.seen)
            if (v.kind != kind)
                return false;
        return true;
    }

    std::unique_ptr<dtest::BoardIdScope> board1_;
    dtest::Child capnode_, avnode_;
    const std::string capnode_log_ = "/tmp/restart-e2e-capnode.log";
    const std::string avnode_log_ = "/tmp/restart-e2e-avnode.log";
};

TEST_F(SourceRestart, WindowsShowWholePicturesOrNoSignalThroughKillAndStart) {
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "capnode's input timing goes on a netlink user socket, which qemu-user does not open";
    ASSERT_NO_FATAL_FAILURE(ShowWall());
    for (int round = 0; round < 2; ++round) {
        // A second of the streams, then the kill; capnode starts again 3 s
        // later, once each window has had its time to show the silence.
        std::vector<Sample> samples;
        TakeUntil(&samples, Clock::now(), 1, [](const Sample&) { return false; });
        const auto killed = Clock::now();
        capnode_.Stop(SIGKILL);
        samples.clear();
        TakeUntil(&samples, killed, 3, [](const Sample&) { return false; });
        ASSERT_NO_FATAL_FAILURE(StartCapnode());
        const double started = Since(killed);
        // Until every window has shown the new stream for a while.
        std::vector<double> back(kWindowCount, -1);
        TakeUntil(&samples, killed, started + nodetest::Scaled(30000) / 1000.0, [&](const Sample& s) {
            bool done = true;
            for (int k = 0; k < kWindowCount; ++k) {
                bool after_silence = false;
                for (const Sample& o : samples)
                    after_silence = after_silence || o.seen[k].kind == Seen::kNoSignal;
                if (back[k] < 0 && after_silence && s.seen[k].kind == Seen::kPicture)
                    back[k] = s.t;
                done = done && back[k] >= 0 && s.t - back[k] >= 2;
            }
            return done;
        });
        for (int k = 0; k < kWindowCount; ++k) {
            SCOPED_TRACE(std::string(kWindows[k].name) + ", restart " + std::to_string(round + 1) +
                         ", capnode started again at " + std::to_string(started) + " s");
            // Whole pictures of the source or a no-signal picture only.
            const int broken = Count(samples, k, Seen::kBroken);
            // The no-signal picture soon after the kill: within 1.5 s of
            // silence, seen at about 2 s (a busy machine: a little later).
            double silent = -1;
            for (const Sample& s : samples)
                if (silent < 0 && s.seen[k].kind == Seen::kNoSignal)
                    silent = s.t;
            // After the no-signal picture, pictures of the new stream only,
            // in their order: no counter goes back (the killed stream's last
            // picture, or one decoded on it, has a counter of its own; the
            // composer may take a picture a frame or two older than the one
            // before on a busy machine).
            bool order = true;
            uint32_t last = 0;
            bool any = false;
            for (const Sample& s : samples) {
                if (silent < 0 || s.t < silent || s.seen[k].kind != Seen::kPicture)
                    continue;
                if (any && s.seen[k].counter + 3 < last)
                    order = false;
                last = s.seen[k].counter;
                any = true;
            }
            EXPECT_EQ(broken, 0) << Describe(samples, k);
            EXPECT_GE(silent, 0) << "no no-signal picture after the kill:\n" << Describe(samples, k);
            EXPECT_LE(silent, nodetest::Scaled(4000) / 1000.0) << Describe(samples, k);
            EXPECT_TRUE(order) << Describe(samples, k);
            EXPECT_GE(back[k], 0) << "the new stream was not shown:\n" << Describe(samples, k);
        }
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(avnode_.Running());
}

// The board reports the input's timing again while capnode streams (the
// receiver does so after a glitch on the line): capnode builds its pipeline
// anew for it, and each window shows whole pictures of the source or the
// no-signal picture through that, then the stream again.
TEST_F(SourceRestart, WindowsStayWholeWhenTheSameInputIsReportedAgain) {
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "capnode's input timing goes on a netlink user socket, which qemu-user does not open";
    ASSERT_NO_FATAL_FAILURE(ShowWall());
    for (int round = 0; round < 2; ++round) {
        std::vector<Sample> samples;
        const auto reported = Clock::now();
        // The same timing again, sent once (capnode listens: it took it).
        ASSERT_TRUE(dtest::ReportInput(1, INPUT_TIMING_BIN, kInW, kInH, kInRate));
        // Eight seconds: the rebuild, and the new stream up to its second
        // key picture.
        TakeUntil(&samples, reported, nodetest::Scaled(8000) / 1000.0, [](const Sample&) { return false; });
        TakeUntil(&samples, reported, nodetest::Scaled(30000) / 1000.0,
                  [](const Sample& s) { return All(s, Seen::kPicture); });
        for (int k = 0; k < kWindowCount; ++k) {
            SCOPED_TRACE(std::string(kWindows[k].name) + ", report " + std::to_string(round + 1));
            EXPECT_EQ(Count(samples, k, Seen::kBroken), 0) << Describe(samples, k);
            ASSERT_FALSE(samples.empty());
            EXPECT_EQ(samples.back().seen[k].kind, Seen::kPicture) << Describe(samples, k);
        }
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(capnode_.Running());
    EXPECT_TRUE(avnode_.Running());
}

}  // namespace
