// TCP sessions of the network service: one connected socket that reads without
// pause, cuts what it reads by its framing, and writes the buffers handed to it
// one at a time, in order, from a bounded queue.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "axis_buffer.h"

namespace asio_service {

// One entry of a send queue: shared bytes (one block, or pieces shared with
// other connections), a priority (lower first) and a sequence number (lower
// first within one priority).
class asio_buffer {
public:
    asio_buffer() = default;
    explicit asio_buffer(const axis::shared_buffer& buf) : buffer_(buf) {}
    explicit asio_buffer(const axis::shared_gather& pieces) : gather_(pieces) {}

    axis::shared_buffer get_buffer() const { return buffer_; }
    void set_buffer(const axis::shared_buffer& buf) { buffer_ = buf; }
    // The pieces of a gathered entry; null for a plain one.
    const axis::shared_gather& get_gather() const { return gather_; }
    // The block of a plain entry (null for a gathered one).
    unsigned char* raw_data() const { return gather_ ? nullptr : buffer_.raw_data(); }
    uint32_t size() const { return gather_ ? gather_->size() : buffer_.size(); }
    void resize(uint32_t n) { buffer_.resize(n); }
    void reset() { buffer_.reset(); }
    void set_priority_number(uint32_t sequence) { sequence_ = sequence; }
    int32_t priority() const { return priority_; }
    uint32_t sequence() const { return sequence_; }
    // When the entry was queued (steady clock, ms).
    void set_queued_ms(uint64_t ms) { queued_ms_ = ms; }
    uint64_t queued_ms() const { return queued_ms_; }

    // True when this entry is to be written after `other`. Sequence numbers
    // are compared across their 32-bit wrap so that the queue stays first in,
    // first out when the counter rolls over.
    bool operator<(const asio_buffer& other) const {
        if (priority_ != other.priority_) return priority_ > other.priority_;
        return static_cast<int32_t>(sequence_ - other.sequence_) > 0;
    }

private:
    axis::shared_buffer buffer_;
    axis::shared_gather gather_;
    int32_t priority_ = 2;
    uint32_t sequence_ = 0;
    uint64_t queued_ms_ = 0;
};

// Milliseconds of the steady clock.
uint64_t steady_ms();

struct tcp_session_handle {
    boost::function<void(uint64_t, axis::shared_buffer&)> recv_handler;
    boost::function<void(uint64_t, axis::shared_buffer&, unsigned)> send_handler;
    boost::function<void(uint64_t)> close_handler;
};

class tcp_session : private boost::noncopyable, public boost::enable_shared_from_this<tcp_session> {
public:
    // A queue holding more than this many entries drops new ones (or, with a
    // send time-out, ends the connection).
    static constexpr size_t max_queued = 1024;
    // Entries written together in one gathered write, at most.
    static constexpr size_t max_pieces_per_write = 64;
    // Header framing: a message must be shorter than this.
    static constexpr uint32_t message_limit = 8388608;
    // Largest raw read.
    static constexpr uint32_t read_size = 2048;

    explicit tcp_session(boost::asio::io_service& io);
    virtual ~tcp_session() = default;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    void session_id(uint64_t id) { id_ = id; }
    uint64_t session_id() const { return id_; }
    void set_handle(const tcp_session_handle& handle);
    boost::asio::ip::tcp::endpoint remote_endpoint() const { return peer_; }

    // A fresh read buffer, then the next read.
    void read();
    // Queues one entry (network thread). With a send time-out, a connection
    // that is stalled or whose queue is full is ended instead.
    void write(asio_buffer entry);
    void handle_write(const boost::system::error_code& ec, size_t bytes);
    // 0: none. Otherwise a connection whose oldest queued entry has waited
    // longer than this is ended (checked at each write and by the server).
    void set_send_timeout(unsigned ms) { send_timeout_ms_ = ms; }
    // True (and the connection is being ended) when the oldest entry waited
    // longer than the send time-out.
    bool check_stalled(uint64_t now_ms);
    // Closes the socket; pending operations then complete with an error. Safe
    // from any thread: off the network thread the close is handed to it.
    void stop();

    // Entries queued, the ones being written included.
    size_t queued() const { return queue_.size() + in_flight_.size(); }
    // How long the oldest queued entry has waited (0 with an empty queue).
    uint64_t oldest_wait_ms(uint64_t now_ms) const;

protected:
    virtual void do_read() = 0;
    // Writes the entries at the front of the queue, several in one go.
    void do_write();
    void call_close();

    boost::asio::io_service& io_;
    uint64_t id_ = 0;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::endpoint peer_;
    std::priority_queue<asio_buffer> queue_;
    std::vector<asio_buffer> in_flight_;  // taken from the queue, being written
    std::vector<asio_buffer> written_;    // the last write's entries, being reported
    std::vector<boost::asio::const_buffer> write_pieces_;
    uint32_t next_sequence_ = 0;
    unsigned send_timeout_ms_ = 0;
    bool ending_ = false;
    tcp_session_handle handle_;
    asio_buffer read_buffer_;
};

class raw_tcp_session : public tcp_session {
public:
    explicit raw_tcp_session(boost::asio::io_service& io) : tcp_session(io) {}

protected:
    void do_read() override;

private:
    void handle_read(const boost::system::error_code& ec, size_t bytes);
};

class header_tcp_session : public tcp_session {
public:
    explicit header_tcp_session(boost::asio::io_service& io) : tcp_session(io) {}

protected:
    void do_read() override;

private:
    void handle_header(const boost::system::error_code& ec, size_t bytes);
    void handle_body(const boost::system::error_code& ec, size_t bytes);
    uint32_t header_ = 0;
};

typedef boost::shared_ptr<tcp_session> tcp_session_ptr;

}  // namespace asio_service
