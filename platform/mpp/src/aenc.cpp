// Audio encoder and decoder channels: G.711 A-law and mu-law (ITU-T G.711,
// coded here) and AAC-LC through the platform's AAC library.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "state.h"

namespace mpp {
namespace detail {

namespace {

// ---- G.711 ---------------------------------------------------------------------

uint8_t LinearToAlaw(int16_t pcm) {
    int v = pcm >> 3;  // 13-bit magnitude
    uint8_t mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Folding with -v - 1 maps -1 to 0 and -4096 to 4095, so the negative side fits the same
        // segments as the positive one.
        v = -v - 1;
    }
    // Upper bounds of the eight segments. For sample 1000, v is 125, which first fits under 0x7F,
    // so the segment is 2.
    static const int kSeg[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int seg = 0;
    while (seg < 8 && v > kSeg[seg])
        ++seg;
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    uint8_t a = static_cast<uint8_t>(seg << 4);
    // Segments 0 and 1 share one step size, hence the fixed shift. Continuing with 125 in segment
    // 2: 125 >> 2 is 31, whose low four bits are 15, giving 0x2F and, after the mask, 0xFA.
    a |= static_cast<uint8_t>(seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F);
    return static_cast<uint8_t>(a ^ mask);
}

// Undoes the bit inversion and returns the middle of the quantising step, which is what the added
// 8 is for. 0xFA becomes 0xAF, segment 2 with 15 below it: (240 + 264) << 1 is 1008, the decoded
// value for an original 1000.
int16_t AlawToLinear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

uint8_t LinearToUlaw(int16_t pcm) {
    constexpr int kBias = 0x84, kClip = 32635;
    int v = pcm;
    const uint8_t sign = v < 0 ? 0x80 : 0;
    if (v < 0)
        v = -v;
    // Clipping first keeps the biased value within 15 bits: 32635 + 132 is 32767. The bias also
    // guarantees a set bit at 0x80 or above, so the search below finds an exponent even for
    // silence.
    v = std::min(v, kClip) + kBias;
    int exp = 7;
    for (int m = 0x4000; (v & m) == 0 && exp > 0; m >>= 1)
        --exp;
    // For sample 1000 the biased value is 1132, its top bit 0x400 gives exponent 3, and 1132 >> 6
    // is 17, leaving mantissa 1. The complement of 0x31 is the code 0xCE.
    const int mant = (v >> (exp + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exp << 4) | mant));
}

// Rebuilds the biased value and takes the bias off again. 0xCE becomes 0x31: (8 + 132) << 3 is
// 1120, less 132 is 988, close to the original 1000.
int16_t UlawToLinear(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

bool ValidType(PAYLOAD_TYPE_E t) {
    return t == PT_G711A || t == PT_G711U || t == PT_AAC;
}

// The range check must precede the indexing. The pointer leads into shared state, so it is good
// only while the platform lock is held; another thread could destroy the channel after that.
HI_S32 AencOf(AENC_CHN chn, AencChn** out) {
    if (chn < 0 || chn >= AENC_MAX_CHN_NUM)
        return Err(HI_ID_AENC, MPP_ERR_INVALID_CHNID);
    if (!St().sys.inited)
        return Err(HI_ID_AENC, MPP_ERR_SYS_NOTREADY);
    if (!St().aenc[chn].created)
        return Err(HI_ID_AENC, MPP_ERR_UNEXIST);
    *out = &St().aenc[chn];
    return HI_SUCCESS;
}

// Same order of checks and same limit on the pointer's use as AencOf.
HI_S32 AdecOf(ADEC_CHN chn, AdecChn** out) {
    if (chn < 0 || chn >= ADEC_MAX_CHN_NUM)
        return Err(HI_ID_ADEC, MPP_ERR_INVALID_CHNID);
    if (!St().sys.inited)
        return Err(HI_ID_ADEC, MPP_ERR_SYS_NOTREADY);
    if (!St().adec[chn].created)
        return Err(HI_ID_ADEC, MPP_ERR_UNEXIST);
    *out = &St().adec[chn];
    return HI_SUCCESS;
}

// Makes the descriptor readable exactly when coded frames are queued, so a user can poll it. The
// reads empty the counter and end because the descriptor is non-blocking; then 1 is written if
// something is left. Call it after each change to the queue, as Encode and GetStream do.
void SignalFd(AencChn& c) {
    uint64_t v;
    while (read(c.fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    if (!c.streams.empty()) {
        v = 1;
        ssize_t r = write(c.fd, &v, sizeof v);
        (void)r;
    }
}

// Codes one frame (left, and right for stereo AAC) into the channel's queue.
HI_S32 Encode(AencChn& c, const int16_t* left, const int16_t* right, size_t n, uint64_t ts) {
    auto f = std::make_shared<CodedFrame>();
    f->ts = ts;
    if (c.attr.enType == PT_AAC) {
        if (!c.enc)
            return Err(HI_ID_AENC, MPP_ERR_NOT_CONFIG);
        // The codec takes exactly 1024 samples per channel; other lengths are refused, not padded
        // or collected.
        if (n != 1024)
            return Err(HI_ID_AENC, MPP_ERR_ILLEGAL_PARAM);
        const bool stereo = c.aac.enSoundMode == AUDIO_SOUND_MODE_STEREO;
        std::vector<int16_t> pcm(stereo ? 2048 : 1024);
        for (size_t i = 0; i < n; ++i) {
            if (stereo) {
                pcm[2 * i] = left[i];
                // A stereo channel fed with mono sound, as AencFeed does, gets the left samples on
                // both sides.
                pcm[2 * i + 1] = right ? right[i] : left[i];
            } else {
                pcm[i] = left[i];
            }
        }
        // AACEncoderFrame is not told the buffer size, so room is made beforehand and cut to the
        // real length afterwards.
        f->bytes.resize(6144);
        HI_S32 len = 0;
        if (AACEncoderFrame(c.enc, pcm.data(), f->bytes.data(), &len) != AACENC_OK)
            return Err(HI_ID_AENC, MPP_ERR_BUSY);
        if (len <= 0)
            return HI_SUCCESS;  // the encoder's first frame of delay
        f->bytes.resize(static_cast<size_t>(len));
    } else {
        // G.711 makes one byte of each sample, and only the left channel is coded: 160 samples
        // give 160 bytes.
        f->bytes.resize(n);
        for (size_t i = 0; i < n; ++i)
            f->bytes[i] = c.attr.enType == PT_G711A ? LinearToAlaw(left[i]) : LinearToUlaw(left[i]);
    }
    // Numbers are taken only by frames that are queued, so the encoder's initial delay leaves no
    // gap. Frames dropped below do leave one, which a reader can use to notice the loss.
    f->seq = c.seq++;
    c.streams.push_back(std::move(f));
    // A reader that falls behind loses the oldest frames; sending neither waits nor fails.
    while (c.streams.size() > kAudioCodecDepth)
        c.streams.pop_front();
    SignalFd(c);
    Wake(Q::kAudio);
    return HI_SUCCESS;
}

// Decodes whole frames of a decoder channel and hands them on.
void Decoded(int chn, AdecChn& c, std::shared_ptr<AudioBuf> buf) {
    buf->seq = c.seq++;
    // The bound outputs and the channel's own queue share one buffer, so its samples must not be
    // altered after this point. The loop copies the pointer, and the move into the queue comes
    // last.
    for (const auto& [from, to] : St().sys.binds) {
        if (from.enModId == HI_ID_ADEC && from.s32ChnId == chn && to.enModId == HI_ID_AO)
            AoQueue(to.s32DevId, to.s32ChnId, buf);
    }
    c.frames.push_back(std::move(buf));
    while (c.frames.size() > kAudioCodecDepth)
        c.frames.pop_front();
    Wake(Q::kAudio);
}

// Joins the pieces of an ADTS stream and decodes each complete frame in it. used counts the bytes
// dealt with, which are removed at the end: two frames of 200 bytes followed by 50 of a third
// leave those 50 pending for the next send. Damaged frames are skipped and the call still
// succeeds.
HI_S32 DecodeAac(int chn, AdecChn& c, uint64_t ts) {
    if (!c.dec)
        return Err(HI_ID_ADEC, MPP_ERR_NOT_CONFIG);
    // Room for two channels of 2048 samples, the most AACDecodeFrame writes.
    std::vector<int16_t> out(4096);
    size_t used = 0;
    while (c.pending.size() - used >= 7) {
        HI_U8* p = c.pending.data() + used;
        HI_S32 left = static_cast<HI_S32>(c.pending.size() - used);
        const HI_S32 skip = AACDecodeFindSyncHeader(c.dec, &p, &left);
        if (skip < 0) {
            used = c.pending.size();
            break;
        }
        used += static_cast<size_t>(skip);
        HI_U8* frame = p;
        const HI_S32 r = AACDecodeFrame(c.dec, &p, &left, out.data());
        if (r == ERR_AAC_INDATA_UNDERFLOW)
            break;  // the rest of the frame comes with the next piece
        used += static_cast<size_t>(p - frame);
        if (r != ERR_AAC_NONE) {
            // A rejected header leaves the pointer where it was. Stepping over one byte lets the
            // search go on; without it the loop would find the same sync word forever.
            if (p == frame)
                ++used;
            continue;
        }
        AACFrameInfo info;
        AACGetLastFrameInfo(c.dec, &info);
        const int chs = std::max(1, info.nChans);
        // outputSamps covers both channels, and the right one begins at n in the planar output:
        // 2048 for stereo gives n = 1024.
        const size_t n = static_cast<size_t>(info.outputSamps / chs);
        auto buf = std::make_shared<AudioBuf>();
        buf->samples.assign(out.begin(), out.begin() + n);
        if (chs == 2)
            buf->right.assign(out.begin() + n, out.begin() + 2 * n);
        buf->rate = static_cast<uint32_t>(info.sampRateOut);
        // Frames decoded in one send all carry that send's time stamp, including one whose first
        // bytes came earlier.
        buf->ts = ts;
        Decoded(chn, c, std::move(buf));
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (c.pending.size() > (1u << 16))
        c.pending.clear();  // no frame in 64 KiB: not an ADTS stream
    return HI_SUCCESS;
}

// The encoder and the descriptor are released before the assignment overwrites them. The
// assignment also frees held frames, so stream pointers a user has not released become invalid.
void DropAenc(AencChn& c) {
    if (c.enc)
        AACEncoderClose(c.enc);
    if (c.fd >= 0)
        close(c.fd);
    c = AencChn{};
}

// As with DropAenc, frames still held by a user are let go, and their sample pointers must not be
// used afterwards.
void DropAdec(AdecChn& c) {
    if (c.dec)
        AACFreeDecoder(c.dec);
    c = AdecChn{};
}

}  // namespace

// Entry for sound from inside the platform. A missing channel is ignored and the result of coding
// is dropped, so a bound source is not disturbed. It takes no lock itself; the caller must hold
// the platform lock.
void AencFeed(int chn, const AudioBuf& buf) {
    if (chn < 0 || chn >= AENC_MAX_CHN_NUM || !St().aenc[chn].created)
        return;
    Encode(St().aenc[chn], buf.samples.data(), nullptr, buf.samples.size(), buf.ts);
}

void ResetAudioCodecs() {
    for (AencChn& c : St().aenc)
        DropAenc(c);
    for (AdecChn& c : St().adec)
        DropAdec(c);
}

}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

extern "C" {

// The channel is built in a local and moved into its slot only when everything has succeeded, so a
// refused call leaves the slot free and unchanged.
HI_S32 HI_MPI_AENC_CreateChn(AENC_CHN chn, const AENC_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AENC_CreateChn", chn, attr ? static_cast<int64_t>(attr->enType) : -1);
    if (chn < 0 || chn >= AENC_MAX_CHN_NUM)
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_INVALID_CHNID));
    if (!attr)
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_SYS_NOTREADY));
    AencChn& c = St().aenc[chn];
    if (c.created)
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_EXIST));
    if (!ValidType(attr->enType))
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_NOT_SUPPORT));
    if (attr->u32PtNumPerFrm < 80 || attr->u32PtNumPerFrm > 2048 || (attr->enType == PT_AAC && !attr->pValue))
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_ILLEGAL_PARAM));
    AencChn n;
    n.attr = *attr;
    if (attr->enType == PT_AAC) {
        // Copied because pValue points to the caller's memory; Encode later reads this copy.
        n.aac = *static_cast<const AENC_ATTR_AAC_S*>(attr->pValue);
        AACENC_CONFIG cfg;
        AACInitGetDefaultConfig(&cfg);
        // The enumerator is used directly as the rate in Hz.
        cfg.sampleRate = static_cast<HI_S32>(n.aac.enSmpRate);
        cfg.bitRate = static_cast<HI_S32>(n.aac.u32BitRate);
        cfg.nChannelsIn = n.aac.enSoundMode == AUDIO_SOUND_MODE_STEREO ? 2 : 1;
        // The length is tested first, so no encoder is opened, and none needs closing, when it is
        // wrong. An out-of-range bit rate is not an error here: opening replaces it with a
        // default.
        if (attr->u32PtNumPerFrm != 1024 || AACEncoderOpen(&n.enc, &cfg) != AACENC_OK)
            MPP_DONE(Err(HI_ID_AENC, MPP_ERR_ILLEGAL_PARAM));
    }
    n.created = true;
    n.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c = std::move(n);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AENC_DestroyChn(AENC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AENC_DestroyChn", chn);
    AencChn* c;
    MPP_CHECK(AencOf(chn, &c));
    DropAenc(*c);
    // Lets a waiting GetStream look again and find that the channel is gone.
    Wake(Q::kAudio);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_AENC_SendFrame(AENC_CHN chn, const AUDIO_FRAME_S* frm, const AEC_FRAME_S* aec) {
    (void)aec;
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AENC_SendFrame", chn, frm ? frm->u32Len : 0);
    AencChn* c;
    MPP_CHECK(AencOf(chn, &c));
    if (!frm || !frm->pVirAddr[0])
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_NULL_PTR));
    if (frm->enBitwidth != AUDIO_BIT_WIDTH_16 || frm->u32Len < 2)
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_ILLEGAL_PARAM));
    // Stereo sound without a second plane is treated as mono. The length is in bytes per channel,
    // so 320 bytes are 160 samples.
    const bool stereo = frm->enSoundmode == AUDIO_SOUND_MODE_STEREO && frm->pVirAddr[1];
    MPP_DONE(Encode(*c, static_cast<const int16_t*>(frm->pVirAddr[0]),
                    stereo ? static_cast<const int16_t*>(frm->pVirAddr[1]) : nullptr, frm->u32Len / 2,
                    frm->u64TimeStamp));
}

HI_S32 HI_MPI_AENC_GetStream(AENC_CHN chn, AUDIO_STREAM_S* st, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AENC_GetStream", chn, ms);
    if (!st)
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_NULL_PTR));
    // The channel is looked up anew on each try, because it can be destroyed while the wait has
    // released the lock. An empty queue asks for another try.
    MPP_DONE(WaitQueue(g, QueueCv(Q::kAudio), ms, Err(HI_ID_AENC, MPP_ERR_BUF_EMPTY), [&]() -> HI_S32 {
        AencChn* c;
        const HI_S32 e = AencOf(chn, &c);
        if (e != HI_SUCCESS)
            return e;
        if (c->streams.empty())
            return kRetry;
        std::shared_ptr<CodedFrame> f = c->streams.front();
        c->streams.pop_front();
        // The stream handed out points into this frame's bytes. Keeping the frame here holds them
        // in memory until ReleaseStream, even when newer frames push others out of the queue.
        c->held.push_back(f);
        SignalFd(*c);
        *st = AUDIO_STREAM_S{f->bytes.data(), 0, static_cast<HI_U32>(f->bytes.size()), f->ts, f->seq};
        return HI_SUCCESS;
    }));
}

HI_S32 HI_MPI_AENC_ReleaseStream(AENC_CHN chn, const AUDIO_STREAM_S* st) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AENC_ReleaseStream", chn);
    AencChn* c;
    MPP_CHECK(AencOf(chn, &c));
    if (!st)
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_NULL_PTR));
    // Frames are recognised by the address of their bytes, so the user must return pStream
    // unchanged. Releasing the same stream twice is refused, as it is no longer held.
    auto it = std::find_if(c->held.begin(), c->held.end(),
                           [&](const std::shared_ptr<CodedFrame>& f) { return f->bytes.data() == st->pStream; });
    if (it == c->held.end())
        MPP_DONE(Err(HI_ID_AENC, MPP_ERR_ILLEGAL_PARAM));
    c->held.erase(it);
    MPP_DONE(HI_SUCCESS);
}

// The descriptor stays the channel's property: users may poll it but must not close it, since
// destroying the channel does.
HI_S32 HI_MPI_AENC_GetFd(AENC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_AENC_GetFd", chn);
    AencChn* c;
    MPP_CHECK(AencOf(chn, &c));
    MPP_DONE(c->fd);
}

HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN chn, const ADEC_CHN_ATTR_S* attr) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_ADEC_CreateChn", chn, attr ? static_cast<int64_t>(attr->enType) : -1);
    if (chn < 0 || chn >= ADEC_MAX_CHN_NUM)
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_INVALID_CHNID));
    if (!attr)
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_SYS_NOTREADY));
    AdecChn& c = St().adec[chn];
    if (c.created)
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_EXIST));
    if (!ValidType(attr->enType))
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_NOT_SUPPORT));
    AdecChn n;
    n.attr = *attr;
    // The decoder is opened inside the condition, and only for AAC; G.711 needs no state between
    // sends.
    if (attr->enType == PT_AAC && !(n.dec = AACInitDecoder(AACDEC_ADTS)))
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_NOMEM));
    n.created = true;
    c = std::move(n);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_ADEC_DestroyChn", chn);
    AdecChn* c;
    MPP_CHECK(AdecOf(chn, &c));
    DropAdec(*c);
    Wake(Q::kAudio);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN chn, const AUDIO_STREAM_S* st, HI_BOOL block) {
    (void)block;  // decoding happens at once: a send never waits
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_ADEC_SendStream", chn, st ? st->u32Len : 0);
    AdecChn* c;
    MPP_CHECK(AdecOf(chn, &c));
    if (!st || (st->u32Len > 0 && !st->pStream))
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_NULL_PTR));
    if (c->attr.enType == PT_AAC) {
        // Pieces may be cut anywhere, so the bytes are appended to what the last send left over
        // before decoding.
        c->pending.insert(c->pending.end(), st->pStream, st->pStream + st->u32Len);
        MPP_DONE(DecodeAac(chn, *c, st->u64TimeStamp));
    }
    auto buf = std::make_shared<AudioBuf>();
    buf->samples.resize(st->u32Len);
    for (HI_U32 i = 0; i < st->u32Len; ++i)
        buf->samples[i] = c->attr.enType == PT_G711A ? AlawToLinear(st->pStream[i]) : UlawToLinear(st->pStream[i]);
    buf->ts = st->u64TimeStamp;
    // G.711 streams carry no rate of their own, so 8000 Hz is assumed.
    buf->rate = 8000;
    // An empty send succeeds without producing a frame or using up a sequence number.
    if (st->u32Len > 0)
        Decoded(chn, *c, std::move(buf));
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_ClearChnBuf(ADEC_CHN chn) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_ADEC_ClearChnBuf", chn);
    AdecChn* c;
    MPP_CHECK(AdecOf(chn, &c));
    // Drops decoded frames not yet fetched and any partial AAC frame. Frames a user holds stay
    // valid, and numbering continues.
    c->frames.clear();
    c->pending.clear();
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_ADEC_GetFrame(ADEC_CHN chn, AUDIO_FRAME_S* frm, HI_S32 ms) {
    std::unique_lock<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_ADEC_GetFrame", chn, ms);
    if (!frm)
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_NULL_PTR));
    MPP_DONE(WaitQueue(g, QueueCv(Q::kAudio), ms, Err(HI_ID_ADEC, MPP_ERR_BUF_EMPTY), [&]() -> HI_S32 {
        AdecChn* c;
        const HI_S32 e = AdecOf(chn, &c);
        if (e != HI_SUCCESS)
            return e;
        if (c->frames.empty())
            return kRetry;
        {
            std::shared_ptr<AudioBuf> b = c->frames.front();
            c->frames.pop_front();
            // Keeps the samples alive while the user reads them through pVirAddr, until
            // ReleaseFrame.
            c->held.push_back(b);
            *frm = AUDIO_FRAME_S{};
            frm->enBitwidth = AUDIO_BIT_WIDTH_16;
            frm->enSoundmode = b->right.empty() ? AUDIO_SOUND_MODE_MONO : AUDIO_SOUND_MODE_STEREO;
            frm->pVirAddr[0] = b->samples.data();
            frm->pVirAddr[1] = b->right.empty() ? nullptr : b->right.data();
            frm->u64TimeStamp = b->ts;
            frm->u32Seq = b->seq;
            // Bytes of one channel, not of both: 1024 samples give 2048 for mono and stereo alike.
            frm->u32Len = static_cast<HI_U32>(b->samples.size() * 2);
        }
        return HI_SUCCESS;
    }));
}

HI_S32 HI_MPI_ADEC_ReleaseFrame(ADEC_CHN chn, const AUDIO_FRAME_S* frm) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_ADEC_ReleaseFrame", chn);
    AdecChn* c;
    MPP_CHECK(AdecOf(chn, &c));
    if (!frm)
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_NULL_PTR));
    // The address of the first plane identifies the frame; letting it go frees the right channel
    // with it, so neither plane may be read afterwards.
    auto it = std::find_if(c->held.begin(), c->held.end(),
                           [&](const std::shared_ptr<AudioBuf>& b) { return b->samples.data() == frm->pVirAddr[0]; });
    if (it == c->held.end())
        MPP_DONE(Err(HI_ID_ADEC, MPP_ERR_ILLEGAL_PARAM));
    c->held.erase(it);
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"
