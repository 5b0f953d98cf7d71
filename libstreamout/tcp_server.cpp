/*
 * Makes TCP connections, by accepting or connecting, and routes work to them by id. Each begins as
 * an unregistered session from get_session; once its socket is connected, register_session gives
 * it an id, its handlers and a place in sessions_, from where reads, writes and stops find it. A
 * session that fails reports to stop(), which takes it out of the table before telling the user.
 * The asynchronous handlers bind a plain this, so the io_service must not run them once the server
 * is destroyed.
 */
#include "tcp_server.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "log_info.h"

namespace asio_service {

using boost::asio::ip::tcp;
using boost::placeholders::_1;
using boost::placeholders::_2;

tcp_server::tcp_server(boost::asio::io_service& io, axis::id_generator<uint64_t>& generator)
    : io_(io), stall_timer_(io), generator_(generator) {}

// The periodic check is started on the step from zero to non-zero. A change from 4000 to 2000
// leaves the running timer alone, and its next round works with the new value.
void tcp_server::set_send_timeout(unsigned ms) {
    bool armed = send_timeout_ms_ != 0;
    send_timeout_ms_ = ms;
    if (ms && !armed) check_stalled();
}

void tcp_server::check_stalled() {
    if (!send_timeout_ms_) return;
    // Also a stalled connection that nothing more is sent to lets go of its
    // queue within its time-out.
    std::vector<tcp_session_ptr> all;
    // The walk is over this vector, not the table: a stalled session calls stop(), which erases it
    // from sessions_ in the middle of the loop, while the pointer here keeps it alive.
    sessions_.values(all);
    uint64_t now = steady_ms();
    for (const tcp_session_ptr& s : all) {
        // Carries a time-out changed since the session was registered over to it before it is
        // judged.
        s->set_send_timeout(send_timeout_ms_);
        s->check_stalled(now);
    }
    // The check runs four times per time-out but at least once a second: 2000 ms gives a period of
    // 500, 8000 gives 1000. A time-out under 4 ms divides to 0 and is raised to 1 below, so that
    // the timer does not fire without pause.
    unsigned period = send_timeout_ms_ / 4 < 1000 ? send_timeout_ms_ / 4 : 1000;
    stall_timer_.expires_from_now(boost::posix_time::milliseconds(period ? period : 1));
    // Cancelling the timer, as stop_all does, completes the wait with an error, and that ends the
    // chain.
    stall_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) check_stalled();
    });
}

tcp_server::~tcp_server() {
    // Callbacks, then the session table, then the acceptors go (reverse order
    // of declaration would put the acceptors last anyway).
    handle_ = tcp_handle();
}

// The session has no id and is in no table yet; it exists to provide a socket for the accept or
// connect. Whoever drops the last pointer before registration discards it silently. Any split
// other than split_header gives a raw session.
tcp_session_ptr tcp_server::get_session(split_type split) {
    if (split == split_header) return boost::make_shared<header_tcp_session>(io_);
    return boost::make_shared<raw_tcp_session>(io_);
}

// Draws again while the id belongs to a live connection. An odd id cannot be 0, which leaves 0
// free to mean failure in connect_handler.
uint64_t tcp_server::get_session_id() {
    uint64_t id = generator_.get_odd();
    while (sessions_.find(id)) id = generator_.get_odd();
    return id;
}

// The socket must be connected by now, because set_handle reads the peer's address from it.
void tcp_server::register_session(const tcp_session_ptr& session) {
    uint64_t id = get_session_id();
    session->session_id(id);
    tcp_session_handle h;
    h.recv_handler = handle_.recv_handler;
    h.send_handler = handle_.send_handler;
    // A session's own failure goes through stop() and not straight to the user, so the table entry
    // is gone by the time close_handler hears of it.
    h.close_handler = boost::bind(&tcp_server::stop, this, _1);
    session->set_handle(h);
    session->set_send_timeout(send_timeout_ms_);
    // Small writes (the last piece of a frame, a reply) go out at once
    // instead of waiting for the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    session->socket().set_option(tcp::no_delay(true), ignored);
    // Comes last: from here on other threads can find the session through write_now, so its id,
    // handlers and time-out must be in place.
    sessions_.insert(id, session);
}

bool tcp_server::accept_sync(const std::string& name, const std::string& address,
                             const std::string& port, split_type split, bool reuse_address) {
    if (acceptors_.count(name)) return false;
    boost::system::error_code ec;
    resolver res(io_);
    resolver::results_type results = res.resolve(address, port, resolver::address_configured, ec);
    if (ec) return false;
    for (resolver::results_type::iterator it = results.begin(); it != results.end(); ++it) {
        // The first address that can be listened on ends the search, so a name that resolves to
        // several addresses still gets one socket.
        if (accept_sync(name, it->endpoint(), split, reuse_address)) return true;
    }
    return false;
}

bool tcp_server::accept_sync(const std::string& name, const tcp::endpoint& endpoint,
                             split_type split, bool reuse_address) {
    if (acceptors_.count(name)) return false;
    // Held by this local alone until the entry is stored, so each early return below also closes
    // the socket and leaves the name free.
    boost::shared_ptr<tcp::acceptor> acc = boost::make_shared<tcp::acceptor>(io_);
    boost::system::error_code ec;
    acc->open(endpoint.protocol(), ec);
    if (ec) return false;
    // Has to be set before bind to have an effect on it. A failure here is ignored and left for
    // bind to show.
    if (reuse_address) {
        boost::system::error_code ignored;
        acc->set_option(tcp::acceptor::reuse_address(true), ignored);
    }
    acc->bind(endpoint, ec);
    if (ec) return false;
    acc->listen(128, ec);
    if (ec) return false;
    tcp_acceptor entry;
    entry.name = name;
    entry.acceptor = acc;
    entry.split = split;
    acceptors_[name] = entry;
    accept(entry);
    return true;
}

// Keeps one accept outstanding per listening socket. The handler holds copies of the acceptor
// entry and the session, so both sockets live until it has run, even if stop_all erases the table
// entry meanwhile.
void tcp_server::accept(const tcp_acceptor& acceptor) {
    tcp_session_ptr session = get_session(acceptor.split);
    acceptor.acceptor->async_accept(
        session->socket(), boost::bind(&tcp_server::handle_accept, this, _1, acceptor, session));
}

void tcp_server::handle_accept(const boost::system::error_code& ec, tcp_acceptor acceptor,
                               tcp_session_ptr session) {
    if (ec) {
        // A closed acceptor (stop_all) ends accepting. Any other error (out of
        // descriptors, a network error) is passing: accept again after a pause.
        if (ec == boost::asio::error::operation_aborted || !acceptor.acceptor->is_open()) return;
        // Told once for a run of failures (until an accept succeeds again).
        if (!accept_failing_)
            log_info("tcp accept error on %s: %s\r\n", acceptor.name.c_str(), ec.message().c_str());
        accept_failing_ = true;
        boost::shared_ptr<boost::asio::deadline_timer> pause =
            boost::make_shared<boost::asio::deadline_timer>(io_);
        pause->expires_from_now(boost::posix_time::milliseconds(accept_retry_ms));
        // The timer captures itself: without that copy it would be destroyed on return and its
        // wait cancelled. The socket is looked at again because stop_all may have closed it during
        // the pause.
        pause->async_wait([this, pause, acceptor](const boost::system::error_code&) {
            if (acceptor.acceptor->is_open()) accept(acceptor);
        });
        return;
    }
    if (accept_failing_) log_info("tcp accepting again on %s\r\n", acceptor.name.c_str());
    accept_failing_ = false;
    register_session(session);
    // Called before the first read, so the user knows the id before any data arrives under it. If
    // the handler stops the connection, the read below fails and the resulting stop() finds
    // nothing to do.
    if (handle_.accept_handler) handle_.accept_handler(session->session_id(), acceptor.name);
    session->read();
    accept(acceptor);
}

bool tcp_server::connect_sync(const std::string& host, const std::string& port, split_type split,
                              uint64_t& id) {
    boost::system::error_code ec;
    resolver res(io_);
    resolver::results_type results = res.resolve(host, port, resolver::address_configured, ec);
    if (ec) return false;
    for (resolver::results_type::iterator it = results.begin(); it != results.end(); ++it) {
        if (connect_sync(it->endpoint(), split, id)) return true;
    }
    return false;
}

// Blocks the calling thread until the connect succeeds or fails; id is written on success alone.
// No read is started, so the caller can note the id before data comes in.
bool tcp_server::connect_sync(const tcp::endpoint& endpoint, split_type split, uint64_t& id) {
    tcp_session_ptr session = get_session(split);
    boost::system::error_code ec;
    session->socket().connect(endpoint, ec);
    if (ec) return false;
    register_session(session);
    id = session->session_id();
    return true;
}

void tcp_server::connect(const std::string& host, const std::string& port, split_type split,
                         void* context) {
    resolver_ptr res = boost::make_shared<resolver>(io_);
    // The handler carries res, which keeps the resolver alive until the lookup is done; destroying
    // it earlier would cancel the lookup.
    res->async_resolve(host, port, resolver::address_configured,
                       boost::bind(&tcp_server::handle_resolve, this, _1, _2, res, host, port,
                                   split, context));
}

void tcp_server::handle_resolve(const boost::system::error_code& ec,
                                resolver::results_type results, resolver_ptr, std::string host,
                                std::string port, split_type split, void* context) {
    if (ec || results.empty()) {
        if (handle_.connect_handler) handle_.connect_handler(host, port, 0, context);
        return;
    }
    connect_next(results, results.begin(), host, port, split, context);
}

// Tries the addresses one after the other, each with a new session. With three addresses of which
// the second answers, handle_connect sees an error, steps on, registers the second session, and
// the third is not tried. Running off the end reports id 0.
void tcp_server::connect_next(resolver::results_type results,
                              resolver::results_type::iterator it, std::string host,
                              std::string port, split_type split, void* context) {
    if (it == results.end()) {
        if (handle_.connect_handler) handle_.connect_handler(host, port, 0, context);
        return;
    }
    tcp_session_ptr session = get_session(split);
    session->socket().async_connect(it->endpoint(),
                                    boost::bind(&tcp_server::handle_connect, this, _1, session,
                                                results, it, host, port, split, context));
}

void tcp_server::handle_connect(const boost::system::error_code& ec, tcp_session_ptr session,
                                resolver::results_type results,
                                resolver::results_type::iterator it, std::string host,
                                std::string port, split_type split, void* context) {
    if (ec) {
        ++it;
        connect_next(results, it, host, port, split, context);
        return;
    }
    register_session(session);
    if (handle_.connect_handler) handle_.connect_handler(host, port, session->session_id(), context);
    session->read();
}

void tcp_server::read(uint64_t id) {
    tcp_session_ptr session;
    if (sessions_.find(id, session)) session->read();
}

// Writing to an id that is no longer known reports its close again, so close_handler must put up
// with hearing of one id more than once.
void tcp_server::write(uint64_t id, asio_buffer& entry) {
    tcp_session_ptr session;
    if (sessions_.find(id, session)) {
        session->write(entry);
    } else if (handle_.close_handler) {
        handle_.close_handler(id);
    }
}

bool tcp_server::write_now(uint64_t id, asio_buffer& entry) {
    tcp_session_ptr session;
    if (!sessions_.find(id, session)) return false;
    return session->write_now(entry);
}

void tcp_server::note_posted(uint64_t id, asio_buffer& entry) {
    tcp_session_ptr session;
    if (sessions_.find(id, session)) session->note_posted(entry);
}

// A session is told to stop by whichever call takes it out of the table; later calls for the same
// id return without a second report. This is what lets a session report its failure from several
// places.
void tcp_server::stop(uint64_t id) {
    tcp_session_ptr session;
    if (!sessions_.find_erase(id, session)) return;
    session->stop();
    if (handle_.close_handler) handle_.close_handler(id);
}

// Asks for the first key afresh each time instead of iterating, because stop() erases entries and
// its close_handler may stop further ones.
void tcp_server::stop_all() {
    boost::system::error_code ignored;
    stall_timer_.cancel(ignored);
    uint64_t id;
    while (sessions_.first_key(id)) stop(id);
    while (!acceptors_.empty()) {
        boost::system::error_code ignored;
        // Completes the pending accept with operation_aborted, and a retry waiting in its pause
        // sees the socket closed; either way accepting ends.
        acceptors_.begin()->second.acceptor->close(ignored);
        acceptors_.erase(acceptors_.begin());
    }
}

bool tcp_server::id_to_address(uint64_t id, std::string& address, unsigned short& port) {
    tcp_session_ptr session;
    if (!sessions_.find(id, session)) return false;
    tcp::endpoint ep = session->remote_endpoint();
    boost::system::error_code ec;
    address = ep.address().to_string(ec);
    if (ec) return false;
    port = ep.port();
    return true;
}

}  // namespace asio_service
