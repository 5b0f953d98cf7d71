// Helpers of the media tests: encoder channels, reading their frames,
// pictures with a known pattern, and ffprobe as the real client.
#pragma once

#include <poll.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mpp_fixture.h"

namespace media {

// A picture that codecs can keep: a luma gradient, two colour halves and a
// bright square that moves with n.
inline void PaintPattern(const VIDEO_FRAME_INFO_S& f, uint32_t n) {
    const uint32_t w = f.stVFrame.u32Width, h = f.stVFrame.u32Height;
    for (uint32_t x = 0; x < w; x += 16)
        mpp::sim::Paint(f, x, 0, 16, h, {static_cast<uint8_t>(40 + x * 160 / w), 90, 160});
    mpp::sim::Paint(f, 0, h / 2, w, h / 2, {120, 200, 60});
    const uint32_t s = h / 4;
    mpp::sim::Paint(f, (n * 8) % (w - s), h / 8, s, s, {235, 128, 128});
}

// Mean absolute difference of the luma of two frames of one size.
inline double LumaDiff(const VIDEO_FRAME_INFO_S& a, const VIDEO_FRAME_INFO_S& b) {
    const uint8_t* pa = mpp::sim::PlaneData(a, 0);
    const uint8_t* pb = mpp::sim::PlaneData(b, 0);
    double sum = 0;
    const uint32_t w = a.stVFrame.u32Width, h = a.stVFrame.u32Height;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x)
            sum += std::abs(int(pa[y * a.stVFrame.u32Stride[0] + x]) - int(pb[y * b.stVFrame.u32Stride[0] + x]));
    }
    return sum / (double(w) * h);
}

inline VENC_CHN_ATTR_S EncoderAttr(PAYLOAD_TYPE_E type, uint32_t w, uint32_t h, uint32_t gop = 10,
                                   uint32_t fps = 30, uint32_t kbps = 2000) {
    VENC_CHN_ATTR_S a{};
    a.stVeAttr.enType = type;
    if (type == PT_JPEG || type == PT_MJPEG) {
        a.stVeAttr.stAttrJpeg = {1920, 1080, 1920 * 1080 * 3, HI_TRUE, w, h, HI_FALSE};
    } else {
        a.stVeAttr.stAttrH264e = {1920, 1080, 1920 * 1080 * 2, type == PT_H264 ? 2u : 0u, HI_TRUE, w, h};
        a.stRcAttr.enRcMode = type == PT_H264 ? VENC_RC_MODE_H264CBR : VENC_RC_MODE_H265CBR;
        a.stRcAttr.stAttrCbr = {gop, 1, fps, fps, kbps, 1};
    }
    return a;
}

// The next encoded frame of a channel (its packs one after the other);
// empty when none comes within timeout_ms.
inline std::vector<uint8_t> NextFrame(int chn, int timeout_ms = 5000, uint64_t* pts = nullptr) {
    pollfd p{HI_MPI_VENC_GetFd(chn), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return {};
    VENC_CHN_STAT_S st;
    if (HI_MPI_VENC_Query(chn, &st) != HI_SUCCESS || st.u32CurPacks == 0)
        return {};
    std::vector<VENC_PACK_S> packs(st.u32CurPacks);
    VENC_STREAM_S s{packs.data(), st.u32CurPacks, 0};
    if (HI_MPI_VENC_GetStream(chn, &s, HI_TRUE) != HI_SUCCESS)
        return {};
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < s.u32PackCount; ++i)
        out.insert(out.end(), packs[i].pu8Addr + packs[i].u32Offset, packs[i].pu8Addr + packs[i].u32Len);
    if (pts)
        *pts = packs[0].u64PTS;
    HI_MPI_VENC_ReleaseStream(chn, &s);
    return out;
}

inline std::string WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

// ffprobe's view of the first video stream of a file: "codec,width,height,frames".
inline std::string Probe(const std::string& path) {
    const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                            path + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace media
