#include "tcp_session.h"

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

void tcp_session::write(asio_buffer entry) {
    if (queue_.size() > max_queued) {
        log_info("tcp cache full%d\r\n", static_cast<int>(id_));
        return;
    }
    bool idle = queue_.empty();
    entry.set_priority_number(next_sequence_++);
    queue_.push(entry);
    if (idle) {
        asio_buffer front = queue_.top();
        do_write(front);
    }
}

void tcp_session::do_write(asio_buffer& entry) {
    boost::asio::async_write(socket_, boost::asio::buffer(entry.raw_data(), entry.size()),
                             boost::bind(&tcp_session::handle_write, shared_from_this(), _1, _2,
                                         entry));
}

void tcp_session::handle_write(const boost::system::error_code& ec, size_t, asio_buffer) {
    if (ec) {
        call_close();
        return;
    }
    asio_buffer done = queue_.top();
    queue_.pop();
    if (handle_.send_handler) {
        axis::shared_buffer buf = done.get_buffer();
        handle_.send_handler(id_, buf, done.size());
    }
    if (!queue_.empty()) {
        asio_buffer front = queue_.top();
        do_write(front);
    }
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
