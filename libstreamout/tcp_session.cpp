#include "tcp_session.h"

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

void tcp_session::set_handle(const tcp_session_handle& handle) {
    handle_ = handle;
    if (socket_.is_open()) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::endpoint ep = socket_.remote_endpoint(ec);
        peer_ = ec ? boost::asio::ip::tcp::endpoint() : ep;
    }
}

void tcp_session::read() {
    read_buffer_.reset();
    do_read();
}

uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void tcp_session::write(asio_buffer entry) {
    if (ending_) return;
    uint64_t now = steady_ms();
    if (queued() > max_queued) {
        if (send_timeout_ms_) {
            // A client that cannot take what it is sent is let go, rather
            // than fed a stream with holes.
            log_info("tcp send queue full, closing %llu\r\n", static_cast<unsigned long long>(id_));
            ending_ = true;
            call_close();
            return;
        }
        log_info("tcp cache full%d\r\n", static_cast<int>(id_));
        return;
    }
    if (check_stalled(now)) return;
    entry.set_priority_number(next_sequence_++);
    entry.set_queued_ms(now);
    queue_.push(entry);
    if (in_flight_.empty()) do_write();
}

uint64_t tcp_session::oldest_wait_ms(uint64_t now_ms) const {
    uint64_t queued_at;
    if (!in_flight_.empty()) queued_at = in_flight_.front().queued_ms();
    else if (!queue_.empty()) queued_at = queue_.top().queued_ms();
    else return 0;
    return now_ms > queued_at ? now_ms - queued_at : 0;
}

bool tcp_session::check_stalled(uint64_t now_ms) {
    if (ending_) return true;
    if (!send_timeout_ms_) return false;
    uint64_t waited = oldest_wait_ms(now_ms);
    if (waited <= send_timeout_ms_) return false;
    log_info("tcp send stalled for %llu ms, closing %llu\r\n",
             static_cast<unsigned long long>(waited), static_cast<unsigned long long>(id_));
    ending_ = true;
    call_close();
    return true;
}

void tcp_session::do_write() {
    // The entries at the front go out in one write: a frame and the audio
    // queued behind it cost one system call.
    write_pieces_.clear();
    while (!queue_.empty()) {
        const asio_buffer& next = queue_.top();
        size_t pieces = next.get_gather() ? next.get_gather()->pieces().size() : 1;
        if (!in_flight_.empty() && write_pieces_.size() + pieces > max_pieces_per_write) break;
        if (next.get_gather()) {
            for (const axis::gather_buffer::piece& p : next.get_gather()->pieces())
                write_pieces_.push_back(boost::asio::const_buffer(p.data, p.size));
        } else {
            write_pieces_.push_back(boost::asio::const_buffer(next.raw_data(), next.size()));
        }
        in_flight_.push_back(next);
        queue_.pop();
    }
    boost::asio::async_write(socket_, write_pieces_,
                             boost::bind(&tcp_session::handle_write, shared_from_this(), _1, _2));
}

void tcp_session::handle_write(const boost::system::error_code& ec, size_t) {
    if (ec) {
        call_close();
        return;
    }
    written_.swap(in_flight_);
    if (handle_.send_handler) {
        for (const asio_buffer& entry : written_) {
            axis::shared_buffer buf = entry.get_buffer();
            handle_.send_handler(id_, buf, entry.size());
        }
    }
    written_.clear();
    if (!queue_.empty() && in_flight_.empty() && !ending_) do_write();
}

void tcp_session::call_close() {
    if (handle_.close_handler) handle_.close_handler(id_);
}

void tcp_session::stop() {
    if (io_.stopped() || io_.get_executor().running_in_this_thread()) {
        boost::system::error_code ec;
        socket_.close(ec);
        return;
    }
    // The network thread may be inside this socket's handlers right now; the
    // socket is not safe to close from here, so the close runs there.
    tcp_session_ptr self = shared_from_this();
    boost::asio::post(io_, [self]() {
        boost::system::error_code ec;
        self->socket_.close(ec);
    });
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
    if (ec || size < sizeof header_ || size >= message_limit) {
        call_close();
        return;
    }
    read_buffer_.resize(size);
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
