// One registered live stream: its id and path, its packetizers, its SDP and
// the time of its last push (online for 3 s after it).
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "tiny_rtp_frame.h"
#include "tiny_rtpmux.h"

class tiny_rtplive_source_handler {
public:
    enum media_kind { media_video = 0, media_audio = 1 };

    virtual int on_rtp_audio(int stream_id, void* packet, unsigned length) = 0;
    virtual int on_rtp_video(int stream_id, void* packet, unsigned length, bool key) = 0;
    // Whether any client plays the stream: without one, pushes are not
    // packetized (only what the SDP needs is learnt from them).
    virtual bool has_audience(int) { return true; }
    // All packets of one push of a medium at once. By default each goes to
    // the slots above.
    virtual void on_rtp_frame(int stream_id, int media, const rtp_frame_ptr& frame);

protected:
    ~tiny_rtplive_source_handler() = default;
};

class tiny_rtplive_source final : public tiny_rtpmux_video_handler_i,
                                  public tiny_rtpmux_audio_handler_i {
public:
    static constexpr long online_window_s = 3;

    // The audio parameter block is three ints: channels, sample rate, G.726
    // bit rate in kbit/s. Types: video 1 H.264, 2 H.265, 3 MPEG-4; audio 1
    // AAC, 2 PCMA, 3 PCMU, 4 G.726.
    tiny_rtplive_source(int stream_id, const char* path, void* audio_params, int video_type,
                        int audio_type, tiny_rtplive_source_handler* handler);
    ~tiny_rtplive_source();
    tiny_rtplive_source(const tiny_rtplive_source&) = delete;
    tiny_rtplive_source& operator=(const tiny_rtplive_source&) = delete;

    std::string source_path() const { return path_; }
    int source_id() const { return id_; }
    bool has_video() const { return video_ != nullptr; }
    bool has_audio() const { return audio_ != nullptr; }
    int get_video_ssid();
    int get_audio_ssid();
    bool is_online() const;
    int push_video_data(void* data, unsigned length, unsigned long pts_ms);
    int push_audio_data(void* data, unsigned length, unsigned long pts_ms);
    int on_rtp_video(void* packet, unsigned length, bool key) override;
    int on_rtp_audio(void* packet, unsigned length) override;
    // The SDP of the media that can be described now (AAC from its first
    // frame on); which of them it holds is written to the flags.
    std::string generate_sdp(bool* video = nullptr, bool* audio = nullptr);
    // The stream has audio that cannot be described before its first frame
    // (AAC) and has not had it yet.
    bool audio_awaits_frame();

private:
    // A frame to collect a push into: a pooled one that no write holds any
    // more, else a new one.
    rtp_frame_ptr take_frame(std::vector<rtp_frame_ptr>& pool);

    std::string path_;
    int id_;
    tiny_rtplive_source_handler* handler_;
    tiny_rtpmux_video_i* video_ = nullptr;
    tiny_rtpmux_audio_i* audio_ = nullptr;
    std::atomic<time_t> last_push_;
    // Per medium (each pushed by one thread at a time): the frame that the
    // packetizer's packets are collected into during a push, and the pool.
    tiny_rtp_frame* collecting_[2] = {nullptr, nullptr};
    std::vector<rtp_frame_ptr> pool_[2];
};
