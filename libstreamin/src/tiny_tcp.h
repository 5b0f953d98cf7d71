// The RTSP connection: an IPv4 TCP socket with bounded waits that another
// thread can interrupt at any time (connect, wait for data, pauses), and
// the object that feeds received bytes to a handler.
#ifndef TINY_TCP_H
#define TINY_TCP_H

#include <mutex>

class simple_tcp {
public:
    static constexpr int kRecvBufferBytes = 5120000;
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kRefusedPauseMs = 4000;

    simple_tcp();
    ~simple_tcp();
    simple_tcp(const simple_tcp&) = delete;
    simple_tcp& operator=(const simple_tcp&) = delete;

    // Connects to a dotted IPv4 address (names are not resolved) within the
    // connect time-out; a refused connection pauses 4 s. Every wait ends
    // early on abort(). 1 on success, 0 on failure.
    int connect(const char* host, int port);
    // 1 when data can be read within the time, 0 on time-out, error or abort.
    int readable(int sec, int usec);
    // One receive of at most size bytes; 1 and size = count, 0 on error or close.
    int recv_some(void* buf, int& size);
    // The same without waiting: -1 when nothing is waiting to be read.
    int try_recv(void* buf, int& size);
    // Sends all bytes; 1, or 0 on error.
    int send(const void* data, int len);
    // Closes the socket (owner thread).
    void clear();
    // Takes over a connected stream socket (made blocking) in place of the
    // one it had: a session over one end of a socket pair (fuzzing, tests).
    void adopt(int fd);
    // From any thread: wakes every wait of the owner thread with "(exit)\n"
    // in the wake-up pair and shuts the socket down; waits keep failing
    // until rearm().
    void abort();
    // Empties the wake-up pair so that waits work again.
    void rearm();
    // Waits ms milliseconds; true when woken early by abort().
    bool pause(int ms);

private:
    // Waits for fd to be ready for events or the wake-up pair; 1 ready,
    // 0 time-out, -1 woken or error.
    int wait_for(int fd, short events, int timeout_ms);

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    bool m_aborted = false;
    // Guards m_fd and m_aborted against abort() from another thread (the
    // descriptor is made, shut down and closed under it). A leaf: only the
    // socket's and the wake-up pair's calls run under it, and the waits of
    // the owner thread and the handler's on_mb run with it let go.
    std::mutex m_lock;
};

class tiny_tcp_handler_i {
public:
    // Received bytes; a negative result ends the reading.
    virtual int on_mb(const char* data, int len) = 0;

protected:
    ~tiny_tcp_handler_i() = default;
};

class tiny_tcp {
public:
    static constexpr int kReadBytes = 4096;

    // 0 on success, -1 on failure.
    int create_conn(const char* host, const char* port, tiny_tcp_handler_i* handler);
    // The connection is a socket connected already (see simple_tcp::adopt).
    void adopt_conn(int fd, tiny_tcp_handler_i* handler);
    int free_conn();
    // From another thread: interrupts the owner's waits (see simple_tcp::abort).
    void abort_conn() { m_tcp.abort(); }
    void rearm() { m_tcp.rearm(); }
    bool pause(int ms) { return m_tcp.pause(ms); }
    // Length on success, -1 on failure.
    int send(const char* data, int len);
    // Reads what is waiting, else waits up to 500 ms for data and reads
    // it; returns the handler's result; -1 on silence, close or error.
    int do_read();

private:
    simple_tcp m_tcp;
    tiny_tcp_handler_i* m_handler = nullptr;
    char m_buf[kReadBytes];
};

#endif  // TINY_TCP_H
