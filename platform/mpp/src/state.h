// The state of the media-platform stand-in: one record for the whole
// platform, guarded by PlatformLock(), which is held only for bookkeeping:
// pixel work runs outside it, in jobs (JobScope), each unit's work in order
// under a lock of its own. Each module's calls live in their own source file
// and work on their part of it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "work.h"

#include "core.h"
#include "mpp.h"
#include "mpp_sim.h"

namespace mpp {
namespace detail {

// ---- Simulated physical memory ---------------------------------------------
// Buffer memory lives at physical addresses in [kPhysBase, kPhysEnd), all of
// them 32-bit; each region is host memory (mapped lazily, zero at first).
constexpr uint32_t kPhysBase = 0x40000000u;
constexpr uint32_t kPhysEnd = 0xF0000000u;

struct Region {
    uint32_t phys;
    uint32_t size;
    uint8_t* host;
};

// The bytes of a picture that several blocks hold (never written while
// they are shared).
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class PhysMemory {
public:
    // 0 when the address space or host memory is exhausted.
    uint32_t Alloc(uint32_t size, uint8_t** host);
    void Free(uint32_t phys);
    // Host pointer of [phys, phys + len) when the whole range lies in one
    // region, else null: a range inside a shared picture (Refer) gives its
    // shared bytes, to be read only.
    uint8_t* Resolve(uint32_t phys, uint64_t len);
    // [phys, phys + bytes->size()) reads as `bytes` (a picture other blocks
    // hold too) instead of its own memory, until Own or Forget: Own gives
    // every shared picture that [phys, phys + len) touches back to its
    // block as the block's own bytes (copied: the range is to be written),
    // Forget drops them without a copy (the block is made anew). Bytes
    // dropped live on until the jobs that may read them have ended.
    void Refer(uint32_t phys, SharedBytes bytes);
    void Own(uint32_t phys, uint64_t len);
    void Forget(uint32_t phys, uint64_t len);
    // Gives the region at phys the host memory `host` (of the region's size)
    // and returns the memory it had: a picture composed aside becomes the
    // region's content at once.
    uint8_t* Swap(uint32_t phys, uint8_t* host);
    void Clear();
    // Host memory of `size` bytes (zero), outside every region; FreeHost
    // gives it back.
    static uint8_t* MapHost(uint32_t size);
    static void FreeHost(uint8_t* host, uint32_t size);

private:
    uint8_t* RegionBytes(uint32_t phys, uint64_t len) const;
    // The shared pictures that [phys, phys + len) touches, one after another.
    template <typename Fn>
    void EachRef(uint32_t phys, uint64_t len, Fn fn);

    std::map<uint32_t, Region> regions_;
    std::map<uint32_t, SharedBytes> refs_;  // by first address
};

// ---- Buffer pools ---------------------------------------------------------------
struct Pool {
    bool used = false;
    bool common = false;  // made by VB_Init
    int mod_uid = -1;     // a module common pool
    uint32_t blk_size = 0;
    uint32_t blk_stride = 0;
    uint32_t phys = 0;
    uint8_t* host = nullptr;
    std::vector<uint8_t> taken;
    uint32_t next = 0;  // blocks are handed out round-robin
    int attached = 0;   // scaler channels using it
};

struct ModPool {
    bool conf_set = false;
    VB_CONF_S conf{};
    bool inited = false;
};

struct Vb {
    bool conf_set = false;
    VB_CONF_S conf{};
    bool inited = false;
    std::array<Pool, VB_MAX_POOLS> pools;
    std::array<ModPool, VB_UID_BUTT> mod;
};

// ---- System ----------------------------------------------------------------------
struct Mapping {
    uint32_t phys;
    uint32_t size;
    bool registers;
};

struct Sys {
    bool conf_set = false;
    MPP_SYS_CONF_S conf{};
    bool inited = false;
    std::vector<std::pair<MPP_CHN_S, MPP_CHN_S>> binds;
    std::map<std::array<int, 3>, std::string> mem_conf;
    std::multimap<const void*, Mapping> maps;
    uint32_t chip_id = 0x00010001u;  // the stand-in's own id; SetChipId changes it
};

// ---- Decoder --------------------------------------------------------------------
struct VdecChn {
    uint32_t gen = 0;  // creation count of this channel number
    sim::VdecStats stats;
    bool created = false;
    bool receiving = false;
    VDEC_CHN_ATTR_S attr{};
    ROTATE_E rotate = ROTATE_NONE;
    VDEC_PRTCL_PARAM_S prtcl{};
    std::deque<VIDEO_FRAME_INFO_S> pictures;  // decoded, not yet taken
    std::vector<uint32_t> held;               // taken by the user (plane 0 address)
    uint32_t recv_frames = 0;
};

// ---- Scaler -----------------------------------------------------------------------
struct VpssChn {
    uint64_t frames_in = 0;  // pictures offered, for the frame-rate control
    bool enabled = false;
    VPSS_CHN_ATTR_S attr{};
    VPSS_CHN_MODE_S mode{};
    uint32_t depth = 0;
    int pool = -1;
    std::deque<VIDEO_FRAME_INFO_S> out;
    std::vector<uint32_t> held;
};

struct VpssGrp {
    uint32_t gen = 0;  // creation count of the group
    bool created = false;
    bool started = false;
    VPSS_GRP_ATTR_S attr{};
    VPSS_GRP_PARAM_S param{};
    VPSS_CROP_INFO_S crop{};
    std::array<VpssChn, VPSS_MAX_CHN_NUM> chn;
};

// ---- Capture ----------------------------------------------------------------------
struct ViDev {
    bool attr_set = false;
    bool enabled = false;
    VI_DEV_ATTR_S attr{};
};

// The capture thread of an enabled channel: one picture per frame of the
// device's input (or of the user picture while it is on).
struct ViCapture {
    bool stop = false;
    std::condition_variable cv;
    std::thread thread;
};

struct ViChn {
    bool attr_set = false;
    bool enabled = false;
    VI_CHN_ATTR_S attr{};
    bool user_pic_set = false;
    bool user_pic_on = false;
    VI_USERPIC_ATTR_S user_pic{};
    std::shared_ptr<ViCapture> capture;
    uint32_t depth = 0;  // pictures a user may take (HI_MPI_VI_SetFrameDepth)
    std::deque<VIDEO_FRAME_INFO_S> frames;
    std::vector<uint32_t> held;
    uint64_t count = 0;  // pictures captured
};

// ---- Output ------------------------------------------------------------------------
// The display thread of an enabled output device: one pass per frame of the
// device (device 0: per tick of the board clock), composing its layers.
struct VoDisplay {
    bool stop = false;
    int wake_fd = -1;  // eventfd: written to stop the thread
    int irq_fd = -1;   // device 0: the board's frame interrupt, opened with the device
    std::string dump_dir;  // NODE_MPP_VO_DUMP: where a request for the composed picture is looked for
    std::thread thread;
};

struct VoDev {
    bool attr_set = false;
    bool enabled = false;
    VO_PUB_ATTR_S attr{};
    VO_HDMI_PARAM_S hdmi{};
    double frame_rate = 0;
    std::shared_ptr<VoDisplay> display;
    // The composed picture of the device (what its interface shows).
    uint32_t comp_phys = 0;
    uint8_t* comp_host = nullptr;
    uint8_t* comp_back = nullptr;  // the next picture is composed here, then swapped in
    uint32_t comp_size = 0;
    VIDEO_FRAME_INFO_S comp{};
    uint64_t frames = 0;  // frames of the device (composed or handed on unchanged)
    uint64_t composed = 0;
    uint64_t missed = 0;   // ticks of the board clock the display did not get to
    uint64_t pass_ns = 0;  // processor time of the display's passes (composed or not)
};

constexpr size_t kVoChnDepth = 3;  // bound frames waiting to be shown

struct VoChn {
    bool attr_set = false;
    bool enabled = false;
    VO_CHN_ATTR_S attr{};
    bool has_frame = false;
    VIDEO_FRAME_INFO_S frame{};
    std::deque<std::shared_ptr<const Picture>> queue;  // frames that came along a bind
    std::shared_ptr<const Picture> pic;                // the last of them taken: shown until the next
    uint64_t dropped = 0;
};

struct VoLayer {
    int dev = -1;
    bool attr_set = false;
    bool enabled = false;
    VO_VIDEO_LAYER_ATTR_S attr{};
    VO_CSC_S csc{};
    std::array<VoChn, VO_MAX_CHN_NUM> chn;
};

struct VoWbc {
    std::deque<VIDEO_FRAME_INFO_S> frames;  // write-back pictures not yet taken
    std::vector<uint32_t> held;             // taken by the user (plane 0 address)
    double credit = 0;                      // frame-rate control against the device
    bool source_set = false;
    bool attr_set = false;
    bool enabled = false;
    VO_WBC_SOURCE_S source{};
    VO_WBC_ATTR_S attr{};
    VO_WBC_MODE_E mode = VO_WBC_MODE_NOMAL;
    uint32_t depth = 0;
};

struct Vo {
    // Layers 0, 1 and 3 belong to devices 0, 1 and 2; layer 2 (PIP) is
    // bound on request.
    Vo() {
        layer[0].dev = 0;
        layer[1].dev = 1;
        layer[3].dev = 2;
        for (VoLayer& l : layer)
            l.csc = VO_CSC_S{VO_CSC_MATRIX_IDENTITY, 50, 50, 50, 50};
    }
    std::array<VoDev, VO_MAX_DEV_NUM> dev;
    std::array<VoLayer, VO_MAX_LAYER_NUM> layer;
    std::array<int, VO_MAX_GRAPHIC_LAYER_NUM> graphic_dev{{-1, -1, -1, -1, -1}};
    std::array<VoWbc, VO_MAX_WBC_NUM> wbc;
};

// ---- Encoder ------------------------------------------------------------------------
struct EncodedFrame {
    std::vector<std::vector<uint8_t>> packs;
    uint64_t pts = 0;
};

// The encoder thread of a channel and its bounded input queue (pictures
// copied out of the frames sent or delivered along a bind). Shared between
// the channel and its thread; guarded by PlatformLock().
struct VencWork {
    std::condition_variable cv;  // work arrived, or stop
    std::condition_variable space;  // the queue has room again
    std::deque<std::shared_ptr<const Picture>> in;
    bool stop = false;
    bool idr = false;
    std::thread thread;
};
constexpr size_t kVencInDepth = 4;     // pictures waiting to be encoded
constexpr size_t kVencOutDepth = 8;    // encoded frames waiting for the user

struct VencChn {
    std::shared_ptr<VencWork> work;
    uint64_t frames_in = 0;  // pictures offered, for the frame-rate control
    uint32_t priority = 0;
    uint64_t dropped = 0;    // pictures dropped: queue full or frame-rate control
    bool created = false;
    bool receiving = false;
    VENC_CHN_ATTR_S attr{};
    VENC_PARAM_JPEG_S jpeg{};
    VENC_FRAME_RATE_S rate{-1, -1};
    bool rate_set = false;  // HI_MPI_VENC_SetFrameRate was called
    std::deque<EncodedFrame> frames;
    bool held = false;  // the front frame is out with the user
    int fd = -1;        // readable while a frame waits
    uint32_t seq = 0;
};

// ---- 2-D engines, HDMI, audio --------------------------------------------------------
struct VgsJob {
    struct Task {
        bool scale;
        VGS_TASK_ATTR_S attr;
        std::vector<VGS_LINE_S> lines;
    };
    std::vector<Task> tasks;
};

// The thread on which the HDMI module calls its callbacks.
struct HdmiEvents {
    bool stop = false;
    std::condition_variable cv;
    std::deque<HI_HDMI_EVENT_TYPE_E> queue;
    std::thread thread;
};

struct Hdmi {
    bool inited = false;
    bool opened = false;
    bool started = false;
    HI_HDMI_ATTR_S attr{};
    std::vector<HI_HDMI_CALLBACK_FUNC_S> callbacks;
    std::shared_ptr<HdmiEvents> events;
};

// One frame of one audio channel (mono 16-bit samples).
struct AudioBuf {
    std::vector<int16_t> samples;
    std::vector<int16_t> right;  // stereo frames of the audio decoder only
    uint64_t ts = 0;
    uint32_t seq = 0;
    uint32_t rate = 0;
};

struct AioChn {
    bool enabled = false;
    bool resample = false;
    AUDIO_SAMPLE_RATE_E resample_rate = AUDIO_SAMPLE_RATE_48000;
    bool vqe_set = false;
    bool vqe_on = false;
    // Input: frames a user may take (readable descriptor while one waits).
    // Output: frames waiting to be played.
    uint32_t depth = 0;
    std::deque<std::shared_ptr<AudioBuf>> frames;
    std::vector<std::shared_ptr<AudioBuf>> held;
    int fd = -1;
    uint32_t late = 0;     // input: clock frames still to miss after the enable
    uint64_t count = 0;    // frames captured (input) or played (output)
    uint64_t dropped = 0;  // frames lost to a full queue
    size_t peak = 0;       // output: the most frames the queue has held
    std::deque<int16_t> played;  // output: the last samples played (2 s at most)
};

// The clock of an enabled audio device: a thread that captures (input) or
// plays (output) one frame per frame period of the device.
struct AudioClock {
    bool stop = false;
    std::condition_variable cv;
    std::thread thread;
};

struct AioDev {
    bool attr_set = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    std::array<AioChn, AIO_MAX_CHN_NUM> chn;
    std::shared_ptr<AudioClock> clock;
    HI_S32 volume = 0;
    bool mute = false;
    AUDIO_FADE_S fade{};
};

// Audio encoder and decoder channels (aenc.cpp).
struct CodedFrame {
    std::vector<uint8_t> bytes;
    uint64_t ts = 0;
    uint32_t seq = 0;
};

struct AencChn {
    bool created = false;
    AENC_CHN_ATTR_S attr{};
    AENC_ATTR_AAC_S aac{};
    AAC_ENCODER_S* enc = nullptr;
    std::deque<std::shared_ptr<CodedFrame>> streams;
    std::vector<std::shared_ptr<CodedFrame>> held;
    int fd = -1;
    uint32_t seq = 0;
};

struct AdecChn {
    bool created = false;
    ADEC_CHN_ATTR_S attr{};
    HAACDecoder dec = nullptr;
    std::vector<uint8_t> pending;  // stream mode: bytes of a frame not yet whole
    std::deque<std::shared_ptr<AudioBuf>> frames;
    std::vector<std::shared_ptr<AudioBuf>> held;
    uint32_t seq = 0;
};

constexpr size_t kAudioCodecDepth = 16;

// A block holding a picture an engine made and handed out (see Seal).
struct SealedBlock {
    uint32_t end;     // the block's bytes are [address, end)
    uint64_t stamp;   // a number no other sealing had
    uint64_t source;  // who made it (a decoder channel)
};

struct State {
    PhysMemory mem;
    Sys sys;
    Vb vb;
    std::array<VdecChn, VDEC_MAX_CHN_NUM> vdec;
    std::array<VpssGrp, VPSS_MAX_GRP_NUM> vpss;
    VPSS_MOD_PARAM_S vpss_mod{};
    std::array<ViDev, VI_MAX_DEV_NUM> vi_dev;
    std::array<ViChn, VI_MAX_CHN_NUM> vi_chn;
    std::array<sim::ViInputInfo, VI_MAX_DEV_NUM> vi_input;
    std::string vi_report_taken;  // the receiver's last timing report taken (its bytes)
    std::array<sim::ViPainter, VI_MAX_DEV_NUM> vi_painter;
    bool vi_manual = false;
    Vo vo;
    std::array<VencChn, VENC_MAX_CHN_NUM> venc;
    IVE_HANDLE ive_last = -1;
    VGS_HANDLE vgs_next = 0;
    std::map<VGS_HANDLE, VgsJob> vgs_jobs;
    Hdmi hdmi;
    sim::HdmiSinkInfo hdmi_sink;
    uint64_t hdmi_delivered = 0;  // events handed to the callbacks
    std::array<AioDev, AIO_MAX_DEV_NUM> ai;
    std::array<AioDev, AIO_MAX_DEV_NUM> ao;
    std::map<std::pair<int, int>, sim::AudioSource> ai_source;
    std::map<std::pair<int, int>, uint32_t> ai_start_late;  // sim::AiSetStartLate
    std::array<AencChn, AENC_MAX_CHN_NUM> aenc;
    std::array<AdecChn, ADEC_MAX_CHN_NUM> adec;
    std::shared_ptr<sim::VdecBackend> vdec_backend;
    std::shared_ptr<sim::VencBackend> venc_backend;
    std::map<int, std::vector<sim::StreamUnit>> vdec_log;
    std::vector<std::thread> retired;  // stopped threads, joined outside the lock
    std::map<uint32_t, SealedBlock> sealed;  // by the block's address
    uint64_t seal_count = 0;
};

// The platform state; call with PlatformLock() held.
State& St();

// ---- Helpers shared by the modules (lock held) -------------------------------------
constexpr HI_S32 Err(MOD_ID_E mod, MPP_ERR_NUM_E e) {
    return MPP_DEF_ERR(mod, e);
}

uint32_t AlignUp(uint32_t v, uint32_t a);

// A device or channel number below `limit` of a module of a started system:
// HI_SUCCESS, or the code of the first rule broken (`invalid` names it).
HI_S32 CheckId(MOD_ID_E mod, int id, int limit, MPP_ERR_NUM_E invalid);

// A getter's end: the value into *out, or why not.
template <typename T>
HI_S32 CopyOut(MOD_ID_E mod, const T& value, T* out, bool configured = true) {
    if (!out)
        return Err(mod, MPP_ERR_NULL_PTR);
    if (!configured)
        return Err(mod, MPP_ERR_NOT_CONFIG);
    *out = value;
    return HI_SUCCESS;
}

// Threads of modules are stopped under the lock and joined after it is
// released: Retire() hands a stopped thread over (lock held), JoinRetired()
// joins every retired thread (lock NOT held).
void Retire(std::thread t);
void JoinRetired();

// ---- Jobs: pixel work outside the lock --------------------------------------
// Work on buffer memory (scaling, copies, fills, the output's composition)
// runs with the lock released, inside a job: while any job runs, no buffer
// memory is unmapped and no pool goes, so the planes a job resolved stay
// valid and the blocks it took stay its own. Calls that free memory
// (QuiesceJobs) wait until the jobs of other threads have ended; a job
// starting meanwhile waits for them. A job inside a job (frames handed on
// along binds) is part of the outer one. Made and ended with g held.
class JobScope {
public:
    explicit JobScope(std::unique_lock<std::mutex>& g);
    ~JobScope();
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;

private:
    std::unique_lock<std::mutex>& g_;
};
// Lock held by g; returns with it held and no job of another thread running.
void QuiesceJobs(std::unique_lock<std::mutex>& g);

// Keeps `p` (memory a job may still read, e.g. the bytes of a picture no
// longer shared) until every job running now has ended; lock held.
void KeepWhileJobsRun(std::shared_ptr<const void> p);

// Runs fn with the lock released (held again on return).
template <typename Fn>
void Unlocked(std::unique_lock<std::mutex>& g, Fn&& fn) {
    g.unlock();
    fn();
    g.lock();
}

// Takes a unit's work lock (one picture of a scaler group or capture
// channel at a time) inside a job: g is held on entry and on return, and
// released only while another thread has the unit, so the caller looks at
// the state again afterwards.
inline std::unique_lock<std::mutex> TakeWork(std::mutex& m, std::unique_lock<std::mutex>& g) {
    std::unique_lock<std::mutex> w(m, std::try_to_lock);
    if (!w.owns_lock())
        Unlocked(g, [&] { w.lock(); });
    return w;
}

// ---- Queues: each waits on its own condition ------------------------------------
// A getter that waits for its queue waits on the condition of the queue's
// key (module, device, channel); whatever changes that queue wakes it. The
// conditions live for the whole process (they outlive a reset) and all go
// with PlatformLock().
enum class Q { kVdec, kVpss, kVi, kVo, kWbc, kVenc, kAudio, kHdmi };
std::condition_variable& QueueCv(Q kind, int a = 0, int b = 0);
void Wake(Q kind, int a = 0, int b = 0);
void WakeAll();

// The wait of the blocking getters (lock held by g): `attempt` is tried
// until it gives a result other than kRetry; in between the caller waits on
// the queue's condition up to ms (-1: without limit, 0: not at all); after
// the time-out it is tried once more and then `empty` is the result.
constexpr HI_S32 kRetry = 1;
template <typename Attempt>
HI_S32 WaitQueue(std::unique_lock<std::mutex>& g, std::condition_variable& cv, HI_S32 ms, HI_S32 empty,
                 Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    for (;;) {
        const HI_S32 r = attempt();
        if (r != kRetry)
            return r;
        if (ms == 0)
            return empty;
        if (ms < 0)
            cv.wait(g);
        else if (cv.wait_until(g, deadline) == std::cv_status::timeout)
            ms = 0;
    }
}

// Pools and blocks.
VB_BLK TakeBlock(int pool_id);
// The block holding a physical address, or false.
bool FindBlock(uint32_t phys, int* pool_id, uint32_t* index);
void FreeBlockAt(uint32_t phys);
// A frame of w x h in a block of pool `pool_id` (-1: smallest fitting common
// pool; -2 - uid: the module pools of uid, else the common pools). False
// when no block is free.
bool NewFrame(int pool_id, uint32_t w, uint32_t h, VIDEO_FRAME_INFO_S* frame);
void FreeFrame(const VIDEO_FRAME_INFO_S& frame);

// Frame planes: host pointers of plane 0 and 1 when both lie in memory.
struct Planes {
    uint8_t* y;
    uint8_t* uv;
    uint32_t stride;
    uint32_t width;
    uint32_t height;
};
bool ResolveFrame(const VIDEO_FRAME_INFO_S& f, Planes* p);

// Sealed pictures: a frame an engine has made and handed out keeps its
// content until its block is freed or taken again, written by an engine
// (image or graphics engine, a test's paint) or mapped by the user, so
// that work done on it once may be handed on to a second taker (a scaler
// group scaling the same picture alike). Seal notes the frame's block with
// a new stamp; SealOf gives the stamp (0: not sealed, or the frame reaches
// outside its block, or the block is mapped) and the source. Unseal is
// called before [phys, phys + len) is resolved to be written: it forgets
// every sealed block the range touches, and a block there that holds a
// shared picture gets its own copy (PhysMemory::Own).
struct Seal {
    uint64_t stamp = 0;
    uint64_t source = 0;
};
void SealFrame(const VIDEO_FRAME_INFO_S& f, uint64_t source);
Seal SealOf(const VIDEO_FRAME_INFO_S& f);
void Unseal(uint32_t phys, uint64_t len);
void UnsealFrame(const VIDEO_FRAME_INFO_S& f);
inline Planes PlanesOf(const Picture& p) {
    return Planes{const_cast<uint8_t*>(p.y.data()), const_cast<uint8_t*>(p.vu.data()), p.stride(), p.w, p.h};
}

// A picture copied out of planes (in a job).
void CopyPicture(const Planes& in, Picture* out);

// Frames along binds (lock held by g, inside a job; g is released while
// pictures are copied): every bind whose source is `src` gets the frame (a
// scaler group scales it, an encoder and an output channel get a copy in
// their queues). True when at least one bind took it.
bool DeliverToBinds(const MPP_CHN_S& src, const VIDEO_FRAME_INFO_S& f, std::unique_lock<std::mutex>& g);
bool HasBindFrom(const MPP_CHN_S& src);
// Whether a picture from `src` would reach anyone along its binds (lock
// held): a started scaler group with a channel that keeps or hands on its
// pictures, a receiving encoder, an enabled output channel.
bool Wanted(const MPP_CHN_S& src, int depth = 0);
// A picture that reaches an output channel along a bind (lock held): into
// the channel's queue, which the output takes from at its frame rate.
void VoFeed(int layer, int chn, std::shared_ptr<const Picture> pic);
// One picture into a started scaler group (lock held by g; released while
// it scales).
HI_S32 VpssInput(int grp, const VIDEO_FRAME_INFO_S& f, std::unique_lock<std::mutex>& g);

// Pictures that reach an encoder channel (lock held): VencAdmit applies the
// frame-rate control and waits `wait_ms` for room (-1: for ever; 0: a full
// queue will lose its oldest picture), HI_SUCCESS with *take false when the
// picture is not for the encoder; VencPush queues the copy.
HI_S32 VencAdmit(int chn, int wait_ms, std::unique_lock<std::mutex>& g, bool* take);
HI_S32 VencPush(int chn, std::shared_ptr<const Picture> pic, int wait_ms);

// The last picture in and out of a pipeline stage, so that a stage whose
// input (its content and the geometry in `key`) has not changed since its
// last output hands that output on instead of making it again. The input is
// kept only once the same key has come twice in a row (a still or a
// no-signal picture sent from one buffer): a stream of new frames costs
// nothing. Used by one unit's work at a time (its own lock).
struct StageKey {
    uint64_t v[10] = {};
    bool operator==(const StageKey& o) const;
};
class StillCache {
public:
    // True when the output was handed on into `out`.
    bool Reuse(const StageKey& key, const Planes& in, const Planes& out);
    // Notes the input and output of a stage that made its output.
    void Keep(const StageKey& key, const Planes& in, const Planes& out);
    void Clear();

private:
    StageKey key_;
    bool keyed_ = false;
    bool kept_ = false;
    Picture in_, out_;
};
// Whether the content of `in` equals the picture `kept` (compared, in a job).
bool SameContent(const Picture& kept, const Planes& in);
bool SameContent(const Planes& a, const Planes& b);

// Stops the threads of every module (capture, output, encoders, audio,
// HDMI events); they are retired, to be joined.
void StopModuleThreads();
void StopVencThreads();
void StopVoThreads();
void StopViThreads();
void StopHdmiThreads();
void StopAudioThreads();
void ResetAudio();
// Audio clocks of a device (lock held): started when it is enabled.
void StartAudioClock(bool input, int dev);
void StopAudioClock(AioDev& d);
// A frame that reaches an output channel along a bind or by a send (lock
// held); a full queue loses its oldest frame.
void AoQueue(int dev, int chn, std::shared_ptr<AudioBuf> buf);
void SignalAudioFd(AioChn& c);
// A captured frame along a bind into an audio encoder (lock held).
void AencFeed(int chn, const AudioBuf& buf);
void ResetAudioCodecs();
void ResetHdmi();

// Module resets used by SYS_Exit and Reset (frames they hold go back).
void ResetVdec();
void ResetVpss();
void ResetVenc();
void ResetVo();
void ResetVi();

// Pixel engines (pixels.cpp, on libyuv; no lock, in a job).
// Bilinear scaling of both planes; the same size is a copy; a frame scaled
// into itself is copied aside first.
void ScaleFrame(const Planes& in, const Planes& out);
// Copies the common size of both planes.
void CopyFrame(const Planes& in, const Planes& out);
// Copies w x h bytes between two planes, which may overlap.
void CopyBytes(const uint8_t* src, uint32_t sstride, uint8_t* dst, uint32_t dstride, uint32_t w, uint32_t h);
// Fills w x h bytes with a pattern of n bytes repeated from each row's start.
void FillPattern(uint8_t* dst, uint32_t stride, uint32_t w, uint32_t h, const uint8_t* pattern, size_t n);
void RgbToYuv(uint32_t rgb, uint8_t* y, uint8_t* u, uint8_t* v);
void FillRect(const Planes& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t Y, uint8_t U, uint8_t V);

}  // namespace detail
}  // namespace mpp
