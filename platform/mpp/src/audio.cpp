// Audio frames: every enabled input device captures one frame per channel
// at each frame period (u32PtNumPerFrm samples at the sample rate) from its
// source (a tone, or what a test gives), hands it along its binds to output
// channels and into its queue; every enabled output device plays one frame
// of each channel per frame period, with its volume and mute, and with
// NODE_MPP_AO_RECORD=DIR writes what each channel plays to files there.
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "state.h"

namespace mpp {
namespace detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

uint64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The time of `samples` at the device's rate, in nanoseconds: periods add
// up without a drift (in microseconds 1024 samples at 48 kHz would lose a
// third of one each frame).
std::chrono::nanoseconds Period(const AIO_ATTR_S& a, size_t samples) {
    const uint64_t rate = a.enSamplerate > 0 ? static_cast<uint64_t>(a.enSamplerate) : 48000;
    return std::chrono::nanoseconds(samples * 1000000000ull / rate);
}

uint64_t Us(std::chrono::steady_clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// What the output channels play, for a test in another process: with
// NODE_MPP_AO_RECORD=DIR each output channel that has played appends to
// DIR/ao<dev>.<chn>.pcm every sample it plays (16-bit, native order, after
// volume and mute) and the silence of a frame period in which its queue was
// empty, and to DIR/ao<dev>.<chn>.ticks one line per frame period: its
// monotonic time in microseconds, the sample rate, the samples written,
// the frames left queued, how late the device's clock thread woke for it
// (us) and 1 when they are silence (the queue was empty), else 0. Kept
// under the platform lock.
class AoRecorder {
public:
    static AoRecorder& Get() {
        static AoRecorder* r = new AoRecorder;
        return *r;
    }
    bool on() const { return !dir_.empty(); }
    // One frame period of a channel: n samples played, or silence samples
    // of nothing when its queue was empty.
    void Tick(int dev, int chn, uint32_t rate, const int16_t* s, size_t n, size_t silence, size_t queued,
              int64_t late_us) {
        Files& f = files_[dev][chn];
        if (n == 0 && !f.started)
            return;
        if (!f.started) {
            const std::string base = dir_ + "/ao" + std::to_string(dev) + "." + std::to_string(chn);
            f.pcm = open((base + ".pcm").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            f.ticks = open((base + ".ticks").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            f.started = true;
        }
        if (n == 0) {
            zeros_.assign(silence, 0);
            s = zeros_.data();
        }
        Write(f.pcm, s, (n ? n : silence) * sizeof(int16_t));
        char line[96];
        const int len = std::snprintf(line, sizeof line, "%lld %u %zu %zu %lld %d\n",
                                      static_cast<long long>(NowUs()), rate, n ? n : silence, queued,
                                      static_cast<long long>(late_us), n ? 0 : 1);
        Write(f.ticks, line, static_cast<size_t>(len));
    }

private:
    struct Files {
        bool started = false;
        int pcm = -1, ticks = -1;
    };
    AoRecorder() {
        if (const char* d = getenv("NODE_MPP_AO_RECORD"))
            dir_ = d;
    }
    static void Write(int fd, const void* p, size_t len) {
        if (fd >= 0 && write(fd, p, len) != static_cast<ssize_t>(len)) {
            // A full disk ends nothing: the recording is short.
        }
    }
    std::string dir_;
    Files files_[AIO_MAX_DEV_NUM][AIO_MAX_CHN_NUM];
    std::vector<int16_t> zeros_;
};

// Captures frame number k of the input's clock, which it completes at `at`
// (the frame's time stamp, on the monotonic clock in microseconds, as the
// platform's own). A channel that resamples gives the samples of the
// frame's time at its rate: 1024 samples at 48 kHz are 940 or 941 at
// 44.1 kHz, 940.8 on the average, the same for every channel at one rate.
void CaptureFrame(int dev, int chn, uint64_t k, uint64_t at) {
    AioDev& d = St().ai[dev];
    AioChn& c = d.chn[chn];
    if (c.late > 0) {
        --c.late;
        return;
    }
    auto buf = std::make_shared<AudioBuf>();
    uint64_t rate = static_cast<uint64_t>(d.attr.enSamplerate);
    const uint64_t frame = d.attr.u32PtNumPerFrm;
    uint64_t first = k * frame;
    size_t n = frame;
    if (c.resample && static_cast<uint64_t>(c.resample_rate) != rate && rate > 0) {
        const uint64_t out = static_cast<uint64_t>(c.resample_rate);
        first = k * frame * out / rate;
        n = static_cast<size_t>((k + 1) * frame * out / rate - first);
        rate = out;
    }
    buf->samples.resize(n);
    buf->rate = static_cast<uint32_t>(rate);
    auto it = St().ai_source.find({dev, chn});
    if (it != St().ai_source.end() && it->second) {
        it->second(buf->samples.data(), n, first, static_cast<uint32_t>(rate));
    } else {
        const double f = 1000.0 * (chn + 1);
        for (size_t i = 0; i < n; ++i)
            buf->samples[i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * f * double(first + i) / rate));
    }
    buf->ts = at;
    buf->seq = static_cast<uint32_t>(c.count++);
    const MPP_CHN_S src{HI_ID_AI, dev, chn};
    for (const auto& [from, to] : St().sys.binds) {
        if (from.enModId != src.enModId || from.s32DevId != dev || from.s32ChnId != chn)
            continue;
        if (to.enModId == HI_ID_AO)
            AoQueue(to.s32DevId, to.s32ChnId, buf);
        else if (to.enModId == HI_ID_AENC)
            AencFeed(to.s32ChnId, *buf);
    }
    if (c.depth == 0)
        return;
    c.frames.push_back(buf);
    while (c.frames.size() > c.depth) {
        c.frames.pop_front();
        ++c.dropped;
    }
    SignalAudioFd(c);
    Wake(Q::kAudio);
}

// Plays one frame of each enabled channel of output device dev; `samples`
// becomes the longest frame played (left as it is when none was).
void PlayFrames(int dev, AioDev& d, int64_t late_us, size_t* samples) {
    const double gain = d.mute ? 0.0 : std::pow(10.0, d.volume / 20.0);
    const uint32_t rate = static_cast<uint32_t>(d.attr.enSamplerate > 0 ? d.attr.enSamplerate : 48000);
    const size_t keep = static_cast<size_t>(rate) * 2;
    AoRecorder& rec = AoRecorder::Get();
    static std::vector<int16_t> out;
    bool empty[AIO_MAX_CHN_NUM] = {};
    size_t longest = 0;
    for (int i = 0; i < AIO_MAX_CHN_NUM; ++i) {
        AioChn& c = d.chn[i];
        if (!c.enabled)
            continue;
        if (c.frames.empty()) {
            empty[i] = true;
            continue;
        }
        const std::shared_ptr<AudioBuf> buf = c.frames.front();
        c.frames.pop_front();
        longest = std::max(longest, buf->samples.size());
        out.resize(buf->samples.size());
        for (size_t k = 0; k < out.size(); ++k)
            out[k] = static_cast<int16_t>(std::clamp(buf->samples[k] * gain, -32768.0, 32767.0));
        c.played.insert(c.played.end(), out.begin(), out.end());
        while (c.played.size() > keep)
            c.played.pop_front();
        ++c.count;
        if (rec.on())
            rec.Tick(dev, i, rate, out.data(), out.size(), 0, c.frames.size(), late_us);
    }
    if (longest)
        *samples = longest;
    if (rec.on()) {
        for (int i = 0; i < AIO_MAX_CHN_NUM; ++i) {
            if (empty[i])
                rec.Tick(dev, i, rate, nullptr, 0, *samples, 0, late_us);
        }
    }
    Wake(Q::kAudio);
}

void ClockLoop(bool input, int dev, std::shared_ptr<AudioClock> clk) {
    std::unique_lock<std::mutex> g(PlatformLock());
    auto next = std::chrono::steady_clock::now();
    for (uint64_t k = 0;; ++k) {
        AioDev& d = input ? St().ai[dev] : St().ao[dev];
        size_t samples = d.attr.u32PtNumPerFrm;
        if (input) {
            for (int c = 0; c < AIO_MAX_CHN_NUM; ++c) {
                if (d.chn[c].enabled)
                    CaptureFrame(dev, c, k, Us(next));
            }
        } else {
            const auto late = std::chrono::steady_clock::now() - next;
            PlayFrames(dev, d, std::chrono::duration_cast<std::chrono::microseconds>(late).count(), &samples);
        }
        next += Period(d.attr, samples ? samples : 1024);
        const auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::milliseconds(100))
            next = now;
        if (clk->cv.wait_until(g, next, [&] { return clk->stop; }))
            break;
    }
}

void DropChn(AioChn& c) {
    if (c.fd >= 0)
        close(c.fd);
    c = AioChn{};
}

}  // namespace

void SignalAudioFd(AioChn& c) {
    if (c.fd < 0)
        return;
    uint64_t v;
    while (read(c.fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    if (!c.frames.empty()) {
        v = 1;
        ssize_t r = write(c.fd, &v, sizeof v);
        (void)r;
    }
}

void AoQueue(int dev, int chn, std::shared_ptr<AudioBuf> buf) {
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM || chn < 0 || chn >= AIO_MAX_CHN_NUM)
        return;
    AioDev& d = St().ao[dev];
    AioChn& c = d.chn[chn];
    if (!d.enabled || !c.enabled)
        return;
    c.frames.push_back(std::move(buf));
    const size_t depth = std::max<uint32_t>(2, d.attr.u32FrmNum);
    while (c.frames.size() > depth) {
        c.frames.pop_front();
        ++c.dropped;
    }
    c.peak = std::max(c.peak, c.frames.size());
}

void StartAudioClock(bool input, int dev) {
    AioDev& d = input ? St().ai[dev] : St().ao[dev];
    if (d.clock)
        return;
    d.clock = std::make_shared<AudioClock>();
    d.clock->thread = std::thread(ClockLoop, input, dev, d.clock);
    pthread_setname_np(d.clock->thread.native_handle(), ((input ? "mpp-ai" : "mpp-ao") + std::to_string(dev)).c_str());
}

void StopAudioClock(AioDev& d) {
    if (!d.clock)
        return;
    d.clock->stop = true;
    d.clock->cv.notify_all();
    Retire(std::move(d.clock->thread));
    d.clock.reset();
}

void StopAudioThreads() {
    for (AioDev& d : St().ai)
        StopAudioClock(d);
    for (AioDev& d : St().ao)
        StopAudioClock(d);
}

void ResetAudio() {
    ResetAudioCodecs();
    for (auto* devs : {&St().ai, &St().ao}) {
        for (AioDev& d : *devs) {
            StopAudioClock(d);
            for (AioChn& c : d.chn)
                DropChn(c);
            d = AioDev{};
        }
    }
}

}  // namespace detail
}  // namespace mpp

namespace mpp {
namespace sim {

using namespace detail;

void AiSetSource(int dev, int chn, AudioSource source) {
    std::lock_guard<std::mutex> g(PlatformLock());
    St().ai_source[{dev, chn}] = std::move(source);
}

void AiSetStartLate(int dev, int chn, uint32_t frames) {
    std::lock_guard<std::mutex> g(PlatformLock());
    St().ai_start_late[{dev, chn}] = frames;
}

uint64_t AiFrameCount(int dev, int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM || chn < 0 || chn >= AIO_MAX_CHN_NUM)
        return 0;
    return St().ai[dev].chn[chn].count;
}

uint64_t AiDropped(int dev, int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM || chn < 0 || chn >= AIO_MAX_CHN_NUM)
        return 0;
    return St().ai[dev].chn[chn].dropped;
}

std::vector<int16_t> AoPlayed(int dev, int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM || chn < 0 || chn >= AIO_MAX_CHN_NUM)
        return {};
    const auto& p = St().ao[dev].chn[chn].played;
    return std::vector<int16_t>(p.begin(), p.end());
}

AoStats AoCounters(int dev, int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM || chn < 0 || chn >= AIO_MAX_CHN_NUM)
        return {};
    const AioChn& c = St().ao[dev].chn[chn];
    return AoStats{c.count, c.dropped, c.frames.size(), c.peak};
}

}  // namespace sim
}  // namespace mpp
