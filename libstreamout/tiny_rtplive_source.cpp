/*
 * Turns the pushed buffers of one live stream into RTP packets for a handler and describes the
 * stream as SDP text. A push goes to the packetizer of its medium, which calls back on_rtp_video
 * or on_rtp_audio on the same thread for each packet. When the handler has an audience,
 * collecting_ points at a frame during the push, so the callbacks gather the packets there and the
 * handler gets them in one on_rtp_frame call. Without an audience the buffer is only scanned for
 * what the SDP needs.
 */
#include "tiny_rtplive_source.h"

tiny_rtplive_source::tiny_rtplive_source(int stream_id, const char* path, void* audio_params,
                                         int video_type, int audio_type,
                                         tiny_rtplive_source_handler* handler)
    : path_(path ? path : ""), id_(stream_id), handler_(handler), last_push_(std::time(nullptr)) {
    // The packetizers only store the pointer to this object, so it can be handed out before
    // construction ends. An unknown type leaves its pointer null, which the other methods read as
    // a missing medium.
    switch (video_type) {
        case 1: video_ = new tiny_rtpmux_h264(this); break;
        case 2: video_ = new tiny_rtpmux_hevc(this); break;
        case 3: video_ = new tiny_rtpmux_xvid(this); break;
        default: break;
    }
    // Types 2 to 4 need the parameter block; without one the stream has no
    // audio rather than reading through a null pointer.
    const int* params = static_cast<const int*>(audio_params);
    switch (audio_type) {
        case 1: audio_ = new tiny_rtpmux_aac(this); break;
        case 2:
            if (params) audio_ = new tiny_rtpmux_g711(params[0], params[1], "pcma", this);
            break;
        case 3:
            if (params) audio_ = new tiny_rtpmux_g711(params[0], params[1], "pcmu", this);
            break;
        case 4:
            if (params) audio_ = new tiny_rtpmux_adpcm(params[0], params[1], params[2], this);
            break;
        default: break;
    }
}

tiny_rtplive_source::~tiny_rtplive_source() {
    // The interfaces have protected destructors, so a plain delete on these pointers would not
    // compile.
    if (video_) video_->delete_this();
    if (audio_) audio_->delete_this();
}

int tiny_rtplive_source::get_video_ssid() { return video_ ? video_->get_ssrcid() : 0; }
int tiny_rtplive_source::get_audio_ssid() { return audio_ ? audio_->get_ssrcid() : 0; }

bool tiny_rtplive_source::is_online() const {
    // last_push_ starts at construction time, so a new stream counts as online before its first
    // push. Whole seconds are compared: a push at second 100 counts up to 102 and no longer at
    // 103.
    return std::time(nullptr) - last_push_.load() < online_window_s;
}

void tiny_rtplive_source_handler::on_rtp_frame(int stream_id, int media,
                                               const rtp_frame_ptr& frame) {
    for (size_t i = 0; i < frame->count(); ++i) {
        void* p = const_cast<unsigned char*>(frame->packet(i));
        if (media == tiny_rtplive_source_handler::media_video) on_rtp_video(stream_id, p, frame->length(i), false);
        else on_rtp_audio(stream_id, p, frame->length(i));
    }
}

namespace {
const size_t kPoolSize = 4;
const int media_video = tiny_rtplive_source_handler::media_video;
const int media_audio = tiny_rtplive_source_handler::media_audio;
}  // namespace

rtp_frame_ptr tiny_rtplive_source::take_frame(std::vector<rtp_frame_ptr>& pool) {
    for (const rtp_frame_ptr& f : pool) {
        // A count of 1 means that only the pool holds the frame. With a higher count someone may
        // still be reading its packets, and clearing it would pull them away.
        if (f.use_count() == 1) {
            f->clear();
            return f;
        }
    }
    rtp_frame_ptr f = std::make_shared<tiny_rtp_frame>();
    // When all four pooled frames are in use, the new one stays outside the pool and is freed with
    // its last holder.
    if (pool.size() < kPoolSize) pool.push_back(f);
    return f;
}

int tiny_rtplive_source::push_video_data(void* data, unsigned length, unsigned long pts_ms) {
    // Stamped before the checks, so even a push for a missing medium keeps the stream online.
    last_push_ = std::time(nullptr);
    if (!video_) return -1;
    if (!handler_) return video_->push_video_data(data, length, static_cast<unsigned>(pts_ms));
    // Nobody to send to: no packets, only the parameter sets for the SDP.
    if (!handler_->has_audience(id_)) return video_->scan_video_data(data, length);
    rtp_frame_ptr frame = take_frame(pool_[media_video]);
    frame->reserve(length);
    collecting_[media_video] = frame.get();
    int r = video_->push_video_data(data, length, static_cast<unsigned>(pts_ms));
    // Reset before the frame is handed over: a pointer left behind would send later packets into a
    // frame that others hold or that is already freed.
    collecting_[media_video] = nullptr;
    if (frame->count()) handler_->on_rtp_frame(id_, media_video, frame);
    return r;
}

int tiny_rtplive_source::push_audio_data(void* data, unsigned length, unsigned long pts_ms) {
    last_push_ = std::time(nullptr);
    if (!audio_) return -3;
    if (!handler_) return audio_->push_audio_data(data, length, static_cast<unsigned>(pts_ms));
    if (!handler_->has_audience(id_)) return audio_->scan_audio_data(data, length);
    rtp_frame_ptr frame = take_frame(pool_[media_audio]);
    frame->reserve(length);
    collecting_[media_audio] = frame.get();
    int r = audio_->push_audio_data(data, length, static_cast<unsigned>(pts_ms));
    collecting_[media_audio] = nullptr;
    if (frame->count()) handler_->on_rtp_frame(id_, media_audio, frame);
    return r;
}

int tiny_rtplive_source::on_rtp_video(void* packet, unsigned length, bool key) {
    if (collecting_[media_video]) {
        collecting_[media_video]->add(packet, length);
        return 0;
    }
    if (!handler_) return -1;
    return handler_->on_rtp_video(id_, packet, length, key);
}

int tiny_rtplive_source::on_rtp_audio(void* packet, unsigned length) {
    if (collecting_[media_audio]) {
        collecting_[media_audio]->add(packet, length);
        return 0;
    }
    if (!handler_) return -1;
    return handler_->on_rtp_audio(id_, packet, length);
}

std::string tiny_rtplive_source::generate_sdp(bool* video, bool* audio) {
    // RFC 4566 makes "s=" mandatory and RTSP clients expect it.
    std::string sdp =
        "v=0\r\n"
        "o=- 0 0 IN IP4 0.0.0.0\r\n"
        "s=stream\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "t=0 0\r\n";
    std::string part;
    if (video_) {
        video_->get_video_sdp(part);
        sdp += part + "a=control:trackID=1\r\n";
    }
    if (video) *video = video_ != nullptr;
    // part still holds the video lines here. Without audio nothing overwrites them, and they would
    // be written again as track 2.
    part.clear();
    if (audio_) audio_->get_audio_sdp(part);
    // A control line belongs to its own m= line: a medium that cannot be
    // described yet is left out whole.
    if (!part.empty()) sdp += part + "a=control:trackID=2\r\n";
    // Reports what was written, not what exists: for AAC this stays false until an ADTS header was
    // read, while has_audio() is already true.
    if (audio) *audio = !part.empty();
    sdp += "\r\n";
    return sdp;
}

bool tiny_rtplive_source::audio_awaits_frame() {
    std::string part;
    // The comma operator fills part first and then tests it. G.711 and G.726 build their text at
    // construction, so only AAC can give true.
    return audio_ && (audio_->get_audio_sdp(part), part.empty());
}
