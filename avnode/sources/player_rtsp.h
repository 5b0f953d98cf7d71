// player_rtsp: connects a signal source to the libstreamin RTSP client. The
// client runs its own thread, reconnects by itself and calls back with
// every whole video frame and audio frame; the player hands them on to the
// source. close_rtsp joins the client thread, so no callback reaches the
// source after a close.
#pragma once

#include "libstreamin.h"

class SignalSource;

class player_rtsp final : public libstreamin_callback_i {
public:
    player_rtsp();
    ~player_rtsp();
    player_rtsp(const player_rtsp&) = delete;
    player_rtsp& operator=(const player_rtsp&) = delete;

    void open(const char* url, unsigned channel, SignalSource* owner);
    void close();

    int on_video(int type, int width, int height, void* data, unsigned len, uint64_t pts_ms,
                 unsigned id) override;
    int on_audio(int type, int sample_rate, int channels, void* data, unsigned len, uint64_t pts_ms,
                 unsigned id) override;

    // Fields, in order.
    bool m_closed = true;
    libstreamin_i* m_client = nullptr;
    unsigned m_channel = 0;
    SignalSource* m_owner = nullptr;
};
