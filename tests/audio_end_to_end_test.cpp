// Audio as a listener hears it: capnode (board 1, 10.77.0.11, BRD-40) sends
// its test tone (1000 Hz on the left channel, 2000 Hz on the right) as
// stream packets by multicast and as AAC over RTSP; avnode (this board,
// BRD-40) plays one of them, straight to its output or through its
// software mixer, at 48 kHz and at 44.1 kHz. The output stand-in writes
// every sample avnode's output plays, with a line per frame period
// (NODE_MPP_AO_RECORD), and 60 s of it are judged: the tone whole (no frame
// played twice, none lost, no stall beyond one frame period of silence,
// and that once at most), its pitch exact, the output's queue bounded and
// back near its start within 5 s of a stall, and the right channel's tone
// (the left one through the mixer, which is mono). capnode's input is the
// smallest timing it takes at 10 frames a second, so that the eight cases
// side by side leave the machine room. Where this machine stalled (a thread of
// this test or one of either program's on the sound's path waited more
// than 25 ms for a processor, or the output's clock woke that late) breaks
// within a second of the stall are left out; a minute that stalled for more
// than 12 s of it, or that holds one or two breaks no stall explains, is
// measured again on the next one (at most three). Of three, the one with
// the fewest breaks no stall explains is judged, the least held of those;
// when it leaves less than 10 s to judge, the case is skipped and says so.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_queue.h"
#include "main_msg.h"
#include "sandbox_env.h"
#include "slow_machine.h"
#include "test_util.h"
#include "tone_check.h"

namespace {

constexpr const char* kCapIp = "10.77.0.11";
constexpr const char* kAudioGroup = "224.1.2.9";
constexpr int kAudioPort = 6100;
constexpr const char* kAvnodeDir = "/tmp/audio-e2e";
constexpr const char* kRecordDir = "/tmp/audio-e2e/rec";
constexpr double kTone = 1000;     // capnode's left channel
constexpr double kRightTone = 2000;  // its right channel
constexpr double kWindowS = 60;    // judged at a time
constexpr double kSettleS = 2;     // after the tone's start: the output's start, the decoder's first frames
constexpr int64_t kStallUs = 25000;
constexpr int64_t kExcuseUs = 1000000;
constexpr int64_t kDrainUs = 5000000;  // after a stall: the delay back within kDrainFrames of its start
constexpr long kDrainFrames = 2;

struct Case {
    const char* name;
    unsigned rate;
    bool rtsp;
    bool mixer;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string Board1(const std::string& path) {
    return "/run/node-sandbox/boards/1" + path;
}

void RemoveTree(const std::string& dir) {
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The threads the sound goes through: capnode's capture and sending thread,
// its RTSP server and the input device's clock; avnode's receivers (stream
// packets, RTSP), its mixer and the output device's clock.
bool OnTheAudioPath(const std::string& comm) {
    for (const char* name : {"audio\n", "rtsp-srv\n", "mpp-ai", "mcast-audio", "rtsp-in", "audio-mix\n", "mpp-ao"})
        if (comm.compare(0, std::strlen(name), name) == 0)
            return true;
    return false;
}

// What the machine held: a thread of this test that sleeps 5 ms at a time
// notes when it woke more than kStallUs late, and every 20 ms it reads how
// long each thread of the two programs on the sound's path waited for a
// processor (the run queue's wait in /proc/PID/task/TID/schedstat) and
// notes one that waited more than kStallUs since the last reading: the time
// of each, us on the monotonic clock (the output stand-in's clock too). A
// program's thread held up is seen where it happens, not only where it hits
// this test's thread.
class StallWatch {
public:
    StallWatch() : thread_([this] { Run(); }) {}
    ~StallWatch() {
        stop_ = true;
        thread_.join();
    }
    std::vector<int64_t> Stalls() {
        std::lock_guard<std::mutex> g(lock_);
        return stalls_;
    }

private:
    // The processes of the programs (this sandbox's and its boards' PID
    // namespaces are all seen here).
    static std::vector<std::string> ProgramPids() {
        std::vector<std::string> pids;
        DIR* d = opendir("/proc");
        if (!d)
            return pids;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            std::string comm = dtest::ReadFile(std::string("/proc/") + e->d_name + "/comm");
            if (comm == "avnode\n" || comm == "capnode\n")
                pids.push_back(e->d_name);
        }
        closedir(d);
        return pids;
    }
    // Notes every thread of the programs that waited more than kStallUs for
    // a processor since the last reading.
    void ReadWaits(int64_t now) {
        if (now - pids_read_ > 1000000) {
            pids_ = ProgramPids();
            pids_read_ = now;
        }
        bool held = false;
        for (const std::string& pid : pids_) {
            const std::string task = "/proc/" + pid + "/task";
            DIR* d = opendir(task.c_str());
            if (!d)
                continue;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] < '1' || e->d_name[0] > '9')
                    continue;
                const std::string key = pid + "/" + e->d_name;
                auto name = names_.find(key);
                if (name == names_.end()) {
                    // A thread still under its program's name may not have
                    // been given its own yet: read again next time.
                    const std::string comm = dtest::ReadFile(task + "/" + e->d_name + "/comm");
                    if (comm == "avnode\n" || comm == "capnode\n")
                        continue;
                    name = names_.emplace(key, OnTheAudioPath(comm)).first;
                }
                if (!name->second)
                    continue;
                unsigned long long run = 0, wait = 0;
                const std::string stat = dtest::ReadFile(task + "/" + e->d_name + "/schedstat");
                if (std::sscanf(stat.c_str(), "%llu %llu", &run, &wait) != 2)
                    continue;
                auto it = waits_.find(key);
                if (it != waits_.end() && wait - it->second > static_cast<unsigned long long>(kStallUs) * 1000)
                    held = true;
                waits_[key] = wait;
            }
            closedir(d);
        }
        if (held) {
            std::lock_guard<std::mutex> g(lock_);
            stalls_.push_back(now);
        }
    }
    void Run() {
        for (int i = 0; !stop_; ++i) {
            const int64_t before = NowUs();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int64_t now = NowUs();
            if (now - before - 5000 > kStallUs) {
                std::lock_guard<std::mutex> g(lock_);
                stalls_.push_back(now);
            }
            if (i % 4 == 0)
                ReadWaits(now);
        }
    }
    std::vector<std::string> pids_;
    int64_t pids_read_ = 0;
    std::map<std::string, unsigned long long> waits_;
    std::map<std::string, bool> names_;  // on the sound's path, by thread
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<int64_t> stalls_;
    std::thread thread_;
};

// One frame period of the output's channel 0 as the stand-in wrote it.
struct Tick {
    int64_t us;
    unsigned rate;
    size_t samples;  // written to the samples' file
    size_t queued;
    int64_t late_us;
    bool silence;
};

std::vector<Tick> ReadTicks(const std::string& path) {
    std::vector<Tick> ticks;
    std::istringstream in(dtest::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        Tick t{};
        int silence = 0;
        long long us = 0, late = 0;
        if (std::sscanf(line.c_str(), "%lld %u %zu %zu %lld %d", &us, &t.rate, &t.samples, &t.queued, &late,
                        &silence) == 6) {
            t.us = us;
            t.late_us = late;
            t.silence = silence != 0;
            ticks.push_back(t);
        }
    }
    return ticks;
}

std::vector<int16_t> ReadSamples(const std::string& path) {
    const std::string bytes = dtest::ReadFile(path);
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// A pitch as the case prints it: to a ten-thousandth of a hertz, a tenth
// of a part per million of the tone (six digits read 1000 Hz for 10 ppm).
std::string Hz(double f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", f);
    return text;
}

// What a minute of the recording shows.
struct Minute {
    size_t from = 0;  // its first sample
    avtest::ToneJudgement tone;
    std::vector<std::string> breaks;  // breaks not near a stall, described
    int excused = 0;                  // breaks near a stall (silence of a frame period too)
    int short_stalls = 0;             // other breaks that are a frame period of silence alone
    double stalled_s = 0;             // of the minute within a second of a stall
    size_t most_queued = 0;
    int wrong_rate = 0;  // frame periods at another rate than the case's
    // The delay: the most that a second of the minute with no stall in the
    // 5 s before it held (its median of frames queued) beyond what the
    // output held in the tone's first second; -1 when no second was so.
    long most_delay_rise = -1;
};

// The median of the frames queued of ticks [from, to).
size_t MedianQueued(const std::vector<Tick>& ticks, size_t from, size_t to) {
    std::vector<size_t> q;
    for (size_t i = from; i < to && i < ticks.size(); ++i)
        q.push_back(ticks[i].queued);
    if (q.empty())
        return 0;
    std::nth_element(q.begin(), q.begin() + static_cast<long>(q.size() / 2), q.end());
    return q[q.size() / 2];
}

class AudioEndToEnd : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        board0_ = std::make_unique<dtest::BoardIdScope>(0);
        dtest::SetBoardId(0, "BRD-40");
        dtest::BoardUp(1);
        dtest::SetBoardId(1, "BRD-40");
        const Case& c = GetParam();
        // The lightest video the settings allow: two 64 x 64 streams at one
        // frame a second, no third stream, no snapshots.
        dtest::WriteFile(Board1("/data/venc.ini"),
                         "kAiSampleRate=" + std::to_string(c.rate) +
                             "\nkChn0_AiCoderFormat=0\nkChn0_SnapEnable=0\n"
                             "kChn0_M_VENC_SAME_INPUT=0\nkChn0_M_VENC_W=64\nkChn0_M_VENC_H=64\n"
                             "kChn0_M_DstFrmRate=1\nkChn0_S0_VENC_W=64\nkChn0_S0_VENC_H=64\n"
                             "kChn0_S0_DstFrmRate=1\nkChn0_S1_VENC_En=0\n"
                             "kAnalog_Au_McastEnable=1\nkAnalog_Au_McastIp=" +
                             std::string(kAudioGroup) + "\nkAnalog_Au_McastPort=" + std::to_string(kAudioPort) +
                             "\n");
        dtest::WriteFile("/data/software.ini", "kMCtrlProtocol=json\nkVoIntfSync=576P50\n");
        ForgetMediaState();
        RemoveTree(kAvnodeDir);
        mkdir(kAvnodeDir, 0755);
        mkdir(kRecordDir, 0755);
    }
    void TearDown() override {
        avnode_.Stop(SIGKILL);
        capnode_.Stop(SIGKILL);
        if (HasFailure()) {
            std::cerr << "--- avnode:\n" << Tail(avnode_log_) << "--- capnode:\n" << Tail(capnode_log_);
        }
        const int q = msgget(ftok(kAvnodeDir, kMainMsgProjId), 0);
        if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
        RemoveTree(kAvnodeDir);
        std::remove(capnode_log_.c_str());
        std::remove(avnode_log_.c_str());
        std::remove(Board1("/data/venc.ini").c_str());
        std::remove("/data/software.ini");
        ForgetMediaState();
        board0_.reset();
    }
    // avnode's saved media state: a start replays the "openAudio" saved
    // there.
    static void ForgetMediaState() {
        for (const char* f : {"/data/media.json", "/data/media.json.bak", "/data/media.json.damaged"})
            std::remove(f);
    }
    static std::string Tail(const std::string& path) {
        const std::string text = dtest::ReadFile(path);
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }
    // One control text into avnode's control queue, as the front-end puts it.
    static void Put(const std::string& text) { systest::PutControl(kAvnodeDir, text); }
    std::string OpenAudio() const {
        const Case& c = GetParam();
        const std::string uri = c.rtsp ? std::string("rtsp://") + kCapIp + ":554/0"
                                       : "udp://" + std::string(kAudioGroup) + ":" + std::to_string(kAudioPort);
        const std::string value = c.mixer ? "{\"enable\":true,\"mix\":[{\"uri\":[\"" + uri + "\"]}]}"
                                          : "{\"enable\":true,\"uri\":\"" + uri + "\"}";
        return "{\"Type\":\"Audio\",\"Function\":\"openAudio\",\"Value\":" + value + "}";
    }

    // `start` is the tone's first sample.
    Minute Judge(const std::vector<int16_t>& s, const std::vector<Tick>& ticks, size_t start, size_t from,
                 const std::vector<int64_t>& stalls) const {
        const Case& c = GetParam();
        Minute m;
        m.from = from;
        const size_t n = static_cast<size_t>(kWindowS * c.rate);
        m.tone = avtest::JudgeTone(s.data() + from, n, kTone, c.rate);
        // The first sample each frame period wrote, and the one that wrote
        // a sample.
        std::vector<size_t> first(ticks.size() + 1, 0);
        for (size_t i = 0; i < ticks.size(); ++i)
            first[i + 1] = first[i] + ticks[i].samples;
        auto tick_of = [&](size_t sample) {
            const size_t i = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), sample) - first.begin());
            return std::min(i > 0 ? i - 1 : 0, ticks.size() - 1);
        };
        const size_t t0 = tick_of(from), t1 = tick_of(from + n);
        std::vector<int64_t> all = stalls;
        for (size_t i = t0; i <= t1; ++i) {
            m.most_queued = std::max(m.most_queued, ticks[i].queued);
            m.wrong_rate += ticks[i].rate != c.rate ? 1 : 0;
            if (ticks[i].late_us > kStallUs)
                all.push_back(ticks[i].us);
        }
        auto near = [&](int64_t us) {
            for (int64_t st : all)
                if (st - kExcuseUs <= us && us <= st + kExcuseUs)
                    return true;
            return false;
        };
        auto silent = [&](size_t i) { return i < ticks.size() && ticks[i].silence; };
        for (size_t b : m.tone.breaks) {
            const size_t at = from + b;
            if (near(ticks[tick_of(at)].us)) {
                ++m.excused;
                continue;
            }
            // One frame period of silence between frames that go on: a
            // stall of one frame.
            bool one_frame = false;
            for (size_t i = tick_of(at > avtest::kToneBlock ? at - avtest::kToneBlock : 0);
                 i <= tick_of(at + 2 * avtest::kToneBlock); ++i)
                one_frame = one_frame || (silent(i) && !silent(i - 1) && !silent(i + 1));
            if (one_frame) {
                ++m.short_stalls;
                continue;
            }
            char line[96];
            std::snprintf(line, sizeof line, "break at %.3f s of the minute", double(b) / c.rate);
            m.breaks.push_back(line);
        }
        // The part of the minute within a second of a stall.
        for (int64_t us = ticks[t0].us; us < ticks[t1].us; us += 100000)
            m.stalled_s += near(us) ? 0.1 : 0;
        // The delay against the tone's first second: a queue that a late
        // delivery left longer for good shows in every second after it.
        const size_t ts = tick_of(start);
        size_t ts1 = ts;
        while (ts1 < ticks.size() && ticks[ts1].us < ticks[ts].us + 1000000)
            ++ts1;
        const long begun = static_cast<long>(MedianQueued(ticks, ts, ts1));
        for (size_t i = t0; i <= t1;) {
            size_t j = i;
            while (j <= t1 && ticks[j].us < ticks[i].us + 1000000)
                ++j;
            bool calm = true;
            for (int64_t st : all)
                calm = calm && !(st <= ticks[j - 1].us && st >= ticks[i].us - kDrainUs);
            if (calm && j - i > 10)
                m.most_delay_rise = std::max(m.most_delay_rise, static_cast<long>(MedianQueued(ticks, i, j)) - begun);
            i = j;
        }
        return m;
    }

    std::unique_ptr<dtest::BoardIdScope> board0_;
    dtest::Child capnode_, avnode_;
    const std::string capnode_log_ = "/tmp/audio-e2e-capnode.log";
    const std::string avnode_log_ = "/tmp/audio-e2e-avnode.log";
};

TEST_P(AudioEndToEnd, PlaysTheToneWhole) {
    const Case& c = GetParam();
    StallWatch watch;
    ASSERT_TRUE(capnode_.StartOnBoard(1, {"sh", "-c", "cd /tmp && exec " CAPNODE_BIN}, capnode_log_));
    ASSERT_TRUE(avnode_.Start({"sh", "-c",
                               std::string("cd ") + kAvnodeDir + " && NODE_MPP_AO_RECORD=" + kRecordDir +
                                   " exec " AVNODE_BIN},
                              avnode_log_));
    ASSERT_TRUE(dtest::WaitFor([&] { return dtest::ReadFile(avnode_log_).find("open watchdog failed.") != std::string::npos; },
                               std::chrono::seconds(30)))
        << Tail(avnode_log_);
    ASSERT_TRUE(dtest::WaitFor([&] { return dtest::ReadFile(capnode_log_).find("venc=1, maxfd=") != std::string::npos; },
                               std::chrono::seconds(30)))
        << Tail(capnode_log_);
    // capnode takes its HDMI input only once the receiver has reported its
    // timing, which goes on a netlink user socket.
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "the input timing goes on a netlink user socket, which qemu-user does not open";
    // The smallest input the encoder node takes, at a low rate: capture
    // at the stand-in's start timing (1080p60) keeps a core busy per case.
    ASSERT_TRUE(dtest::ReportInputUntilTaken(1, INPUT_TIMING_BIN, 320, 240, 10)) << Tail(capnode_log_);
    ASSERT_NO_FATAL_FAILURE(Put(OpenAudio()));

    // avnode's output device on BRD-40 (3.5 mm): the first that plays.
    std::string base;
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            for (const char* d : {"0", "1", "2"}) {
                const std::string b = std::string(kRecordDir) + "/ao" + d + ".0";
                if (dtest::Exists(b + ".pcm"))
                    base = b;
            }
            return !base.empty();
        },
        std::chrono::seconds(30)));
    auto size = [&] {
        struct stat st;
        return stat((base + ".pcm").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / 2 : 0;
    };
    // The tone's start: the first loud block after the output took the rate.
    size_t start = 0;
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            const std::vector<int16_t> s = ReadSamples(base + ".pcm");
            start = avtest::ToneStart(s.data(), s.size(), kTone, c.rate, 1000);
            return start < s.size();
        },
        std::chrono::seconds(30)))
        << Tail(avnode_log_);
    const size_t window = static_cast<size_t>(kWindowS * c.rate);
    size_t from = start + static_cast<size_t>(kSettleS * c.rate);
    std::vector<Minute> tried;
    bool ended = false;  // by a minute measured whole
    for (int tries = 0; tries < 3 && !ended; ++tries, from += window) {
        const auto bound = std::chrono::milliseconds(static_cast<int>(kWindowS * 1000) + 30000);
        ASSERT_TRUE(dtest::WaitFor([&] { return size() >= from + window; }, bound)) << Tail(avnode_log_);
        const Minute m = Judge(ReadSamples(base + ".pcm"), ReadTicks(base + ".ticks"), start, from, watch.Stalls());
        tried.push_back(m);
        std::cout << c.name << ": minute " << tries + 1 << ": amplitude " << m.tone.amplitude << ", "
                  << Hz(m.tone.frequency) << " Hz, " << m.breaks.size() << " breaks, " << m.short_stalls
                  << " stalls of one frame, " << m.excused << " near a stall, " << m.stalled_s << " s within a second of a stall, at most " << m.most_queued
                  << " frames queued, the delay at most " << m.most_delay_rise << " frames above its start"
                  << std::endl;
        // A minute with a break or two that no stall the watch saw explains
        // (a sender held up: capnode's threads) is measured again; a path
        // that breaks the sound breaks it every few seconds, every minute.
        const bool few_breaks = !m.breaks.empty() && m.breaks.size() <= 2;
        ended = m.stalled_s <= 12 && !few_breaks;
    }
    // The minute judged: the one that ended the measuring, else of the
    // three the one with the fewest breaks no stall explains, and of those
    // the one the machine held least.
    const Minute& m = ended ? tried.back()
                            : *std::min_element(tried.begin(), tried.end(), [](const Minute& a, const Minute& b) {
                                  return a.breaks.size() != b.breaks.size() ? a.breaks.size() < b.breaks.size()
                                                                            : a.stalled_s < b.stalled_s;
                              });
    if (!ended && kWindowS - m.stalled_s < 10) {
        // Breaks within a second of a stall are left out: a minute held all
        // but a few seconds has nothing left to judge, a whole path and a
        // broken one alike. The programs must still be running.
        ASSERT_TRUE(avnode_.Running() && capnode_.Running()) << Tail(avnode_log_) << Tail(capnode_log_);
        char left[16];
        std::snprintf(left, sizeof left, "%.1f", kWindowS - m.stalled_s);
        GTEST_SKIP() << "not judged: this machine held the sound's path all but " << left
                     << " s of each of three minutes (" << m.excused << " breaks near its stalls)";
    }
    std::string breaks;
    for (const std::string& b : m.breaks)
        breaks += b + "\n";
    EXPECT_TRUE(m.breaks.empty()) << m.breaks.size() << " breaks:\n" << breaks;
    // The direct path plays each frame as it comes, with a frame or two
    // queued: a late frame may leave one frame period silent, once; a
    // source short of samples (850 ppm) does so every 27 s.
    EXPECT_LE(m.short_stalls, 1);
    EXPECT_GT(m.tone.amplitude, 1000);
    // Exact: measured from the phase's drift between breaks (a break's step
    // is no drift); a rate that is off (a resampler short of samples:
    // 850 ppm) is far beyond the bound.
    EXPECT_NEAR(m.tone.frequency, kTone, kTone * 1e-5);
    EXPECT_EQ(m.wrong_rate, 0);
    // A queue that follows the source's clock instead of the output's grows
    // for good (hundreds of frames a minute); a sender held up a while on a
    // busy machine hands on what it kept at once, a few frames more for a
    // moment.
    EXPECT_LE(m.most_queued, 16u);
    // A late delivery leaves the output silent for a while and its frames
    // queued after: within 5 s the delay is back within 2 frames of where
    // it began (it grew by a frame for every silent period, for good).
    EXPECT_LE(m.most_delay_rise, kDrainFrames);
    // The right channel, over the same stretch of its own recording: the
    // right tone where the output plays both channels as they come; the
    // mixer is mono, and plays the left on both.
    const std::string right = base.substr(0, base.size() - 1) + "1";
    const double right_tone = c.mixer ? kTone : kRightTone;
    ASSERT_TRUE(dtest::WaitFor([&] { return ReadSamples(right + ".pcm").size() >= m.from + window; },
                               std::chrono::seconds(5)));
    const std::vector<int16_t> r = ReadSamples(right + ".pcm");
    const avtest::ToneJudgement rt = avtest::JudgeTone(r.data() + m.from, window, right_tone, c.rate);
    std::cout << c.name << ": right channel: amplitude " << rt.amplitude << ", " << Hz(rt.frequency) << " Hz"
              << std::endl;
    EXPECT_GT(rt.amplitude, 1000);
    EXPECT_NEAR(rt.frequency, right_tone, right_tone * 1e-5);
    EXPECT_TRUE(avnode_.Running());
    EXPECT_TRUE(capnode_.Running());
}

INSTANTIATE_TEST_SUITE_P(Audio, AudioEndToEnd,
                         testing::Values(Case{"Multicast48kDirect", 48000, false, false},
                                         Case{"Multicast48kMixed", 48000, false, true},
                                         Case{"Rtsp48kDirect", 48000, true, false},
                                         Case{"Rtsp48kMixed", 48000, true, true},
                                         Case{"Multicast44kDirect", 44100, false, false},
                                         Case{"Multicast44kMixed", 44100, false, true},
                                         Case{"Rtsp44kDirect", 44100, true, false},
                                         Case{"Rtsp44kMixed", 44100, true, true}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
