/*
 * Runs an RTSP client on a thread of its own: it connects, logs in, walks through OPTIONS,
 * DESCRIBE, SETUP and PLAY, and passes interleaved RTP packets to the depacketizer picked from the
 * description. open_rtsp starts the thread, whose loop in _check_state opens a session, reads
 * until the connection fails and, if need be, pauses before the next. Received bytes enter at
 * on_mb; an answer leads to the next request by m_last_request, not by CSeq, so only one request
 * may be outstanding. close_rtsp ends the loop and joins the thread, except when called on that
 * thread.
 */
#include "tiny_rtsp.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lsi_log.h"
#include "our_md5.h"
#include "tiny_rtsp_tick.h"
#include "common.h"

namespace {

constexpr size_t kRequestBytes = 1024;
constexpr int kMaxRequestHeader = 64 * 1024;

std::string md5_hex(const char* fmt, const char* a, const char* b, const char* c) {
    char text[1024];
    // A null c selects the two-part form, as for "method:uri"; fmt must hold exactly as many %s as
    // there are non-null arguments.
    if (c)
        std::snprintf(text, sizeof text, fmt, a, b, c);
    else
        std::snprintf(text, sizeof text, fmt, a, b);
    char hex[OUR_MD5_HEX_LEN];
    our_MD5Data(text, std::strlen(text), hex);
    return hex;
}

// Value of a parameter of an authentication challenge ("name=value" or
// name="value" after the start, a blank or a comma); false when absent or
// a quoted value has no closing quote.
bool challenge_param(const std::string& v, const char* name, std::string* out) {
    size_t n = std::strlen(name);
    for (size_t pos = v.find(name); pos != std::string::npos; pos = v.find(name, pos + 1)) {
        // A hit inside a longer word does not count: looking for "nonce" passes over "cnonce=",
        // since the character before the hit is a 'c'. The search then goes on one position
        // further.
        if (pos > 0 && v[pos - 1] != ' ' && v[pos - 1] != ',' && v[pos - 1] != '\t') continue;
        size_t p = pos + n;
        while (p < v.size() && v[p] == ' ') ++p;
        if (p >= v.size() || v[p] != '=') continue;
        ++p;
        while (p < v.size() && v[p] == ' ') ++p;
        if (p < v.size() && v[p] == '"') {
            size_t end = v.find('"', p + 1);
            if (end == std::string::npos) return false;
            *out = v.substr(p + 1, end - p - 1);
        } else {
            size_t end = v.find_first_of(", \t", p);
            *out = v.substr(p, end == std::string::npos ? std::string::npos : end - p);
        }
        return true;
    }
    return false;
}

// Lower case is left out on purpose of the match: a request method is upper case, and '_' is
// needed for names such as GET_PARAMETER.
bool is_method_char(uint8_t c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }

// Length of a message whose header ends at head_len: header plus the body
// its Content-Length names (none: no body). -1 when the value is no decimal
// number or the message would not fit within limit bytes.
int message_length(const tiny_rtsp_tick& tick, int head_len, int limit) {
    std::string v = tick.get_values("Content-Length");
    size_t b = v.find_first_not_of(" \t");
    // A missing or blank value means no body, so the message ends with its header.
    if (b == std::string::npos) return head_len <= limit ? head_len : -1;
    size_t e = v.find_last_not_of(" \t");
    int64_t body = 0;
    for (size_t i = b; i <= e; ++i) {
        if (v[i] < '0' || v[i] > '9') return -1;
        body = body * 10 + (v[i] - '0');
        // Checked after each digit, so a value of any number of digits stops the loop long before
        // the 64-bit sum could overflow. With a header of 100 bytes and the value "20" the result
        // is 120.
        if (body > limit) return -1;
    }
    return head_len + body <= limit ? static_cast<int>(head_len + body) : -1;
}

}  // namespace

// ------------------------------------------------------------ authentication

void tiny_rtsp_authentication::set_user_info(const char* user, const char* password) {
    m_user = user;
    m_password = password;
}

void tiny_rtsp_authentication::set_digest_info(const char* uri, const char* realm, const char* nonce) {
    m_uri = uri;
    m_realm = realm;
    m_nonce = nonce;
}

// The digest form without qop: MD5 of HA1, nonce and HA2, where HA1 covers user, realm and
// password and HA2 covers method and URI. Both setters must have run before. The result is
// appended to out, not assigned, so the caller starts with an empty string.
void tiny_rtsp_authentication::get_authentication_info(const char* method, std::string& out) const {
    std::string ha1 = md5_hex("%s:%s:%s", m_user.c_str(), m_realm.c_str(), m_password.c_str());
    std::string ha2 = md5_hex("%s:%s", method, m_uri.c_str(), nullptr);
    out += md5_hex("%s:%s:%s", ha1.c_str(), m_nonce.c_str(), ha2.c_str());
}

// Appends formatted text to the string already in buf and keeps it terminated within size. The
// result is the length the whole text would have had, so a value of size or more means it was cut:
// with size 8, "abc" in buf and "defghij" to append, buf becomes "abcdefg" and 10 is returned. buf
// must hold a terminated string before the first call, which is why the request builders start
// from "".
int tiny_rtsp::strncatf(char* buf, size_t size, const char* fmt, ...) {
    size_t used = strnlen(buf, size);
    va_list ap;
    va_start(ap, fmt);
    int n = used < size ? std::vsnprintf(buf + used, size - used, fmt, ap) : std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    return static_cast<int>(used) + (n > 0 ? n : 0);
}

void tiny_rtsp::make_digest_auth(const char* user, const char* password, const char* uri, const char* realm,
                                 const char* nonce, const char* method, int size, char* out) {
    tiny_rtsp_authentication auth;
    auth.set_user_info(user, password);
    auth.set_digest_info(uri, realm, nonce);
    std::string response;
    auth.get_authentication_info(method, response);
    char value[1024] = "";
    strncatf(value, sizeof value, "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
             user, realm, nonce, uri, response.c_str());
    // The check comes before the cast: a negative size would turn into a huge size_t and lift the
    // bound on out.
    if (size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", value);
}

void tiny_rtsp::http_auth_create_response(HTTPAuthType type, const char* user, const char* password, const char* uri,
                                          const char* realm, const char* nonce, const char* method, int size,
                                          char* out) {
    // Nothing is written for a size of 0 or less, nor for a type other than Basic and Digest, so
    // the caller has to give out a defined content first, as _auth_line does.
    if (size <= 0) return;
    if (type == HTTP_AUTH_BASIC) {
        std::string pair = std::string(user) + ":" + password;
        std::snprintf(out, static_cast<size_t>(size), "Basic %s",
                      tiny_base64::base64_enc(pair.data(), pair.size()).c_str());
    } else if (type == HTTP_AUTH_DIGEST) {
        make_digest_auth(user, password, uri, realm, nonce, method, size, out);
    }
}

// ------------------------------------------------------------ client thread

tiny_rtsp::tiny_rtsp() = default;

tiny_rtsp::~tiny_rtsp() { close_rtsp(); }

int tiny_rtsp_running(void* arg) {
    static_cast<tiny_rtsp*>(arg)->_check_state();
    return 0;
}

// Restarts the client for a URL. The old thread is ended before any member is changed, since it
// reads the same URL, credentials and callback. The result is 0 in every case, also when the
// thread could not be started; a failed connection shows up only in the client thread, which tries
// again.
int tiny_rtsp::open_rtsp(const char* url, unsigned id, libstreamin_callback_i* cb) {
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
        LSI_LOG("open_rtsp[%d]: not from a callback of the same client\n", static_cast<int>(id));
        return 0;
    }
    if (m_running || m_thread.joinable()) close_rtsp();
    m_url = url ? url : "";
    m_id = id;
    m_cb = cb;
    // Login data belongs to one open_rtsp call. _parse_url fills in user and password and
    // _on_unauthorized the rest; later sessions of the same call reuse them, because
    // _begin_connection leaves them alone.
    m_user.clear();
    m_password.clear();
    m_nonce.clear();
    m_realm.clear();
    m_auth_type = HTTP_AUTH_NONE;
    // Another source, or the same one asked for again: its first session
    // starts at once and logs in full.
    m_short_play_pause = kRetryPauseMs;
    m_session_log = _new_session_log();
    m_tcp.rearm();
    // Set before the thread starts, because _check_state leaves at once when it finds the flag
    // false. If the thread cannot be created, the handler below takes it back.
    m_running = true;
    LSI_LOG("open_rtsp[%d:%s]\n", static_cast<int>(id), lsi::mask_url(m_url).c_str());
    try {
        m_thread = std::thread([this, id] { NameThread(("rtsp-in" + std::to_string(id)).c_str()); tiny_rtsp_running(this); });
    } catch (const std::exception&) {
        m_running = false;
        LSI_LOG("open_rtsp[%d]: no client thread\n", static_cast<int>(id));
    }
    return 0;
}

int tiny_rtsp::close_rtsp() {
    if (!m_running && !m_thread.joinable()) return 0;
    // The flag goes down before the connection is aborted: when the read then fails, _check_state
    // sees it and ends instead of opening another session.
    m_running = false;
    m_tcp.abort_conn();
    // Called from one of our own callbacks: the thread cannot join itself;
    // it ends after the callback and is joined by the next open or close.
    if (m_thread.get_id() == std::this_thread::get_id()) return 0;
    if (m_thread.joinable()) m_thread.join();
    LSI_LOG("close_rtsp[%d:%s]\n", static_cast<int>(m_id), lsi::mask_url(m_url).c_str());
    return 0;
}

// The thread's loop, one round per session. _close_rtsp runs even when the start failed, so a
// half-made connection is released before the next try, and the pause is worked out before
// _begin_connection resets m_playing.
int tiny_rtsp::_check_state() {
    while (m_running) {
        bool started = _open_rtsp(m_url, m_id) == 0;
        if (started) {
            while (m_running && m_tcp.do_read() >= 0) {
                // A session whose lines were left out and that turns out a
                // good one logs again from here on.
                if (!m_session_lines && m_playing && lsi::monotonic_ms() - m_play_start >= kGoodPlayMs) {
                    m_session_log->Open("session", "");
                    _gate_session_lines();
                }
            }
        }
        _close_rtsp();
        if (!m_running) break;
        // The pause ends at once on close_rtsp (and so on an open_rtsp of
        // another URL, which closes first).
        int pause = _pause_after_session();
        if (pause > 0) m_tcp.pause(pause);
    }
    return 0;
}

// Milliseconds to wait before the next session, by how far the last one came. Without an answered
// PLAY it is the fixed kRetryPauseMs. With PLAY but less than kGoodPlayMs of play it grows from
// one session to the next: kRetryPauseMs, then twice and four times that, bounded by
// kShortPlayPauseMaxMs. A session that lasted at least kGoodPlayMs sets the growth back and gives
// 0.
int tiny_rtsp::_pause_after_session() {
    if (!m_playing) return kRetryPauseMs;
    const int64_t played = lsi::monotonic_ms() - m_play_start;
    if (played >= kGoodPlayMs) {
        // A good stream that broke: back at once, and the next session
        // logs in full.
        m_short_play_pause = kRetryPauseMs;
        m_session_log->Open("session", "");
        return 0;
    }
    // A server that answers PLAY and then breaks the stream at once must
    // not get a new session at once, again and again.
    const int pause = m_short_play_pause;
    m_short_play_pause = std::min(2 * pause, kShortPlayPauseMaxMs);
    LSI_SESSION_LOG("[%d:%s] session ended %lld ms after PLAY, next one in %d ms\n", static_cast<int>(m_id),
                    lsi::mask_url(m_url).c_str(), static_cast<long long>(played), pause);
    return pause;
}

// Asks m_session_log whether this session may write its lines and passes the answer on to the log
// functions. m_session_lines keeps it, so that _check_state can see that a session was left out
// and ask again once it has played long enough.
void tiny_rtsp::_gate_session_lines() {
    const OutsideLines::Pass pass = m_session_log->Take("session", "");
    const unsigned left_out = pass.dropped;
    m_session_lines = pass.write;
    lsi::set_session_lines(m_session_lines);
    if (m_session_lines && left_out > 0)
        LSI_LOG("[%d:%s] lines of %u sessions left out since the last one logged\n", static_cast<int>(m_id),
                lsi::mask_url(m_url).c_str(), left_out);
}

int tiny_rtsp::_open_rtsp(const std::string& url, unsigned id) {
    if (_begin_connection(url, id) != 0) return -1;
    if (m_tcp.create_conn(m_host.c_str(), m_port.c_str(), this) != 0) return -1;
    _do_options();
    return 0;
}

// The same start on a descriptor that is already connected, without the client thread: the caller
// has to do the reading. The id stays the one set before.
int tiny_rtsp::_open_on_socket(const std::string& url, int fd, libstreamin_callback_i* cb) {
    m_cb = cb;
    if (_begin_connection(url, m_id) != 0) return -1;
    m_tcp.adopt_conn(fd, this);
    _do_options();
    return 0;
}

int tiny_rtsp::_begin_connection(const std::string& url, unsigned id) {
    if (&url != &m_url) m_url = url;
    m_id = id;
    // Bytes left from the last connection would be taken for the beginning of the new stream and
    // put every following message out of step.
    m_recv.clear();
    m_audio_channels = 0;
    m_audio_samples = 0;
    // These are the RTP channels that the two SETUP requests ask for (0-1 and 2-3). They stay in
    // force when the server's answer names no channels.
    m_video_channel = 0;
    m_audio_channel = 2;
    m_playing = false;
    m_challenges = 0;
    _gate_session_lines();
    if (_parse_url() != 0) {
        LSI_SESSION_LOG("[%d:%s] not an rtsp://a.b.c.d[:port]/ url\n", static_cast<int>(m_id),
                        lsi::mask_url(m_url).c_str());
        return -1;
    }
    return 0;
}

int tiny_rtsp::_close_rtsp() { return m_tcp.free_conn(); }

// Splits m_url into login, host and port, and takes the login out of m_url itself, so that
// requests do not carry it. For "u:p@q@cam:8554/live" after the scheme, the last '@' ends the
// login, its first ':' separates user "u" from password "p@q", the host is "cam" and the port
// "8554". On the next session the URL has no login any more, and m_user and m_password keep what
// the first pass found.
int tiny_rtsp::_parse_url() {
    if (m_url.compare(0, 7, "rtsp://") != 0) return -1;
    std::string rest = m_url.substr(7);
    std::string authority = rest.substr(0, rest.find('/'));
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        size_t colon = userinfo.find(':');
        m_user = userinfo.substr(0, colon);
        m_password = colon == std::string::npos ? std::string() : userinfo.substr(colon + 1);
        // rest begins with the authority, so the position of the '@' is the same in both strings.
        rest = rest.substr(at + 1);
        authority = authority.substr(at + 1);
        m_url = "rtsp://" + rest;
    }
    size_t colon = authority.find(':');
    if (colon == std::string::npos) {
        m_host = authority;
        m_port = "554";
    } else {
        m_host = authority.substr(0, colon);
        m_port = authority.substr(colon + 1);
    }
    return 0;
}

// ----------------------------------------------------------------- requests

void tiny_rtsp::_request_line(char* buf, const char* method, const std::string& track) {
    if (track.empty())
        strncatf(buf, kRequestBytes, "%s %s RTSP/1.0\r\n", method, m_url.c_str());
    else if (track.find("rtsp") != std::string::npos)
        strncatf(buf, kRequestBytes, "%s %s RTSP/1.0\r\n", method, track.c_str());
    else
        strncatf(buf, kRequestBytes, "%s %s/%s RTSP/1.0\r\n", method, m_url.c_str(), track.c_str());
    strncatf(buf, kRequestBytes, "CSeq: %d\r\n", m_cseq++);
}

// Adds nothing until a challenge has set m_auth_type. The value is worked out anew for each
// request, since a digest covers the method: one made for DESCRIBE does not fit SETUP.
void tiny_rtsp::_auth_line(char* buf, const char* method) {
    if (m_auth_type != HTTP_AUTH_BASIC && m_auth_type != HTTP_AUTH_DIGEST) return;
    char value[kRequestBytes] = "";
    http_auth_create_response(m_auth_type, m_user.c_str(), m_password.c_str(), m_url.c_str(), m_realm.c_str(),
                              m_nonce.c_str(), method, sizeof value, value);
    strncatf(buf, kRequestBytes, "Authorization: %s\r\n", value);
}

int tiny_rtsp::_send(const char* method, const char* buf) {
    // The name decides how the next answer is read: _on_ok picks the following step by it and
    // _on_unauthorized the request to repeat. Sending a second request before the first is
    // answered would make the first answer count for the second.
    m_last_request = method;
    return m_tcp.send(buf, static_cast<int>(std::strlen(buf)));
}

int tiny_rtsp::_do_options() {
    char buf[kRequestBytes] = "";
    _request_line(buf, "OPTIONS", std::string());
    _auth_line(buf, "OPTIONS");
    strncatf(buf, kRequestBytes, "User-Agent: %s\r\n\r\n", user_agent);
    // m_audio_setup tells which of the two SETUP requests is the outstanding one; each builder
    // that is part of the start sequence sets it.
    m_audio_setup = false;
    return _send("OPTIONS", buf);
}

int tiny_rtsp::_do_describe() {
    char buf[kRequestBytes] = "";
    _request_line(buf, "DESCRIBE", std::string());
    _auth_line(buf, "DESCRIBE");
    strncatf(buf, kRequestBytes, "Accept: application/sdp\r\n");
    strncatf(buf, kRequestBytes, "User-Agent: %s\r\n\r\n", user_agent);
    return _send("DESCRIBE", buf);
}

int tiny_rtsp::_do_setup_video() {
    char buf[kRequestBytes] = "";
    _request_line(buf, "SETUP", m_video_track);
    _auth_line(buf, "SETUP");
    strncatf(buf, kRequestBytes, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    strncatf(buf, kRequestBytes, "User-Agent: %s\r\n\r\n", user_agent);
    m_audio_setup = false;
    return _send("SETUP", buf);
}

int tiny_rtsp::_do_setup_audio() {
    char buf[kRequestBytes] = "";
    _request_line(buf, "SETUP", m_audio_track);
    _auth_line(buf, "SETUP");
    // The session id comes from the answer to the video SETUP and puts both tracks into one
    // session, so that a single PLAY on the session URL starts them together.
    if (!m_session.empty()) strncatf(buf, kRequestBytes, "Session: %s\r\n", m_session.c_str());
    // Audio asks for channels of its own, so that packets are told apart by
    // channel even when both streams use the same payload type.
    strncatf(buf, kRequestBytes, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
    strncatf(buf, kRequestBytes, "User-Agent: %s\r\n\r\n", user_agent);
    m_audio_setup = true;
    return _send("SETUP", buf);
}

int tiny_rtsp::_do_play() {
    char buf[kRequestBytes] = "";
    _request_line(buf, "PLAY", std::string());
    strncatf(buf, kRequestBytes, "Session:%s\r\n", m_session.c_str());
    strncatf(buf, kRequestBytes, "Range: npt=0.000-\r\n");
    _auth_line(buf, "PLAY");
    strncatf(buf, kRequestBytes, "User-Agent: %s\r\n\r\n", user_agent);
    m_audio_setup = false;
    return _send("PLAY", buf);
}

int tiny_rtsp::_do_get_parameter() {
    char buf[kRequestBytes] = "";
    _request_line(buf, "GET_PARAMETER", std::string());
    strncatf(buf, kRequestBytes, "Session:%s\r\n", m_session.c_str());
    _auth_line(buf, "GET_PARAMETER");
    strncatf(buf, kRequestBytes, "User-Agent: %s\r\n\r\n", user_agent);
    return _send("GET_PARAMETER", buf);
}

// Sends a keep-alive when one is due; 1 means none was. It has to wait for m_playing: a
// GET_PARAMETER sent earlier would replace "PLAY" in m_last_request, and the answer to PLAY would
// no longer be recognised. The period is in seconds, the clock in milliseconds, so a period of 30
// means 30000 ms since the last one.
int tiny_rtsp::_do_heartbeat() {
    if (m_session.empty() || !m_playing) return 1;
    int64_t now = lsi::monotonic_ms();
    if (m_keepalive_sent && now - m_last_keepalive < m_keepalive_period * 1000LL) return 1;
    m_keepalive_sent = true;
    m_last_keepalive = now;
    return _do_get_parameter();
}

// ------------------------------------------------------------ received bytes

int tiny_rtsp::on_mb(const char* data, int len) { return _deal_data(data, len); }

// Takes received bytes in pieces of any size, since a packet or an answer may be split anywhere.
// The result is 1 when nothing is left waiting, 0 while an unfinished message waits in the ring,
// and negative when the connection is to end.
int tiny_rtsp::_deal_data(const char* data, int len) {
    if (m_recv.get_lenght() > kPendingLimit) {
        LSI_SESSION_LOG("[%d:%s] more than %d bytes pending\n", static_cast<int>(m_id), lsi::mask_url(m_url).c_str(),
                        kPendingLimit);
        return -1;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(data);
    bool packets = false;
    int r = 1;
    while (len > 0) {
        if (m_recv.get_lenght() == 0) {
            // Whole packets are dealt with where they lie in the received
            // bytes; only what is left over waits in the ring.
            while (len >= 4 && in[0] == '$') {
                // The length field does not count the 4 header bytes: bytes 0x01 0x2C mean 300
                // bytes of RTP and a total of 304.
                const int total = 4 + ((in[2] << 8) | in[3]);
                if (len < total) break;
                if (_deal_packet(in, total) < 0) return -1;
                packets = true;
                in += total;
                len -= total;
            }
            if (len == 0) break;
        }
        // Into the ring: as much as completes the packet it holds, or all.
        int take = len;
        const int held = m_recv.get_lenght();
        if (held > 0 && m_recv.at(0) == '$') {
            // With fewer than 4 bytes held the length is not known yet, so only the header is
            // completed first. With 3 bytes held 1 is taken; then, for a length of 300, up to 300
            // more. The ring thus never holds bytes behind this packet, is empty once it is dealt
            // with, and the next packets can again be read in place.
            const int missing = held < 4 ? 4 - held : 4 + ((m_recv.at(2) << 8) | m_recv.at(3)) - held;
            take = std::min(len, missing);
        }
        // Data with another head than '$' goes in whole, because the end of an answer is known
        // only once its header is there. Packets right behind it are then handled from the ring.
        if (m_recv.data_in(in, take) < 0) return -1;
        in += take;
        len -= take;
        r = _deal_held(&packets);
        if (r < 0) return -1;
    }
    // The keep-alive is due at the first packet and then by its period:
    // looked at once per received block.
    if (packets) _do_heartbeat();
    return m_recv.get_lenght() == 0 ? 1 : r;
}

// Deals with complete messages at the front of the ring until it is empty (1), the first one is
// incomplete (0) or the connection is to end (-1). Every round that goes on has removed at least
// one byte, which keeps the loop finite.
int tiny_rtsp::_deal_held(bool* packets) {
    for (;;) {
        int held = m_recv.get_lenght();
        if (held == 0) return 1;
        uint8_t head = m_recv.at(0);
        bool done = false;
        if (head == '$') {
            if (held < 4) return 0;
            const int total = 4 + ((m_recv.at(2) << 8) | m_recv.at(3));
            if (held < total) return 0;
            int r;
            if (const uint8_t* p = m_recv.contiguous(total)) {
                r = _deal_packet(p, total);
            } else {  // across the ring's end: copied out whole
                if (m_pkt.set_size(static_cast<unsigned>(total)) != 0) {
                    m_recv.drop_data(total);
                    continue;
                }
                m_recv.peek_data(m_pkt.get_data(), total);
                r = _deal_packet(nullptr, total);
            }
            // Dropped only after _deal_packet, which may be looking at the bytes in the ring
            // itself, and before its result is tested, so the packet is gone in either case.
            m_recv.drop_data(total);
            if (r < 0) return -1;
            *packets = true;
        } else {
            bool response = head == 'R';
            static const char kPrefix[] = "RTSP/";
            // Compares as many characters of "RTSP/" as have come. "RTS" may still become an
            // answer and waits for more bytes, while "RE", as in REDIRECT, differs at the second
            // character and goes to the request branch at once.
            for (int i = 1; response && i < 5 && i < held; ++i) response = m_recv.at(i) == kPrefix[i];
            if (response && held < 5) return 0;
            int r = response ? _deal_response(&done) : _skip_server_request(&done);
            if (r < 0) return -1;
            if (!done) return 0;
        }
    }
}

// Hands one packet to its depacketizer. data points at the whole packet where it lies; null means
// that the caller has already filled m_pkt's own block. A packet with a bad header is passed over
// with 0, because the interleave length has already told where the next one starts.
int tiny_rtsp::_deal_packet(const uint8_t* data, int total) {
    if (!(data ? m_pkt.load_view(data, static_cast<unsigned>(total)) : m_pkt.load_data()))
        return 0;  // too short or malformed header
    int channel = m_pkt.getchannel();
    int pt = m_pkt.getpayloadtype();
    bool video;
    bool audio;
    // With different channels the channel alone decides, and packets on others, such as the odd
    // ones that go with RTCP, are ignored. A server that puts both streams on one channel leaves
    // only the payload type, with video taking precedence.
    if (m_video_channel != m_audio_channel) {
        video = channel == m_video_channel;
        audio = channel == m_audio_channel;
    } else {
        video = pt == m_video_pt;
        audio = !video && pt == m_audio_pt;
    }
    if (video) {
        int r = 0;
        if (m_video_codec == VIDEO_H264)
            r = m_h264.pushrtp(m_pkt);
        else if (m_video_codec == VIDEO_H265)
            r = m_h265.pushrtp(m_pkt);
        // A malformed video packet ends the connection and so leads to a new session; the results
        // of the audio depacketizers are not looked at, so bad audio does not interrupt the video.
        if (r < 0) {
            LSI_SESSION_LOG("[%d:%s] malformed video packet\n", static_cast<int>(m_id), lsi::mask_url(m_url).c_str());
            return -1;
        }
    } else if (audio && m_audio_samples != 0) {
        if (m_audio_codec == AUDIO_PCMA)
            m_pcma.pushrtp(m_pkt);
        else if (m_audio_codec == AUDIO_AAC)
            m_aac.pushrtp(m_pkt);
    }
    return 0;
}

// Removes what is neither a packet nor an answer from the front of the ring: a whole request of
// the server, which gets no reply, or else bytes up to a possible new start. done stays false,
// with 0 returned, while a request is still incomplete.
int tiny_rtsp::_skip_server_request(bool* done) {
    int held = m_recv.get_lenght();
    const char* p = reinterpret_cast<const char*>(m_recv.linear());
    // A request of the server: "METHOD uri RTSP/1.0", headers, optional body.
    int i = 0;
    while (i < held && is_method_char(static_cast<uint8_t>(p[i]))) ++i;
    // Reaching the end of the held bytes inside the method name still counts as a possible
    // request; the missing line end below then makes it wait.
    bool request = i > 0 && (i == held || p[i] == ' ');
    if (request) {
        const char* eol = static_cast<const char*>(memmem(p, static_cast<size_t>(held), "\r\n", 2));
        // Waiting for the end of the first line is bounded, so that stray capital letters cannot
        // hold up the stream for good: from 4096 bytes without a line end on, they are skipped as
        // unexpected bytes.
        if (!eol && held < 4096) return 0;
        request = eol && memmem(p, static_cast<size_t>(eol - p), " RTSP/", 6);
        if (request) {
            const char* end = static_cast<const char*>(memmem(p, static_cast<size_t>(held), "\r\n\r\n", 4));
            if (!end) return held < kMaxRequestHeader ? 0 : -1;
            int head_len = static_cast<int>(end - p) + 4;
            tiny_rtsp_tick tick(std::string(p, static_cast<size_t>(head_len)));
            int total = message_length(tick, head_len, kPendingLimit);
            if (total < 0) {
                LSI_SESSION_LOG("[%d:%s] server request with Content-Length \"%.32s\" refused\n",
                                static_cast<int>(m_id), lsi::mask_url(m_url).c_str(),
                                tick.get_values("Content-Length").c_str());
                return -1;
            }
            if (held < total) return 0;
            // Logged before the drop, since p points into the ring.
            LSI_SESSION_LOG("[%d:%s] server request skipped: %.*s\n", static_cast<int>(m_id),
                            lsi::mask_url(m_url).c_str(), static_cast<int>(eol - p), p);
            m_recv.drop_data(total);
            *done = true;
            return 1;
        }
    }
    // Anything else: resynchronise on the next '$' or 'R'.
    int skip = 1;
    while (skip < held && p[skip] != '$' && p[skip] != 'R') ++skip;
    LSI_SESSION_LOG("[%d:%s] %d unexpected bytes skipped\n", static_cast<int>(m_id), lsi::mask_url(m_url).c_str(),
                    skip);
    m_recv.drop_data(skip);
    *done = true;
    return 1;
}

// Waits until header and body are complete, then acts on the status code. The text is copied
// before it is dropped from the ring, because the handlers run afterwards. A negative result of a
// handler, for example from a failed send of the next request, ends the connection.
int tiny_rtsp::_deal_response(bool* done) {
    int held = m_recv.get_lenght();
    const char* p = reinterpret_cast<const char*>(m_recv.linear());
    const char* end = static_cast<const char*>(memmem(p, static_cast<size_t>(held), "\r\n\r\n", 4));
    if (!end) return 0;
    int head_len = static_cast<int>(end - p) + 4;
    std::string headers(p, static_cast<size_t>(head_len));
    tiny_rtsp_tick tick(headers);
    int total = message_length(tick, head_len, kPendingLimit);
    if (total < 0) {
        LSI_SESSION_LOG("[%d:%s] %s answer with Content-Length \"%.32s\" refused\n", static_cast<int>(m_id),
                        lsi::mask_url(m_url).c_str(), m_last_request.c_str(),
                        tick.get_values("Content-Length").c_str());
        return -1;
    }
    if (held < total) return 0;
    std::string text(p, static_cast<size_t>(total));
    m_recv.drop_data(total);
    *done = true;

    std::string status = tick.get_values("Ret");
    // The status code decides; the reason phrase is only informative.
    size_t blank = status.find(' ');
    // The code is the number behind the first blank: "RTSP/1.0 200 OK" gives 200. A status without
    // a blank gives 0 and is only logged.
    int code = blank == std::string::npos ? 0 : std::atoi(status.c_str() + blank + 1);
    if (code == 200) return _on_ok(text, headers);
    if (code == 401) return _on_unauthorized(status, tick.get_values("WWW-Authenticate"));
    // Other codes keep the connection open, so a server that does not know GET_PARAMETER and
    // refuses the keep-alive goes on streaming.
    LSI_SESSION_LOG("[%d:%s] %s: %s\n", static_cast<int>(m_id), lsi::mask_url(m_url).c_str(), m_last_request.c_str(),
                    status.c_str());
    return 0;
}

// Chooses the depacketizers by asking each whether the description suits it, which also gives them
// the callback and id. The order matters for video: H.265 accepts every description with a video
// section, so H.264 has to be asked first.
void tiny_rtsp::_analyse_description(const std::string& text) {
    if (m_pcma.loadsdp(text, m_cb, m_id)) {
        m_audio_codec = AUDIO_PCMA;
        m_audio_track = m_pcma.gettrack();
        m_audio_channels = m_pcma.getchannels();
        m_audio_samples = m_pcma.getsamples();
        m_audio_pt = m_pcma.gettype();
        if (m_pcma.is_mulaw())
            LSI_SESSION_LOG("[%d:%s] mu-law audio is handed on as A-law\n", static_cast<int>(m_id),
                            lsi::mask_url(m_url).c_str());
    } else if (m_aac.loadsdp(text, m_cb, m_id)) {
        m_audio_codec = AUDIO_AAC;
        m_audio_track = m_aac.gettrack();
        m_audio_channels = m_aac.getchannels();
        m_audio_samples = m_aac.getsamples();
        m_audio_pt = m_aac.gettype();
    } else {
        // No audio here: no audio SETUP for a track of an earlier source.
        m_audio_track.clear();
    }
    const tiny_rtpdec_video* video = nullptr;
    if (m_h264.loadsdp(text, m_cb, m_id)) {
        m_video_codec = VIDEO_H264;
        video = &m_h264;
    } else if (m_h265.loadsdp(text, m_cb, m_id)) {
        m_video_codec = VIDEO_H265;
        video = &m_h265;
    }
    if (video) {
        m_video_track = video->gettrack();
        m_video_pt = video->gettype();
        m_width = video->getwidth();
        m_height = video->getheight();
    }
    std::string url = lsi::mask_url(m_url);
    LSI_SESSION_LOG("[%d:%s] %s m_channels: %d, m_samples: %d, m_audio_type: %d\n", static_cast<int>(m_id), url.c_str(),
                    m_audio_codec == AUDIO_PCMA ? "AUDIO_PCMA" : "AUDIO_AAC", m_audio_channels, m_audio_samples,
                    m_audio_pt);
    LSI_SESSION_LOG("[%d:%s] %s m_video_type: %d, m_width: %d, m_height: %d\n", static_cast<int>(m_id), url.c_str(),
                    m_video_codec == VIDEO_H264 ? "VIDEO_H264" : "VIDEO_H265", m_video_pt, m_width, m_height);
}

// The step after a 200 answer: OPTIONS leads to DESCRIBE, then SETUP of video, SETUP of audio if
// the description has any, and PLAY. A success also clears the count of challenges, so each step
// may be challenged once anew. The 200 to a keep-alive needs no action.
int tiny_rtsp::_on_ok(const std::string& text, const std::string& headers) {
    m_challenges = 0;
    if (m_last_request == "OPTIONS") return _do_describe();
    if (m_last_request == "DESCRIBE") {
        _analyse_description(text);
        return _do_setup_video();
    }
    if (m_last_request == "SETUP") {
        tiny_rtsp_tick tick(headers);
        std::string session = tick.get_values("Session");
        size_t semi = session.find(';');
        // For "1234;timeout=20" the session is "1234" and the period half the time-out, 10
        // seconds, if that is below kKeepAliveSeconds. A missing time-out, or one under 2 seconds,
        // which would halve to 0, gives kKeepAliveSeconds.
        m_session = session.substr(0, semi);
        // Keep-alives come often enough for the server's session time-out.
        size_t t = semi == std::string::npos ? semi : session.find("timeout=", semi);
        int timeout = t == std::string::npos ? 0 : std::atoi(session.c_str() + t + 8);
        m_keepalive_period = timeout >= 2 && timeout / 2 < kKeepAliveSeconds ? timeout / 2 : kKeepAliveSeconds;
        std::string transport = tick.get_values("Transport");
        size_t il = transport.find("interleaved=");
        int rtp_channel = -1;
        // Reads the first number behind "interleaved=" (12 characters), the RTP channel: "2-3"
        // gives 2. The server may choose other channels than the ones asked for, and _deal_packet
        // goes by its choice.
        if (il != std::string::npos && std::sscanf(transport.c_str() + il + 12, "%d", &rtp_channel) == 1) {
            (m_audio_setup ? m_audio_channel : m_video_channel) = rtp_channel;
        }
        if (m_audio_setup || m_audio_track.empty()) return _do_play();
        return _do_setup_audio();
    }
    if (m_last_request == "PLAY") {
        // From here on keep-alives may go out, and the time of play is counted that
        // _pause_after_session judges the session by.
        m_playing = true;
        m_play_start = lsi::monotonic_ms();
        return 0;
    }
    return 0;
}

// Reads the challenge, stores it and repeats the refused request with the login added. -1 ends the
// connection: for a challenge without the parameters its scheme needs, or for credentials refused
// again.
int tiny_rtsp::_on_unauthorized(const std::string& status, const std::string& www) {
    std::string url = lsi::mask_url(m_url);
    LSI_SESSION_LOG("[%d:%s] %s: %s\n", static_cast<int>(m_id), url.c_str(), m_last_request.c_str(), status.c_str());
    // For an empty or blank header the search gives npos, and substr with that position would
    // throw; the smaller of the two values gives an empty string instead.
    std::string v = www.substr(std::min(www.find_first_not_of(" \t"), www.size()));
    std::string scheme = v.substr(0, v.find_first_of(" \t"));
    HTTPAuthType type;
    std::string realm;
    std::string nonce;
    bool stale = false;
    if (strcasecmp(scheme.c_str(), "Digest") == 0) {
        type = HTTP_AUTH_DIGEST;
        if (!challenge_param(v, "realm", &realm) || !challenge_param(v, "nonce", &nonce)) return -1;
        std::string s;
        stale = challenge_param(v, "stale", &s) && strcasecmp(s.c_str(), "true") == 0;
    } else if (strcasecmp(scheme.c_str(), "Basic") == 0) {
        type = HTTP_AUTH_BASIC;
        if (!challenge_param(v, "realm", &realm)) return -1;
    } else {
        // Unnamed scheme: Digest when a nonce follows the realm.
        size_t r = v.find("realm=");
        if (r == std::string::npos) return -1;
        size_t close = v.find('"', r + 7);
        if (close == std::string::npos) return -1;
        // Position 7 behind the hit is the first character after realm=" with its opening quote:
        // realm="cam" gives cam.
        realm = v.substr(r + 7, close - r - 7);
        size_t n = v.find("nonce=\"", r + 7);
        type = n == std::string::npos ? HTTP_AUTH_BASIC : HTTP_AUTH_DIGEST;
        if (n != std::string::npos) {
            size_t nclose = v.find('"', n + 7);
            if (nclose == std::string::npos) return -1;
            nonce = v.substr(n + 7, nclose - n - 7);
        }
    }
    // One answer to the challenges of a connection: refused again, the
    // credentials are wrong, whatever the new nonce (a nonce said to be stale
    // gets two tries more). The connection ends; the next attempt comes after
    // the pause of a failed start.
    if (m_last_request != "GET_PARAMETER" && ++m_challenges > (stale ? 3 : 1)) {
        LSI_SESSION_LOG("[%d:%s] %s: credentials refused\n", static_cast<int>(m_id), url.c_str(),
                        m_last_request.c_str());
        return -1;
    }
    m_auth_type = type;
    m_realm = realm;
    m_nonce = nonce;
    if (m_last_request == "OPTIONS")
        _do_options();
    else if (m_last_request == "DESCRIBE")
        _do_describe();
    else if (m_last_request == "SETUP")
        m_audio_setup ? _do_setup_audio() : _do_setup_video();
    else if (m_last_request == "PLAY")
        _do_play();
    return 0;
}
