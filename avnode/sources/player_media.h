// player_media: what a player of a received source calls back with every
// frame it has taken from the network. The signal source implements it; the
// multicast, RTP and RTSP players call it on their own threads.
#pragma once

#include <cstdint>

class player_media {
public:
    virtual ~player_media() = default;

    // A video frame of a source that brings its own time stamps (RTSP,
    // RTP): pts in milliseconds (RTP: a count of picture starts).
    virtual int on_video(int codec, int width, int height, void* data, unsigned length, unsigned long long pts,
                         unsigned channel) = 0;
    // A video frame reassembled from stream packets: it carries its frame
    // slot (bits 0-15) and stream frame rate (bits 16-31) in the word.
    virtual int on_loopvideo(int codec, int width, int height, void* data, unsigned length, unsigned word,
                             unsigned channel, bool key) = 0;
    // Audio of an RTSP source.
    virtual int on_audio(int codec, int sample_rate, int channels, void* data, unsigned length,
                         unsigned long long pts, unsigned channel) = 0;
    // Audio reassembled from stream packets (pts: slot | 60 << 16).
    virtual int on_loopaudio(int codec, int sample_rate, int channels, void* data, unsigned length,
                             unsigned long long pts, unsigned channel) = 0;
};

// The channel argument value that stands for "no decoder channel".
constexpr unsigned kNoChannel = 0xFFFFFFFFu;

// The presentation word handed to the decoder with each frame.
inline unsigned PresentationWord(unsigned slot, unsigned rate) { return (slot & 0xFFFFu) | (rate << 16); }
