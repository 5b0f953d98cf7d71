// The one implementation of the network service, over one Boost.Asio
// io_service run by one network thread.
#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "asio_service.h"
#include "tcp_server.h"
#include "udp_server.h"

namespace asio_service {

// Declaration order matters here: tcp_server keeps references to io_ and generator_ and builds its
// stall timer on io_ in its constructor, so both must exist before tcp_ and outlive it. Members
// are destroyed in reverse, which takes the servers down before the io_service they use. The class
// is noncopyable because a copy would need a second io_service and servers bound to that one.
class network_impl final : private boost::noncopyable, public asio_service {
public:
    network_impl();
    ~network_impl();

    void timer_set_handle(const boost::function<void()>& handler) override;
    void timer_set_interval(unsigned ms) override;
    void timer_restart() override;

    // tcp_server copies recv_handler and send_handler into a connection when it registers it, so a
    // handle set later reaches just the connections made after it for those two. The accept,
    // connect and close handlers are looked up in the server's own handle at the moment of the
    // call.
    void tcp_set_handle(const tcp_handle& handle) override;
    // The name is the key of the listening socket in tcp_server, which refuses a second socket
    // under a name still in its table and returns false.
    bool tcp_accept_sync(const std::string& name, const std::string& address,
                         const std::string& port, split_type split, bool reuse_address) override;
    bool tcp_accept_sync(const std::string& name, const std::string& address, int port,
                         split_type split, bool reuse_address) override;
    // tcp_server leaves a connection made this way registered but not yet reading, unlike an
    // accepted one or one made asynchronously; its read(id) starts that.
    bool tcp_connect_sync(const std::string& host, const std::string& port, uint64_t& id,
                          split_type split) override;
    // tcp_server hands context back untouched to connect_handler, together with host and port. An
    // id of 0 there means that no address could be connected.
    void tcp_connect_async(const std::string& host, const std::string& port, split_type split,
                           void* context) override;
    bool tcp_id_to_address(uint64_t id, std::string& address, unsigned short& port) override;
    void tcp_send(uint64_t id, axis::shared_buffer& buf) override;
    void tcp_send(uint64_t id, const void* p1, unsigned l1, const void* p2, unsigned l2,
                  const void* p3, unsigned l3, const void* p4, unsigned l4) override;
    void tcp_send(const id_list& ids, axis::shared_buffer& buf) override;
    void tcp_send(const id_list& ids, const void* p1, unsigned l1, const void* p2, unsigned l2,
                  const void* p3, unsigned l3) override;
    void tcp_post_send(uint64_t id, axis::shared_buffer& buf) override;
    void tcp_post_send(uint64_t id, const void* p1, unsigned l1, const void* p2, unsigned l2,
                       const void* p3, unsigned l3, const void* p4, unsigned l4) override;
    void tcp_post_send(const id_list& ids, axis::shared_buffer& buf) override;
    void tcp_delay_send(uint64_t id, unsigned delay_ms, axis::shared_buffer& buf) override;
    void tcp_delay_send(uint64_t id, unsigned delay_ms, const void* p1, unsigned l1,
                        const void* p2, unsigned l2, const void* p3, unsigned l3,
                        const void* p4, unsigned l4) override;
    void tcp_stop(uint64_t id) override;
    void tcp_set_send_timeout(unsigned ms) override;
    void tcp_post_gather(const gather_list& writes) override;

    void udp_set_handle(const udp_handle& handle) override;
    bool udp_bind_sync(const std::string& address, const std::string& port, unsigned send_buffer,
                       unsigned recv_buffer, bool reuse_address, bool broadcast) override;
    bool udp_bind_sync(const std::string& address, int port, unsigned send_buffer,
                       unsigned recv_buffer, bool reuse_address, bool broadcast) override;
    void udp_resolve_async(const std::string& host, const std::string& port,
                           void* context) override;
    bool udp_resolve_sync(const std::string& host, const std::string& port,
                          uint64_t& id) override;
    bool udp_resolve_sync(const std::string& host, unsigned short port, uint64_t& id) override;
    void udp_set_expired_time(long seconds) override;
    bool udp_id_to_address(uint64_t id, std::string& address, unsigned short& port) override;
    // The two overloads are told apart by their out parameters, which are non-const references and
    // so must match exactly: a string with an unsigned short, or an unsigned with an int.
    bool udp_id_to_address(uint64_t id, unsigned& address, int& port) override;
    bool udp_send(uint64_t id, axis::shared_buffer& buf) override;
    bool udp_send(uint64_t id, const void* p1, unsigned l1, const void* p2, unsigned l2,
                  const void* p3, unsigned l3, const void* p4, unsigned l4) override;
    bool udp_send_sync(unsigned address, int port, axis::shared_buffer& buf) override;
    bool udp_send_sync(unsigned address, int port, const void* data, unsigned length) override;
    void udp_post_send(uint64_t id, axis::shared_buffer& buf) override;
    void udp_post_send(uint64_t id, const void* p1, unsigned l1, const void* p2, unsigned l2,
                       const void* p3, unsigned l3) override;
    unsigned short udp_local_port() override;
    void set_ttl(unsigned ttl) override;

    void post(boost::function<void()> handler) override;
    void dispatch(boost::function<void()> handler) override;
    // Unlike post and dispatch, this takes a non-const reference, so a lambda or other temporary
    // does not bind to it; the caller needs a named boost::function.
    void schedule(int delay_ms, boost::function<void()>& handler) override;
    uint64_t get_group_id() override;
    void ip_address(std::list<std::string>& addresses) override;

    void start() override;
    void start_inplace() override;
    void stop() override;
    void post_stop() override;
    void destroy() override;
    // The reference is to a member, so it must not be used after this object is destroyed.
    boost::asio::io_service& get_io_service() override { return io_; }

private:
    void service_run();

    // Handlers still pending when io_ is destroyed are dropped without being called. By then tcp_
    // is gone, and the handlers it binds hold a plain pointer to it, so io_ must not run any of
    // them after that point.
    boost::asio::io_service io_;
    axis::id_generator<uint64_t> generator_;
    tcp_server tcp_;
    udp_server udp_;
    timer_server timer_;
    boost::shared_ptr<boost::thread> thread_;
    bool started_ = false;
};

// Lays the pieces one after the other into one new buffer; a null piece
// counts as empty. The first piece is always copied.
axis::shared_buffer join_pieces(const void* p1, unsigned l1, const void* p2, unsigned l2,
                                const void* p3, unsigned l3, const void* p4, unsigned l4);

}  // namespace asio_service
