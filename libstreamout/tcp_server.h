// The TCP half of the network service: named listening sockets, accepted and
// made connections numbered with odd ids, sends routed by id.
#pragma once

#include <map>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "asio_service.h"
#include "axis_sync_map.h"
#include "tcp_session.h"

namespace asio_service {

// One named listening socket; copies share the socket.
struct tcp_acceptor {
    std::string name;
    boost::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    split_type split = split_raw;
};

class tcp_server : private boost::noncopyable {
public:
    // Pause before accepting again after an accept error (such as running out
    // of descriptors), so that a lasting error does not spin the thread.
    static constexpr int accept_retry_ms = 100;

    tcp_server(boost::asio::io_service& io, axis::id_generator<uint64_t>& generator);
    ~tcp_server();

    void set_handle(const tcp_handle& handle) { handle_ = handle; }
    // 0: off (the default). Otherwise every connection whose oldest queued
    // buffer has waited longer than this is ended (reset), the check running
    // at each write and periodically; and a full queue (in entries or bytes)
    // drops its oldest waiting buffers. Set before the service starts, or on
    // the network thread.
    void set_send_timeout(unsigned ms);
    bool accept_sync(const std::string& name, const std::string& address, const std::string& port,
                     split_type split, bool reuse_address);
    bool accept_sync(const std::string& name, const boost::asio::ip::tcp::endpoint& endpoint,
                     split_type split, bool reuse_address);
    bool connect_sync(const std::string& host, const std::string& port, split_type split,
                      uint64_t& id);
    bool connect_sync(const boost::asio::ip::tcp::endpoint& endpoint, split_type split,
                      uint64_t& id);
    void connect(const std::string& host, const std::string& port, split_type split,
                 void* context);
    void read(uint64_t id);
    void write(uint64_t id, asio_buffer& entry);
    // From any thread: the entry written at once if the connection can take
    // it (true); false when it is to be posted to write(), counted as such
    // (also for an unknown id, whose write() then reports the close).
    bool write_now(uint64_t id, asio_buffer& entry);
    // A write of the entry to the id is about to be posted.
    void note_posted(uint64_t id, asio_buffer& entry);
    void stop(uint64_t id);
    void stop_all();
    bool id_to_address(uint64_t id, std::string& address, unsigned short& port);

    tcp_session_ptr get_session(split_type split);
    uint64_t get_session_id();
    void accept(const tcp_acceptor& acceptor);

private:
    typedef boost::asio::ip::tcp::resolver resolver;
    typedef boost::shared_ptr<resolver> resolver_ptr;

    void register_session(const tcp_session_ptr& session);
    void handle_accept(const boost::system::error_code& ec, tcp_acceptor acceptor,
                       tcp_session_ptr session);
    void handle_resolve(const boost::system::error_code& ec, resolver::results_type results,
                        resolver_ptr res, std::string host, std::string port, split_type split,
                        void* context);
    void connect_next(resolver::results_type results, resolver::results_type::iterator it,
                      std::string host, std::string port, split_type split, void* context);
    void handle_connect(const boost::system::error_code& ec, tcp_session_ptr session,
                        resolver::results_type results, resolver::results_type::iterator it,
                        std::string host, std::string port, split_type split, void* context);

    void check_stalled();

    boost::asio::io_service& io_;
    unsigned send_timeout_ms_ = 0;
    bool accept_failing_ = false;  // network thread only
    boost::asio::deadline_timer stall_timer_;
    std::map<std::string, tcp_acceptor> acceptors_;
    axis::sync_map<uint64_t, tcp_session_ptr> sessions_;
    tcp_handle handle_;
    axis::id_generator<uint64_t>& generator_;
};

}  // namespace asio_service
