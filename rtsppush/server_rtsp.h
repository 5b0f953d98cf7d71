// The RTSP stream table of a node's media pipeline: one push-server stream
// ("/0", "/1", ...) per encoder stream, with the video and audio type each
// is opened with. The pipeline owner keeps it through a shared pointer and
// creates it (starting the push server) when the first encoder comes up;
// the encoder threads push into its handles. When the last holder lets it
// go, it closes its open streams and stops the push server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class server_rtsp {
public:
    static constexpr int kMaxStreams = 4;  // stream handles
    static constexpr int kMaxTypes = 10;   // video and audio types

    // Every handle -1 (closed), no stream counted yet, H.264 without audio.
    server_rtsp();
    ~server_rtsp();
    server_rtsp(const server_rtsp&) = delete;
    server_rtsp& operator=(const server_rtsp&) = delete;

    // Starts the push server on TCP port 554, with Digest authentication of
    // the user when `auth` is set, and prints how stream 0 is reached
    // ("rtsp://ip/0", or with the user name, never the password) once it
    // listens. The result of crtsps_start (-1 when it cannot listen).
    static int StartPushServer(bool auth, const std::string& user, const std::string& password);

    // Opens stream i as "/i" with its types (AAC at 48000 Hz) and keeps the
    // handle; prints "<server_rtsp> [wnd:i] crtsps open succeed." or
    // "... failed.". The handle, or -1 for an index outside the table.
    int OpenStream(int i);
    // Closes stream i when it is open (handle -1 after success); prints
    // "... crtsps close succeed." or "... failed.". 0, or -1 when the close
    // failed.
    int CloseStream(int i);
    // Video type for a payload type number: 2 for 265, 1 for 96, else
    // `previous`.
    static int VideoTypeOf(uint32_t payload, int previous);

    int stream_handle[kMaxStreams];  // crtsps_openstream handles, -1 = closed
    int stream_num;                  // streams in use, -1 until set
    uint8_t flag;                    // 1
    int video_type[kMaxTypes];       // 1 H.264, 2 H.265
    int audio_type[kMaxTypes];       // 0 none, 1 AAC, 2 G.711 A-law
};

// The pipeline owner's table: null until one is made. Whoever makes it
// stores it here; SetMediaRtspTable(nullptr) lets the owner's reference go.
std::shared_ptr<server_rtsp> GetMediaRtspTable();
void SetMediaRtspTable(std::shared_ptr<server_rtsp> table);
