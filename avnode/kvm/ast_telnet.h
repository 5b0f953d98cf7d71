// Handle on the external video extender paired with a console: discovery of
// its units by multicast, a telnet-style login and one-line commands to the
// receiver unit on TCP port 24, and the HDMI switch in front of the monitor
// on a serial port.
//
// One instance (the console global `ast`) is shared without a lock by the
// console thread, the switch thread, the extender receive thread and the OSD
// key thread. Commands are single sends, serial writes single write() calls.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>

class TcpSocketClinet;
class UDPSocket;

// One extender unit found by discovery.
struct ast_info {
    std::string ip;    // IPv4 address text of the unit
    std::string name;  // never filled
};

class ast_telnet {
public:
    static constexpr int kMaxUnits = 256;
    static constexpr unsigned kTcpLocalPort = 41250;
    static constexpr unsigned kTelnetPort = 24;
    static constexpr const char* kDiscoveryGroup = "225.1.0.0";
    static constexpr unsigned kDiscoveryPort = 3333;
    static constexpr unsigned kDiscoveryLocalPort = 3334;

    ast_telnet();
    ~ast_telnet();
    ast_telnet(const ast_telnet&) = delete;
    ast_telnet& operator=(const ast_telnet&) = delete;

    // Discovery: 1 after a pass (about a second), 0 when the query cannot be sent.
    int node_list();
    // 1 when ip is one of the receivers found by the last discovery.
    int is_output_online(const char* ip);
    // Connects to port 24 of the receiver and logs in; 1 when logged in.
    int login_ast(const char* ip);
    bool get_is_connect() const { return logged_in; }
    // Transmitter number of an address: "10.0.1.23" gives 123.
    int get_ast_id(const char* ip) const;
    int set_connect_id(const char* ip);
    int connect_id();
    int tftp_background(const char* server_ip, const char* file);
    int mv_file(const char* from, const char* to);
    int set_default_picture(const char* file);
    // Drains the TCP link into buf (512 bytes) until the run flag is cleared
    // or the link fails.
    void rcv_tcp_data(char* buf);

    // Serial port to the HDMI switch: "com0".."com3" = /dev/ttyAMA0..3.
    int open_hdmi_port(const char* port);
    int set_opt(int speed, int bits, int stop, char parity, int vtime, int vmin);
    int write_port(const void* data, int len);
    // Output-size command: 0 for a 1920x1080 output, 1 for 3840x2160.
    int set_hdmi(int vo_type_);

    bool is_running() const { return running; }
    int gateway_count() const { return gateway_num; }
    int client_count() const { return client_num; }
    const ast_info& gateway(int i) const { return gateways[i]; }
    const ast_info& client(int i) const { return clients[i]; }
    int connect_number() const { return ast_id; }

private:
    int SendLine(const char* text, size_t buffer_size);
    int TelnetFd() const;
    int RecvLogin(char* buf, int timeout_ms);

    int gateway_num = 0;
    int client_num = 0;
    ast_info gateways[kMaxUnits];
    ast_info clients[kMaxUnits];
    std::atomic<bool> running{true};
    TcpSocketClinet* tcp = nullptr;
    UDPSocket* udp = nullptr;
    sockaddr_in last_peer{};
    int udp_fd = -1;
    char ast_ip[20] = {0};
    std::atomic<bool> logged_in{false};
    int hdmi_fd = -1;
    int ast_id = 0;

    int tcp_fd = -1;                     // descriptor of the connected telnet link
    std::atomic<int> receivers{0};       // rcv_tcp_data calls in progress
};
