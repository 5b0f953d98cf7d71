// Back door of the media-platform stand-in, for tests and host tools only:
// the call recorder, fault injection, a full reset, and inspection of state
// that the platform's own calls do not report. Node programs never include
// this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mpp.h"

namespace mpp {
namespace sim {

// ---- Call recorder -------------------------------------------------------
// Every HI_MPI_* call passes through the recorder: name, its integer
// arguments (devices, channels, groups, sizes, time-outs; pointers are not
// recorded) and its result. Recording is off until a test switches it on
// (or NODE_MPP_RECORD=1 is in the environment at the first call).
struct Call {
    std::string name;
    std::vector<int64_t> args;
    int32_t result = 0;
};

void SetRecording(bool on);
bool Recording();
void ClearCalls();
std::vector<Call> Calls();
// Names only, in call order; with a prefix, only the calls that start with it.
std::vector<std::string> CallNames(const std::string& prefix = "");
// The calls of one name, in order.
std::vector<Call> CallsNamed(const std::string& name);

// ---- Fault injection -----------------------------------------------------
// The next `times` calls of `name` (after `skip` calls that pass) fail with
// `code` without touching the state. A negative `times` fails every call.
void FailCall(const std::string& name, int32_t code, int times = 1, int skip = 0);
void ClearFaults();

// ---- Codec backing (seams) ----------------------------------------------------
// A decoder channel hands every stream unit it accepts to the decoder
// backend; the backend decodes and delivers pictures with VdecPutPicture.
// The default backend decodes nothing: it keeps the units for inspection.
struct StreamUnit {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    bool end_of_frame = false;
    bool end_of_stream = false;
    uint32_t generation = 0;  // counts the creations of the channel
};

class VdecBackend {
public:
    virtual ~VdecBackend() = default;
    // Called outside the platform lock; may call VdecPutPicture.
    virtual void Stream(int chn, const VDEC_CHN_ATTR_S& attr, const StreamUnit& unit) = 0;
};
// Null: the built-in decoders (H.264 and H.265 through libavcodec, JPEG and
// MJPEG through libjpeg-turbo); their pictures go to the channel's queue of
// at most kVdecPictureDepth pictures (the oldest is dropped), or along the
// channel's bind to a scaler group.
void SetVdecBackend(std::shared_ptr<VdecBackend> backend);
constexpr size_t kVdecPictureDepth = 8;
// The last units (at most 16) a channel received, in order.
std::vector<StreamUnit> VdecStreams(int chn);
// Decoder counters of a channel: pictures decoded, pictures refused (larger
// than the channel's picture size), units that gave no picture.
struct VdecStats {
    uint64_t decoded = 0;
    uint64_t too_large = 0;
    uint64_t dropped = 0;  // queue full: the oldest picture went
};
VdecStats VdecCounters(int chn);
// Queues a decoded picture of w x h on a created channel; its block comes
// from the decoder's module pools (else the common pools). `paint` fills the
// picture before it is queued. 0 or the platform's error code.
int32_t VdecPutPicture(int chn, uint32_t w, uint32_t h, uint64_t pts,
                       const std::function<void(VIDEO_FRAME_INFO_S&)>& paint = {});

// An encoder channel hands every picture sent to it to the encoder backend,
// which returns the packets of the encoded frame (none: nothing comes out).
// The default backend encodes nothing.
class VencBackend {
public:
    virtual ~VencBackend() = default;
    virtual std::vector<std::vector<uint8_t>> Encode(int chn, const VENC_CHN_ATTR_S& attr,
                                                     const VIDEO_FRAME_INFO_S& frame) = 0;
};
void SetVencBackend(std::shared_ptr<VencBackend> backend);
// Queues one encoded frame on a created channel, as the encoder would.
int32_t VencPutStream(int chn, const std::vector<std::vector<uint8_t>>& packs, uint64_t pts);

// ---- Capture input -------------------------------------------------------------
// The signal at the input of a capture device: its timing, and whether
// there is one (without a signal a channel captures nothing unless its user
// picture is on). Every device starts with 1920 x 1080 at 60 frames/s.
struct ViInputInfo {
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t frame_rate = 60;
    bool interlaced = false;
    bool signal = true;
};
void ViSetInput(int dev, const ViInputInfo& input);
ViInputInfo ViGetInput(int dev);
// The picture at the input, painted into an input-size frame for picture
// n; null gives the test pattern: a 16-bit frame counter in the top band
// (ReadFrameCounter), colour bars and a square that moves with n.
using ViPainter = std::function<void(const VIDEO_FRAME_INFO_S& frame, uint64_t n)>;
void ViSetPainter(int dev, ViPainter painter);
uint32_t ReadFrameCounter(const VIDEO_FRAME_INFO_S& frame);
// Manual capture: the channels' threads stand still and ViStep captures n
// pictures of a channel at once (in the caller's thread). Returns the
// number captured.
void ViSetManual(bool manual);
int ViStep(int chn, int n = 1);
uint64_t ViFrameCount(int chn);

// ---- Audio ---------------------------------------------------------------------------
// The sound at an input channel: fills `n` samples from sample number
// `first` at `rate` Hz. Null gives a tone of 1000 Hz x (channel + 1) at an
// amplitude of 8000.
using AudioSource = std::function<void(int16_t* out, size_t n, uint64_t first, uint32_t rate)>;
void AiSetSource(int dev, int chn, AudioSource source);
uint64_t AiFrameCount(int dev, int chn);
// Frames the channel's queue let go because its reader did not take them
// in time (the oldest goes, as on the board).
uint64_t AiDropped(int dev, int chn);
// A channel that starts late: from each enable on, it misses the first
// `frames` frames of its device's clock that the channels enabled before it
// capture (the channels of one device are enabled one after the other while
// its clock runs, so on a board their queues can be that far apart). Its
// frames keep the device's numbering and time stamps. 0 (the default) for
// none; kept until the platform is reset.
void AiSetStartLate(int dev, int chn, uint32_t frames);
// The last samples an output channel played (after volume and mute), at
// most two seconds of them, and the counters of the channel.
std::vector<int16_t> AoPlayed(int dev, int chn);
struct AoStats {
    uint64_t played = 0;   // frames played
    uint64_t dropped = 0;  // frames a full queue lost
    size_t queued = 0;
    size_t peak = 0;  // the most frames the queue has held since the channel was enabled
};
AoStats AoCounters(int dev, int chn);

// ---- HDMI sink ---------------------------------------------------------------------
// The display at the HDMI output, as its EDID describes it. By default a
// connected HDMI sink with YCbCr, native format 0 (1080p60) and formats 0
// to 42. Changing `connected` reports a plug (HOTPLUG) or removal (NO_PLUG)
// to the registered callbacks on the HDMI event thread.
struct HdmiSinkInfo {
    bool connected = true;
    bool hdmi = true;
    bool ycbcr = true;
    int native_format = 0;
    std::vector<int> formats = [] {
        std::vector<int> f;
        for (int i = 0; i <= 42; ++i)
            f.push_back(i);
        return f;
    }();
    std::string manufacturer = "SIM";
    uint32_t serial = 1;
};
void HdmiSetSink(const HdmiSinkInfo& sink);
// Any event (a number of HI_HDMI_EVENT_TYPE_E or another) to the callbacks.
void HdmiRaiseEvent(int event);
// Events handed to the callbacks so far; waits until `count` were.
uint64_t HdmiEventCount();
bool HdmiWaitEvents(uint64_t count, int timeout_ms);
struct HdmiStatus {
    bool inited = false, opened = false, started = false;
    HI_HDMI_ATTR_S attr{};
    size_t callbacks = 0;
};
HdmiStatus Hdmi();

// ---- Inspection ------------------------------------------------------------------
struct Bind {
    MPP_CHN_S src;
    MPP_CHN_S dst;
};
std::vector<Bind> Binds();
struct MemConf {
    MPP_CHN_S chn;
    std::string mmz;
};
std::vector<MemConf> MemConfs();
struct PoolInfo {
    bool used = false;
    bool common = false;
    int mod_uid = -1;
    uint32_t blk_size = 0;
    uint32_t blk_cnt = 0;
    uint32_t taken = 0;
};
PoolInfo Pool(uint32_t pool_id);
// The frame a video output channel shows, if any (sent with
// HI_MPI_VO_SendFrame).
bool VoShownFrame(int layer, int chn, VIDEO_FRAME_INFO_S* frame);
// The composed picture of an enabled output device: background colour,
// the device's video layer, then the picture-in-picture layer, redrawn at
// every frame of the device (device 0: every tick of the board clock).
// Valid until the device is disabled.
bool VoDevFrame(int dev, VIDEO_FRAME_INFO_S* frame);
// A copy of that composed picture taken under the platform's lock, so a
// picture the device showed whole (the frame above is redrawn in place):
// `height` rows of `stride` luma bytes, then the interleaved V, U rows.
struct VoPicture {
    uint32_t width = 0, height = 0, stride = 0;
    std::vector<uint8_t> luma, chroma;
};
bool VoDevCopy(int dev, VoPicture* picture);
uint64_t VoFrameCount(int dev);
// Waits until the device has composed `count` frames; false on time-out.
bool VoWaitFrames(int dev, uint64_t count, int timeout_ms);
// Bound frames waiting in an output channel (at most 3), and how many a
// full queue dropped.
size_t VoQueued(int layer, int chn, uint64_t* dropped = nullptr);
void SetChipId(uint32_t id);

// ---- Pixels -----------------------------------------------------------------------
// Host pointer of a plane (0 luma, 1 chroma) of a frame, reached through its
// physical address; null when it lies outside buffer memory.
uint8_t* PlaneData(const VIDEO_FRAME_INFO_S& frame, int plane);
struct Yuv {
    uint8_t y, u, v;
};
inline bool operator==(const Yuv& a, const Yuv& b) {
    return a.y == b.y && a.u == b.u && a.v == b.v;
}
inline bool operator!=(const Yuv& a, const Yuv& b) {
    return !(a == b);
}
inline std::ostream& operator<<(std::ostream& os, const Yuv& c) {
    return os << "{y " << int(c.y) << ", u " << int(c.u) << ", v " << int(c.v) << "}";
}
// The luma of (x, y) and the chroma of its 2 x 2 block.
Yuv PixelAt(const VIDEO_FRAME_INFO_S& frame, uint32_t x, uint32_t y);
// A w x h frame (stride w rounded up to 16) in a block of the common pools,
// for tests; false when no block is free. FreeFrame gives the block back.
bool NewFrame(uint32_t w, uint32_t h, VIDEO_FRAME_INFO_S* frame);
void FreeFrame(const VIDEO_FRAME_INFO_S& frame);
// Paints [x, x + w) x [y, y + h) of a frame (clipped) with a colour; the
// chroma of every 2 x 2 block touched takes the colour.
void Paint(const VIDEO_FRAME_INFO_S& frame, uint32_t x, uint32_t y, uint32_t w, uint32_t h, Yuv colour);
// Writes the frame (its u32Width x u32Height) as an 8-bit RGB PNG.
bool WritePng(const VIDEO_FRAME_INFO_S& frame, const std::string& path);
// The same for a raw picture: luma rows, then chroma rows (V, U pairs).
bool WritePng(const uint8_t* luma, const uint8_t* chroma, uint32_t stride, uint32_t width, uint32_t height,
              const std::string& path);

// ---- Work counters ------------------------------------------------------------
// What the stand-in's engines and codecs spent in this process: calls and
// wall time of the calling threads by kind of work; pictures handed on
// unchanged instead of being made again (a still, a no-signal picture, an
// output whose channels did not change); each output device's frames, the
// pictures it composed for them, and the ticks its display missed. With
// NODE_MPP_STATS=<file> in the environment, a running output device writes
// them to that file once a second, one "name value" a line, with the
// frame-interrupt readers of the process (board::InterruptReaders), so that
// a bench can watch a node program from outside.
struct WorkCounter {
    uint64_t calls = 0;
    uint64_t ns = 0;
};
struct WorkStats {
    WorkCounter scale, copy, fill, convert, compare, blend;  // pixel work
    WorkCounter decode, encode;                              // the codecs
    uint64_t reused = 0;
    struct Output {
        uint64_t frames = 0, composed = 0, missed = 0;
        uint64_t pass_ns = 0;  // processor time of the display's passes, composed or not
        int irq_fd = -1;       // the display's own frame-interrupt descriptor
    } vo[VO_MAX_DEV_NUM];
};
WorkStats Work();

// Back to power-on: every module down, every pool and mapping gone, the
// recorder cleared (its on/off switch kept), faults cleared.
void Reset();

}  // namespace sim
}  // namespace mpp
