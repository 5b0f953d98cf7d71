// TCP sessions of the network service: one connected socket that reads without
// pause, cuts what it reads by its framing, and writes the buffers handed to it
// one at a time, in order, from a bounded queue.
#pragma once

#include <cstdint>
#include <mutex>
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
    // Bytes of the entry already written (by a direct write that the
    // socket took only in part).
    void set_written(uint32_t n) { written_ = n; }
    uint32_t written() const { return written_; }
    // Whether the entry was counted as posted to its connection (see
    // tcp_session::note_posted).
    void set_counted(bool counted) { counted_ = counted; }
    bool counted() const { return counted_; }
    // The entry's bytes from `written()` on, as pieces.
    void append_pieces(std::vector<boost::asio::const_buffer>& out) const;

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
    uint32_t written_ = 0;
    bool counted_ = false;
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
    // A queue holding more than this many entries drops new ones.
    static constexpr size_t max_queued = 1024;
    // With a send time-out: at most this many bytes waiting (behind the
    // write in progress); beyond, the oldest waiting buffers are dropped.
    static constexpr uint64_t max_queued_bytes = 512u << 10;
    // Entries written together in one gathered write: at most this many
    // pieces, and beyond the first entry at most this many bytes.
    static constexpr size_t max_pieces_per_write = 64;
    static constexpr uint64_t max_bytes_per_write = 64u << 10;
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
    // Queues one entry (network thread); a full queue drops it. With a send
    // time-out, a stalled connection is ended instead, and a full queue
    // drops its oldest waiting entries.
    void write(asio_buffer entry);
    // From any thread: writes the entry at once when nothing of this
    // connection is queued, posted or being written, and the socket takes it
    // all; true when it is done with (written, or dropped for an ended
    // connection). False: the entry (with what was written of it noted) is
    // to be posted to write(); it has been counted as posted.
    bool write_now(asio_buffer& entry);
    // A write of this entry is about to be posted: writes made with
    // write_now wait behind it.
    void note_posted(asio_buffer& entry);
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
    size_t queued() const {
        std::lock_guard<std::mutex> lock(send_mutex_);
        return queue_.size() + in_flight_.size();
    }
protected:
    virtual void do_read() = 0;
    // Writes the entries at the front of the queue, several in one go
    // (send lock held).
    void do_write();
    void call_close();
    // How long the oldest queued entry has waited (send lock held).
    uint64_t oldest_wait_ms(uint64_t now_ms) const;
    bool stalled(uint64_t now_ms) const;
    void close_socket();

    boost::asio::io_service& io_;
    uint64_t id_ = 0;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::endpoint peer_;
    // The send side is shared with the threads that write directly; the
    // lock is never held while a callback runs.
    // send_mutex_ is the innermost lock of the library: under it only the
    // socket's own calls run (a direct send, the posting of a write, the
    // close). Log lines, the send and close handlers and the report of a
    // direct send come after it is let go. It is taken under a client's
    // transport lock (tiny_rtsp_session) and never with the connection
    // table's lock (tcp_server looks the connection up, lets go, then writes).
    mutable std::mutex send_mutex_;
    std::priority_queue<asio_buffer> queue_;
    std::vector<asio_buffer> in_flight_;  // taken from the queue, being written
    std::vector<asio_buffer> written_;    // the last write's entries, being reported
    std::vector<boost::asio::const_buffer> write_pieces_;
    uint32_t next_sequence_ = 0;
    unsigned posted_ = 0;  // writes posted and not yet queued
    uint64_t waiting_bytes_ = 0;  // in the queue, not yet being written
    bool full_ = false;   // dropping for a full queue (told once)
    bool abort_ = false;  // reset the connection when closing it
    unsigned send_timeout_ms_ = 0;
    bool ending_ = false;  // no more writes: stalled, stopped or failed
    bool closed_ = false;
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
