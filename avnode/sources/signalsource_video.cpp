// Video path of a signal source: RTSP and RTP frames get a measured frame
// rate and a frame slot close to the output's current slot; parameter sets
// travel with the next picture; every frame ends in the decoder channel, in
// the re-multicast or nowhere (decoder load test).
#include <cstdio>
#include <cstring>

#include "elog.h"
#include "global.h"
#include "himpp_master.h"
#include "signalsource.h"
#include "signalsource_log.h"
#include "singleton.h"

namespace {

unsigned TableIndex(unsigned channel) { return channel > 15 ? (channel & 15) : channel; }

}  // namespace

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
    const unsigned ch = TableIndex(channel);

    // Rate measurement over windows of 60 frames (3 after a new play).
    if (pts > m_lastPts) {
        m_rateCount += 1;
        m_rateSum += static_cast<double>(pts - m_lastPts);
        if ((m_rateCount >= 3 && m_firstRate) || m_rateCount >= 60) {
            int rate = 60;
            if (m_rateSum != 0.0) {
                rate = static_cast<int>(m_rateCount * 1000.2 / m_rateSum + 0.5);
                if (rate < 10) rate = 10;
                if (rate > 60) rate = 60;
            }
            const double step = 60.0 / rate;
            m_frameRate = rate;
            m_firstRate = false;
            m_rateCount = 0;
            m_rateSum = 0.0;
            memset(m_slotMap, 0, sizeof(m_slotMap));
            m_slotMap[0] = true;
            for (int k = 1; k < rate; ++k) {
                int s = static_cast<int>(k * step + 0.5);
                if (s > 59) s = 59;
                m_slotMap[s] = true;
            }
        }
    }

    if (codec == VIDEO_H264 && length > 4) {
        const int nal = f[4] & 0x1F;
        m_keyFrame = nal >= 5 && nal <= 8;
    }

    // Small frames (parameter sets) wait for the next picture.
    if (length < 100 && length > 4 && f[4] != 0x02 && f[4] != 0x61 &&
        m_prefixLen + static_cast<int>(length) <= 1299) {
        memcpy(m_prefix + m_prefixLen, data, length);
        m_prefixLen += static_cast<int>(length);
        m_lastPts = pts;
        return 1;
    }

    // Slot choice: the next slot of the stream's own cadence, pulled back to
    // the slot nearest the output's when it has drifted more than two frames.
    const int fid = gFrameID;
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

    if (gbEnKvmMode == 0 && m_transmitOn) {
        {
            std::lock_guard<std::mutex> lock(m_transmitLock);
            TransmitVideo(codec, width, height, data, length, m_slot, m_frameRate, m_videoSeq);
        }
        m_videoSeq += 1;
    } else {
        gStreamFrameRate[ch] = m_frameRate;
        if (VdecLoadPasses(ch) || (vdec_win_num[ch] > 0 && m_keyFrame)) {
            const unsigned word = PresentationWord(static_cast<unsigned>(m_slot), static_cast<unsigned>(m_frameRate));
            if (m_prefixLen > 0)
                DecodeVideo(m_prefix, static_cast<unsigned>(m_prefixLen), word, ch, codec, width, height);
            DecodeVideo(data, length, word, ch, codec, width, height);
        }
    }
    m_prefixLen = 0;
    m_lastPts = pts;
    return 1;
}

int SignalSource::on_loopvideo(int codec, int width, int height, void* data, unsigned length, unsigned word,
                               unsigned channel, bool key) {
    if (!m_videoOn || channel == kNoChannel) return 1;
    m_keyFrame = key;
    return DecodeVideo(data, length, word, channel, codec, width, height);
}

int SignalSource::DecodeVideo(void* data, unsigned length, unsigned word, unsigned channel, int codec, int width,
                              int height) {
    const int limit = gVdecChnMax < 16 ? gVdecChnMax : 16;
    if (static_cast<int>(channel) < 0 || static_cast<int>(channel) >= limit || gbSendStream == 0) return 1;
    const int chn = static_cast<int>(channel);
    const unsigned w = width > 0 ? static_cast<unsigned>(width) : 1920;
    const unsigned h = height > 0 ? static_cast<unsigned>(height) : 1080;

    VDEC_CHN_ATTR_S attr;
    memset(&attr, 0, sizeof(attr));
    unsigned cw = 1920, chh = 1080;
    if (HI_MPI_VDEC_GetChnAttr(chn, &attr) == HI_SUCCESS) {
        cw = attr.u32PicWidth;
        chh = attr.u32PicHeight;
    }
    if (!(codec == m_codec && cw == w && chh == h)) {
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
