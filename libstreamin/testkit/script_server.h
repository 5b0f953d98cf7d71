// A scripted RTSP server on the loopback interface for exact transcripts:
// each accepted connection is handed to the test's handler, which reads the
// client's requests and writes whatever bytes the case needs.
#ifndef STREAMIN_SCRIPT_SERVER_H
#define STREAMIN_SCRIPT_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit {

// Milliseconds of the monotonic clock.
int64_t now_ms();

struct Request {
    std::string method;
    std::string uri;
    std::string text;  // the whole request
    int cseq = -1;
    std::map<std::string, std::string> headers;  // upper-case names, values trimmed
    std::string header(const std::string& name) const;
};

class Conn {
public:
    explicit Conn(int fd, std::function<void(const Request&)> record) : m_fd(fd), m_record(std::move(record)) {}
    ~Conn();
    // Reads one request; false on close, error or time-out.
    bool read(Request* r, int timeout_ms = 3000);
    bool send(const std::string& bytes);
    // Answers every further request with 200 OK until the client closes
    // the connection (true) or the time is up (false).
    bool closed_by_peer(int timeout_ms);
    void close();
    int fd() const { return m_fd; }

private:
    // One receive before the deadline: 1 data, 0 time-out, -1 closed.
    int receive(int64_t deadline);

    int m_fd;
    std::string m_pending;
    std::function<void(const Request&)> m_record;
};

// "RTSP/1.0 <status>\r\nCSeq: n\r\n<headers>[Content-Length]\r\n<body>".
std::string reply(int cseq, const std::string& status = "200 OK", const std::string& headers = "",
                  const std::string& body = "");

// How answer_until_play answers.
struct PlayScript {
    std::string session = "12345678;timeout=60";
    std::string transport;  // Transport of the SETUP answers; empty: echo the client's channels
    std::string play_tail;  // bytes sent in the same write as the PLAY answer
    int timeout_ms = 5000;
};

// Answers OPTIONS, DESCRIBE (with sdp), SETUP and PLAY in whatever order
// they come, until PLAY has been answered. false when the client went away
// first.
bool answer_until_play(Conn& c, const std::string& sdp, const PlayScript& script = PlayScript());
bool answer_until_play(Conn& c, const std::string& sdp, const std::string& session);

class ScriptServer {
public:
    using Handler = std::function<void(Conn& conn, int index)>;

    explicit ScriptServer(Handler handler, uint16_t port = 0);
    ~ScriptServer();
    uint16_t port() const { return m_port; }
    std::string url(const std::string& path = "/live", const std::string& userinfo = "") const;
    // Every request read on any connection, in order.
    std::vector<Request> transcript() const;
    // Waits until the transcript holds at least n requests; false on time-out
    // (timeout_ms grown with the machine, slow_machine.h).
    bool wait_transcript(size_t n, int timeout_ms) const;
    int connections() const { return m_connections; }
    // Stops listening (connections are then refused) and listens again.
    void stop_listening();
    bool listen_again();

private:
    bool open_listener();
    void run();

    Handler m_handler;
    uint16_t m_port;
    std::atomic<int> m_listen_fd{-1};
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mu;
    std::vector<Request> m_transcript;
    std::thread m_thread;
};

}  // namespace kit

#endif  // STREAMIN_SCRIPT_SERVER_H
