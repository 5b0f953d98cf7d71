// The owner of a fuzzed player: reads every byte it is handed (so that a
// frame reaching past its buffer is reported) and checks what a frame must
// be (a length within the player's frame buffer).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "player_media.h"

class FuzzOwner : public player_media {
public:
    explicit FuzzOwner(unsigned max_len) : max_(max_len) {}
    int on_video(int, int, int, void* data, unsigned length, unsigned long long, unsigned) override {
        return Touch(data, length);
    }
    int on_loopvideo(int, int, int, void* data, unsigned length, unsigned, unsigned, bool) override {
        return Touch(data, length);
    }
    int on_audio(int, int, int, void* data, unsigned length, unsigned long long, unsigned) override {
        return Touch(data, length);
    }
    int on_loopaudio(int, int, int, void* data, unsigned length, unsigned long long, unsigned) override {
        return Touch(data, length);
    }
    unsigned sum = 0;

private:
    int Touch(const void* data, unsigned length) {
        if (length > max_) std::abort();
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (unsigned i = 0; i < length; ++i) sum += p[i];
        return 1;
    }
    unsigned max_;
};
