// The RTSP server: connections and their framing, request handling, RTSP
// sessions, live streams and the fan-out of their RTP packets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asio_service.h"
#include "sync_map.h"
#include "tiny_rtplive_source.h"
#include "tiny_rtsp_request.h"
#include "tiny_rtsp_session.h"

// The fixed reply texts, exported with the functions.
#define STREAMOUT_EXPORT __attribute__((visibility("default")))
extern "C" {
extern STREAMOUT_EXPORT const char* const okImpl;
extern STREAMOUT_EXPORT const char* const notFind;
extern STREAMOUT_EXPORT const char* const notImpl;
extern STREAMOUT_EXPORT const char* const allowCmd;
extern STREAMOUT_EXPORT const char* const severInfo;
extern STREAMOUT_EXPORT const char* const notAcceptable;
extern STREAMOUT_EXPORT const char* const notAuthorized;
}

// How long a connection may stay without a client that plays, and how long a
// client may keep the data it is sent waiting (milliseconds).
struct tiny_rtsp_limits {
    // A connection that plays nothing is closed once this long passed since
    // its last complete request (or since it opened).
    unsigned idle_ms = 30000;
    // A TCP client whose oldest queued data waited longer than this is
    // dropped; until then a full send queue drops its oldest data.
    unsigned stalled_ms = 5000;
};

class tiny_rtsp_server final : public tiny_rtplive_source_handler {
public:
    // Bytes a connection may hold without a complete request; past it the
    // connection is dropped.
    static constexpr size_t max_pending_text = 65536;
    // A request header section longer than this is refused (400).
    static constexpr size_t max_request_header = 8192;
    // A request URL longer than this is refused (414).
    static constexpr size_t max_request_url = 1024;
    // Stream paths hold at most this many characters.
    static constexpr size_t max_path = 255;
    // A DESCRIBE of a stream whose audio cannot be described before its
    // first frame waits this long at most for that frame (looking every
    // describe_poll_ms), then describes what is known.
    static constexpr unsigned describe_wait_ms = 2000;
    static constexpr unsigned describe_poll_ms = 50;

    typedef tiny_rtsp_limits limits;

    explicit tiny_rtsp_server(const limits& l = limits());
    // Over a network service made by the caller (not started), which the
    // server takes over.
    tiny_rtsp_server(asio_service::asio_service* service, const limits& l);
    ~tiny_rtsp_server();
    tiny_rtsp_server(const tiny_rtsp_server&) = delete;
    tiny_rtsp_server& operator=(const tiny_rtsp_server&) = delete;

    int start_rtsp_server(short port);
    int stop_rtsp_server();
    int open_live_source(int video_type, int audio_type, const char* path, void* audio_params);
    int close_live_source(int stream_id);
    int push_live_video_data(int stream_id, void* data, int length, unsigned pts_ms);
    int push_live_audio_data(int stream_id, void* data, int length, unsigned pts_ms);
    int status(int stream_id, int* online);

    // Fan-out (pushing threads)
    int on_rtp_audio(int stream_id, void* packet, unsigned length) override;
    int on_rtp_video(int stream_id, void* packet, unsigned length, bool key) override;
    bool has_audience(int stream_id) override;
    void on_rtp_frame(int stream_id, int media, const rtp_frame_ptr& frame) override;

    // Connection callbacks (network thread; close also on the stopping thread)
    void on_tcp_accept(uint64_t id, const std::string& name);
    void on_tcp_connect(const std::string& host, const std::string& port, uint64_t id, void* ctx);
    void on_tcp_recv(uint64_t id, axis::shared_buffer& data);
    void on_tcp_send(uint64_t id, axis::shared_buffer& data, unsigned size);
    void on_tcp_close(uint64_t id);

    // What a SETUP asked for: interleaved channels, or the client's UDP ports.
    struct transport_request {
        bool tcp = false;
        int rtp = 0;
        int rtcp = 1;
    };
    // The first transport of a Transport header that is served (unicast
    // RTP/AVP over UDP with the client's ports, or interleaved over TCP with
    // channels up to 255); false when none is.
    static bool parse_transport(const std::string& header, transport_request& out);

    // The framing of a connection's bytes: the next whole message taken off
    // the front of the text.
    enum message_kind {
        need_more,    // nothing complete yet; the text is kept
        interleaved,  // '$' frame: channel and body
        request,      // header (up to its empty line) and body
        refused,      // header (or Content-Length) over its bound; header set
    };
    struct rtsp_message {
        int channel = 0;
        std::string header;
        std::string body;
    };
    static message_kind take_message(std::string& text, rtsp_message& out);

    static unsigned getContentLength(const std::string& header, bool* valid = nullptr);
    static const char* url_to_srcid(const char* url);
    bool find_source(const std::string& path);
    bool find_source(std::shared_ptr<tiny_rtplive_source>& out, const std::string& path);
    static std::string gmt();
    static std::string make_session_id();
    static axis::shared_buffer string_to_sb(const std::string& text);

private:
    typedef std::shared_ptr<tiny_rtsp_session> session_ptr;
    typedef std::shared_ptr<tiny_rtplive_source> source_ptr;

    void dofetch(uint64_t id, axis::shared_buffer& data);
    void handle_rtsp_request(uint64_t id, const std::string& header, const std::string& body);
    void deal_opttions(uint64_t id, tiny_rtsp_request& req);
    void deal_describe(uint64_t id, tiny_rtsp_request& req, const std::string& header);
    // The waiting DESCRIBE of a connection, looked at again; the requests
    // that came meanwhile follow its answer.
    void continue_describe(uint64_t id);
    void answer_describe(uint64_t id, tiny_rtsp_request& req, const std::shared_ptr<tiny_rtplive_source>& src);
    void deal_setup(uint64_t id, tiny_rtsp_request& req);
    void deal_play(uint64_t id, tiny_rtsp_request& req);
    void deal_pause(uint64_t id, tiny_rtsp_request& req);
    void deal_get_parameter(uint64_t id, tiny_rtsp_request& req);
    void deal_set_paramer(uint64_t id, tiny_rtsp_request& req);
    void deal_teardown(uint64_t id, tiny_rtsp_request& req);
    void deal_badrequest(uint64_t id, tiny_rtsp_request& req);
    void deal_refused(uint64_t id, const std::string& status_line, tiny_rtsp_request* req);
    void send_not_found(uint64_t id, tiny_rtsp_request& req);
    // "200 OK" with the CSeq and, when the request had one, the Session.
    void send_ok(uint64_t id, tiny_rtsp_request& req);
    void tcp_send(uint64_t id, std::ostringstream& reply);
    void fan_out(int stream_id, int media, const void* packet, unsigned length);
    // The sessions that play each stream, rebuilt whenever one starts or
    // stops playing; the pushing threads read a snapshot.
    typedef std::vector<session_ptr> audience_t;
    std::shared_ptr<const audience_t> audience(int stream_id);
    void update_audience();
    // Closes connections that played nothing for the idle time (network
    // thread, every second).
    void check_idle();
    void touch(uint64_t id);

    struct connection {
        uint64_t id;
        uint64_t last_request_ms;
    };

    limits limits_;
    int next_stream_id_ = 1;
    // Guards audience_ (the map of snapshots). A leaf: a pushing thread
    // takes its stream's snapshot and lets go before it calls the sessions
    // (whose transport lock is next in the order); update_audience reads
    // the session table first and takes this lock only to swap the map in.
    // The sync_maps below each hold their lock for one operation only and
    // are never held while another lock is taken.
    std::mutex audience_mutex_;
    std::map<int, std::shared_ptr<const audience_t>> audience_;
    sync_map<uint64_t, connection> connections_;
    asio_service::asio_service* service_;
    sync_map<uint64_t, session_ptr> sessions_;
    sync_map<uint64_t, std::string> texts_;
    // DESCRIBEs waiting for their stream's first audio frame, by connection.
    struct pending_describe {
        std::string header;  // the request
        uint64_t until_ms;
    };
    sync_map<uint64_t, pending_describe> describing_;
    sync_map<int, source_ptr> sources_;
};
