/*
 * Plays the server side of RTSP on the loopback address for tests. ScriptServer accepts
 * connections on its own thread and hands them one after another to the test's handler, which
 * reads requests from a Conn and sends replies, often through answer_until_play(). Each request
 * read is also recorded in a transcript that the test thread can copy or wait for. Conn keeps
 * received bytes in m_pending until a whole request is there, so requests may come in pieces or
 * several at once.
 */
#include "script_server.h"
#include "slow_machine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kit {

namespace {
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
}  // namespace

int64_t now_ms() {
    // The steady clock does not jump with the time of day; the values serve only for deadlines and
    // differences.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Request::header(const std::string& name) const {
    auto it = headers.find(upper(name));
    return it == headers.end() ? std::string() : it->second;
}

Conn::~Conn() { close(); }

void Conn::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool Conn::send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into a false result instead of a SIGPIPE that
        // would end the test.
        ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Parses from the start of m_pending on each round and takes bytes out only when header and body
// are complete; on a time-out the partial request stays for the next call.
bool Conn::read(Request* r, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t end = m_pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            Request req;
            req.text = m_pending.substr(0, end + 4);
            size_t eol = req.text.find("\r\n");
            std::string line = req.text.substr(0, eol);
            size_t sp = line.find(' ');
            req.method = line.substr(0, sp);
            req.uri = line.substr(sp + 1, line.rfind(' ') - sp - 1);
            size_t pos = eol + 2;
            // end is where the last header line's own CR LF begins, so that line is still handled
            // and the blank line is not.
            while (pos < end) {
                size_t e = req.text.find("\r\n", pos);
                std::string h = req.text.substr(pos, e - pos);
                size_t colon = h.find(':');
                if (colon != std::string::npos) req.headers.emplace(upper(h.substr(0, colon)), trim(h.substr(colon + 1)));
                pos = e + 2;
            }
            // Without a Content-Length the text is empty, atoi gives 0 and the request ends at the
            // blank line.
            size_t body = static_cast<size_t>(std::atoi(req.header("Content-Length").c_str()));
            if (m_pending.size() >= end + 4 + body) {
                req.text = m_pending.substr(0, end + 4 + body);
                m_pending.erase(0, end + 4 + body);
                std::string cseq = req.header("CSeq");
                req.cseq = cseq.empty() ? -1 : std::atoi(cseq.c_str());
                // Recorded before the caller gets the request, so it is in the transcript before
                // the handler can answer it.
                if (m_record) m_record(req);
                *r = req;
                return true;
            }
        }
        if (receive(deadline) != 1) return false;
    }
}

// Returns 1 when bytes were added, 0 on time-out or when this side has closed the socket, and -1
// when the peer closed or the receive failed. closed_by_peer() depends on 0 and -1 being
// different.
int Conn::receive(int64_t deadline) {
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0 || m_fd < 0) return 0;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return 0;
    char buf[4096];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    m_pending.append(buf, static_cast<size_t>(n));
    return 1;
}

bool Conn::closed_by_peer(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        Request req;
        int left = static_cast<int>(deadline - now_ms());
        // Requests that arrive before the close are answered and do not end the wait.
        if (left > 0 && read(&req, left)) {
            send(reply(req.cseq));
            continue;
        }
        if (m_fd < 0) return true;
        // read() returns false for a time-out and for a close alike, so the socket is asked once
        // more: a closed one reports its end again, while a passed deadline gives 0.
        int r = receive(deadline);
        if (r < 0) return true;
        if (r == 0) return false;
    }
}

std::string reply(int cseq, const std::string& status, const std::string& headers, const std::string& body) {
    // The extra headers are inserted as they are, so each of their lines must bring its own CR LF.
    std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

bool answer_until_play(Conn& c, const std::string& sdp, const PlayScript& script) {
    Request r;
    const std::string& session = script.session;
    while (c.read(&r, script.timeout_ms)) {
        if (r.method == "OPTIONS") {
            c.send(reply(r.cseq, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n"));
        } else if (r.method == "DESCRIBE") {
            c.send(reply(r.cseq, "200 OK", "Content-Type: application/sdp\r\n", sdp));
        } else if (r.method == "SETUP") {
            std::string transport = script.transport;
            if (transport.empty()) {
                std::string t = r.header("Transport");
                size_t il = t.find("interleaved=");
                // Echoes the channels the client asked for; 12 is the length of "interleaved=".
                // From "interleaved=2-3;mode=play" it takes "2-3". With no ';' after it the count
                // is huge and substr stops at the end of the text.
                transport = "RTP/AVP/TCP;unicast;interleaved=" +
                            (il == std::string::npos ? "0-1" : t.substr(il + 12, t.find(';', il) - il - 12));
            }
            c.send(reply(r.cseq, "200 OK", "Transport: " + transport + "\r\nSession: " + session + "\r\n"));
        } else if (r.method == "PLAY") {
            // The tail goes out in the same send as the reply, so the client can receive stream
            // bytes directly behind the PLAY answer.
            c.send(reply(r.cseq, "200 OK", "Session: " + session + "\r\nRange: npt=0.000-\r\n") + script.play_tail);
            return true;
        } else {
            c.send(reply(r.cseq));
        }
    }
    return false;
}

bool answer_until_play(Conn& c, const std::string& sdp, const std::string& session) {
    PlayScript script;
    script.session = session;
    return answer_until_play(c, sdp, script);
}

ScriptServer::ScriptServer(Handler handler, uint16_t port) : m_handler(std::move(handler)), m_port(port) {
    if (pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    // Opened before the thread starts, so the port is known and clients can connect as soon as the
    // constructor returns.
    open_listener();
    m_thread = std::thread([this] { run(); });
}

ScriptServer::~ScriptServer() {
    // Set before the wake-up byte, so that the woken thread finds it at its loop condition. The
    // join waits for a running handler to return, and the descriptors are closed only after it, as
    // the thread polls them.
    m_stop = true;
    if (m_wake[1] >= 0) {
        ssize_t n = write(m_wake[1], "x", 1);
        (void)n;
    }
    if (m_thread.joinable()) m_thread.join();
    stop_listening();
    for (int fd : m_wake)
        if (fd >= 0) close(fd);
}

bool ScriptServer::open_listener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets listen_again() bind the same port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return false;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // With port 0 the system picks one; keeping it here makes url() right and a later reopening
    // use the same number.
    m_port = ntohs(sa.sin_port);
    m_listen_fd = fd;
    return true;
}

void ScriptServer::stop_listening() {
    // The exchange lets just one caller get the descriptor, so it is closed once even if this is
    // called again.
    int fd = m_listen_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

bool ScriptServer::listen_again() { return m_listen_fd >= 0 || open_listener(); }

std::string ScriptServer::url(const std::string& path, const std::string& userinfo) const {
    return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<Request> ScriptServer::transcript() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_transcript;
}

bool ScriptServer::wait_transcript(size_t n, int timeout_ms) const {
    // The time is stretched for slow machines, then the size is checked every 5 ms.
    int64_t deadline = now_ms() + nodetest::Scaled(timeout_ms);
    while (transcript().size() < n) {
        if (now_ms() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ScriptServer::run() {
    int index = 0;
    while (!m_stop) {
        // One copy for the whole round, since another thread may set the member to -1 at any
        // moment.
        int lfd = m_listen_fd;
        pollfd p[2] = {{m_wake[0], POLLIN, 0}, {lfd, POLLIN, 0}};
        // The 50 ms limit makes the loop look at m_listen_fd again, so a listener opened later is
        // noticed. With none open, only the wake-up pipe is polled and p[1].revents stays 0.
        int r = poll(p, lfd >= 0 ? 2 : 1, 50);
        if (r <= 0 || p[0].revents) continue;
        if (!(p[1].revents & POLLIN)) continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_connections;
        // Lives for one round: its destructor closes the socket when the handler returns. Until
        // then further clients wait in the listen queue.
        Conn conn(fd, [this](const Request& req) {
            std::lock_guard<std::mutex> lock(m_mu);
            m_transcript.push_back(req);
        });
        // The index counts accepted connections from 0, so a handler can act differently on a
        // reconnect.
        m_handler(conn, index++);
    }
}

}  // namespace kit
