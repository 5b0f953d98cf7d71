// asio_service: the network service of the library. TCP listening and
// connecting with raw or size-header framing, one UDP endpoint that numbers its
// peers, a periodic timer and work run on the one network thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>

#include "axis_buffer.h"

namespace asio_service {

// How a TCP connection cuts what it receives.
enum split_type {
    split_raw = 1,     // each read as it comes, 1 to 2048 bytes
    split_header = 2,  // whole messages behind a 4-byte total-size header
};

struct tcp_handle {
    // (id, acceptor name)
    boost::function<void(uint64_t, const std::string&)> accept_handler;
    // (host, port text, id or 0, context)
    boost::function<void(const std::string&, const std::string&, uint64_t, void*)> connect_handler;
    boost::function<void(uint64_t, axis::shared_buffer&)> recv_handler;
    // (id, the buffer written, its size)
    boost::function<void(uint64_t, axis::shared_buffer&, unsigned)> send_handler;
    boost::function<void(uint64_t)> close_handler;
};

struct udp_handle {
    // (id, "udp")
    boost::function<void(uint64_t, const std::string&)> accept_handler;
    boost::function<void(uint64_t, axis::shared_buffer&)> recv_handler;
    boost::function<void(uint64_t)> close_handler;
    // (host, port text, id or 0, context)
    boost::function<void(const std::string&, const std::string&, uint64_t, void*)> resolve_handler;
};

typedef std::list<uint64_t> id_list;
typedef std::vector<std::pair<uint64_t, axis::shared_gather> > gather_list;

class asio_service {
public:
    // Timer
    virtual void timer_set_handle(const boost::function<void()>& handler) = 0;
    virtual void timer_set_interval(unsigned ms) = 0;
    virtual void timer_restart() = 0;

    // TCP
    virtual void tcp_set_handle(const tcp_handle& handle) = 0;
    virtual bool tcp_accept_sync(const std::string& name, const std::string& address,
                                 const std::string& port, split_type split, bool reuse_address) = 0;
    virtual bool tcp_accept_sync(const std::string& name, const std::string& address, int port,
                                 split_type split, bool reuse_address) = 0;
    virtual bool tcp_connect_sync(const std::string& host, const std::string& port, uint64_t& id,
                                  split_type split) = 0;
    virtual void tcp_connect_async(const std::string& host, const std::string& port,
                                   split_type split, void* context) = 0;
    virtual bool tcp_id_to_address(uint64_t id, std::string& address, unsigned short& port) = 0;
    virtual void tcp_send(uint64_t id, axis::shared_buffer& buf) = 0;
    virtual void tcp_send(uint64_t id, const void* p1, unsigned l1, const void* p2, unsigned l2,
                          const void* p3, unsigned l3, const void* p4, unsigned l4) = 0;
    virtual void tcp_send(const id_list& ids, axis::shared_buffer& buf) = 0;
    virtual void tcp_send(const id_list& ids, const void* p1, unsigned l1, const void* p2,
                          unsigned l2, const void* p3, unsigned l3) = 0;
    virtual void tcp_post_send(uint64_t id, axis::shared_buffer& buf) = 0;
    virtual void tcp_post_send(uint64_t id, const void* p1, unsigned l1, const void* p2,
                               unsigned l2, const void* p3, unsigned l3, const void* p4,
                               unsigned l4) = 0;
    virtual void tcp_post_send(const id_list& ids, axis::shared_buffer& buf) = 0;
    virtual void tcp_delay_send(uint64_t id, unsigned delay_ms, axis::shared_buffer& buf) = 0;
    virtual void tcp_delay_send(uint64_t id, unsigned delay_ms, const void* p1, unsigned l1,
                                const void* p2, unsigned l2, const void* p3, unsigned l3,
                                const void* p4, unsigned l4) = 0;
    virtual void tcp_stop(uint64_t id) = 0;
    // 0 (the default): off. Otherwise a connection whose oldest queued
    // buffer has waited longer than this many milliseconds is ended (reset;
    // close_handler), and a full queue (entries or bytes) drops its oldest
    // waiting buffers. Before start or on the network thread.
    virtual void tcp_set_send_timeout(unsigned ms) = 0;
    // Writes of shared pieces (no copy) to several connections, from any
    // thread. A connection with nothing queued is written to at once from
    // the calling thread; for the others the writes are posted to the network
    // thread in one go. Order per connection is kept with the other sends.
    virtual void tcp_post_gather(const gather_list& writes) = 0;

    // UDP
    virtual void udp_set_handle(const udp_handle& handle) = 0;
    virtual bool udp_bind_sync(const std::string& address, const std::string& port,
                               unsigned send_buffer, unsigned recv_buffer, bool reuse_address,
                               bool broadcast) = 0;
    virtual bool udp_bind_sync(const std::string& address, int port, unsigned send_buffer,
                               unsigned recv_buffer, bool reuse_address, bool broadcast) = 0;
    virtual void udp_resolve_async(const std::string& host, const std::string& port,
                                   void* context) = 0;
    virtual bool udp_resolve_sync(const std::string& host, const std::string& port,
                                  uint64_t& id) = 0;
    virtual bool udp_resolve_sync(const std::string& host, unsigned short port, uint64_t& id) = 0;
    virtual void udp_set_expired_time(long seconds) = 0;
    virtual bool udp_id_to_address(uint64_t id, std::string& address, unsigned short& port) = 0;
    virtual bool udp_id_to_address(uint64_t id, unsigned& address, int& port) = 0;
    virtual bool udp_send(uint64_t id, axis::shared_buffer& buf) = 0;
    virtual bool udp_send(uint64_t id, const void* p1, unsigned l1, const void* p2, unsigned l2,
                          const void* p3, unsigned l3, const void* p4, unsigned l4) = 0;
    virtual bool udp_send_sync(unsigned address, int port, axis::shared_buffer& buf) = 0;
    virtual bool udp_send_sync(unsigned address, int port, const void* data, unsigned length) = 0;
    virtual void udp_post_send(uint64_t id, axis::shared_buffer& buf) = 0;
    virtual void udp_post_send(uint64_t id, const void* p1, unsigned l1, const void* p2,
                               unsigned l2, const void* p3, unsigned l3) = 0;
    virtual unsigned short udp_local_port() = 0;
    virtual void set_ttl(unsigned ttl) = 0;

    // Work on the network thread
    virtual void post(boost::function<void()> handler) = 0;
    virtual void dispatch(boost::function<void()> handler) = 0;
    virtual void schedule(int delay_ms, boost::function<void()>& handler) = 0;
    virtual uint64_t get_group_id() = 0;
    virtual void ip_address(std::list<std::string>& addresses) = 0;

    // Lifecycle
    virtual void start() = 0;
    virtual void start_inplace() = 0;
    virtual void stop() = 0;
    virtual void post_stop() = 0;
    virtual void destroy() = 0;
    virtual boost::asio::io_service& get_io_service() = 0;

protected:
    asio_service() = default;
    // Freed only through destroy().
    ~asio_service() = default;
};

// A new service, not yet started.
asio_service* create();

}  // namespace asio_service
