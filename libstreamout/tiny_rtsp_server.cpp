/*
 * Serves live streams over RTSP. The network service delivers a connection's bytes to dofetch,
 * which cuts them into messages, and handle_rtsp_request passes a well-formed request to its deal_
 * method, which queues a reply. DESCRIBE creates the session kept under the connection id, SETUP
 * gives it a transport, and PLAY ties it to a stream through a non-zero source id. After such a
 * change update_audience publishes new per-stream lists of sessions. Threads that push media read
 * those lists in on_rtp_frame and fan_out and never walk the session table for a packet.
 */
#include "tiny_rtsp_server.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "log_info.h"
#include "tcp_session.h"
#include "tiny_util.h"

extern "C" {
// These texts carry no line break of their own; the code that builds a reply adds kCrlf after
// them.
const char* const okImpl = "RTSP/1.0 200 OK";
const char* const notFind = "RTSP/1.0 404 ";
const char* const notImpl = "RTSP/1.0 501 Not Implemented";
// The list has to agree with the methods that handle_rtsp_request dispatches, since clients choose
// their requests by it.
const char* const allowCmd =
    "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";
const char* const severInfo =
    "Server: 5A20B043-3847-48B9-8C99-8B02C501F0D4";
const char* const notAcceptable =
    "RTSP/1.0 406 Not Acceptable";
const char* const notAuthorized =
    "RTSP/1.0 401 Unauthorized";
}

namespace {
const char* const kCrlf = "\r\n";
}

using boost::placeholders::_1;
using boost::placeholders::_2;
using boost::placeholders::_3;
using boost::placeholders::_4;

tiny_rtsp_server::tiny_rtsp_server(const limits& l) : limits_(l), service_(asio_service::create()) {}

// The destructor stops and destroys service_ whichever constructor set it, so the caller must not
// destroy it as well.
tiny_rtsp_server::tiny_rtsp_server(asio_service::asio_service* service, const limits& l)
    : limits_(l), service_(service) {}

tiny_rtsp_server::~tiny_rtsp_server() {
    // The handlers hold a bare this pointer, so the service stops before the tables are emptied.
    // Sessions were given service_ when they were made, so they are released before it is
    // destroyed.
    service_->stop();
    sources_.clear();
    texts_.clear();
    sessions_.clear();
    service_->destroy();
}

int tiny_rtsp_server::start_rtsp_server(short port) {
    asio_service::tcp_handle h;
    h.accept_handler = boost::bind(&tiny_rtsp_server::on_tcp_accept, this, _1, _2);
    h.connect_handler = boost::bind(&tiny_rtsp_server::on_tcp_connect, this, _1, _2, _3, _4);
    h.recv_handler = boost::bind(&tiny_rtsp_server::on_tcp_recv, this, _1, _2);
    // No send handler: on_tcp_send would do nothing, and without one a
    // write made from a pushing thread needs no report on the network thread.
    h.close_handler = boost::bind(&tiny_rtsp_server::on_tcp_close, this, _1);
    // Handlers, timeout and timer are in place before the port is opened and the service started,
    // so the first connection already finds them.
    service_->tcp_set_handle(h);
    service_->tcp_set_send_timeout(limits_.stalled_ms);
    service_->timer_set_handle(boost::bind(&tiny_rtsp_server::check_idle, this));
    // The check runs four times per idle period but at least once a second: 30000 ms gives 1000,
    // 2000 ms gives 501. The added 1 keeps the interval above zero when idle_ms is below 4.
    service_->timer_set_interval(limits_.idle_ms / 4 < 1000 ? limits_.idle_ms / 4 + 1 : 1000);
    try {
        // A port that cannot be opened may show as false or as an exception; both become -1, and
        // the service is then not started.
        if (!service_->tcp_accept_sync("rtsp_string", "0.0.0.0", static_cast<int>(port),
                                       asio_service::split_raw, true))
            return -1;
    } catch (const std::exception&) {
        return -1;
    }
    service_->start();
    return 0;
}

int tiny_rtsp_server::stop_rtsp_server() {
    service_->stop();
    return 0;
}

int tiny_rtsp_server::open_live_source(int video_type, int audio_type, const char* path,
                                       void* audio_params) {
    // Ids start at 1 because a session's source id of 0 means that it plays nothing. The id is
    // used up even when the open is refused below, so ids may have gaps.
    int id = next_stream_id_++;
    char buf[max_path + 1];
    if (path) {
        // A longer path would not fit the path buffer: refused, not cut.
        if (std::strlen(path) > max_path) return -1;
        std::snprintf(buf, sizeof buf, "%s", path);
    } else {
        // The first stream opened without a path gets "/1" if no open came before it, which is
        // also the path find_source takes for an empty one.
        std::snprintf(buf, sizeof buf, "/%d", id);
    }
    if (find_source(buf)) return -1;
    // The source gets this server as its handler: packets it makes from pushed data come back
    // through on_rtp_frame, on_rtp_video or on_rtp_audio.
    source_ptr src = std::make_shared<tiny_rtplive_source>(id, buf, audio_params, video_type,
                                                           audio_type, this);
    sources_.insert(id, src);
    return id;
}

int tiny_rtsp_server::close_live_source(int stream_id) { return sources_.erase(stream_id); }

int tiny_rtsp_server::push_live_video_data(int stream_id, void* data, int length,
                                           unsigned pts_ms) {
    source_ptr src;
    if (sources_.find(stream_id, src) != 0) return -1;
    // Null data or a negative length is passed on as length 0, so the cast to unsigned cannot
    // produce a huge size.
    if (!data || length < 0) length = 0;
    return src->push_video_data(data, static_cast<unsigned>(length), pts_ms);
}

int tiny_rtsp_server::push_live_audio_data(int stream_id, void* data, int length,
                                           unsigned pts_ms) {
    source_ptr src;
    // An unknown stream gives -2 here, but -1 in the video counterpart.
    if (sources_.find(stream_id, src) != 0) return -2;
    if (!data || length < 0) length = 0;
    return src->push_audio_data(data, static_cast<unsigned>(length), pts_ms);
}

// Returns the number of sessions that play the stream, or -1 for an unknown id, in which case
// online is left untouched. The count comes from the session table itself, not from the audience
// snapshot.
int tiny_rtsp_server::status(int stream_id, int* online) {
    source_ptr src;
    if (sources_.find(stream_id, src) != 0) return -1;
    if (online) *online = src->is_online() ? 1 : 0;
    std::vector<session_ptr> all;
    sessions_.get_all_val(all);
    int playing = 0;
    for (const session_ptr& s : all) playing += s->is_play(stream_id) ? 1 : 0;
    return playing;
}

// ---- fan-out ----

std::shared_ptr<const tiny_rtsp_server::audience_t> tiny_rtsp_server::audience(int stream_id) {
    // The lock covers only the copying of the shared pointer. The caller's copy keeps the list and
    // its sessions alive even if update_audience replaces the map meanwhile.
    std::lock_guard<std::mutex> lock(audience_mutex_);
    std::map<int, std::shared_ptr<const audience_t>>::const_iterator it = audience_.find(stream_id);
    return it == audience_.end() ? nullptr : it->second;
}

// Must run after a session's source id or its place in sessions_ has changed, because it reads
// both. It builds new lists and never edits a published one, so threads can walk an old list
// without a lock.
void tiny_rtsp_server::update_audience() {
    std::vector<session_ptr> all;
    sessions_.get_all_val(all);
    std::map<int, std::shared_ptr<audience_t>> fresh;
    for (const session_ptr& s : all) {
        int stream = s->get_srcid();
        // Sessions that play nothing get no entry, so a list exists only with at least one session
        // in it. has_audience relies on this when it tests for null alone.
        if (stream == 0) continue;
        std::shared_ptr<audience_t>& list = fresh[stream];
        if (!list) list = std::make_shared<audience_t>();
        list->push_back(s);
    }
    std::lock_guard<std::mutex> lock(audience_mutex_);
    audience_.clear();
    for (auto& kv : fresh) audience_[kv.first] = kv.second;
}

bool tiny_rtsp_server::has_audience(int stream_id) { return audience(stream_id) != nullptr; }

namespace {
// The packets of one frame as written to the clients of one interleaved
// channel: the frame's own bytes when its headers carry that channel, else
// each packet behind a header of this view's own.
struct interleaved_view : axis::gather_buffer {
    interleaved_view(const rtp_frame_ptr& f, unsigned char channel) : frame(f) {
        if (channel == f->channel()) {
            add(f->data(), static_cast<uint32_t>(f->size()));
            return;
        }
        // The vector gets its full size before addresses into it are passed to add; growing it
        // later could move the bytes. Three packets need 12 bytes here and give six pieces:
        // header, packet, header, packet and so on.
        headers.resize(4 * f->count());
        for (size_t i = 0; i < f->count(); ++i) {
            unsigned char* h = &headers[4 * i];
            // The four bytes are copied from the frame's own header and only the channel byte is
            // changed, so the length field stays as it was.
            std::memcpy(h, f->header(i), 4);
            h[1] = channel;
        }
        for (size_t i = 0; i < f->count(); ++i) {
            add(&headers[4 * i], 4);
            add(f->packet(i), f->length(i));
        }
    }
    // Held so that the packet bytes given to add live as long as the view, which may still be
    // queued after on_rtp_frame has returned.
    rtp_frame_ptr frame;
    std::vector<unsigned char> headers;
};
}  // namespace

// Sends one packetized frame to the sessions that play the stream. With TCP clients on channels 0,
// 0 and 2, the first sets the frame's channel to 0 and creates a view of the frame's bytes, the
// second shares that view, and the third gets a view with headers of its own.
void tiny_rtsp_server::on_rtp_frame(int stream_id, int media, const rtp_frame_ptr& frame) {
    std::shared_ptr<const audience_t> list = audience(stream_id);
    if (!list) return;
    // The frame was packetized once; UDP clients are sent from it here, TCP
    // clients share one view per channel, all handed to the network thread
    // in one go.
    asio_service::gather_list writes;
    // A short list searched in order, with one entry for each distinct channel in use for this
    // frame.
    std::vector<std::pair<int, axis::shared_gather>> views;
    for (const session_ptr& s : *list) {
        // A session that stopped playing after the list was taken is skipped.
        if (!s->is_play(stream_id)) continue;
        int channel = 0;
        if (!s->tcp_channel(media, channel)) {
            s->send_udp_frame(media, *frame);
            continue;
        }
        // The frame's headers are changed only while no view exists. Later it would alter the
        // channel under a view that already points at those bytes.
        if (views.empty()) frame->set_channel(static_cast<unsigned char>(channel));
        axis::shared_gather view;
        for (const auto& v : views)
            if (v.first == channel) view = v.second;
        if (!view) {
            view = boost::make_shared<interleaved_view>(frame, static_cast<unsigned char>(channel));
            views.push_back(std::make_pair(channel, view));
        }
        writes.push_back(std::make_pair(s->get_netid(), view));
    }
    if (!writes.empty()) service_->tcp_post_gather(writes);
}

// The path for single packets: each session in the snapshot that still plays gets the packet
// through deliver, without the shared views of on_rtp_frame.
void tiny_rtsp_server::fan_out(int stream_id, int media, const void* packet, unsigned length) {
    std::shared_ptr<const audience_t> list = audience(stream_id);
    if (!list) return;
    for (const session_ptr& s : *list) {
        if (s->is_play(stream_id)) s->deliver(media, packet, length);
    }
}

int tiny_rtsp_server::on_rtp_video(int stream_id, void* packet, unsigned length, bool) {
    fan_out(stream_id, tiny_rtsp_session::media_video, packet, length);
    return 0;
}

int tiny_rtsp_server::on_rtp_audio(int stream_id, void* packet, unsigned length) {
    fan_out(stream_id, tiny_rtsp_session::media_audio, packet, length);
    return 0;
}

// ---- connections ----

void tiny_rtsp_server::on_tcp_accept(uint64_t id, const std::string&) {
    // Starts the idle clock at once, so that a connection that never sends a request is closed
    // too.
    touch(id);
    log_info("tcp accept: %d\r\n", static_cast<int>(id));
}

// Records the time that check_idle measures from. Interleaved packets from the client do not come
// through here, so they do not count as requests.
void tiny_rtsp_server::touch(uint64_t id) {
    connections_.insert(id, connection{id, asio_service::steady_ms()});
}

void tiny_rtsp_server::check_idle() {
    std::vector<connection> all;
    connections_.get_all_val(all);
    uint64_t now = asio_service::steady_ms();
    for (const connection& c : all) {
        if (now - c.last_request_ms <= limits_.idle_ms) continue;
        session_ptr session;
        // A playing session is exempt however long ago its last request was. One that has been
        // described or set up but does not play is not.
        if (sessions_.find(c.id, session) == 0 && session->get_srcid() != 0) continue;
        // A connection that asks for nothing and plays nothing holds a
        // descriptor that others need.
        log_info("rtsp connection %llu idle for %llu ms, closed\r\n",
                 static_cast<unsigned long long>(c.id),
                 static_cast<unsigned long long>(now - c.last_request_ms));
        // Only the stop is asked for here; the tables are cleaned up in on_tcp_close.
        service_->tcp_stop(c.id);
    }
}

void tiny_rtsp_server::on_tcp_connect(const std::string&, const std::string&, uint64_t, void*) {}

void tiny_rtsp_server::on_tcp_recv(uint64_t id, axis::shared_buffer& data) { dofetch(id, data); }

void tiny_rtsp_server::on_tcp_send(uint64_t, axis::shared_buffer&, unsigned) {}

void tiny_rtsp_server::on_tcp_close(uint64_t id) {
    session_ptr session;
    // The session leaves the table before the audience is rebuilt, otherwise the new list would
    // still contain it. Without a playing session the lists do not change and the rebuild is
    // spared.
    if (sessions_.find_erase(id, session) == 0 && session->get_srcid() != 0) update_audience();
    texts_.erase(id);
    // This is also what ends a waiting DESCRIBE: the next continue_describe finds no entry and
    // returns.
    describing_.erase(id);
    connections_.erase(id);
    log_info("tcp close: %d\r\n", static_cast<int>(id));
}

tiny_rtsp_server::message_kind tiny_rtsp_server::take_message(std::string& text,
                                                                rtsp_message& out) {
    // An interleaved packet from the client (an RTCP report) is taken whole,
    // also when a request follows it in the same read.
    if (text.size() >= 4 && text[0] == '$') {
        // The length is two bytes, high byte first: 0x01 0x2C gives 300, so the whole packet takes
        // 304 bytes with its four-byte prefix.
        size_t len = (static_cast<unsigned char>(text[2]) << 8) | static_cast<unsigned char>(text[3]);
        if (text.size() < len + 4) return need_more;
        out.channel = static_cast<unsigned char>(text[1]);
        out.body.assign(text, 4, len);
        text.erase(0, len + 4);
        return interleaved;
    }
    size_t p = text.find("\r\n\r\n");
    if (p == std::string::npos) return need_more;
    // The header keeps its closing empty line, so its size is also the offset at which the body
    // starts.
    out.header = text.substr(0, p + 4);
    unsigned n = getContentLength(out.header);
    // Over-long requests cannot be answered, nor what follows them framed.
    if (out.header.size() > max_request_header || n > max_pending_text) return refused;
    // Nothing has been removed from text yet, so the same header is parsed again when more bytes
    // come. The subtraction cannot wrap, as the header is a prefix of text.
    if (n != 0 && text.size() - out.header.size() < n) return need_more;
    out.body = text.substr(out.header.size(), n);
    text.erase(0, out.header.size() + n);
    return request;
}

// Joins the bytes left from earlier reads with the new ones and handles the complete messages in
// order; what remains goes back into texts_. continue_describe calls it with an empty buffer to
// resume requests that were held back.
void tiny_rtsp_server::dofetch(uint64_t id, axis::shared_buffer& data) {
    std::string text;
    texts_.find_erase(id, text);
    if (data.size() > 0) text.append(reinterpret_cast<const char*>(data.raw_data()), data.size());
    rtsp_message m;
    pending_describe waiting;
    // Requests behind a waiting DESCRIBE wait for its answer.
    while (describing_.find(id, waiting) != 0) {
        message_kind kind = take_message(text, m);
        if (kind == need_more) break;
        if (kind == interleaved) continue;  // nothing is done with client RTCP
        if (kind == refused) {
            // Refused, and the connection is ended: what follows could not
            // be framed reliably.
            tiny_rtsp_request req;
            req.load(m.header);
            deal_refused(id, "RTSP/1.0 400 Bad Request", &req);
            texts_.erase(id);
            // The close is queued behind the reply's write.
            asio_service::asio_service* service = service_;
            service_->post([service, id]() { service->tcp_stop(id); });
            return;
        }
        handle_rtsp_request(id, m.header, m.body);
    }
    // Text that never completes a request is bounded: the connection goes.
    // (An interleaved packet waiting for its end is at most 65539 bytes.)
    if (text.size() > max_pending_text && text[0] != '$') {
        service_->tcp_stop(id);
        return;
    }
    if (!text.empty()) texts_.insert(id, text);
}

// Returns 12 for "Content-Length: 12". A missing field also gives 0; valid tells that case from a
// field whose value is 0.
unsigned tiny_rtsp_server::getContentLength(const std::string& header, bool* valid) {
    size_t pos = header.find("Content-Length: ");
    if (valid) *valid = false;
    if (pos == std::string::npos) return 0;
    size_t start = pos + std::strlen("Content-Length: ");
    size_t end = header.find("\r\n", start);
    if (end == std::string::npos) return 0;
    if (valid) *valid = true;
    // A negative value turns into a huge unsigned one and never completes.
    return static_cast<unsigned>(std::atoi(header.substr(start, end - start).c_str()));
}

const char* tiny_rtsp_server::url_to_srcid(const char* url) {
    if (std::strncmp(url, "rtsp://", 7) != 0) return url;
    const char* p = url + 7;
    while (*p == '/') ++p;
    while (*p && *p != '/') ++p;
    return p;
}

bool tiny_rtsp_server::find_source(const std::string& path) {
    source_ptr unused;
    return find_source(unused, path);
}

bool tiny_rtsp_server::find_source(source_ptr& out, const std::string& path) {
    // A URL without a path selects the stream at "/1". Other paths must match a source's path
    // exactly.
    std::string wanted = path.empty() || path == "/" ? "/1" : path;
    std::vector<source_ptr> all;
    sources_.get_all_val(all);
    for (const source_ptr& s : all) {
        // An offline source is passed over, so it is reported as not found just like an unknown
        // path.
        if (s->source_path() == wanted && s->is_online()) {
            out = s;
            return true;
        }
    }
    return false;
}

std::string tiny_rtsp_server::gmt() {
    time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[128];
    // On a result of 0 strftime leaves the buffer's contents undefined, so it is made an empty
    // string.
    if (std::strftime(text, sizeof text, "%a, %b %d %Y %X GMT", &local) == 0) text[0] = '\0';
    return text;
}

std::string tiny_rtsp_server::make_session_id() { return std::to_string(std::rand()); }

axis::shared_buffer tiny_rtsp_server::string_to_sb(const std::string& text) {
    axis::shared_buffer b;
    b.resize(static_cast<uint32_t>(text.size()));
    // An empty text skips the copy, as an empty buffer need not have a valid address.
    if (!text.empty()) std::memcpy(b.raw_data(), text.data(), text.size());
    return b;
}

void tiny_rtsp_server::tcp_send(uint64_t id, std::ostringstream& reply) {
    std::string text = reply.str();
    log_info("\r\n%s\r\n", text.c_str());
    axis::shared_buffer b = string_to_sb(text);
    service_->tcp_send(id, b);
}

// ---- requests ----

void tiny_rtsp_server::handle_rtsp_request(uint64_t id, const std::string& header,
                                           const std::string&) {
    log_info("\r\n%s", header.c_str());
    // Done before the checks, so a request that is refused below also restarts the idle clock.
    touch(id);
    tiny_rtsp_request req;
    // The checks run from the form of the request line to its version and the URL's length, and
    // the first that fails decides the status. The connection stays open, since take_message has
    // already found where the next request begins.
    if (!req.load(header)) {
        deal_refused(id, "RTSP/1.0 400 Bad Request", &req);
        return;
    }
    if (req.get_version() != "RTSP/1.0") {
        deal_refused(id, "RTSP/1.0 505 RTSP Version Not Supported", &req);
        return;
    }
    if (req.get_url().size() > max_request_url) {
        deal_refused(id, "RTSP/1.0 414 Request-URI Too Long", &req);
        return;
    }
    std::string cmd = req.get_cmd();
    // Method names are compared exactly, so "options" in small letters ends in deal_badrequest.
    if (cmd == "OPTIONS") deal_opttions(id, req);
    else if (cmd == "DESCRIBE") deal_describe(id, req, header);
    else if (cmd == "SETUP") deal_setup(id, req);
    else if (cmd == "PLAY") deal_play(id, req);
    else if (cmd == "PAUSE") deal_pause(id, req);
    else if (cmd == "GET_PARAMETER") deal_get_parameter(id, req);
    else if (cmd == "SET_PARAMETER") deal_set_paramer(id, req);
    else if (cmd == "TEARDOWN") deal_teardown(id, req);
    else deal_badrequest(id, req);
}

void tiny_rtsp_server::deal_opttions(uint64_t id, tiny_rtsp_request& req) {
    std::ostringstream r;
    r << okImpl << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf;
    std::string session = req.get_param("Session");
    if (!session.empty()) r << "Session: " << session << kCrlf;
    r << allowCmd << kCrlf << "Data: " << gmt() << kCrlf << severInfo << kCrlf << kCrlf;
    tcp_send(id, r);
}

void tiny_rtsp_server::send_not_found(uint64_t id, tiny_rtsp_request& req) {
    // The request URL stands in place of a reason phrase. The CSeq is added
    // so that clients can match the answer to their request.
    std::ostringstream r;
    r << notFind << req.get_url() << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf << kCrlf;
    tcp_send(id, r);
}

void tiny_rtsp_server::deal_refused(uint64_t id, const std::string& status_line,
                                    tiny_rtsp_request* req) {
    std::ostringstream r;
    r << status_line << kCrlf;
    if (req) r << "CSeq: " << req->get_param("CSeq") << kCrlf;
    r << kCrlf;
    tcp_send(id, r);
}

void tiny_rtsp_server::send_ok(uint64_t id, tiny_rtsp_request& req) {
    std::ostringstream r;
    r << okImpl << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf << severInfo << kCrlf;
    std::string session = req.get_param("Session");
    if (!session.empty()) r << "Session: " << session << kCrlf;
    r << kCrlf;
    tcp_send(id, r);
}

void tiny_rtsp_server::deal_describe(uint64_t id, tiny_rtsp_request& req, const std::string& header) {
    std::string url = req.get_url();
    source_ptr src;
    if (!find_source(src, url_to_srcid(url.c_str()))) {
        send_not_found(id, req);
        return;
    }
    if (src->audio_awaits_frame()) {
        // A client that joins as the stream starts (its AAC frames follow
        // the video's) is offered the audio too.
        describing_.insert(id, pending_describe{header, asio_service::steady_ms() + describe_wait_ms});
        boost::function<void()> again = [this, id] { continue_describe(id); };
        service_->schedule(describe_poll_ms, again);
        return;
    }
    answer_describe(id, req, src);
}

void tiny_rtsp_server::continue_describe(uint64_t id) {
    pending_describe p;
    // The timer carries only the connection id, so the state is looked up afresh and nothing
    // dangles if the connection closed in between.
    if (describing_.find(id, p) != 0) return;  // the connection has gone
    tiny_rtsp_request req;
    req.load(p.header);
    source_ptr src;
    // The source is searched for again at each look, because the stream may have been closed
    // during the wait; the client then gets a 404.
    bool found = find_source(src, url_to_srcid(req.get_url().c_str()));
    if (found && src->audio_awaits_frame() && asio_service::steady_ms() < p.until_ms) {
        boost::function<void()> again = [this, id] { continue_describe(id); };
        service_->schedule(describe_poll_ms, again);
        return;
    }
    // The entry must go before dofetch is called, or its loop would stop at once. The answer is
    // queued first, so replies keep the order of the requests.
    describing_.erase(id);
    if (found)
        answer_describe(id, req, src);
    else
        send_not_found(id, req);
    axis::shared_buffer none;
    dofetch(id, none);
}

// Each answered DESCRIBE gives the connection a new session, so transports set up on the earlier
// one are no longer used and the client has to send SETUP again.
void tiny_rtsp_server::answer_describe(uint64_t id, tiny_rtsp_request& req, const source_ptr& src) {
    std::string url = req.get_url();
    // The session knows which media the client was offered: a SETUP
    // without a track id then gets the one described.
    bool video = false, audio = false;
    std::string sdp = src->generate_sdp(&video, &audio);
    session_ptr session = std::make_shared<tiny_rtsp_session>(service_, id, video, audio);
    session->set_video_ssrcid(src->get_video_ssid());
    session->set_audio_ssrcid(src->get_audio_ssid());
    session_ptr old;
    bool was_playing = sessions_.find(id, old) == 0 && old->get_srcid() != 0;
    // A pushing thread may still hold the old session through a snapshot. Setting its source id to
    // 0 makes the is_play test skip it there.
    if (was_playing) old->set_srcid(0);
    sessions_.insert(id, session);
    // Runs after the new session has taken the old one's place, so that the rebuilt lists no
    // longer hold the old one.
    if (was_playing) update_audience();
    std::ostringstream r;
    r << okImpl << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf << severInfo << kCrlf
      << "Content-Base: " << url << kCrlf << "Content-Type: application/sdp" << kCrlf
      << "Content-Length: " << sdp.size() << kCrlf << kCrlf << sdp;
    tcp_send(id, r);
}

namespace {
bool equals_nocase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// "a-b" or "a" (b then stays as given); false unless a is a number.
bool parse_range(const std::string& text, int& a, int& b) {
    // "5000-5001" sets both numbers, "5000" sets only a, and "5000-" or "5000x" fails. The outputs
    // may have been written even when the result is false.
    char* end = nullptr;
    long first = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || first < 0 || first > 65535) return false;
    a = static_cast<int>(first);
    if (*end == '-') {
        const char* second = end + 1;
        long last = std::strtol(second, &end, 10);
        if (end == second || last < 0 || last > 65535) return false;
        b = static_cast<int>(last);
    }
    return *end == '\0';
}

// One transport spec of a Transport header: "RTP/AVP[/UDP|/TCP];params".
bool parse_one_transport(const std::string& spec, tiny_rtsp_server::transport_request& out) {
    std::vector<std::string> parts;
    splite(spec, ";", parts);
    if (parts.empty()) return false;
    std::string proto = parts[0];
    // For text of blanks only, find_first_not_of gives npos and the whole string is erased. On the
    // next line npos + 1 wraps to 0, which is harmless on the empty string.
    proto.erase(0, proto.find_first_not_of(" \t"));
    proto.erase(proto.find_last_not_of(" \t") + 1);
    // Filled apart from out, so a spec that fails halfway leaves nothing behind for the next one
    // tried.
    tiny_rtsp_server::transport_request t;
    if (equals_nocase(proto, "RTP/AVP/TCP")) t.tcp = true;
    else if (!equals_nocase(proto, "RTP/AVP") && !equals_nocase(proto, "RTP/AVP/UDP")) return false;
    bool have_ports = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (equals_nocase(p, "multicast")) return false;
        size_t eq = p.find('=');
        std::string name = p.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : p.substr(eq + 1);
        if (t.tcp && equals_nocase(name, "interleaved")) {
            t.rtp = 0;
            t.rtcp = 1;
            if (!parse_range(value, t.rtp, t.rtcp)) return false;
            // A channel number has one byte in the interleaved frame.
            if (t.rtp > 255 || t.rtcp > 255) return false;
        } else if (!t.tcp && equals_nocase(name, "client_port")) {
            t.rtp = 0;
            // The -1 marks a missing second port: "client_port=5000" becomes 5000 and 5001, while
            // "client_port=5000-5002" is kept as given.
            t.rtcp = -1;
            if (!parse_range(value, t.rtp, t.rtcp) || t.rtp == 0) return false;
            if (t.rtcp < 0) t.rtcp = t.rtp + 1;
            have_ports = true;
        } else if (equals_nocase(name, "destination") && !value.empty()) {
            // Datagrams go to the client that asked for them, nowhere else.
            return false;
        }
    }
    // Datagrams need the client's ports.
    if (!t.tcp && !have_ports) return false;
    out = t;
    return true;
}
}  // namespace

// Specs are tried in the client's order. For "RTP/AVP;multicast,RTP/AVP/TCP;interleaved=0-1" the
// first is rejected and the second is used.
bool tiny_rtsp_server::parse_transport(const std::string& header, transport_request& out) {
    std::vector<std::string> specs;
    splite(header, ",", specs);
    for (const std::string& spec : specs)
        if (parse_one_transport(spec, out)) return true;
    return false;
}

// Adds a transport for one medium to the session that DESCRIBE made; without that session the
// request is refused. A client sends one SETUP per medium, and failures leave the session in the
// table for another try.
void tiny_rtsp_server::deal_setup(uint64_t id, tiny_rtsp_request& req) {
    session_ptr session;
    if (sessions_.find(id, session) != 0) {
        deal_refused(id, "RTSP/1.0 455 Method Not Valid in This State", &req);
        return;
    }
    transport_request t;
    if (!parse_transport(req.get_param("Transport"), t)) {
        deal_refused(id, "RTSP/1.0 461 Unsupported Transport", &req);
        return;
    }
    std::string session_id = req.get_param("Session");
    int media = session->media_for_setup(req.get_url());
    if (media < 0) {
        send_not_found(id, req);
        return;
    }
    std::ostringstream r;
    if (t.tcp) {
        session->add_rtpid_rtcpid(std::make_pair(t.rtp, t.rtcp), media);
        // An id sent by the client is echoed, so its second SETUP stays in the same session; a new
        // one is made only when none came. The server itself finds sessions by connection id.
        if (session_id.empty()) session_id = make_session_id();
        r << okImpl << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf << severInfo << kCrlf
          << "Transport: RTP/AVP/TCP;unicast;interleaved=" << t.rtp << "-" << t.rtcp << kCrlf
          << "Session: " << session_id << kCrlf << kCrlf;
        tcp_send(id, r);
        return;
    }
    std::string address;
    unsigned short peer_port = 0;
    int server_port = 0;
    // The address of the TCP peer becomes the target of the datagrams, so it must be known before
    // add_udp_port runs. That call also supplies the server_port named in the reply.
    if (!service_->tcp_id_to_address(id, address, peer_port) ||
        !session->add_udp_port(address, std::make_pair(t.rtp, t.rtcp), server_port, media)) {
        deal_refused(id, "RTSP/1.0 461 Unsupported Transport", &req);
        return;
    }
    if (session_id.empty()) session_id = make_session_id();
    int ssrc = media == tiny_rtsp_session::media_video ? session->get_video_ssrcid()
                                                       : session->get_audio_ssrcid();
    r << okImpl << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf << severInfo << kCrlf
      << "Transport: RTP/AVP;unicast;destination=" << address << ";client_port=" << t.rtp << "-"
      << t.rtcp << ";server_port=" << server_port << "-" << server_port << ";ssrc=" << ssrc
      << kCrlf << "Session: " << session_id << kCrlf << kCrlf;
    tcp_send(id, r);
}

// The stream is chosen by the URL of the PLAY itself, and the session must exist from an earlier
// DESCRIBE on this connection.
void tiny_rtsp_server::deal_play(uint64_t id, tiny_rtsp_request& req) {
    session_ptr session;
    if (sessions_.find(id, session) != 0) {
        deal_refused(id, "RTSP/1.0 454 Session Not Found", &req);
        return;
    }
    std::string url = req.get_url();
    source_ptr src;
    if (!find_source(src, url_to_srcid(url.c_str()))) {
        send_not_found(id, req);
        return;
    }
    // The reply is queued before the session starts playing, so that no
    // interleaved packet reaches the client ahead of it.
    std::ostringstream r;
    r << okImpl << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf << severInfo << kCrlf
      << "Session: " << req.get_param("Session") << kCrlf << kCrlf;
    tcp_send(id, r);
    // The source id is set before the rebuild, which reads it to decide whose list the session
    // joins.
    session->set_srcid(src->source_id());
    update_audience();
}

// The session and its transports stay, so a later PLAY resumes without a new SETUP. Setting the
// source id to 0 stops sessions in old snapshots at once, and the rebuild then drops this one from
// the lists.
void tiny_rtsp_server::deal_pause(uint64_t id, tiny_rtsp_request& req) {
    session_ptr session;
    if (sessions_.find(id, session) != 0) {
        deal_refused(id, "RTSP/1.0 454 Session Not Found", &req);
        return;
    }
    // A live stream cannot be held: the flow stops until the next PLAY.
    session->set_srcid(0);
    update_audience();
    send_ok(id, req);
}

void tiny_rtsp_server::deal_get_parameter(uint64_t id, tiny_rtsp_request& req) {
    // No parameters to report: this is the keep-alive of many clients.
    send_ok(id, req);
}

// Parameters are acknowledged but not applied; a body was already taken off the connection's text
// by take_message.
void tiny_rtsp_server::deal_set_paramer(uint64_t id, tiny_rtsp_request& req) {
    std::ostringstream r;
    r << okImpl << kCrlf << "CSeq: " << req.get_param("CSeq") << kCrlf << allowCmd << kCrlf
      << severInfo << kCrlf << kCrlf;
    tcp_send(id, r);
}

// Removes the session but leaves the connection open: a further PLAY gets 454 until a new
// DESCRIBE, and the idle check applies again.
void tiny_rtsp_server::deal_teardown(uint64_t id, tiny_rtsp_request& req) {
    session_ptr session;
    if (sessions_.find_erase(id, session) != 0) {
        deal_refused(id, "RTSP/1.0 454 Session Not Found", &req);
        return;
    }
    // Needed although the session has left the table, because a snapshot in use by a pushing
    // thread can still refer to it.
    session->set_srcid(0);
    update_audience();
    send_ok(id, req);
}

// Reached by requests that are well formed but whose method is not served, hence 501 and not 400.
void tiny_rtsp_server::deal_badrequest(uint64_t id, tiny_rtsp_request& req) {
    deal_refused(id, notImpl, &req);
}
