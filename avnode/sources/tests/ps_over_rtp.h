// A program stream made by GStreamer (mpegpsmux: pack, system header, map,
// one video PES per picture) as a sender pushes it in RTP: each PES with
// the pack headers before it starts a datagram, the rest follows in
// datagrams of at most 1400 payload bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sandbox_env.h"

namespace pstest {

// Makes the file (frames pictures of w x h of the test pattern, H.264
// without B-frames, a key picture every gop, `slices` slices a picture)
// and gives its bytes.
inline std::string MakeProgramStream(const std::string& path, int frames, int w, int h, int gop,
                                     const std::string& pattern = "smpte", int slices = 1) {
    const std::string cmd = "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) + " pattern=" +
                            pattern + " ! video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                            ",framerate=25/1 ! x264enc key-int-max=" + std::to_string(gop) +
                            " bframes=0 option-string=slices=" + std::to_string(slices) +
                            " ! h264parse ! mpegpsmux ! filesink location=" + path;
    if (nodetest::RunShell(cmd) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The RTP datagrams of a program stream, sequence numbers from first.
inline std::vector<std::string> RtpDatagrams(const std::string& ps, uint16_t first = 1) {
    auto at = [&](size_t i) { return static_cast<uint8_t>(ps[i]); };
    std::vector<std::string> out;
    uint16_t seq = first;
    auto send = [&](const std::string& group) {
        for (size_t off = 0; off < group.size(); off += 1400) {
            std::string d = {'\x80', '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF), 0, 0, 0, 0,
                             '\x12', '\x34', '\x56', '\x78'};
            d += group.substr(off, 1400);
            out.push_back(d);
            ++seq;
        }
    };
    size_t pos = 0, group = 0;
    while (pos + 6 <= ps.size() && at(pos) == 0 && at(pos + 1) == 0 && at(pos + 2) == 1) {
        const uint8_t id = at(pos + 3);
        size_t len;
        if (id == 0xBA)
            len = 14 + (at(pos + 13) & 7);
        else if (id == 0xB9)
            len = 4;
        else
            len = 6 + (static_cast<size_t>(at(pos + 4)) << 8 | at(pos + 5));
        pos += len;
        if (id == 0xE0 || id == 0xB9) {  // a PES (or the end code) closes the group
            send(ps.substr(group, pos - group));
            group = pos;
        }
    }
    return out;
}

// The elementary stream of the program stream's video PES packets.
inline std::string ElementaryStream(const std::string& ps) {
    auto at = [&](size_t i) { return static_cast<uint8_t>(ps[i]); };
    std::string es;
    size_t pos = 0;
    while (pos + 9 <= ps.size() && at(pos) == 0 && at(pos + 1) == 0 && at(pos + 2) == 1) {
        const uint8_t id = at(pos + 3);
        if (id == 0xBA) {
            pos += 14 + (at(pos + 13) & 7);
            continue;
        }
        if (id == 0xB9) break;
        const size_t len = 6 + (static_cast<size_t>(at(pos + 4)) << 8 | at(pos + 5));
        if (id == 0xE0) es += ps.substr(pos + 9 + at(pos + 8), len - 9 - at(pos + 8));
        pos += len;
    }
    return es;
}

}  // namespace pstest
