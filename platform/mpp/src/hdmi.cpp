// HDMI transmitter: life cycle, attributes, the sink's capabilities and the
// event callbacks, called on the module's own event thread (started when
// the transmitter is opened, stopped when it is closed).
#include <pthread.h>

#include <chrono>
#include <cstring>

#include "state.h"

namespace mpp {
namespace detail {

namespace {

// Tracks the transmitter through init, open and start as flags in St().hdmi, all changed under the
// platform lock, and reports to the caller whatever sink the sim functions have set. Events travel
// from Raise into the queue of a shared HdmiEvents, and EventLoop takes them out and runs the
// registered callbacks with the lock released. It then raises hdmi_delivered, which HdmiWaitEvents
// waits on. Teardown runs in reverse order: Stop before Close, Close before DeInit. The event
// thread is retired under the lock and joined only after the lock is free.
HI_HDMI_ATTR_S DefaultAttr() {
    // Value initialisation zeroes the fields that are not set below.
    HI_HDMI_ATTR_S a{};
    a.bEnableHdmi = HI_TRUE;
    a.bEnableVideo = HI_TRUE;
    a.enVideoFmt = HI_HDMI_VIDEO_FMT_1080P_60;
    a.enVidOutMode = HI_HDMI_VIDEO_MODE_RGB444;
    a.bEnableAudio = HI_TRUE;
    a.enSoundIntf = HI_HDMI_SND_INTERFACE_I2S;
    a.enSampleRate = HI_HDMI_SAMPLE_RATE_48K;
    a.u8DownSampleParm = 0;
    a.enBitDepth = HI_HDMI_BIT_DEPTH_16;
    a.u8I2SCtlVbit = 0;
    a.bEnableAviInfoFrame = HI_TRUE;
    a.bEnableAudInfoFrame = HI_TRUE;
    a.enDefaultMode = HI_HDMI_FORCE_HDMI;
    return a;
}

// A wrong id is reported before a missing Init, so INVALID_DEVID does not depend on the
// transmitter's state.
HI_S32 Check(HI_HDMI_ID_E id) {
    if (id != HI_HDMI_ID_0)
        return Err(HI_ID_HDMI, MPP_ERR_INVALID_DEVID);
    return St().hdmi.inited ? HI_SUCCESS : Err(HI_ID_HDMI, MPP_ERR_NOT_PERM);
}

// Not initialised and not opened both give NOT_PERM; a caller cannot tell them apart by the code.
HI_S32 CheckOpen(HI_HDMI_ID_E id) {
    const HI_S32 e = Check(id);
    if (e != HI_SUCCESS)
        return e;
    return St().hdmi.opened ? HI_SUCCESS : Err(HI_ID_HDMI, MPP_ERR_NOT_PERM);
}

// Needs the platform lock held. It cannot join the thread itself, because EventLoop must take that
// same lock to see the stop flag and leave; the join is left to JoinRetired.
void StopEvents() {
    Hdmi& h = St().hdmi;
    if (!h.events)
        return;
    h.events->stop = true;
    h.events->cv.notify_all();
    // The thread is moved out first: destroying a std::thread that is still joinable ends the
    // process.
    Retire(std::move(h.events->thread));
    // EventLoop holds its own shared_ptr, so the condition and the flag it reads outlive this
    // reset.
    h.events.reset();
}

void EventLoop(std::shared_ptr<HdmiEvents> ev) {
    std::unique_lock<std::mutex> g(PlatformLock());
    for (;;) {
        // The lock is released while waiting, so API calls can queue events or ask for the stop.
        ev->cv.wait(g, [&] { return ev->stop || !ev->queue.empty(); });
        // Stop is tested before the queue, so events still queued at that moment are dropped.
        if (ev->stop)
            break;
        const HI_HDMI_EVENT_TYPE_E e = ev->queue.front();
        ev->queue.pop_front();
        // Copied because a callback may register or unregister while the lock is free, which would
        // change the vector under the loop.
        const auto callbacks = St().hdmi.callbacks;
        g.unlock();  // the callbacks call the platform
        for (const auto& cb : callbacks) {
            if (cb.pfnHdmiEventCallback)
                cb.pfnHdmiEventCallback(e, cb.pPrivateData);
        }
        g.lock();
        // A callback may have closed the transmitter meanwhile; the loop then ends and this event
        // is not counted.
        if (ev->stop)
            break;
        // Counted once for each event, after its callbacks have returned: one event sent to three
        // callbacks adds 1, not 3.
        ++St().hdmi_delivered;
        Wake(Q::kHdmi);
    }
}

// Needs the platform lock held. With no event thread or no callback the event is dropped, not
// saved for a later registration.
void Raise(HI_HDMI_EVENT_TYPE_E e) {
    Hdmi& h = St().hdmi;
    if (!h.events || h.callbacks.empty())
        return;
    h.events->queue.push_back(e);
    h.events->cv.notify_all();
}

// A callback is identified by function and data together, so one function registered with two data
// pointers counts as two callbacks.
bool SameCallback(const HI_HDMI_CALLBACK_FUNC_S& a, const HI_HDMI_CALLBACK_FUNC_S& b) {
    return a.pfnHdmiEventCallback == b.pfnHdmiEventCallback && a.pPrivateData == b.pPrivateData;
}

}  // namespace

// Only signals and retires the thread; whoever calls this must still run JoinRetired once the lock
// is free.
void StopHdmiThreads() {
    StopEvents();
}

// The thread is stopped first: overwriting the state alone would drop the pointer to its queue and
// leave it waiting with nobody to wake it. The sink and the delivered count lie outside this
// struct and survive.
void ResetHdmi() {
    StopEvents();
    St().hdmi = Hdmi{};
}

}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

extern "C" {

HI_S32 HI_MPI_HDMI_Init(HI_VOID) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Init");
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_SYS_NOTREADY));
    // A repeated Init succeeds and keeps attributes already set; after a DeInit the next Init
    // brings back the defaults.
    if (!St().hdmi.inited) {
        St().hdmi.inited = true;
        St().hdmi.attr = DefaultAttr();
    }
    MPP_DONE(HI_SUCCESS);
}

// Succeeds on a transmitter that was never initialised; only an open one is refused.
HI_S32 HI_MPI_HDMI_DeInit(HI_VOID) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_DeInit");
    if (St().hdmi.opened)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NOT_PERM));
    St().hdmi.inited = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_Open(HI_HDMI_ID_E id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Open", id);
    MPP_CHECK(Check(id));
    Hdmi& h = St().hdmi;
    h.opened = true;
    // Opening again succeeds and keeps the running thread with its queue.
    if (!h.events) {
        h.events = std::make_shared<HdmiEvents>();
        // The new thread blocks on the platform lock at once, so it cannot act before this call
        // has finished.
        h.events->thread = std::thread(EventLoop, h.events);
        // Linux limits thread names to 15 characters; a longer one would be refused and not set.
        pthread_setname_np(h.events->thread.native_handle(), "mpp-hdmi-ev");
    }
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_Close(HI_HDMI_ID_E id) {
    // The lambda bounds the lock's lifetime: its early exits leave only the lambda, so the lock is
    // free on each path before JoinRetired runs.
    const HI_S32 r = [&]() -> HI_S32 {
        std::lock_guard<std::mutex> g(PlatformLock());
        MPP_CALL("HI_MPI_HDMI_Close", id);
        MPP_CHECK(Check(id));
        if (St().hdmi.started)
            MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NOT_PERM));
        StopEvents();
        // Registrations do not survive a close; they have to be made again after the next Open.
        St().hdmi.callbacks.clear();
        St().hdmi.opened = false;
        MPP_DONE(HI_SUCCESS);
    }();
    // Joining with the lock held would deadlock with an event thread waiting for it. When a
    // callback makes this call, JoinRetired detaches the thread instead of joining itself.
    JoinRetired();
    return r;
}

HI_S32 HI_MPI_HDMI_Start(HI_HDMI_ID_E id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Start", id);
    MPP_CHECK(CheckOpen(id));
    St().hdmi.started = true;
    MPP_DONE(HI_SUCCESS);
}

// Asks only for Init, not Open, so stopping a transmitter that is closed or already stopped
// succeeds.
HI_S32 HI_MPI_HDMI_Stop(HI_HDMI_ID_E id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Stop", id);
    MPP_CHECK(Check(id));
    St().hdmi.started = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_GetAttr(HI_HDMI_ID_E id, HI_HDMI_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_GetAttr", id);
    MPP_CHECK(CheckOpen(id));
    MPP_DONE(CopyOut(HI_ID_HDMI, St().hdmi.attr, attr));
}

HI_S32 HI_MPI_HDMI_SetAttr(HI_HDMI_ID_E id, const HI_HDMI_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    // The call is logged before the null check, so a null attr is logged as -1.
    MPP_CALL("HI_MPI_HDMI_SetAttr", id, attr ? static_cast<int64_t>(attr->enVideoFmt) : -1,
             attr ? static_cast<int64_t>(attr->bEnableHdmi) : -1);
    MPP_CHECK(CheckOpen(id));
    if (!attr)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NULL_PTR));
    // Only format, output mode and bit depth are checked; the other fields are stored as given.
    if (attr->enVideoFmt < 0 || attr->enVideoFmt >= HI_HDMI_VIDEO_FMT_BUTT || attr->enVidOutMode < 0 ||
        attr->enVidOutMode > HI_HDMI_VIDEO_MODE_YCBCR444 ||
        (attr->enBitDepth != HI_HDMI_BIT_DEPTH_16 && attr->enBitDepth != HI_HDMI_BIT_DEPTH_24 &&
         attr->enBitDepth != HI_HDMI_BIT_DEPTH_UNKNOWN))
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_ILLEGAL_PARAM));
    // Replaces the whole struct, so to change one field a caller starts from what GetAttr returns.
    St().hdmi.attr = *attr;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_GetSinkCapability(HI_HDMI_ID_E id, HI_HDMI_SINK_CAPABILITY_S* cap) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_GetSinkCapability", id);
    MPP_CHECK(CheckOpen(id));
    if (!cap)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NULL_PTR));
    const mpp::sim::HdmiSinkInfo& s = St().hdmi_sink;
    // Without a connected sink the cleared struct is the answer, and the call still succeeds.
    memset(cap, 0, sizeof *cap);
    cap->bConnected = s.connected ? HI_TRUE : HI_FALSE;
    if (s.connected) {
        cap->bSupportHdmi = s.hdmi ? HI_TRUE : HI_FALSE;
        cap->bIsSinkPowerOn = HI_TRUE;
        cap->bIsRealEDID = HI_TRUE;
        cap->enNativeVideoFormat = static_cast<HI_HDMI_VIDEO_FMT_E>(s.native_format);
        for (int f : s.formats) {
            // The formats are plain ints used as an index, so values outside the table are
            // skipped.
            if (f >= 0 && f < HI_HDMI_VIDEO_FMT_BUTT)
                cap->bVideoFmtSupported[f] = HI_TRUE;
        }
        cap->bSupportYCbCr = s.ycbcr ? HI_TRUE : HI_FALSE;
        cap->bSupportAudio = s.hdmi ? HI_TRUE : HI_FALSE;
        // At most three bytes are copied and no terminator is added; a two-letter name leaves the
        // third byte 0 from the memset.
        memcpy(cap->u8IDManufactureName, s.manufacturer.c_str(), std::min<size_t>(3, s.manufacturer.size()));
        cap->u32IDSerialNumber = s.serial;
        cap->u8Version = 1;
        cap->u8Revision = 3;
    }
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_RegCallbackFunc(HI_HDMI_ID_E id, const HI_HDMI_CALLBACK_FUNC_S* cb) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_RegCallbackFunc", id);
    MPP_CHECK(CheckOpen(id));
    if (!cb || !cb->pfnHdmiEventCallback)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NULL_PTR));
    for (const auto& c : St().hdmi.callbacks) {
        if (SameCallback(c, *cb))
            MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_EXIST));
    }
    if (St().hdmi.callbacks.size() >= 4)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NOMEM));
    St().hdmi.callbacks.push_back(*cb);
    // Tells a late registration about a sink already present. It must follow push_back, as Raise
    // drops events while the list is empty. The event goes to the whole list, so earlier callbacks
    // get it again.
    if (St().hdmi_sink.connected)
        Raise(HI_HDMI_EVENT_HOTPLUG);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_UnRegCallbackFunc(HI_HDMI_ID_E id, const HI_HDMI_CALLBACK_FUNC_S* cb) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_UnRegCallbackFunc", id);
    MPP_CHECK(CheckOpen(id));
    if (!cb)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NULL_PTR));
    auto& cbs = St().hdmi.callbacks;
    for (auto it = cbs.begin(); it != cbs.end(); ++it) {
        if (SameCallback(*it, *cb)) {
            // The erase invalidates the iterator, so the function returns without stepping on.
            cbs.erase(it);
            MPP_DONE(HI_SUCCESS);
        }
    }
    MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_UNEXIST));
}

}  // extern "C"

namespace mpp {
namespace sim {

void HdmiSetSink(const HdmiSinkInfo& sink) {
    std::lock_guard<std::mutex> g(PlatformLock());
    const bool was = St().hdmi_sink.connected;
    St().hdmi_sink = sink;
    // Only a change of connection raises an event; replacing one connected sink with another
    // changes the reported capabilities silently.
    if (was != sink.connected)
        Raise(sink.connected ? HI_HDMI_EVENT_HOTPLUG : HI_HDMI_EVENT_NO_PLUG);
}

void HdmiRaiseEvent(int event) {
    std::lock_guard<std::mutex> g(PlatformLock());
    Raise(static_cast<HI_HDMI_EVENT_TYPE_E>(event));
}

uint64_t HdmiEventCount() {
    std::lock_guard<std::mutex> g(PlatformLock());
    return St().hdmi_delivered;
}

// The count is a running total, not a number of new events: if HdmiEventCount gave 5, wait for 6
// to see the next one. Returns false if the time runs out first.
bool HdmiWaitEvents(uint64_t count, int timeout_ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    return QueueCv(Q::kHdmi).wait_for(g, std::chrono::milliseconds(timeout_ms),
                                   [&] { return St().hdmi_delivered >= count; });
}

HdmiStatus Hdmi() {
    std::lock_guard<std::mutex> g(PlatformLock());
    // The function's own name hides the struct here, so the type needs its namespace.
    const detail::Hdmi& h = St().hdmi;
    return HdmiStatus{h.inited, h.opened, h.started, h.attr, h.callbacks.size()};
}

}  // namespace sim
}  // namespace mpp
