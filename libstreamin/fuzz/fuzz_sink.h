// What the fuzz targets of the client hand their units to: every byte of
// every unit is read (so that the sanitizers see a unit reaching past its
// storage), and what any unit must be is checked: video units are Annex-B
// (a start code and at least a NAL header byte), audio frames are not
// empty, and the media codes are the library's.
#ifndef STREAMIN_FUZZ_SINK_H
#define STREAMIN_FUZZ_SINK_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libstreamin.h"

class FuzzSink : public libstreamin_callback_i {
public:
    int on_video(int type, int, int, void* data, unsigned len, uint64_t, unsigned) override {
        if ((type != VIDEO_H264 && type != VIDEO_H265) || len < 5 || std::memcmp(data, "\0\0\0\1", 4) != 0)
            std::abort();
        touch(data, len);
        return 0;
    }
    int on_audio(int type, int, int, void* data, unsigned len, uint64_t, unsigned) override {
        if ((type != AUDIO_PCMA && type != AUDIO_AAC) || len == 0) std::abort();
        touch(data, len);
        return 0;
    }
    unsigned sum = 0;

private:
    void touch(const void* data, unsigned len) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (unsigned i = 0; i < len; ++i) sum += p[i];
    }
};

#endif  // STREAMIN_FUZZ_SINK_H
