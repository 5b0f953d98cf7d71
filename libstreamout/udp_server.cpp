/*
 * Runs one UDP socket whose remote endpoints are known by numeric ids, and a separate periodic
 * callback. Binding starts a receive chain: each datagram is matched to a peer or makes a new one,
 * its bytes go to the receive handler, and the next receive is posted. Successful lookups refresh
 * a peer's last-seen time, while a repeating timer drops idle peers and reports them closed. The
 * receive chain and the timers rearm themselves from their own handlers, so they advance only
 * while the io_service runs.
 */
#include "udp_server.h"

#include <cstdio>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

namespace asio_service {

using boost::asio::ip::udp;
using boost::placeholders::_1;
using boost::placeholders::_2;

// ---- session_manager ----

session_manager::session_manager(boost::asio::io_service& io) : io_(io), clock_(io) {}

session_manager::~session_manager() {
    boost::system::error_code ignored;
    clock_.cancel(ignored);
}

void session_manager::insert(uint64_t id, const udp::endpoint& endpoint) {
    boost::recursive_mutex::scoped_lock lock(lock_);
    session s;
    s.id_ = id;
    s.endpoint_ = endpoint;
    // Taken from the system clock, so it can be ahead of the cached now_; the expiry test then
    // simply sees a young peer.
    s.time_ = static_cast<long>(std::time(nullptr));
    // Ids and endpoints are both unique in the table, so inserting one that is already present
    // changes nothing.
    peers_.insert(s);
}

// Marks a peer as seen now, through whichever index found it. The caller holds lock_, and get_time
// takes it again, which is why the mutex is recursive.
template <typename Index, typename It>
void session_manager::touch(Index& index, It it) {
    long now = get_time();
    // The clock is coarse, so a burst of packets within one step costs a single table update.
    // Stored records are const; a changed copy goes in through replace, which also moves the peer
    // in the time order.
    if (it->time_ != now) {
        session s = *it;
        s.time_ = now;
        index.replace(it, s);
    }
}

// Looking a peer up by id counts as activity, so sending to it by id or asking for its address
// also keeps it from expiring.
bool session_manager::find(uint64_t id, udp::endpoint& endpoint) {
    boost::recursive_mutex::scoped_lock lock(lock_);
    table::iterator it = peers_.find(id);
    if (it == peers_.end()) return false;
    endpoint = it->endpoint_;
    touch(peers_, it);
    return true;
}

bool session_manager::find_by_endpoint(const udp::endpoint& endpoint, uint64_t& id) {
    boost::recursive_mutex::scoped_lock lock(lock_);
    table::index<by_endpoint>::type& index = peers_.get<by_endpoint>();
    table::index<by_endpoint>::type::iterator it = index.find(endpoint);
    if (it == index.end()) return false;
    id = it->id_;
    touch(index, it);
    return true;
}

// Removes at most one peer and returns its id, or 0 when none is due, so callers repeat it until
// 0. Only the front of the time order is examined: if the oldest peer is not due, no other is.
uint64_t session_manager::erase_expired() {
    boost::recursive_mutex::scoped_lock lock(lock_);
    table::index<by_time>::type& index = peers_.get<by_time>();
    // now_ stays 0 until the first get_time starts the clock, and before that there is nothing to
    // compare stamps with.
    if (index.empty() || now_ == 0) return 0;
    table::index<by_time>::type::iterator oldest = index.begin();
    // With a limit of 60 and a stamp of 1000, the peer stays at 1060 and goes once now_ reaches
    // 1061.
    if (!(oldest->time_ + expired_time_ < now_)) return 0;
    uint64_t id = oldest->id_;
    index.erase(oldest);
    return id;
}

void session_manager::set_expired_time(long seconds) {
    boost::recursive_mutex::scoped_lock lock(lock_);
    expired_time_ = seconds;
}

// The first call starts the clock; later ones return the cached value, which may be a whole step
// old.
long session_manager::get_time() {
    boost::recursive_mutex::scoped_lock lock(lock_);
    if (now_ == 0) update_time();
    return now_;
}

void session_manager::update_time() {
    boost::recursive_mutex::scoped_lock lock(lock_);
    now_ = static_cast<long>(std::time(nullptr));
    // Each run arms the next, so once started the clock keeps stepping by itself.
    clock_.expires_from_now(boost::posix_time::seconds(clock_step_s));
    clock_.async_wait(boost::bind(&session_manager::update_time, this));
}

size_t session_manager::size() {
    boost::recursive_mutex::scoped_lock lock(lock_);
    return peers_.size();
}

// ---- udp_server ----

udp_server::udp_server(boost::asio::io_service& io, axis::id_generator<uint64_t>& generator)
    : io_(io), socket_(io), generator_(generator), peers_(io), expiry_(io) {
    // The table is still empty here; this call serves to arm the expiry timer.
    handle_timer();
}

udp_server::~udp_server() {
    boost::system::error_code ignored;
    expiry_.cancel(ignored);
}

bool udp_server::bind_sync(const std::string& name, const std::string& address,
                           const std::string& port, unsigned send_buffer, unsigned recv_buffer,
                           bool reuse_address, bool broadcast) {
    boost::system::error_code ec;
    resolver res(io_);
    resolver::results_type results = res.resolve(address, port, resolver::address_configured, ec);
    if (ec) return false;
    for (resolver::results_type::iterator it = results.begin(); it != results.end(); ++it) {
        if (bind_sync(name, it->endpoint(), send_buffer, recv_buffer, reuse_address, broadcast))
            return true;
    }
    return false;
}

bool udp_server::bind_sync(const std::string&, const udp::endpoint& endpoint,
                           unsigned send_buffer, unsigned recv_buffer, bool reuse_address,
                           bool broadcast) {
    boost::system::error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (ec) return false;
    socket_.bind(endpoint, ec);
    if (ec) return false;
    boost::system::error_code ignored;
    // A size of 0 keeps the system's default, and a refused size does not fail the bind.
    if (send_buffer) socket_.set_option(udp::socket::send_buffer_size(send_buffer), ignored);
    if (recv_buffer) socket_.set_option(udp::socket::receive_buffer_size(recv_buffer), ignored);
    if (reuse_address) socket_.set_option(udp::socket::reuse_address(true), ignored);
    if (broadcast) socket_.set_option(udp::socket::broadcast(true), ignored);
    // The requested port may be 0, so the one actually bound is read back.
    udp::endpoint local = socket_.local_endpoint(ec);
    if (ec) return false;
    local_port_ = local.port();
    receive();
    return true;
}

// Only one receive may be outstanding, because sender_ is a single member that each completion
// overwrites. The buffer travels with the handler, which relies on its copies sharing the storage
// whose address is given to the socket. A closed socket ends the chain here.
void udp_server::receive() {
    if (!socket_.is_open()) return;
    axis::shared_buffer buf;
    buf.resize(max_datagram);
    socket_.async_receive_from(boost::asio::buffer(buf.raw_data(), max_datagram), sender_,
                               boost::bind(&udp_server::handle_receive_from, this, _1, _2, buf));
}

// Peers made here come from name resolution and are not announced to accept_handler. A later
// datagram from such an endpoint finds it in the table, so it is not announced then either.
uint64_t udp_server::peer_for(const udp::endpoint& endpoint) {
    uint64_t id = 0;
    if (!peers_.find_by_endpoint(endpoint, id)) {
        id = get_session_id();
        peers_.insert(id, endpoint);
    }
    return id;
}

void udp_server::handle_receive_from(const boost::system::error_code& ec, size_t bytes,
                                     axis::shared_buffer buf) {
    // Errors and empty datagrams are skipped, but the next receive is still posted, so one failed
    // receive does not end the chain.
    if (!ec && bytes > 0) {
        uint64_t id = 0;
        if (!peers_.find_by_endpoint(sender_, id)) {
            id = get_session_id();
            peers_.insert(id, sender_);
            // The peer is already in the table, so the handler can use its id, and it hears of the
            // peer before the first data arrives.
            if (handle_.accept_handler) handle_.accept_handler(id, "udp");
        }
        buf.resize(static_cast<uint32_t>(bytes));
        if (handle_.recv_handler) handle_.recv_handler(id, buf);
    }
    // Posted last because the code above still reads sender_. A slow handler therefore delays the
    // next receive.
    receive();
}

void udp_server::handle_timer() {
    // erase_expired has released the table lock when close_handler runs, and the id can no longer
    // be looked up. The check and the coarse clock each step by 10 s, so a peer may outlive its
    // limit by about 20 s.
    for (uint64_t id = peers_.erase_expired(); id != 0; id = peers_.erase_expired()) {
        if (handle_.close_handler) handle_.close_handler(id);
    }
    expiry_.expires_from_now(boost::posix_time::seconds(expiry_check_s));
    expiry_.async_wait(boost::bind(&udp_server::handle_timer, this));
}

bool udp_server::resolve_sync(const std::string& host, const std::string& port, uint64_t& id) {
    boost::system::error_code ec;
    resolver res(io_);
    resolver::results_type results = res.resolve(host, port, resolver::address_configured, ec);
    if (ec || results.empty()) return false;
    // Only the first result is used. An endpoint already in the table keeps its existing id.
    id = peer_for(results.begin()->endpoint());
    return true;
}

void udp_server::resolve_async(const std::string& host, const std::string& port, void* context) {
    boost::shared_ptr<resolver> res = boost::make_shared<resolver>(io_);
    // The handler holds the resolver's shared pointer, as destroying the resolver would cancel the
    // lookup. Host, port and context are carried along so the caller can match the answer to its
    // request.
    res->async_resolve(host, port, resolver::address_configured,
                       boost::bind(&udp_server::handle_resolve, this, _1, _2, res, host, port,
                                   context));
}

void udp_server::handle_resolve(const boost::system::error_code& ec,
                                resolver::results_type results, boost::shared_ptr<resolver>,
                                std::string host, std::string port, void* context) {
    // The handler is called on failure too, with id 0.
    uint64_t id = 0;
    if (!ec && !results.empty()) id = peer_for(results.begin()->endpoint());
    if (handle_.resolve_handler) handle_.resolve_handler(host, port, id, context);
}

bool udp_server::id_to_address(uint64_t id, std::string& address, unsigned short& port) {
    udp::endpoint ep;
    if (!peers_.find(id, ep)) return false;
    boost::system::error_code ec;
    address = ep.address().to_string(ec);
    if (ec) return false;
    port = ep.port();
    return true;
}

// The outputs are meaningful only on true: for an IPv6 peer, port has already been written when
// false is returned.
bool udp_server::id_to_address(uint64_t id, unsigned& address, int& port) {
    std::string text;
    unsigned short p = 0;
    if (!id_to_address(id, text, p)) return false;
    port = p;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // An address that is not four dotted numbers (IPv6) cannot be given.
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
    address = (a << 24) | (b << 16) | (c << 8) | d;
    return true;
}

size_t udp_server::send_sync(const udp::endpoint& endpoint, axis::shared_buffer& buf) {
    boost::system::error_code ec;
    size_t sent = socket_.send_to(boost::asio::buffer(buf.raw_data(), buf.size()), endpoint, 0, ec);
    return ec ? 0 : sent;
}

bool udp_server::send_sync(uint64_t id, axis::shared_buffer& buf) {
    udp::endpoint ep;
    if (!peers_.find(id, ep)) return false;
    // Success means that the whole buffer went out as one datagram.
    return send_sync(ep, buf) == buf.size();
}

bool udp_server::send_sync(unsigned address, int port, axis::shared_buffer& buf) {
    // address is in host order, which is what address_v4 takes for an integer.
    udp::endpoint ep(boost::asio::ip::address_v4(address), static_cast<unsigned short>(port));
    return send_sync(ep, buf) == buf.size();
}

bool udp_server::send_sync(unsigned address, int port, const void* data, unsigned length) {
    udp::endpoint ep(boost::asio::ip::address_v4(address), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    size_t sent = socket_.send_to(boost::asio::buffer(data, length), ep, 0, ec);
    return !ec && sent > 0;
}

void udp_server::set_ttl(unsigned ttl) {
    boost::system::error_code ignored;
    // This governs unicast datagrams only; multicast has a separate hop option.
    socket_.set_option(boost::asio::ip::unicast::hops(static_cast<int>(ttl)), ignored);
}

// Closing makes the pending receive complete with an error; its handler then finds the socket
// closed and posts no more. The expiry timer keeps running, so known peers are still reported
// closed as they time out.
void udp_server::stop_all() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// ---- timer_server ----

timer_server::timer_server(boost::asio::io_service& io)
    : io_(io),
      interval_(boost::posix_time::milliseconds(500)),
      timer_(boost::make_shared<boost::asio::deadline_timer>(io)) {
    // Ticks start at construction, 500 ms apart by default, and do nothing until a handler is set.
    timer_->expires_from_now(interval_);
    timer_->async_wait(boost::bind(&timer_server::handle_on_timer, this));
}

timer_server::~timer_server() {
    boost::system::error_code ignored;
    timer_->cancel(ignored);
}

void timer_server::restart() {
    // The timer belongs to the network thread; cancelling it from another
    // thread would race with its wait.
    boost::shared_ptr<boost::asio::deadline_timer> timer = timer_;
    // The captured pointer keeps the timer alive until this runs. handle_on_timer is bound without
    // the error code, so a cancelled wait calls it just as an expired one does, and that brings
    // the tick forward.
    boost::asio::dispatch(io_, [timer]() {
        boost::system::error_code ignored;
        timer->cancel(ignored);
    });
}

void timer_server::handle_on_timer() {
    if (handler_) handler_();
    // Rearming after the handler keeps calls from overlapping, and a changed interval takes effect
    // here. A restart made inside the handler finds no wait pending and changes nothing.
    timer_->expires_from_now(interval_);
    timer_->async_wait(boost::bind(&timer_server::handle_on_timer, this));
}

}  // namespace asio_service
