/*
 * Moves the bytes of one TCP connection. A send first tries the socket directly in write_now; what
 * cannot go at once passes through write() into queue_, then in_flight_ during an asynchronous
 * write, and handle_write reports it and starts the next batch. send_mutex_ guards this state and
 * is let go before user handlers run. Reading is a loop of do_read, delivery and read() again,
 * with raw sessions passing on what arrives and header sessions whole messages. Errors lead to
 * call_close, and stop() closes the socket.
 */
#include "tcp_session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>

#include "log_info.h"

namespace asio_service {

using boost::placeholders::_1;
using boost::placeholders::_2;

tcp_session::tcp_session(boost::asio::io_service& io) : io_(io), socket_(io) {}

// The peer's address is kept while the socket is connected, since it can no longer be asked for
// once the connection is gone. An error leaves an empty endpoint.
void tcp_session::set_handle(const tcp_session_handle& handle) {
    handle_ = handle;
    if (socket_.is_open()) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::endpoint ep = socket_.remote_endpoint(ec);
        peer_ = ec ? boost::asio::ip::tcp::endpoint() : ep;
    }
}

// Starts one read, and each delivery calls it again. A call while a read is outstanding would
// start a second one on the same buffer.
void tcp_session::read() {
    read_buffer_.reset();
    do_read();
}

// A steady clock, so that setting the system time neither ends connections nor hides a stall.
uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Lists what is still to be sent, leaving out the first written_ bytes. With pieces of 10, 20 and
// 30 bytes and 15 written, the first is passed over, the second gives its last 15 bytes and the
// third goes whole. Empty pieces add nothing. The result points into the entry's memory, which
// must outlive its use.
void asio_buffer::append_pieces(std::vector<boost::asio::const_buffer>& out) const {
    uint32_t skip = written_;
    auto add = [&](const void* data, uint32_t size) {
        if (skip >= size) {
            skip -= size;
            return;
        }
        out.push_back(boost::asio::const_buffer(static_cast<const char*>(data) + skip, size - skip));
        skip = 0;
    };
    if (gather_) {
        for (const axis::gather_buffer::piece& p : gather_->pieces()) add(p.data, p.size);
    } else {
        add(buffer_.raw_data(), buffer_.size());
    }
}

// posted_ counts entries on their way to write(). While it is not zero, write_now sends nothing
// directly, so that later bytes do not overtake them. The mark on the entry tells write() to take
// it off the count again.
void tcp_session::note_posted(asio_buffer& entry) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    ++posted_;
    entry.set_counted(true);
}

bool tcp_session::write_now(asio_buffer& entry) {
    std::unique_lock<std::mutex> lock(send_mutex_);
    // True here means that the caller has nothing to post: the entry is dropped because the
    // connection is ending.
    if (ending_ || closed_) return true;
    if (posted_ || !queue_.empty() || !in_flight_.empty()) {
        ++posted_;
        entry.set_counted(true);
        return false;
    }
    // Nothing is waiting: the bytes go out from this thread, without waking
    // the network thread, as far as the socket takes them.
    std::vector<boost::asio::const_buffer> pieces;
    entry.append_pieces(pieces);
    iovec iov[max_pieces_per_write];
    // An entry with more pieces than fit goes out in part, and the shorter byte count then sends
    // it down the path for partial writes.
    size_t n = 0;
    for (; n < pieces.size() && n < max_pieces_per_write; ++n) {
        iov[n].iov_base = const_cast<void*>(pieces[n].data());
        iov[n].iov_len = pieces[n].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    // The lock is held across the call because close_socket takes it too, so the descriptor cannot
    // be closed and reused in between. MSG_DONTWAIT keeps the caller from blocking, and
    // MSG_NOSIGNAL turns a broken connection into an error instead of a signal that would end the
    // process.
    ssize_t sent = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The connection has failed: its read ends it.
        ending_ = true;
        return true;
    }
    if (sent >= 0 && static_cast<uint32_t>(sent) == entry.size()) {
        lock.unlock();
        if (handle_.send_handler) {
            // Reported on the network thread, as every write is.
            tcp_session_ptr self = shared_from_this();
            asio_buffer done = entry;
            boost::asio::post(io_, [self, done]() {
                axis::shared_buffer buf = done.get_buffer();
                if (self->handle_.send_handler) self->handle_.send_handler(self->id_, buf, done.size());
            });
        }
        return true;
    }
    // If the socket takes 600 of 1000 bytes, write() later queues the entry with 600 marked as
    // written and append_pieces yields the last 400. Raising posted_ keeps write_now from sending
    // other bytes between the two parts.
    if (sent > 0) entry.set_written(static_cast<uint32_t>(sent));
    ++posted_;
    entry.set_counted(true);
    return false;
}

void tcp_session::write(asio_buffer entry) {
    std::unique_lock<std::mutex> lock(send_mutex_);
    // Done before any return, so that a dropped entry does not leave the count raised and the
    // direct path shut.
    if (entry.counted() && posted_ > 0) --posted_;
    if (ending_) return;
    uint64_t now = steady_ms();
    if (stalled(now)) {
        // A client that does not take what it is sent is let go.
        uint64_t waited = oldest_wait_ms(now);
        ending_ = abort_ = true;
        // Needed before call_close: its handler leads through tcp_server::stop to stop(), which
        // locks the same non-recursive mutex and would otherwise deadlock.
        lock.unlock();
        log_info("tcp send stalled for %llu ms, closing %llu\r\n",
                 static_cast<unsigned long long>(waited), static_cast<unsigned long long>(id_));
        call_close();
        return;
    }
    // Without a time-out the new entry is the one dropped. The test comes before the push, so up
    // to max_queued + 1 entries can be held, those in flight included.
    if (queue_.size() + in_flight_.size() > max_queued && !send_timeout_ms_) {
        lock.unlock();
        log_info("tcp cache full%d\r\n", static_cast<int>(id_));
        return;
    }
    if (send_timeout_ms_) {
        // With a send time-out, the queue is bounded in bytes too, and a
        // full queue lets go of its oldest waiting buffers: a slow client
        // skips ahead to live data, and what slow clients hold is the same
        // newest data for all of them.
        bool dropped = false;
        // Entries in flight stay, because the running write still reads their memory. An entry
        // larger than max_queued_bytes empties the queue and is then queued all the same.
        while (!queue_.empty() && (queue_.size() + in_flight_.size() > max_queued ||
                                   waiting_bytes_ + entry.size() > max_queued_bytes)) {
            waiting_bytes_ -= queue_.top().size();
            queue_.pop();
            dropped = true;
        }
        if (dropped && !full_) {
            full_ = true;
            lock.unlock();
            log_info("tcp cache full%d\r\n", static_cast<int>(id_));
            lock.lock();
            // Looked at again because the lock was free during the log call and another thread may
            // have ended the connection.
            if (ending_) return;
        }
        if (!dropped) full_ = false;
    }
    entry.set_priority_number(next_sequence_++);
    // The wait is measured from here, so time spent posted but not yet handled does not count
    // towards a stall.
    entry.set_queued_ms(now);
    waiting_bytes_ += entry.size();
    queue_.push(entry);
    // With a write under way, handle_write starts the next one; two at once could mix their bytes
    // on the connection.
    if (in_flight_.empty()) do_write();
}

// Needs send_mutex_ held. Entries in flight left the queue first, so the front one is the oldest.
uint64_t tcp_session::oldest_wait_ms(uint64_t now_ms) const {
    uint64_t queued_at;
    if (!in_flight_.empty()) queued_at = in_flight_.front().queued_ms();
    else if (!queue_.empty()) queued_at = queue_.top().queued_ms();
    else return 0;
    // check_stalled gets a time read before the lock was taken, so an entry may be newer than it:
    // queued at 1003 with now at 1000 gives 0, where the unsigned subtraction would wrap to a huge
    // wait.
    return now_ms > queued_at ? now_ms - queued_at : 0;
}

bool tcp_session::stalled(uint64_t now_ms) const {
    return send_timeout_ms_ && oldest_wait_ms(now_ms) > send_timeout_ms_;
}

bool tcp_session::check_stalled(uint64_t now_ms) {
    std::unique_lock<std::mutex> lock(send_mutex_);
    if (ending_) return true;
    if (!stalled(now_ms)) return false;
    uint64_t waited = oldest_wait_ms(now_ms);
    ending_ = abort_ = true;
    lock.unlock();
    log_info("tcp send stalled for %llu ms, closing %llu\r\n",
             static_cast<unsigned long long>(waited), static_cast<unsigned long long>(id_));
    call_close();
    return true;
}

// Needs send_mutex_ held and nothing in flight.
void tcp_session::do_write() {
    // The entries at the front go out in one write: a frame and the audio
    // queued behind it cost one system call.
    write_pieces_.clear();
    uint64_t bytes = 0;
    while (!queue_.empty()) {
        const asio_buffer& next = queue_.top();
        size_t pieces = next.get_gather() ? next.get_gather()->pieces().size() : 1;
        // The first entry is taken whatever its size, or one beyond a limit would block the queue
        // for good. Later ones must fit both limits or wait for the next write.
        if (!in_flight_.empty() && (write_pieces_.size() + pieces > max_pieces_per_write ||
                                    bytes + next.size() > max_bytes_per_write))
            break;
        bytes += next.size();
        waiting_bytes_ -= next.size();
        next.append_pieces(write_pieces_);
        in_flight_.push_back(next);
        // Ends the life of what next refers to, so everything read from it comes before this. The
        // copy in in_flight_ holds the entry until the write is done.
        queue_.pop();
    }
    boost::asio::async_write(socket_, write_pieces_,
                             boost::bind(&tcp_session::handle_write, shared_from_this(), _1, _2));
}

void tcp_session::handle_write(const boost::system::error_code& ec, size_t) {
    if (ec) {
        {
            std::lock_guard<std::mutex> lock(send_mutex_);
            ending_ = true;
        }
        call_close();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        // Empties in_flight_ under the lock and leaves the finished entries in written_, so the
        // handlers below can run unlocked and may send again.
        written_.swap(in_flight_);
    }
    if (handle_.send_handler) {
        for (const asio_buffer& entry : written_) {
            axis::shared_buffer buf = entry.get_buffer();
            handle_.send_handler(id_, buf, entry.size());
        }
    }
    written_.clear();
    std::lock_guard<std::mutex> lock(send_mutex_);
    // A handler above may already have started a write through write(); the test on in_flight_
    // prevents a second.
    if (!queue_.empty() && in_flight_.empty() && !ending_) do_write();
}

void tcp_session::call_close() {
    if (handle_.close_handler) handle_.close_handler(id_);
}

// Runs under the lock so that write_now is not inside sendmsg on this descriptor; closed_ then
// turns later calls away. The linger option must be set while the socket is still open.
void tcp_session::close_socket() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    ending_ = true;
    closed_ = true;
    boost::system::error_code ec;
    // A stalled client is reset: what the system still holds for it would
    // wait behind a window that does not open.
    if (abort_) socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
}

// ending_ is set at once on any thread, so new sends are refused even if the close itself has to
// wait for the network thread.
void tcp_session::stop() {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        ending_ = true;
    }
    // A stopped io_service would not run a posted close, so in that case it is done right here.
    if (io_.stopped() || io_.get_executor().running_in_this_thread()) {
        close_socket();
        return;
    }
    // The network thread may be inside this socket's handlers right now; the
    // socket is not safe to close from here, so the close runs there.
    tcp_session_ptr self = shared_from_this();
    boost::asio::post(io_, [self]() { self->close_socket(); });
}

void raw_tcp_session::do_read() {
    read_buffer_.resize(read_size);
    socket_.async_read_some(
        boost::asio::buffer(read_buffer_.raw_data(), read_size),
        boost::bind(&raw_tcp_session::handle_read,
                    boost::static_pointer_cast<raw_tcp_session>(shared_from_this()), _1, _2));
}

void raw_tcp_session::handle_read(const boost::system::error_code& ec, size_t bytes) {
    if (ec) {
        call_close();
        return;
    }
    read_buffer_.resize(static_cast<uint32_t>(bytes));
    if (handle_.recv_handler) {
        axis::shared_buffer buf = read_buffer_.get_buffer();
        handle_.recv_handler(id_, buf);
    }
    // The next read starts after the handler has returned, so a slow handler holds back the peer
    // through TCP flow control.
    read();
}

void header_tcp_session::do_read() {
    boost::asio::async_read(
        socket_, boost::asio::buffer(&header_, sizeof header_),
        boost::bind(&header_tcp_session::handle_header,
                    boost::static_pointer_cast<header_tcp_session>(shared_from_this()), _1, _2));
}

void header_tcp_session::handle_header(const boost::system::error_code& ec, size_t) {
    uint32_t size = header_;
    // The length counts the header itself, so the lower bound keeps the subtraction below from
    // wrapping, and the upper one limits what a peer can make this side allocate. A length of
    // exactly sizeof header_ is a message without a body.
    if (ec || size < sizeof header_ || size >= message_limit) {
        call_close();
        return;
    }
    read_buffer_.resize(size);
    // The receiver gets the header at the front of the message. With a 4-byte header and a length
    // of 20, the remaining 16 bytes are read in behind it.
    std::memcpy(read_buffer_.raw_data(), &header_, sizeof header_);
    boost::asio::async_read(
        socket_, boost::asio::buffer(read_buffer_.raw_data() + sizeof header_, size - sizeof header_),
        boost::bind(&header_tcp_session::handle_body,
                    boost::static_pointer_cast<header_tcp_session>(shared_from_this()), _1, _2));
}

void header_tcp_session::handle_body(const boost::system::error_code& ec, size_t) {
    if (ec) {
        call_close();
        return;
    }
    if (handle_.recv_handler) {
        axis::shared_buffer buf = read_buffer_.get_buffer();
        handle_.recv_handler(id_, buf);
    }
    read();
}

}  // namespace asio_service
