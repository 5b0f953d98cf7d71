// HDMI transmitter life cycle, and audio input and output devices.
#include "state.h"

using namespace mpp::detail;

namespace {

// Keeps the state of the transmitter and of the audio devices as flags and attributes in St(); no
// samples are moved here. One set of rules, Aio, serves both audio directions: kAi and kAo differ
// only in the device table they pick and the module named in errors. The C entry points take the
// platform lock, log the call and forward to it through LOCKED_CALL. An audio device goes through
// SetPubAttr, Enable and EnableChn before its channels take resampling or voice settings, and its
// channels must be disabled before the device is.
HI_S32 HdmiCheck(HI_HDMI_ID_E id) {
    if (id != HI_HDMI_ID_0)
        return Err(HI_ID_HDMI, MPP_ERR_INVALID_DEVID);
    return St().hdmi.inited ? HI_SUCCESS : Err(HI_ID_HDMI, MPP_ERR_NOT_PERM);
}

// Devices and channels of audio input (ai) or output (!ai).
struct Aio {
    // The only member; the device state itself lives in St(), which is why const methods can
    // change it.
    bool ai;
    MOD_ID_E mod() const { return ai ? HI_ID_AI : HI_ID_AO; }
    // Returned by reference, so writes through it reach the shared table.
    std::array<AioDev, AIO_MAX_DEV_NUM>& devs() const { return ai ? St().ai : St().ao; }

    // Needs the platform lock held, as the pointer handed out leads into shared state. It is set
    // only on success; the methods here return before using it otherwise.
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
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        if (chn < 0 || chn >= AIO_MAX_CHN_NUM)
            return Err(mod(), MPP_ERR_INVALID_CHNID);
        // Only the device's switch is tested, not the channel's, or EnableChn could never reach a
        // channel that is still off. Methods that need the channel on test c->enabled themselves.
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
        // Attributes are fixed while the device is enabled, so the channel count cannot shrink
        // below a channel already in use.
        if (d->enabled)
            return Err(mod(), MPP_ERR_NOT_PERM);
        // The channel count must lie in 1 to AIO_MAX_CHN_NUM, and points per frame and clock
        // channels must not be zero. Fields not named here are stored unchecked.
        if (attr->enWorkmode < AIO_MODE_I2S_MASTER || attr->enWorkmode >= AIO_MODE_BUTT ||
            attr->u32ChnCnt == 0 || attr->u32ChnCnt > AIO_MAX_CHN_NUM || attr->u32PtNumPerFrm == 0 ||
            attr->u32ClkChnCnt == 0)
            return Err(mod(), MPP_ERR_ILLEGAL_PARAM);
        d->attr = *attr;
        // Opens the way for GetPubAttr and Enable, which answer NOT_CONFIG until then.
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
        if (!d->attr_set)
            return Err(mod(), MPP_ERR_NOT_CONFIG);
        *attr = d->attr;
        return HI_SUCCESS;
    }

    // Enabling twice succeeds. The attributes outlive Disable, so a device can be enabled again
    // without a new SetPubAttr.
    HI_S32 Enable(AUDIO_DEV dev) const {
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        if (!d->attr_set)
            return Err(mod(), MPP_ERR_NOT_CONFIG);
        d->enabled = true;
        return HI_SUCCESS;
    }

    // Disabling a device that is already off succeeds.
    HI_S32 Disable(AUDIO_DEV dev) const {
        AioDev* d;
        HI_S32 e = Dev(dev, &d);
        if (e != HI_SUCCESS)
            return e;
        // One enabled channel is enough to refuse. Past this loop none is on, so a disabled device
        // has no enabled channels.
        for (const AioChn& c : d->chn) {
            if (c.enabled)
                return Err(mod(), MPP_ERR_NOT_PERM);
        }
        d->enabled = false;
        return HI_SUCCESS;
    }

    HI_S32 EnableChn(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        // Chn checks against the table size, this against the configured count: with u32ChnCnt 2,
        // channels 0 and 1 pass and 2 is refused. Chn has already refused negative numbers, so the
        // cast cannot wrap.
        if (static_cast<uint32_t>(chn) >= devs()[dev].attr.u32ChnCnt)
            return Err(mod(), MPP_ERR_INVALID_CHNID);
        c->enabled = true;
        return HI_SUCCESS;
    }

    // Resets the whole channel, not just its switch: resampling and voice settings go too and must
    // be made again after the next EnableChn. The device must still be enabled, so channels go
    // first and the device last.
    HI_S32 DisableChn(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        *c = AioChn{};
        return HI_SUCCESS;
    }

    HI_S32 EnableReSmp(AUDIO_DEV dev, int chn, AUDIO_SAMPLE_RATE_E rate) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        if (!c->enabled)
            return Err(mod(), MPP_ERR_NOT_ENABLE);
        // The rate is only checked against the two ends of the range; what is kept is the fact
        // that resampling is on.
        if (rate < AUDIO_SAMPLE_RATE_8000 || rate > AUDIO_SAMPLE_RATE_48000)
            return Err(mod(), MPP_ERR_ILLEGAL_PARAM);
        c->resample = true;
        return HI_SUCCESS;
    }

    // Unlike EnableReSmp, this accepts a channel that is not enabled.
    HI_S32 DisableReSmp(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        c->resample = false;
        return HI_SUCCESS;
    }

    // The configuration comes as a plain pointer because input and output use different structs.
    // It is only tested for null; nothing in it is read or kept.
    HI_S32 SetVqe(AUDIO_DEV dev, int chn, const void* cfg) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        if (!cfg)
            return Err(mod(), MPP_ERR_NULL_PTR);
        // A channel with processing switched on must go through DisableVqe before it can be
        // configured again.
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
        // This also covers the channel's own switch: vqe_set is set only on an enabled channel,
        // and DisableChn clears it.
        if (!c->vqe_set)
            return Err(mod(), MPP_ERR_NOT_CONFIG);
        c->vqe_on = true;
        return HI_SUCCESS;
    }

    // Leaves vqe_set alone, so EnableVqe works again without a new configuration.
    HI_S32 DisableVqe(AUDIO_DEV dev, int chn) const {
        AioChn* c;
        HI_S32 e = Chn(dev, chn, &c);
        if (e != HI_SUCCESS)
            return e;
        c->vqe_on = false;
        return HI_SUCCESS;
    }
};

// Both objects hold nothing but the direction, so they can be shared by all callers.
const Aio kAi{true};
const Aio kAo{false};

}  // namespace

// As a macro it places expr after the lock; passed to a function, expr would be evaluated before
// the lock was taken. It declares g, so it fits once in a function body, and it needs at least one
// argument after expr for the log.
#define LOCKED_CALL(name, expr, ...)                         \
    std::lock_guard<std::mutex> g(PlatformLock());           \
    MPP_CALL(name, __VA_ARGS__);                             \
    MPP_DONE(expr)

extern "C" {

HI_S32 HI_MPI_HDMI_Init(HI_VOID) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Init");
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_SYS_NOTREADY));
    // Calling Init again changes nothing and succeeds.
    St().hdmi.inited = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_DeInit(HI_VOID) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_DeInit");
    // An open transmitter must be closed first; one that was never initialised passes.
    if (St().hdmi.opened)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NOT_PERM));
    St().hdmi.inited = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_Open(HI_HDMI_ID_E id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Open", id);
    const HI_S32 e = HdmiCheck(id);
    if (e != HI_SUCCESS)
        MPP_DONE(e);
    St().hdmi.opened = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_Close(HI_HDMI_ID_E id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Close", id);
    const HI_S32 e = HdmiCheck(id);
    if (e != HI_SUCCESS)
        MPP_DONE(e);
    // Stop has to come before Close, so a closed transmitter is never left marked as started.
    if (St().hdmi.started)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NOT_PERM));
    St().hdmi.opened = false;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_HDMI_Start(HI_HDMI_ID_E id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Start", id);
    const HI_S32 e = HdmiCheck(id);
    if (e != HI_SUCCESS)
        MPP_DONE(e);
    // HdmiCheck covers only the id and Init; the open state is tested here.
    if (!St().hdmi.opened)
        MPP_DONE(Err(HI_ID_HDMI, MPP_ERR_NOT_PERM));
    St().hdmi.started = true;
    MPP_DONE(HI_SUCCESS);
}

// Does not ask for an open transmitter, so a repeated Stop succeeds.
HI_S32 HI_MPI_HDMI_Stop(HI_HDMI_ID_E id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_HDMI_Stop", id);
    const HI_S32 e = HdmiCheck(id);
    if (e != HI_SUCCESS)
        MPP_DONE(e);
    St().hdmi.started = false;
    MPP_DONE(HI_SUCCESS);
}

// The input calls down to DisableVqe work on St().ai and report errors under HI_ID_AI.
HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* attr) {
    LOCKED_CALL("HI_MPI_AI_SetPubAttr", kAi.SetPubAttr(dev, attr), dev);
}
HI_S32 HI_MPI_AI_GetPubAttr(AUDIO_DEV dev, AIO_ATTR_S* attr) {
    LOCKED_CALL("HI_MPI_AI_GetPubAttr", kAi.GetPubAttr(dev, attr), dev);
}
HI_S32 HI_MPI_AI_Enable(AUDIO_DEV dev) {
    LOCKED_CALL("HI_MPI_AI_Enable", kAi.Enable(dev), dev);
}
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
// The output device and channel are only logged; they are not checked and do not affect the
// result.
HI_S32 HI_MPI_AI_SetVqeAttr(AUDIO_DEV dev, AI_CHN chn, AUDIO_DEV ao_dev, AO_CHN ao_chn, const AI_VQE_CONFIG_S* cfg) {
    LOCKED_CALL("HI_MPI_AI_SetVqeAttr", kAi.SetVqe(dev, chn, cfg), dev, chn, ao_dev, ao_chn);
}
HI_S32 HI_MPI_AI_EnableVqe(AUDIO_DEV dev, AI_CHN chn) {
    LOCKED_CALL("HI_MPI_AI_EnableVqe", kAi.EnableVqe(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AI_DisableVqe(AUDIO_DEV dev, AI_CHN chn) {
    LOCKED_CALL("HI_MPI_AI_DisableVqe", kAi.DisableVqe(dev, chn), dev, chn);
}

// From here on the same rules apply to St().ao, with errors under HI_ID_AO. Enabling an input
// device leaves the output device of the same number untouched.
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
HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_DisableChn", kAo.DisableChn(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AO_EnableReSmp(AUDIO_DEV dev, AO_CHN chn, AUDIO_SAMPLE_RATE_E rate) {
    LOCKED_CALL("HI_MPI_AO_EnableReSmp", kAo.EnableReSmp(dev, chn, rate), dev, chn, rate);
}
HI_S32 HI_MPI_AO_DisableReSmp(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_DisableReSmp", kAo.DisableReSmp(dev, chn), dev, chn);
}
// Takes no second device and channel, unlike the input call; otherwise both follow the same path
// through SetVqe.
HI_S32 HI_MPI_AO_SetVqeAttr(AUDIO_DEV dev, AO_CHN chn, const AO_VQE_CONFIG_S* cfg) {
    LOCKED_CALL("HI_MPI_AO_SetVqeAttr", kAo.SetVqe(dev, chn, cfg), dev, chn);
}
HI_S32 HI_MPI_AO_EnableVqe(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_EnableVqe", kAo.EnableVqe(dev, chn), dev, chn);
}
HI_S32 HI_MPI_AO_DisableVqe(AUDIO_DEV dev, AO_CHN chn) {
    LOCKED_CALL("HI_MPI_AO_DisableVqe", kAo.DisableVqe(dev, chn), dev, chn);
}

}  // extern "C"
