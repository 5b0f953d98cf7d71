// libstreamin: RTSP client library. One client object pulls one RTSP source
// (RTP interleaved over the RTSP connection) on a thread of its own and hands
// every video access unit and audio frame to the user's callback object.
//
// Use: new_libstreamin(); open_rtsp(url, id, callback); frames arrive on the
// client's thread; close_rtsp(); open again or delete_libstreamin(). Failures
// are never reported: the client reconnects until it is closed.
#ifndef LIBSTREAMIN_H
#define LIBSTREAMIN_H

#include <stdint.h>

#define LIBSTREAMIN_API __attribute__((visibility("default")))

// Media codes of the callbacks (plain int on the interface).
enum MEDIA_CODEC_E {
    VIDEO_JPEG = 0,    // JPEG picture (multicast player only)
    VIDEO_H264 = 101,  // H.264 access unit, Annex-B byte stream
    VIDEO_H265 = 102,  // H.265 access unit, Annex-B byte stream
    AUDIO_PCMA = 201,  // G.711 samples as carried in RTP (A-law and mu-law alike)
    AUDIO_AAC = 202,   // one raw AAC access unit, no ADTS header
    AUDIO_PCM = 203,   // 16-bit PCM (multicast player only)
};

// Implemented by the user. Both run on the client's thread, one at a time;
// data is valid only during the call. A callback must not close or delete
// its own client. Results are ignored.
class libstreamin_callback_i {
public:
    // One access unit: NAL units each behind 00 00 00 01. width and height
    // come from the stream's sequence parameter set (0 when unknown).
    virtual int on_video(int type, int width, int height, void* data, unsigned len,
                         uint64_t pts_ms, unsigned id) = 0;
    // One audio frame.
    virtual int on_audio(int type, int sample_rate, int channels, void* data, unsigned len,
                         uint64_t pts_ms, unsigned id) = 0;

protected:
    ~libstreamin_callback_i() = default;
};

// The client. Freed only through delete_libstreamin.
class libstreamin_i {
public:
    // Starts the client thread on url (rtsp://[user:password@]a.b.c.d[:port]/path).
    // Always 0. A client that is open is closed first.
    virtual int open_rtsp(const char* url, unsigned id, libstreamin_callback_i* cb) = 0;
    // Stops and joins the client thread. Always 0; harmless when closed.
    virtual int close_rtsp() = 0;

protected:
    ~libstreamin_i() = default;
};

extern "C" {
// Creates a closed client. The first client makes the process ignore SIGPIPE.
LIBSTREAMIN_API libstreamin_i* new_libstreamin();
// Closes (when open) and frees a client; a null pointer is ignored.
LIBSTREAMIN_API void delete_libstreamin(libstreamin_i* client);

// Text of the User-Agent header of every request.
LIBSTREAMIN_API extern const char* const user_agent;
// The Annex-B start code written before every NAL unit handed on.
LIBSTREAMIN_API extern const unsigned char h264_header[4];
LIBSTREAMIN_API extern const unsigned char h265_header[4];
}

#endif  // LIBSTREAMIN_H
