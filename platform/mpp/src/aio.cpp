// Audio input and output devices and channels; their frames are in audio.cpp.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "state.h"

using namespace mpp::detail;

namespace {

// Devices and channels of audio input (ai) or output (!ai).
struct Aio {
    // The one difference between the two instances: it picks the device table and the module id
    // put into errors. All other state is in St(), which is why the methods can be const and yet
    // change devices. They take no lock themselves, so the caller must hold PlatformLock.
    bool ai;
    MOD_ID_E mod() const { return ai ? HI_ID_AI : HI_ID_AO; }
    std::array<AioDev, AIO_MAX_DEV_NUM>& devs() const { return ai ? St().ai : St().ao; }

    // Finds a device whether or not it is enabled, since attributes are set before that. *out is
    // written on success alone.
    HI_S32 Dev(AUDIO_DEV dev, AioDev** out) const {
        if (dev < 0 || dev >= AIO_MAX_DEV_NUM)
            return Err(mod(), MPP_ERR_INVALID_DEVID);
        if (!St().sys.inited)
            return Err(mod(), MPP_ERR_SYS_NOTREADY);
        *out = &devs()[dev];
        return HI_SUCCESS;
    }

    // An enabled channel of an enabled device.
    HI_S32 Chn(AUDIO_DEV dev, int chn, AioChn** out) const {
        // Tests the device's enabled flag but not the channel's own: EnableChn has to reach a
        // channel that is still off. EnabledChn below adds that test.
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        if (chn < 0 || chn >= AIO_MAX_CHN_NUM)
            return Err(mod(), MPP_ERR_INVALID_CHNID);
        if (!d->enabled)
            return Err(mod(), MPP_ERR_NOT_ENABLE);
        *out = &d->chn[chn];
        return HI_SUCCESS;
    }

    HI_S32 SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* attr) const {
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        if (!attr)
            return Err(mod(), MPP_ERR_NULL_PTR);
        // The clock thread reads attr at every frame period, and queue limits come from it, so it
        // stays fixed while the device runs.
        if (d->enabled)
            return Err(mod(), MPP_ERR_NOT_PERM);
        if (attr->enWorkmode < AIO_MODE_I2S_MASTER || attr->enWorkmode >= AIO_MODE_BUTT ||
            attr->u32ChnCnt == 0 || attr->u32ChnCnt > AIO_MAX_CHN_NUM || attr->u32PtNumPerFrm == 0 ||
            attr->u32ClkChnCnt == 0)
            return Err(mod(), MPP_ERR_ILLEGAL_PARAM);
        // The whole struct is copied, so the caller's attr may go away after the call.
        d->attr = *attr;
        d->attr_set = true;
        return HI_SUCCESS;
    }

    HI_S32 GetPubAttr(AUDIO_DEV dev, AIO_ATTR_S* attr) const {
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        if (!attr)
            return Err(mod(), MPP_ERR_NULL_PTR);
        // Attributes can be read back as soon as they are set, with the device enabled or not.
        if (!d->attr_set)
            return Err(mod(), MPP_ERR_NOT_CONFIG);
        *attr = d->attr;
        return HI_SUCCESS;
    }

    HI_S32 Enable(AUDIO_DEV dev) const {
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        if (!d->attr_set)
            return Err(mod(), MPP_ERR_NOT_CONFIG);
        // The new clock thread first waits for the platform lock, which this call holds, so it
        // can't run before the call is over. Enabling twice does no harm: StartAudioClock returns
        // at once when a clock exists.
        d->enabled = true;
        StartAudioClock(ai, dev);
        return HI_SUCCESS;
    }

    HI_S32 Disable(AUDIO_DEV dev) const {
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        // Channels must be disabled first, as DisableChn is what closes their descriptors and
        // empties their queues.
        for (const AioChn& c : d->chn) {
            if (c.enabled)
                return Err(mod(), MPP_ERR_NOT_PERM);
        }
        // This asks the clock to stop but does not wait for it: the thread needs the platform lock
        // to see its stop flag, so a join here would deadlock. Attributes, volume and mute stay,
        // so Enable works again without a new SetPubAttr.
        StopAudioClock(*d);
        d->enabled = false;
        Wake(Q::kAudio);  // a sender waiting for room learns that the device is gone
        return HI_SUCCESS;
    }

    HI_S32 EnableChn(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        // Chn allows any index below AIO_MAX_CHN_NUM; here the configured count narrows it. With
        // u32ChnCnt 2, channels 0 and 1 pass and 2 is refused.
        if (static_cast<uint32_t>(chn) >= devs()[dev].attr.u32ChnCnt)
            return Err(mod(), MPP_ERR_INVALID_CHNID);
        // Done just on the change from off to on, so a repeated enable keeps the descriptor a
        // caller may already be polling. Output channels get none.
        if (!c->enabled && ai) {
            // It must not block: SignalAudioFd reads until a read fails, and a blocking read would
            // hang there with the platform lock held.
            c->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            // The number of frame periods CaptureFrame lets pass before the first frame: with 3,
            // the fourth period gives it. It is looked up here, so a value set later counts from
            // the next time the channel is enabled.
            const auto late = St().ai_start_late.find({dev, chn});
            c->late = late != St().ai_start_late.end() ? late->second : 0;
        }
        c->enabled = true;
        return HI_SUCCESS;
    }

    // Also accepts a channel that is already off. The reset clears the queue, the held frames,
    // depth, resampling and VQE state, so these must be set up again after the next enable.
    // Samples got from GetFrame must no longer be used after this.
    HI_S32 DisableChn(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        // Closed before the reset below, which would overwrite the descriptor number and leak it.
        if (c->fd >= 0)
            close(c->fd);
        *c = AioChn{};
        // Callers waiting in GetFrame or SendFrame look the channel up again and leave with
        // NOT_ENABLE.
        Wake(Q::kAudio);
        return HI_SUCCESS;
    }

    HI_S32 EnableReSmp(AUDIO_DEV dev, int chn, AUDIO_SAMPLE_RATE_E rate) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        if (!c->enabled)
            return Err(mod(), MPP_ERR_NOT_ENABLE);
        // A range test: values between the two ends pass, listed rates or not.
        if (rate < AUDIO_SAMPLE_RATE_8000 || rate > AUDIO_SAMPLE_RATE_48000)
            return Err(mod(), MPP_ERR_ILLEGAL_PARAM);
        // For input, CaptureFrame applies this from the next frame on. A rate equal to the
        // device's own leaves the frame as it is.
        c->resample = true;
        c->resample_rate = rate;
        return HI_SUCCESS;
    }

    HI_S32 DisableReSmp(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        // The old rate stays in resample_rate, but has no effect while the flag is off.
        c->resample = false;
        return HI_SUCCESS;
    }

    // cfg is a plain pointer so that the input and output config types can share this method. It
    // is tested for null and not read; what is kept is that a config was given.
    HI_S32 SetVqe(AUDIO_DEV dev, int chn, const void* cfg) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        if (!cfg)
            return Err(mod(), MPP_ERR_NULL_PTR);
        // A config can't be replaced while VQE is on; call DisableVqe first.
        if (!c->enabled || c->vqe_on)
            return Err(mod(), MPP_ERR_NOT_PERM);
        c->vqe_set = true;
        return HI_SUCCESS;
    }

    HI_S32 EnableVqe(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        // vqe_set outlives DisableVqe, so VQE can be turned on again without a new config, until
        // DisableChn clears both flags.
        if (!c->vqe_set)
            return Err(mod(), MPP_ERR_NOT_CONFIG);
        c->vqe_on = true;
        return HI_SUCCESS;
    }

    HI_S32 DisableVqe(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        c->vqe_on = false;
        return HI_SUCCESS;
    }
};

const Aio kAi{true};
const Aio kAo{false};

// An enabled channel of an enabled input or output device.
HI_S32 EnabledChn(const Aio& a, AUDIO_DEV dev, int chn, AioChn** out) {
    const HI_S32 e = a.Chn(dev, chn, out);
    if (e != HI_SUCCESS)
        return e;
    // When this test fails *out already points to the channel, so callers must go by the result
    // and not by the pointer.
    return (*out)->enabled ? HI_SUCCESS : Err(a.mod(), MPP_ERR_NOT_ENABLE);
}

// For volume and mute, which belong to the device and not to a channel. It doesn't ask for an
// enabled device; the setters test that themselves and the getters do without.
HI_S32 AoDevOnly(AUDIO_DEV dev, AioDev** out) {
    return kAo.Dev(dev, out);
}

}  // namespace

// The call under the lock; a device clock it stopped is joined after.
#define LOCKED_CALL(name, expr, ...)                           \
    const HI_S32 r_ = [&]() -> HI_S32 {                        \
        std::lock_guard<std::mutex> g(PlatformLock());         \
        MPP_CALL(name, __VA_ARGS__);                           \
        MPP_DONE(expr);                                        \
    }();                                                       \
    JoinRetired();                                             \
    return r_

extern "C" {

HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* attr) {
    LOCKED_CALL("HI_MPI_AI_SetPubAttr", kAi.SetPubAttr(dev, attr), dev);
}
HI_S32 HI_MPI_AI_GetPubAttr(AUDIO_DEV dev, AIO_ATTR_S* attr) {
    LOCKED_CALL("HI_MPI_AI_GetPubAttr", kAi.GetPubAttr(dev, attr), dev);
}
HI_S32 HI_MPI_AI_Enable(AUDIO_DEV dev) {
    LOCKED_CALL("HI_MPI_AI_Enable", kAi.Enable(dev), dev);
}
// The lock is released before JoinRetired, so the stopped clock thread can take it, see its stop
// flag and end.
HI_S32 HI_MPI_AI_Disable(AUDIO_DEV dev) {
    LOCKED_CALL("HI_MPI_AI_Disable", kAi.Disable(dev), dev);
}
HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV dev, AI_CHN chn) {
    LOCKED_CALL("HI_MPI_AI_EnableChn", kAi.EnableChn(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AI_DisableChn(AUDIO_DEV dev, AI_CHN chn) {
    LOCKED_CALL("HI_MPI_AI_DisableChn", kAi.DisableChn(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AI_EnableReSmp(AUDIO_DEV dev, AI_CHN chn, AUDIO_SAMPLE_RATE_E rate) {
    LOCKED_CALL("HI_MPI_AI_EnableReSmp", kAi.EnableReSmp(dev, chn, rate), dev, chn, rate);
}
HI_S32 HI_MPI_AI_DisableReSmp(AUDIO_DEV dev, AI_CHN chn) {
    LOCKED_CALL("HI_MPI_AI_DisableReSmp", kAi.DisableReSmp(dev, chn), dev, chn);
}
// ao_dev and ao_chn go to MPP_CALL alone; SetVqe works on the input channel.
HI_S32 HI_MPI_AI_SetVqeAttr(AUDIO_DEV dev, AI_CHN chn, AUDIO_DEV ao_dev, AO_CHN ao_chn, const AI_VQE_CONFIG_S* cfg) {
    LOCKED_CALL("HI_MPI_AI_SetVqeAttr", kAi.SetVqe(dev, chn, cfg), dev, chn, ao_dev, ao_chn);
}
HI_S32 HI_MPI_AI_EnableVqe(AUDIO_DEV dev, AI_CHN chn) {
    LOCKED_CALL("HI_MPI_AI_EnableVqe", kAi.EnableVqe(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AI_DisableVqe(AUDIO_DEV dev, AI_CHN chn) {
    LOCKED_CALL("HI_MPI_AI_DisableVqe", kAi.DisableVqe(dev, chn), dev, chn);
}

HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* attr) {
    LOCKED_CALL("HI_MPI_AO_SetPubAttr", kAo.SetPubAttr(dev, attr), dev);
}
HI_S32 HI_MPI_AO_GetPubAttr(AUDIO_DEV dev, AIO_ATTR_S* attr) {
    LOCKED_CALL("HI_MPI_AO_GetPubAttr", kAo.GetPubAttr(dev, attr), dev);
}
HI_S32 HI_MPI_AO_Enable(AUDIO_DEV dev) {
    LOCKED_CALL("HI_MPI_AO_Enable", kAo.Enable(dev), dev);
}
HI_S32 HI_MPI_AO_Disable(AUDIO_DEV dev) {
    LOCKED_CALL("HI_MPI_AO_Disable", kAo.Disable(dev), dev);
}
HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_EnableChn", kAo.EnableChn(dev, chn), dev, chn);
}
// Frames still queued are dropped unplayed. To have them heard, wait until QueryChnStat shows none
// busy.
HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_DisableChn", kAo.DisableChn(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AO_EnableReSmp(AUDIO_DEV dev, AO_CHN chn, AUDIO_SAMPLE_RATE_E rate) {
    LOCKED_CALL("HI_MPI_AO_EnableReSmp", kAo.EnableReSmp(dev, chn, rate), dev, chn, rate);
}
HI_S32 HI_MPI_AO_DisableReSmp(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_DisableReSmp", kAo.DisableReSmp(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AO_SetVqeAttr(AUDIO_DEV dev, AO_CHN chn, const AO_VQE_CONFIG_S* cfg) {
    LOCKED_CALL("HI_MPI_AO_SetVqeAttr", kAo.SetVqe(dev, chn, cfg), dev, chn);
}
HI_S32 HI_MPI_AO_EnableVqe(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_EnableVqe", kAo.EnableVqe(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AO_DisableVqe(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_DisableVqe", kAo.DisableVqe(dev, chn), dev, chn);
}

HI_S32 HI_MPI_AI_SetChnParam(AUDIO_DEV dev, AI_CHN chn, const AI_CHN_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    // This comes before the null check, so it has to test param itself.
    MPP_CALL("HI_MPI_AI_SetChnParam", dev, chn, param ? param->u32UsrFrmDepth : -1);
    AioChn* c;
    MPP_CHECK(EnabledChn(kAi, dev, chn, &c));
    if (!param)
        MPP_DONE(Err(HI_ID_AI, MPP_ERR_NULL_PTR));
    if (param->u32UsrFrmDepth > 30)
        MPP_DONE(Err(HI_ID_AI, MPP_ERR_ILLEGAL_PARAM));
    // The depth is how many frames wait for GetFrame. With 0 none are kept, though captured frames
    // still go along the binds.
    c->depth = param->u32UsrFrmDepth;
    // A smaller depth takes effect at once, oldest frames first: with 5 queued and a new depth of
    // 2, three are dropped and the two newest stay.
    while (c->frames.size() > c->depth) {
        c->frames.pop_front();
        ++c->dropped;
    }
    // The trim may have emptied the queue, and the descriptor must then stop being readable.
    SignalAudioFd(*c);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AI_GetChnParam(AUDIO_DEV dev, AI_CHN chn, AI_CHN_PARAM_S* param) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AI_GetChnParam", dev, chn);
    AioChn* c;
    MPP_CHECK(EnabledChn(kAi, dev, chn, &c));
    if (!param)
        MPP_DONE(Err(HI_ID_AI, MPP_ERR_NULL_PTR));
    param->u32UsrFrmDepth = c->depth;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AI_GetFd(AUDIO_DEV dev, AI_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AI_GetFd", dev, chn);
    AioChn* c;
    MPP_CHECK(EnabledChn(kAi, dev, chn, &c));
    // The channel owns the descriptor: callers may poll it but must not close it, and it ends with
    // DisableChn. It is readable while frames are queued.
    MPP_DONE(c->fd);
}

HI_S32 HI_MPI_AI_GetFrame(AUDIO_DEV dev, AI_CHN chn, AUDIO_FRAME_S* frm, AEC_FRAME_S* aec, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AI_GetFrame", dev, chn, ms);
    if (!frm)
        MPP_DONE(Err(HI_ID_AI, MPP_ERR_NULL_PTR));
    MPP_DONE(WaitQueue(g, QueueCv(Q::kAudio), ms, Err(HI_ID_AI, MPP_ERR_BUF_EMPTY), [&]() -> HI_S32 {
        // Looked up on every try, not once before the wait: the channel may be disabled or reset
        // in the meantime.
        AioChn* c;
        const HI_S32 e = EnabledChn(kAi, dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        if (c->depth == 0)
            return Err(HI_ID_AI, MPP_ERR_NOT_PERM);  // no depth: nothing is kept for a user
        if (c->frames.empty())
            return kRetry;
        {
            std::shared_ptr<AudioBuf> b = c->frames.front();
            c->frames.pop_front();
            // held keeps the samples alive while the caller uses them. Held frames don't count
            // towards the depth, so each one needs a ReleaseFrame or it stays until DisableChn.
            c->held.push_back(b);
            SignalAudioFd(*c);
            *frm = AUDIO_FRAME_S{};
            frm->enBitwidth = AUDIO_BIT_WIDTH_16;
            frm->enSoundmode = AUDIO_SOUND_MODE_MONO;
            // This points into the shared buffer and is no copy. A bound output channel may have
            // the same buffer queued, so writing to it would change what is played.
            frm->pVirAddr[0] = b->samples.data();
            frm->u64TimeStamp = b->ts;
            frm->u32Seq = b->seq;
            // In bytes, two per sample: 1024 samples give 2048.
            frm->u32Len = static_cast<HI_U32>(b->samples.size() * 2);
            if (aec)
                *aec = AEC_FRAME_S{};
        }
        return HI_SUCCESS;
    }));
}

HI_S32 HI_MPI_AI_ReleaseFrame(AUDIO_DEV dev, AI_CHN chn, const AUDIO_FRAME_S* frm, const AEC_FRAME_S* aec) {
    (void)aec;
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AI_ReleaseFrame", dev, chn);
    if (!frm)
        MPP_DONE(Err(HI_ID_AI, MPP_ERR_NULL_PTR));
    AioChn* c;
    MPP_CHECK(EnabledChn(kAi, dev, chn, &c));
    // Frames are matched by sample address alone, so a copy of the frame struct will do. Releasing
    // the same frame twice finds nothing and gives ILLEGAL_PARAM.
    auto it = std::find_if(c->held.begin(), c->held.end(),
                           [&](const std::shared_ptr<AudioBuf>& b) { return b->samples.data() == frm->pVirAddr[0]; });
    if (it == c->held.end())
        MPP_DONE(Err(HI_ID_AI, MPP_ERR_ILLEGAL_PARAM));
    c->held.erase(it);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AO_SendFrame(AUDIO_DEV dev, AO_CHN chn, const AUDIO_FRAME_S* data, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AO_SendFrame", dev, chn, data ? data->u32Len : 0, ms);
    if (!data)
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_NULL_PTR));
    // The length is in bytes, so a frame has 1 to 8192 samples.
    if (data->enBitwidth != AUDIO_BIT_WIDTH_16 || data->u32Len < 2 || data->u32Len > 16384 || !data->pVirAddr[0])
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_ILLEGAL_PARAM));
    MPP_DONE(WaitQueue(g, QueueCv(Q::kAudio), ms, Err(HI_ID_AO, MPP_ERR_BUF_FULL), [&]() -> HI_S32 {
        AioChn* c;
        const HI_S32 e = EnabledChn(kAo, dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        // At least two frames fit: u32FrmNum 0 or 1 still gives 2, while 6 gives 6. AoQueue has
        // the same limit but drops the oldest frame when full, where a sender waits.
        if (c->frames.size() >= std::max<uint32_t>(2, St().ao[dev].attr.u32FrmNum))
            return kRetry;
        auto b = std::make_shared<AudioBuf>();
        const int16_t* p = static_cast<const int16_t*>(data->pVirAddr[0]);
        // Copied, so the caller may reuse its buffer once the call returns, but must leave it
        // alone while the call waits. An odd last byte is left out: 5 bytes give 2 samples.
        b->samples.assign(p, p + data->u32Len / 2);
        b->ts = data->u64TimeStamp;
        b->seq = data->u32Seq;
        c->frames.push_back(std::move(b));
        // Taken after the push, so it is the highest fill the queue has reached since the channel
        // was reset.
        c->peak = std::max(c->peak, c->frames.size());
        return HI_SUCCESS;
    }));
}

HI_S32 HI_MPI_AO_QueryChnStat(AUDIO_DEV dev, AO_CHN chn, AO_CHN_STATE_S* st) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AO_QueryChnStat", dev, chn);
    if (!st)
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_NULL_PTR));
    AioChn* c;
    MPP_CHECK(EnabledChn(kAo, dev, chn, &c));
    st->u32ChnTotalNum = std::max<uint32_t>(2, St().ao[dev].attr.u32FrmNum);
    st->u32ChnBusyNum = static_cast<HI_U32>(c->frames.size());
    // This can't wrap below zero: SendFrame and AoQueue keep the queue within the same limit, and
    // u32FrmNum can't change while the channel is enabled.
    st->u32ChnFreeNum = st->u32ChnTotalNum - st->u32ChnBusyNum;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AO_ClearChnBuf(AUDIO_DEV dev, AO_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AO_ClearChnBuf", dev, chn);
    AioChn* c;
    MPP_CHECK(EnabledChn(kAo, dev, chn, &c));
    // These frames are not added to the dropped count.
    c->frames.clear();
    // The queue has room now, so waiting senders can go on.
    Wake(Q::kAudio);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AO_SetVolume(AUDIO_DEV dev, HI_S32 db) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AO_SetVolume", dev, db);
    AioDev* d;
    MPP_CHECK(AoDevOnly(dev, &d));
    if (!d->enabled)
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_NOT_ENABLE));
    // In decibels. PlayFrames makes the gain 10^(db/20): -20 gives 0.1 and 6 gives about 2, with
    // loud samples clamped to 16 bits.
    if (db < -121 || db > 6)
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_ILLEGAL_PARAM));
    // Applied when a frame is played, so frames already queued get the new volume too.
    d->volume = db;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AO_GetVolume(AUDIO_DEV dev, HI_S32* db) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AO_GetVolume", dev);
    AioDev* d;
    MPP_CHECK(AoDevOnly(dev, &d));
    MPP_DONE(CopyOut(HI_ID_AO, d->volume, db));
}

HI_S32 HI_MPI_AO_SetMute(AUDIO_DEV dev, HI_BOOL on, const AUDIO_FADE_S* fade) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AO_SetMute", dev, on, fade ? fade->bFade : -1);
    AioDev* d;
    MPP_CHECK(AoDevOnly(dev, &d));
    if (!d->enabled)
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_NOT_ENABLE));
    // No fade is fine, but a given one needs both rates in range, even with bFade off.
    if (fade && (fade->enFadeInRate < AUDIO_FADE_RATE_1 || fade->enFadeInRate > AUDIO_FADE_RATE_128 ||
                 fade->enFadeOutRate < AUDIO_FADE_RATE_1 || fade->enFadeOutRate > AUDIO_FADE_RATE_128))
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_ILLEGAL_PARAM));
    // Mute is kept apart from the volume, so unmuting brings the old volume back. A muted device
    // still takes frames from its queues and plays them as zeros, so senders keep their pace.
    d->mute = on == HI_TRUE;
    // A call without a fade clears the one stored before.
    d->fade = fade ? *fade : AUDIO_FADE_S{};
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AO_GetMute(AUDIO_DEV dev, HI_BOOL* on, AUDIO_FADE_S* fade) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AO_GetMute", dev);
    AioDev* d;
    MPP_CHECK(AoDevOnly(dev, &d));
    // The mute state must have somewhere to go; fade may be null and is then skipped.
    if (!on)
        MPP_DONE(Err(HI_ID_AO, MPP_ERR_NULL_PTR));
    *on = d->mute ? HI_TRUE : HI_FALSE;
    if (fade)
        *fade = d->fade;
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"
