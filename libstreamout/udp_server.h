// The UDP half of the network service (one socket, peers numbered with even
// ids and forgotten when idle), its peer table, and the periodic timer.
#pragma once

#include <ctime>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "asio_service.h"
#include "axis_sync_map.h"

namespace asio_service {

// The peer table: records by id, by endpoint and by last-seen time, with a
// coarse clock refreshed every 10 s.
class session_manager : private boost::noncopyable {
public:
    struct session {
        uint64_t id_ = 0;
        boost::asio::ip::udp::endpoint endpoint_;
        long time_ = 0;
    };
    struct by_endpoint {};
    struct by_time {};

    static constexpr long clock_step_s = 10;

    explicit session_manager(boost::asio::io_service& io);
    ~session_manager();

    void insert(uint64_t id, const boost::asio::ip::udp::endpoint& endpoint);
    bool find(uint64_t id, boost::asio::ip::udp::endpoint& endpoint);
    bool find_by_endpoint(const boost::asio::ip::udp::endpoint& endpoint, uint64_t& id);
    uint64_t erase_expired();
    void set_expired_time(long seconds);
    long get_time();
    void update_time();
    size_t size();

private:
    typedef boost::multi_index_container<
        session,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::member<session, uint64_t, &session::id_>>,
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<by_endpoint>,
                boost::multi_index::member<session, boost::asio::ip::udp::endpoint,
                                           &session::endpoint_>>,
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<by_time>,
                boost::multi_index::member<session, long, &session::time_>>>>
        table;

    template <typename Index, typename It>
    void touch(Index& index, It it);

    table peers_;
    [[maybe_unused]] boost::asio::io_service& io_;
    long now_ = 0;
    long expired_time_ = 60;
    boost::asio::deadline_timer clock_;
    // Guards peers_, now_ and expired_time_ (recursive: find takes the time
    // under it). A leaf: only the table and the clock's timer are touched
    // under it.
    boost::recursive_mutex lock_;
};

class udp_server : private boost::noncopyable {
public:
    static constexpr uint32_t max_datagram = 2048;
    static constexpr long expiry_check_s = 10;

    udp_server(boost::asio::io_service& io, axis::id_generator<uint64_t>& generator);
    ~udp_server();

    void set_handle(const udp_handle& handle) { handle_ = handle; }
    void set_expired_time(long seconds) { peers_.set_expired_time(seconds); }
    bool bind_sync(const std::string& name, const std::string& address, const std::string& port,
                   unsigned send_buffer, unsigned recv_buffer, bool reuse_address,
                   bool broadcast);
    bool bind_sync(const std::string& name, const boost::asio::ip::udp::endpoint& endpoint,
                   unsigned send_buffer, unsigned recv_buffer, bool reuse_address,
                   bool broadcast);
    bool resolve_sync(const std::string& host, const std::string& port, uint64_t& id);
    void resolve_async(const std::string& host, const std::string& port, void* context);
    bool id_to_address(uint64_t id, std::string& address, unsigned short& port);
    bool id_to_address(uint64_t id, unsigned& address, int& port);
    bool send_sync(uint64_t id, axis::shared_buffer& buf);
    bool send_sync(unsigned address, int port, axis::shared_buffer& buf);
    bool send_sync(unsigned address, int port, const void* data, unsigned length);
    size_t send_sync(const boost::asio::ip::udp::endpoint& endpoint, axis::shared_buffer& buf);
    void set_ttl(unsigned ttl);
    unsigned short local_port() const { return local_port_; }
    void stop_all();
    uint64_t get_session_id() { return generator_.get_even(); }
    size_t peer_count() { return peers_.size(); }

private:
    typedef boost::asio::ip::udp::resolver resolver;

    void receive();
    void handle_receive_from(const boost::system::error_code& ec, size_t bytes,
                             axis::shared_buffer buf);
    void handle_timer();
    void handle_resolve(const boost::system::error_code& ec, resolver::results_type results,
                        boost::shared_ptr<resolver> res, std::string host, std::string port,
                        void* context);
    uint64_t peer_for(const boost::asio::ip::udp::endpoint& endpoint);

    boost::asio::io_service& io_;
    boost::asio::ip::udp::socket socket_;
    axis::id_generator<uint64_t>& generator_;
    session_manager peers_;
    udp_handle handle_;
    boost::asio::deadline_timer expiry_;
    unsigned short local_port_ = 0;
    boost::asio::ip::udp::endpoint sender_;
};

// The periodic timer: calls its handler every interval, measured from the
// end of each call.
class timer_server : private boost::noncopyable {
public:
    explicit timer_server(boost::asio::io_service& io);
    ~timer_server();

    void set_handle(const boost::function<void()>& handler) { handler_ = handler; }
    void set_interval(unsigned ms) { interval_ = boost::posix_time::milliseconds(ms); }
    // Ends the current period now: the handler runs at once on the network
    // thread and the next tick follows one interval later.
    void restart();
    void handle_on_timer();

private:
    boost::asio::io_service& io_;
    boost::function<void()> handler_;
    boost::posix_time::time_duration interval_;
    boost::shared_ptr<boost::asio::deadline_timer> timer_;
};

}  // namespace asio_service
