// tiny_rtsp: the RTSP client behind libstreamin_i. On its own thread it
// connects, walks OPTIONS, DESCRIBE, SETUP (video, then audio) and PLAY,
// answers Basic and Digest challenges, keeps the session alive with
// GET_PARAMETER and routes the interleaved RTP packets to the
// depacketizers. Any failure ends the connection and the thread starts again.
#ifndef TINY_RTSP_H
#define TINY_RTSP_H

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>

#include "libstreamin.h"
#include "outside_log.h"
#include "lsi_log.h"
#include "tiny_loop_buffer.h"
#include "tiny_rtpdec.h"
#include "tiny_tcp.h"

// Digest response (RFC 2617, without qop).
class tiny_rtsp_authentication {
public:
    void set_user_info(const char* user, const char* password);
    void set_digest_info(const char* uri, const char* realm, const char* nonce);
    // Appends the 32 hex digits of the response for the method to out.
    void get_authentication_info(const char* method, std::string& out) const;

private:
    std::string m_user, m_password, m_uri, m_realm, m_nonce;
};

class tiny_rtsp final : public libstreamin_i, public tiny_tcp_handler_i {
public:
    enum HTTPAuthType { HTTP_AUTH_NONE = 0, HTTP_AUTH_BASIC = 1, HTTP_AUTH_DIGEST = 2 };

    static constexpr int kPendingLimit = 1048576;
    // The pause after a session that did not get to play.
    static constexpr int kRetryPauseMs = 1000;
    // A session that played (from the PLAY answer to its end) at least this
    // long was a good one: the next starts at once. One that ended sooner
    // is followed by a pause that doubles from kRetryPauseMs with every such
    // session in a row, up to the pause of a refused connection.
    static constexpr int kGoodPlayMs = 10000;
    static constexpr int kShortPlayPauseMaxMs = simple_tcp::kRefusedPauseMs;
    // The lines of sessions that follow one another without a good one
    // between them go out for one session in this period.
    static constexpr int kSessionLogPeriodMs = 30000;
    static constexpr int kKeepAliveSeconds = 31;

    tiny_rtsp();
    ~tiny_rtsp();

    int open_rtsp(const char* url, unsigned id, libstreamin_callback_i* cb) override;
    int close_rtsp() override;
    int on_mb(const char* data, int len) override;

    // Pieces of the session, reachable for tests.
    int _parse_url();
    // A session on a connected socket, without the client thread (the
    // received bytes come through on_mb): as a connection to the URL's
    // server, up to the OPTIONS sent. 0, or -1 for a URL that is none.
    int _open_on_socket(const std::string& url, int fd, libstreamin_callback_i* cb);
    const std::string& url() const { return m_url; }
    const std::string& host() const { return m_host; }
    const std::string& port() const { return m_port; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }

    // Appends formatted text to buf (size bytes including the NUL); returns
    // the length the whole text would have.
    static int strncatf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    static void http_auth_create_response(HTTPAuthType type, const char* user, const char* password, const char* uri,
                                          const char* realm, const char* nonce, const char* method, int size,
                                          char* out);
    static void make_digest_auth(const char* user, const char* password, const char* uri, const char* realm,
                                 const char* nonce, const char* method, int size, char* out);

    friend int tiny_rtsp_running(void* arg);

private:
    int _check_state();
    int _open_rtsp(const std::string& url, unsigned id);
    // Per-connection state reset and URL parse: 0, or -1 for a bad URL.
    int _begin_connection(const std::string& url, unsigned id);
    int _close_rtsp();
    // Whether the lines of the session starting now go out (see
    // kSessionLogPeriodMs); sets them on or off for the calling thread.
    void _gate_session_lines();
    // The pause before the next session, by how the one just ended went.
    int _pause_after_session();
    int _deal_data(const char* data, int len);
    // The messages and packets the ring holds, as far as they are whole:
    // 1 when it is empty, 0 when it waits for more, -1 to end the
    // connection. *packets is set when a packet was dealt with.
    int _deal_held(bool* packets);
    // One whole packet of total bytes: at data, or in m_pkt's block when
    // data is null. -1 for a video packet the depacketizer refuses.
    int _deal_packet(const uint8_t* data, int total);
    int _deal_response(bool* done);
    int _skip_server_request(bool* done);
    int _on_ok(const std::string& text, const std::string& headers);
    int _on_unauthorized(const std::string& status, const std::string& www);
    void _analyse_description(const std::string& text);

    // Request building and sending.
    void _request_line(char* buf, const char* method, const std::string& track);
    void _auth_line(char* buf, const char* method);
    int _send(const char* method, const char* buf);
    int _do_options();
    int _do_describe();
    int _do_setup_video();
    int _do_setup_audio();
    int _do_play();
    int _do_heartbeat();
    int _do_get_parameter();

    libstreamin_callback_i* m_cb = nullptr;
    int m_cseq = 1;
    std::string m_last_request;
    std::string m_session;
    std::string m_audio_track;
    std::string m_video_track = "track1";
    int m_audio_pt = 8;
    int m_video_pt = 96;
    tiny_tcp m_tcp;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    tiny_loop_buffer m_recv{2 * kPendingLimit + tiny_tcp::kReadBytes};
    rtp_package m_pkt;
    bool m_audio_setup = false;
    unsigned m_id = 0;
    int m_width = 0;
    int m_height = 0;
    int m_audio_channels = 0;
    int m_audio_samples = 0;
    std::string m_user;
    std::string m_password;
    std::string m_url;
    std::string m_host;
    std::string m_port;
    std::string m_nonce;
    std::string m_realm;
    HTTPAuthType m_auth_type = HTTP_AUTH_NONE;
    tiny_rtpdec_h264 m_h264;
    tiny_rtpdec_h265 m_h265;
    tiny_rtpdec_pcma m_pcma;
    tiny_rtpdec_aac m_aac;
    int m_video_codec = 0;
    int m_audio_codec = 0;

    // Keep-alive: monotonic time (ms) of the last GET_PARAMETER, and the
    // period in seconds (shortened when the server's session time-out asks
    // for it).
    bool m_keepalive_sent = false;
    int64_t m_last_keepalive = 0;
    int m_keepalive_period = kKeepAliveSeconds;

    // Per connection: interleave channels of the SETUP answers, whether
    // PLAY was answered, and the challenges answered since the last 200.
    int m_video_channel = 0;
    int m_audio_channel = 2;
    bool m_playing = false;
    int m_challenges = 0;

    // Reconnect pacing: when PLAY was answered (monotonic ms), the pause
    // after the next session that ends before kGoodPlayMs, the gate of the
    // session lines and whether the current session's lines go out.
    int64_t m_play_start = 0;
    int m_short_play_pause = kRetryPauseMs;
    // One line a period for the sessions of this client that keep ending
    // early (one cause, this client its one sender).
    std::unique_ptr<OutsideLines> m_session_log = _new_session_log();
    static std::unique_ptr<OutsideLines> _new_session_log() {
        return std::make_unique<OutsideLines>(std::chrono::milliseconds(kSessionLogPeriodMs), 1);
    }
    bool m_session_lines = true;
};

int tiny_rtsp_running(void* arg);

#endif  // TINY_RTSP_H
