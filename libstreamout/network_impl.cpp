/*
 * Puts a TCP engine, a UDP engine and a timer on one io loop and offers them as a single service.
 * The loop runs on a thread of its own after start, or on the caller's thread inside
 * start_inplace. Ordinary TCP sends are posted to that loop, while udp_send and the first attempt
 * of tcp_post_gather work on the calling thread. Sends given in pieces are first joined into one
 * buffer, and posted work captures what it needs by value because it runs after the call has
 * returned. Stopping ends the loop before the sockets are closed.
 */
#include "network_impl.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

namespace asio_service {

asio_service* create() { return new network_impl(); }

// Copies up to four pieces end to end into a new buffer. A null p2, p3 or p4 counts as empty
// whatever its length says, but p1 has no such test and must be valid unless l1 is 0. Lengths 4,
// 12, 0 and 100 give 116 bytes, with the pieces starting at 0, 4, 16 and 16. The sum must fit in
// an unsigned.
axis::shared_buffer join_pieces(const void* p1, unsigned l1, const void* p2, unsigned l2,
                                const void* p3, unsigned l3, const void* p4, unsigned l4) {
    if (!p2) l2 = 0;
    if (!p3) l3 = 0;
    if (!p4) l4 = 0;
    axis::shared_buffer buf;
    buf.resize(l1 + l2 + l3 + l4);
    unsigned char* out = buf.raw_data();
    if (l1) std::memcpy(out, p1, l1);
    if (l2) std::memcpy(out + l1, p2, l2);
    if (l3) std::memcpy(out + l1 + l2, p3, l3);
    if (l4) std::memcpy(out + l1 + l2 + l3, p4, l4);
    return buf;
}

// Members are initialised in the order of their declaration, so io_ and generator_ have to be
// declared before the three members built from them.
network_impl::network_impl() : tcp_(io_, generator_), udp_(io_, generator_), timer_(io_) {}

network_impl::~network_impl() {
    stop();
    // A stop run on the network thread itself (post_stop on a service started
    // with start) cannot join it; the thread is joined here instead.
    if (thread_ && thread_->joinable() && thread_->get_id() != boost::this_thread::get_id())
        thread_->join();
}

void network_impl::timer_set_handle(const boost::function<void()>& handler) {
    timer_.set_handle(handler);
}
void network_impl::timer_set_interval(unsigned ms) { timer_.set_interval(ms); }
void network_impl::timer_restart() { timer_.restart(); }

void network_impl::tcp_set_handle(const tcp_handle& handle) { tcp_.set_handle(handle); }

bool network_impl::tcp_accept_sync(const std::string& name, const std::string& address,
                                   const std::string& port, split_type split,
                                   bool reuse_address) {
    return tcp_.accept_sync(name, address, port, split, reuse_address);
}

bool network_impl::tcp_accept_sync(const std::string& name, const std::string& address, int port,
                                   split_type split, bool reuse_address) {
    return tcp_accept_sync(name, address, std::to_string(port), split, reuse_address);
}

bool network_impl::tcp_connect_sync(const std::string& host, const std::string& port,
                                    uint64_t& id, split_type split) {
    // The read needs the id that connect_sync gives, so it comes second and is skipped when the
    // connect fails.
    if (!tcp_.connect_sync(host, port, split, id)) return false;
    tcp_.read(id);
    return true;
}

void network_impl::tcp_connect_async(const std::string& host, const std::string& port,
                                     split_type split, void* context) {
    tcp_.connect(host, port, split, context);
}

bool network_impl::tcp_id_to_address(uint64_t id, std::string& address, unsigned short& port) {
    return tcp_.id_to_address(id, address, port);
}

void network_impl::tcp_send(uint64_t id, axis::shared_buffer& buf) {
    asio_buffer entry(buf);
    // Noted before the post: once posted, the network thread may write the entry at once, and the
    // note would come too late.
    tcp_.note_posted(id, entry);
    // The handler holds the bare address of tcp_, so this object has to outlive the work it posts.
    tcp_server* tcp = &tcp_;
    post([tcp, id, entry]() mutable { tcp->write(id, entry); });
}

void network_impl::tcp_send(uint64_t id, const void* p1, unsigned l1, const void* p2,
                            unsigned l2, const void* p3, unsigned l3, const void* p4,
                            unsigned l4) {
    // Joined into one entry, so that a send from another thread cannot fall between the pieces.
    axis::shared_buffer buf = join_pieces(p1, l1, p2, l2, p3, l3, p4, l4);
    tcp_send(id, buf);
}

void network_impl::tcp_send(const id_list& ids, axis::shared_buffer& buf) {
    for (id_list::const_iterator it = ids.begin(); it != ids.end(); ++it) tcp_send(*it, buf);
}

void network_impl::tcp_send(const id_list& ids, const void* p1, unsigned l1, const void* p2,
                            unsigned l2, const void* p3, unsigned l3) {
    // The pieces are joined once for all receivers, not once for each id.
    axis::shared_buffer buf = join_pieces(p1, l1, p2, l2, p3, l3, nullptr, 0);
    tcp_send(ids, buf);
}

// tcp_send already leaves the write to the loop, so no further post is needed.
void network_impl::tcp_post_send(uint64_t id, axis::shared_buffer& buf) { tcp_send(id, buf); }

void network_impl::tcp_post_send(uint64_t id, const void* p1, unsigned l1, const void* p2,
                                 unsigned l2, const void* p3, unsigned l3, const void* p4,
                                 unsigned l4) {
    axis::shared_buffer buf = join_pieces(p1, l1, p2, l2, p3, l3, p4, l4);
    tcp_post_send(id, buf);
}

// Takes two trips through the loop: the posted handler calls tcp_send, which posts one write for
// each id. Three ids make one post from the caller and three more from the network thread.
void network_impl::tcp_post_send(const id_list& ids, axis::shared_buffer& buf) {
    asio_service* self = this;
    // The handler runs after this call has returned, when the caller's list may be gone.
    id_list copy = ids;
    axis::shared_buffer share = buf;
    post([self, copy, share]() mutable { self->tcp_send(copy, share); });
}

// Unlike tcp_send, this does not call note_posted, so tcp_ first hears of the entry when the timer
// fires and the write runs on the loop.
void network_impl::tcp_delay_send(uint64_t id, unsigned delay_ms, axis::shared_buffer& buf) {
    asio_buffer entry(buf);
    tcp_server* tcp = &tcp_;
    // A named variable, because schedule takes its handler by non-const reference.
    boost::function<void()> task = [tcp, id, entry]() mutable { tcp->write(id, entry); };
    schedule(static_cast<int>(delay_ms), task);
}

void network_impl::tcp_delay_send(uint64_t id, unsigned delay_ms, const void* p1, unsigned l1,
                                  const void* p2, unsigned l2, const void* p3, unsigned l3,
                                  const void* p4, unsigned l4) {
    axis::shared_buffer buf = join_pieces(p1, l1, p2, l2, p3, l3, p4, l4);
    tcp_delay_send(id, delay_ms, buf);
}

void network_impl::tcp_stop(uint64_t id) { tcp_.stop(id); }

void network_impl::tcp_set_send_timeout(unsigned ms) { tcp_.set_send_timeout(ms); }

void network_impl::tcp_post_gather(const gather_list& writes) {
    // Connections with nothing waiting are written to from this thread;
    // the others get theirs queued on the network thread, in one post.
    std::vector<std::pair<uint64_t, asio_buffer>> later;
    for (const gather_list::value_type& w : writes) {
        asio_buffer entry(w.second);
        // An entry that write_now turns down keeps its place in the list order. If only the second
        // of three is turned down, the other two are finished with here and one post carries the
        // one left.
        if (!tcp_.write_now(w.first, entry)) later.push_back(std::make_pair(w.first, entry));
    }
    if (later.empty()) return;
    tcp_server* tcp = &tcp_;
    post([tcp, later]() mutable {
        for (auto& w : later) tcp->write(w.first, w.second);
    });
}

void network_impl::udp_set_handle(const udp_handle& handle) { udp_.set_handle(handle); }

bool network_impl::udp_bind_sync(const std::string& address, const std::string& port,
                                 unsigned send_buffer, unsigned recv_buffer, bool reuse_address,
                                 bool broadcast) {
    return udp_.bind_sync(address + port, address, port, send_buffer, recv_buffer, reuse_address,
                          broadcast);
}

bool network_impl::udp_bind_sync(const std::string& address, int port, unsigned send_buffer,
                                 unsigned recv_buffer, bool reuse_address, bool broadcast) {
    return udp_bind_sync(address, std::to_string(port), send_buffer, recv_buffer, reuse_address,
                         broadcast);
}

void network_impl::udp_resolve_async(const std::string& host, const std::string& port,
                                     void* context) {
    udp_.resolve_async(host, port, context);
}

bool network_impl::udp_resolve_sync(const std::string& host, const std::string& port,
                                    uint64_t& id) {
    return udp_.resolve_sync(host, port, id);
}

bool network_impl::udp_resolve_sync(const std::string& host, unsigned short port, uint64_t& id) {
    return udp_.resolve_sync(host, std::to_string(port), id);
}

void network_impl::udp_set_expired_time(long seconds) { udp_.set_expired_time(seconds); }

bool network_impl::udp_id_to_address(uint64_t id, std::string& address, unsigned short& port) {
    return udp_.id_to_address(id, address, port);
}

bool network_impl::udp_id_to_address(uint64_t id, unsigned& address, int& port) {
    return udp_.id_to_address(id, address, port);
}

// Runs on the calling thread, without a post, which is how the result can be returned.
bool network_impl::udp_send(uint64_t id, axis::shared_buffer& buf) {
    return udp_.send_sync(id, buf);
}

bool network_impl::udp_send(uint64_t id, const void* p1, unsigned l1, const void* p2,
                            unsigned l2, const void* p3, unsigned l3, const void* p4,
                            unsigned l4) {
    axis::shared_buffer buf = join_pieces(p1, l1, p2, l2, p3, l3, p4, l4);
    return udp_send(id, buf);
}

bool network_impl::udp_send_sync(unsigned address, int port, axis::shared_buffer& buf) {
    return udp_.send_sync(address, port, buf);
}

bool network_impl::udp_send_sync(unsigned address, int port, const void* data, unsigned length) {
    return udp_.send_sync(address, port, data, length);
}

void network_impl::udp_post_send(uint64_t id, axis::shared_buffer& buf) {
    asio_service* self = this;
    axis::shared_buffer share = buf;
    // The result of udp_send is dropped here; a caller that needs it has to call udp_send itself.
    post([self, id, share]() mutable { self->udp_send(id, share); });
}

void network_impl::udp_post_send(uint64_t id, const void* p1, unsigned l1, const void* p2,
                                 unsigned l2, const void* p3, unsigned l3) {
    axis::shared_buffer buf = join_pieces(p1, l1, p2, l2, p3, l3, nullptr, 0);
    udp_post_send(id, buf);
}

unsigned short network_impl::udp_local_port() { return udp_.local_port(); }
void network_impl::set_ttl(unsigned ttl) { udp_.set_ttl(ttl); }

// The handler never runs inside this call, even when the caller is on the network thread.
void network_impl::post(boost::function<void()> handler) { boost::asio::post(io_, handler); }

// Unlike post, this may run the handler before returning when the caller is already on a thread
// running the loop.
void network_impl::dispatch(boost::function<void()> handler) {
    boost::asio::dispatch(io_, handler);
}

// Runs the handler once on the loop after the delay; nothing fires while the loop is not running.
void network_impl::schedule(int delay_ms, boost::function<void()>& handler) {
    boost::shared_ptr<boost::asio::deadline_timer> timer =
        boost::make_shared<boost::asio::deadline_timer>(io_);
    timer->expires_from_now(boost::posix_time::milliseconds(delay_ms));
    boost::function<void()> task = handler;
    // The handler's copy of the pointer keeps the timer alive after this function returns. Without
    // it the timer would be destroyed here, which cancels the wait, and the task would run early,
    // since the error code is not looked at.
    timer->async_wait([timer, task](const boost::system::error_code&) { task(); });
}

uint64_t network_impl::get_group_id() { return generator_.get_even(); }

// Appends the addresses that the host's own name resolves to. The list is not cleared first, and
// it stays as it was when the name cannot be read or resolved. The lookup blocks the calling
// thread.
void network_impl::ip_address(std::list<std::string>& addresses) {
    char host[256];
    if (gethostname(host, sizeof host) != 0) return;
    // gethostname need not terminate a name that it had to cut short.
    host[sizeof host - 1] = '\0';
    boost::asio::ip::tcp::resolver res(io_);
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver::results_type results = res.resolve(host, "", ec);
    if (ec) return;
    for (boost::asio::ip::tcp::resolver::results_type::iterator it = results.begin();
         it != results.end(); ++it) {
        std::string text = it->endpoint().address().to_string(ec);
        if (!ec) addresses.push_back(text);
    }
}

void network_impl::service_run() {
    boost::system::error_code ignored;
    // Returns when the loop is stopped or runs out of work. The error code does not catch
    // exceptions thrown by handlers; those still leave run.
    io_.run(ignored);
}

void network_impl::start() {
    if (started_) return;
    // Set before the thread exists, so that a stop called from an early handler is not taken for a
    // stop without a start.
    started_ = true;
    thread_ = boost::make_shared<boost::thread>(boost::bind(&network_impl::service_run, this));
}

// Blocks the caller until the loop ends. No thread object is made, so stop has nothing to join.
void network_impl::start_inplace() {
    started_ = true;
    service_run();
}

void network_impl::stop() {
    // A repeated stop, such as the destructor's after an explicit one, ends here.
    if (!started_) return;
    // The loop is stopped and the network thread joined first, so that the
    // sockets are closed and the close callbacks run (on this thread) while
    // no handler of the network thread can touch them any more.
    io_.stop();
    // A thread cannot join itself, so on the network thread thread_ is kept for the destructor to
    // join.
    if (thread_ && thread_->get_id() != boost::this_thread::get_id()) {
        thread_->join();
        thread_.reset();
    }
    tcp_.stop_all();
    udp_.stop_all();
    started_ = false;
}

// Returns without waiting. The stop then runs as a handler on the loop, so the sockets are closed
// on the network thread, and handlers still queued behind it do not run.
void network_impl::post_stop() {
    asio_service* self = this;
    post([self]() { self->stop(); });
}

// Valid only for an object made with new, as create does. The destructor stops the service, and
// the pointer must not be used afterwards.
void network_impl::destroy() { delete this; }

}  // namespace asio_service
