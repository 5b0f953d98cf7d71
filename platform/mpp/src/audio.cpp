// Audio frames: every enabled input device captures one frame per channel
// at each frame period (u32PtNumPerFrm samples at the sample rate) from its
// source (a tone, or what a test gives), hands it along its binds to output
// channels and into its queue; every enabled output device plays one frame
// of each channel per frame period, with its volume and mute.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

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

uint32_t PeriodUs(const AIO_ATTR_S& a, size_t samples) {
    const uint32_t rate = a.enSamplerate > 0 ? static_cast<uint32_t>(a.enSamplerate) : 48000;
    return static_cast<uint32_t>(samples * 1000000ull / rate);
}

void CaptureFrame(int dev, int chn) {
    AioDev& d = St().ai[dev];
    AioChn& c = d.chn[chn];
    auto buf = std::make_shared<AudioBuf>();
    uint32_t rate = static_cast<uint32_t>(d.attr.enSamplerate);
    size_t n = d.attr.u32PtNumPerFrm;
    if (c.resample && static_cast<uint32_t>(c.resample_rate) != rate) {
        n = n * static_cast<uint32_t>(c.resample_rate) / rate;
        rate = static_cast<uint32_t>(c.resample_rate);
    }
    buf->samples.resize(n);
    buf->rate = rate;
    const uint64_t first = c.count * n;
    auto it = St().ai_source.find({dev, chn});
    if (it != St().ai_source.end() && it->second) {
        it->second(buf->samples.data(), n, first, rate);
    } else {
        const double f = 1000.0 * (chn + 1);
        for (size_t i = 0; i < n; ++i)
            buf->samples[i] = static_cast<int16_t>(8000 * std::sin(2 * kPi * f * double(first + i) / rate));
    }
    buf->ts = NowUs();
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

void PlayFrames(AioDev& d, size_t* longest) {
    const double gain = d.mute ? 0.0 : std::pow(10.0, d.volume / 20.0);
    const size_t keep = static_cast<size_t>(d.attr.enSamplerate > 0 ? d.attr.enSamplerate : 48000) * 2;
    for (AioChn& c : d.chn) {
        if (!c.enabled || c.frames.empty())
            continue;
        const std::shared_ptr<AudioBuf> buf = c.frames.front();
        c.frames.pop_front();
        *longest = std::max(*longest, buf->samples.size());
        for (int16_t s : buf->samples)
            c.played.push_back(static_cast<int16_t>(std::clamp(s * gain, -32768.0, 32767.0)));
        while (c.played.size() > keep)
            c.played.pop_front();
        ++c.count;
    }
    Wake(Q::kAudio);
}

void ClockLoop(bool input, int dev, std::shared_ptr<AudioClock> clk) {
    std::unique_lock<std::mutex> g(PlatformLock());
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        AioDev& d = input ? St().ai[dev] : St().ao[dev];
        size_t samples = d.attr.u32PtNumPerFrm;
        if (input) {
            for (int c = 0; c < AIO_MAX_CHN_NUM; ++c) {
                if (d.chn[c].enabled)
                    CaptureFrame(dev, c);
            }
        } else {
            size_t longest = 0;
            PlayFrames(d, &longest);
            if (longest)
                samples = longest;
        }
        next += std::chrono::microseconds(PeriodUs(d.attr, samples ? samples : 1024));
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

uint64_t AiFrameCount(int dev, int chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM || chn < 0 || chn >= AIO_MAX_CHN_NUM)
        return 0;
    return St().ai[dev].chn[chn].count;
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
    return AoStats{c.count, c.dropped, c.frames.size()};
}

}  // namespace sim
}  // namespace mpp
