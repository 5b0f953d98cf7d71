// Video path of a signal source: RTSP and RTP frames get a measured frame
// rate and a frame slot close to the output's current slot; parameter sets
// travel with the next picture; every frame ends in the decoder channel, in
// the re-multicast or nowhere (decoder load test).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "elog.h"
#include "global.h"
#include "h26x.h"
#include "himpp_master.h"
#include "signalsource.h"
#include "signalsource_log.h"
#include "singleton.h"

namespace {

h26x::Codec CodecOf(int codec) { return codec == VIDEO_H265 ? h26x::Codec::kH265 : h26x::Codec::kH264; }

// The types of the NAL units of a frame in order; visit(type) returns false
// to stop. A frame that does not start with a start code has none.
template <class Visit>
void ForEachNalType(int codec, const uint8_t* f, unsigned length, Visit visit) {
    if (h26x::StartCodeSize(f, f + length) == 0) return;
    h26x::ForEachNal(f, length,
                     [&](const h26x::Nal& nal) { return visit(h26x::NalType(CodecOf(codec), nal.data[0])); });
}

bool IsSlice(int codec, int t) { return h26x::IsSlice(CodecOf(codec), t); }

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the parameter sets and slices of a buffer say: an SPS, a PPS and an
// IRAP slice seen; the bytes of the parameter sets (start codes included)
// appended to sets.
struct Opening {
    bool sps = false, pps = false, irap = false;
};
void ReadOpening(int codec, const uint8_t* f, unsigned length, Opening* o, std::vector<uint8_t>* sets) {
    if (length == 0 || h26x::StartCodeSize(f, f + length) == 0) return;
    const h26x::Codec c = CodecOf(codec);
    const int sps = c == h26x::Codec::kH265 ? 33 : 7, pps = c == h26x::Codec::kH265 ? 34 : 8;
    h26x::ForEachNal(f, length, [&](const h26x::Nal& nal) {
        const int t = h26x::NalType(c, nal.data[0]);
        if (h26x::IsParameterSet(c, t)) {
            o->sps = o->sps || t == sps;
            o->pps = o->pps || t == pps;
            sets->insert(sets->end(), nal.data, nal.data + nal.size);
        }
        o->irap = o->irap || h26x::IsIrap(c, t);
        return true;
    });
}

}  // namespace

void SignalSource::NoteVideoArrival(unsigned channel, bool new_session) {
    const int64_t now = SteadyMs();
    if (new_session) {
        SS_I("vdchn: %d, a new session of the stream", static_cast<int>(channel));
        Restart(channel);
    } else if (m_lastVideoMs != 0 && now - m_lastVideoMs >= kSilenceMs) {
        SS_I("vdchn: %d, the stream is back after %lld ms of silence", static_cast<int>(channel),
             static_cast<long long>(now - m_lastVideoMs));
        Restart(channel);
    }
    m_lastVideoMs = now;
}

bool SignalSource::AdmitPicture(int codec, const uint8_t* frame, unsigned length, unsigned channel) {
    if (codec != VIDEO_H264 && codec != VIDEO_H265) return true;
    const uint8_t* prefix = m_prefixLen > 0 ? m_prefix : nullptr;
    const unsigned prefixLength = static_cast<unsigned>(m_prefixLen);
    // Other parameter sets than the stream's last ones (a whole set of
    // them, a sequence and a picture parameter set): another stream.
    std::vector<uint8_t> sets;
    Opening o;
    ReadOpening(codec, prefix, prefixLength, &o, &sets);
    ReadOpening(codec, frame, length, &o, &sets);
    if (o.sps && o.pps) {
        if (!m_sets.empty() && sets != m_sets) {
            SS_I("vdchn: %d, the stream's parameter sets changed", static_cast<int>(channel));
            Restart(channel);
        }
        m_sets.swap(sets);
    }
    if (!m_waitOpen) return true;
    if (!(o.irap && o.sps && o.pps)) return false;
    m_waitOpen = false;
    return true;
}

void SignalSource::Restart(unsigned channel) {
    m_waitOpen = true;
    m_codec = -1;  // the next picture sets the decoder channel up anew
    if (IsStreamDecoder(channel)) vdec_restarts[channel].fetch_add(1);
}

// Parameter sets, SEI and delimiters without a slice behind them in the
// same frame (a whole access unit that starts with a delimiter is a picture).
bool SignalSource::IsParameterSet(int codec, const uint8_t* f, unsigned length) {
    if (codec != VIDEO_H264 && codec != VIDEO_H265) return false;
    bool first = true, sets = false;
    ForEachNalType(codec, f, length, [&](int t) {
        if (IsSlice(codec, t)) {
            sets = false;
            return false;
        }
        if (first) {
            sets = codec == VIDEO_H264 ? t >= 6 && t <= 9                       // SEI, SPS, PPS, AUD
                                       : (t >= 32 && t <= 35) || t == 39 || t == 40;  // VPS, SPS, PPS, AUD, SEI
            first = false;
        }
        return sets;
    });
    return sets;
}

int SignalSource::MedianFrameRate(const uint64_t* pts, int count, int fallback) {
    uint64_t sorted[kRateWindow];
    const int n = count < kRateWindow ? count : kRateWindow;
    std::copy(pts, pts + n, sorted);
    std::sort(sorted, sorted + n);
    uint64_t steps[kRateWindow];
    int m = 0;
    for (int i = 1; i < n; ++i)
        if (sorted[i] > sorted[i - 1]) steps[m++] = sorted[i] - sorted[i - 1];
    if (m == 0) return fallback;
    std::nth_element(steps, steps + m / 2, steps + m);
    const double median = static_cast<double>(steps[m / 2]);
    int rate = static_cast<int>(1000.0 / median + 0.5);
    if (rate < 10) rate = 10;
    if (rate > 60) rate = 60;
    return rate;
}

int SignalSource::on_video(int codec, int width, int height, void* data, unsigned length, unsigned long long pts,
                           unsigned channel) {
    const uint8_t* f = static_cast<const uint8_t*>(data);
    if (elog_get_filter_lvl() == ELOG_LVL_VERBOSE && strncmp(elog_get_filter_kw(), "rtsp", 4) == 0) {
        unsigned b[5] = {};
        for (unsigned i = 0; i < 5 && i < length; ++i) b[i] = f[i];
        printf("\r<rtsp> [wnd:%d] video_type: %d, video_width: %d, video_heigth: %d, len: %d, pts: %lld [%#x %#x "
               "%#x %#x %#x]",
               static_cast<int>(channel), codec, width, height, static_cast<int>(length),
               static_cast<long long>(pts), b[0], b[1], b[2], b[3], b[4]);
        fflush(stdout);
    }
    if (!m_videoOn || channel == kNoChannel) return 1;
    const unsigned ch = channel;
    // The RTSP client counts a session's times from its first unit: a time
    // of 0 after later ones is a new session (a reconnect).
    NoteVideoArrival(ch, pts == 0 && m_lastPts != ~0ull && m_lastPts > 0);

    // Rate measurement from the presentation times of a window of frames (8
    // after a new play, then 60): sorted, the median of the positive steps
    // between neighbours is the frame period. Streams with B-frames (times
    // out of order), slices and parameter sets sharing a time, and a single
    // jump (a restarted source) leave it as it is.
    if (m_rateCount < kRateWindow) m_ptsWindow[m_rateCount++] = pts;
    if ((m_rateCount >= kFirstRateWindow && m_firstRate) || m_rateCount >= kRateWindow) {
        const int rate = MedianFrameRate(m_ptsWindow, m_rateCount, m_frameRate);
        m_frameRate = rate;
        m_firstRate = false;
        m_rateCount = 0;
        const double step = 60.0 / rate;
        memset(m_slotMap, 0, sizeof(m_slotMap));
        m_slotMap[0] = true;
        for (int k = 1; k < rate; ++k) {
            int s = static_cast<int>(k * step + 0.5);
            if (s > 59) s = 59;
            m_slotMap[s] = true;
        }
    }

    // A key frame: an IDR slice, or parameter sets, in front of the first
    // slice (a whole access unit may open with a delimiter and SEI).
    if (codec == VIDEO_H264 && length > 4) {
        bool key = false;
        ForEachNalType(codec, f, length, [&key](int t) {
            key = key || h26x::IsIrap(h26x::Codec::kH264, t) || h26x::IsParameterSet(h26x::Codec::kH264, t);
            return !IsSlice(VIDEO_H264, t);
        });
        m_keyFrame = key;
    }

    // Parameter sets (and delimiters, SEI) wait for the next picture.
    if (IsParameterSet(codec, f, length) && m_prefixLen + static_cast<int>(length) <= 1299) {
        memcpy(m_prefix + m_prefixLen, data, length);
        m_prefixLen += static_cast<int>(length);
        m_lastPts = pts;
        return 1;
    }
    // After a start, nothing until a picture that opens the stream.
    if (!AdmitPicture(codec, f, length, ch)) {
        m_prefixLen = 0;
        m_lastPts = pts;
        return 1;
    }

    // Slot choice: the next slot of the stream's own cadence, pulled back to
    // the slot nearest the output's when it has drifted more than two frames.
    const int fid = Pipeline().gFrameID;
    int nearest = 0;
    for (int k = 0; k < 30; ++k) {
        const int a = ((fid + k) % 60 + 60) % 60;
        if (m_slotMap[a]) {
            nearest = a;
            break;
        }
        const int b = ((fid - k) % 60 + 60) % 60;
        if (m_slotMap[b]) {
            nearest = b;
            break;
        }
    }
    int next = 0;
    for (int k = 1; k < 60; ++k) {
        const int a = (m_slot + k) % 60;
        if (m_slotMap[a]) {
            next = a;
            break;
        }
    }
    if (fid != m_lastFrameId && m_frameRate > 0) {
        const int d = next > nearest ? next - nearest : nearest - next;
        const int q = 120 / m_frameRate;
        if (d > q && 60 - d > q) next = nearest;
    }
    m_slot = next;
    m_lastFrameId = fid;

    if (Settings().gbEnKvmMode == 0 && m_transmitOn) {
        {
            std::lock_guard<std::mutex> lock(m_transmitLock);
            TransmitVideo(codec, width, height, data, length, m_slot, m_frameRate, m_videoSeq);
        }
        m_videoSeq += 1;
    } else if (IsStreamDecoder(ch)) {
        Pipeline().gStreamFrameRate[ch] = m_frameRate;
        if (VdecLoadPasses(ch) || (vdec_win_num[ch] > 0 && m_keyFrame)) {
            const unsigned word = PresentationWord(static_cast<unsigned>(m_slot), static_cast<unsigned>(m_frameRate));
            if (m_prefixLen > 0 && Singleton<HimppMaster>::getInstance()->VdecMode() == VIDEO_MODE_FRAME) {
                // One whole picture per send: the parameter sets go in front of it.
                m_joined.assign(m_prefix, m_prefix + m_prefixLen);
                m_joined.insert(m_joined.end(), f, f + length);
                DecodeVideo(m_joined.data(), static_cast<unsigned>(m_joined.size()), word, ch, codec, width, height);
            } else {
                if (m_prefixLen > 0)
                    DecodeVideo(m_prefix, static_cast<unsigned>(m_prefixLen), word, ch, codec, width, height);
                DecodeVideo(data, length, word, ch, codec, width, height);
            }
        }
    }
    m_prefixLen = 0;
    m_lastPts = pts;
    return 1;
}

int SignalSource::on_loopvideo(int codec, int width, int height, void* data, unsigned length, unsigned word,
                               unsigned channel, bool key) {
    if (!m_videoOn || channel == kNoChannel) return 1;
    NoteVideoArrival(channel, false);
    m_keyFrame = key;
    // Stream packets carry whole pictures with their parameter sets.
    if (!AdmitPicture(codec, static_cast<const uint8_t*>(data), length, channel)) return 1;
    return DecodeVideo(data, length, word, channel, codec, width, height);
}

int SignalSource::DecodeVideo(void* data, unsigned length, unsigned word, unsigned channel, int codec, int width,
                              int height) {
    if (!IsStreamDecoder(channel) || Pipeline().gbSendStream == 0) return 1;
    const int chn = static_cast<int>(channel);
    const unsigned w = width > 0 ? static_cast<unsigned>(width) : 1920;
    const unsigned h = height > 0 ? static_cast<unsigned>(height) : 1080;
    // A size the decoder cannot take (degenerate or beyond it) is dropped
    // with one line per size: rebuilding the channel for it would either
    // fail or repeat at every frame.
    if (!HimppMaster::VdecSizeFits(w, h)) {
        const uint64_t size = static_cast<uint64_t>(w) << 32 | h;
        if (size != m_refusedSize)
            SS_E("vdchn: %d, picture size %u x %u not decodable, frames dropped", chn, w, h);
        m_refusedSize = size;
        return 1;
    }
    m_refusedSize = 0;

    VDEC_CHN_ATTR_S attr;
    memset(&attr, 0, sizeof(attr));
    // A channel that is missing (lost by a failed set-up) is set up again.
    const bool exists = HI_MPI_VDEC_GetChnAttr(chn, &attr) == HI_SUCCESS;
    if (!(exists && codec == m_codec && attr.u32PicWidth == w && attr.u32PicHeight == h)) {
        PAYLOAD_TYPE_E pt;
        bool known = true;
        switch (codec) {
        case VIDEO_H264: pt = PT_H264; break;
        case VIDEO_H265: pt = PT_H265; break;
        case VIDEO_JPEG: pt = PT_JPEG; break;
        default: known = false; pt = PT_H264; break;
        }
        if (known) {
            if (Singleton<HimppMaster>::getInstance()->VdecProtocolSwitch(chn, pt, hiSIZE_S{w, h}) != 0) {
                SS_E("vdchn: %d, VdecProtocolSwitch failed!", chn);
            } else {
                m_codec = codec;
                SS_D("[%d] %d | %d x %d", chn, codec, static_cast<int>(w), static_cast<int>(h));
            }
        }
    }

    VDEC_STREAM_S stream;
    memset(&stream, 0, sizeof(stream));
    stream.pu8Addr = static_cast<HI_U8*>(data);
    stream.u32Len = length;
    stream.u64PTS = word;
    stream.bEndOfStream = HI_FALSE;
    return HI_MPI_VDEC_SendStream(chn, &stream, 0) == HI_SUCCESS ? 1 : 0;
}
