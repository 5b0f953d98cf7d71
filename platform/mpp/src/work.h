// Counters of the work the stand-in does in this process (the pixel work of
// its engines by kind, the codecs, the output devices' frames), kept
// without a lock; read through mpp::sim::Work() and, with NODE_MPP_STATS
// set, written to a file for a bench that watches a node program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mpp {
namespace detail {

// kBlend: the image engine's logic and weighted add.
enum class PixelKind { kScale, kCopy, kFill, kConvert, kCompare, kBlend, kDecode, kEncode, kCount };

struct WorkCounters {
    std::atomic<uint64_t> calls[static_cast<int>(PixelKind::kCount)];
    std::atomic<uint64_t> ns[static_cast<int>(PixelKind::kCount)];
    std::atomic<uint64_t> reused{0};  // pictures handed on unchanged instead of made again
};
WorkCounters& Counters();

// Times the work of one call into its kind (wall time of the calling
// thread). Nested timers count only the outermost: a scale that copies is a
// scale.
class PixelTimer {
public:
    explicit PixelTimer(PixelKind kind);
    ~PixelTimer();
    PixelTimer(const PixelTimer&) = delete;
    PixelTimer& operator=(const PixelTimer&) = delete;

private:
    PixelKind kind_;
    bool outer_;
    std::chrono::steady_clock::time_point start_;
};

// Writes the counters to $NODE_MPP_STATS (when set) if a second has passed
// since the last write; called by the output devices' threads.
void MaybeWriteStats();

}  // namespace detail
}  // namespace mpp
