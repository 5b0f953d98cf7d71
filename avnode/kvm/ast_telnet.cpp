#include "ast_telnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "board_dev.h"
#include "global.h"
#include "singleton.h"
#include "software_config.h"
#include "tcpsocketclinet.h"
#include "udpsocket.h"

namespace {

constexpr size_t kRecvSize = 512;
// Bytes of a discovery reply that are not searched for the unit's kind.
constexpr int kReplySkip = 40;
constexpr int kDiscoveryBudgetMs = 1000;
// A login exchange whose peer stays silent gives up after this long per
// receive (the extender answers at once; a dead one must not hold the
// console thread for ever).
constexpr int kLoginRecvTimeoutMs = 10000;
// The drain loop looks at the run flag this often.
constexpr int kDrainPollMs = 100;

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Texts that become part of a command line of the extender's shell: an
// address, a file or directory name. A blank, a line break or a shell
// character would change the command (or add one), so such a text is refused.
bool IsPlainWord(const char* s) {
    if (!s || !*s) return false;
    for (const char* p = s; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '/' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string Setting(int id) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    return cfg->GetConfig(id);
}

// Puts "***" in place of every occurrence of secret in text (an echoing
// peer must not make the console print the password).
std::string Masked(const char* text, const std::string& secret) {
    std::string s(text);
    if (secret.empty()) return s;
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 3)) s.replace(at, secret.size(), "***");
    return s;
}

}  // namespace

ast_telnet::ast_telnet() {
    tcp = new TcpSocketClinet();
    tcp->CreateTcpClient(kTcpLocalPort);
    udp = new UDPSocket();
    udp_fd = udp->CreateUDPClient(kDiscoveryGroup, kDiscoveryPort, true, false);
    udp->BindLocalAddr(Settings().gSysEthUser.c_str(), kDiscoveryLocalPort, true);
    udp->AddMemberShip(kDiscoveryGroup, Settings().gSysEthUser.c_str(), true, 0);
    logged_in = false;
    running = true;
}

ast_telnet::~ast_telnet() {
    running = false;
    // A drain in progress is woken (the link's receive side ends) and
    // notices the flag; the TCP client is freed only after it has left. A
    // drain that is not in a wait notices it within one poll period.
    if (receivers.load() > 0 && tcp_fd >= 0) shutdown(tcp_fd, SHUT_RD);
    for (int i = 0; receivers.load() > 0 && i < 50 * kDrainPollMs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete tcp;
    tcp = nullptr;
    delete udp;
    udp = nullptr;
    if (hdmi_fd >= 0) board_close(hdmi_fd);
    hdmi_fd = -1;
}

// ---- discovery ----

int ast_telnet::node_list() {
    const unsigned char query[8] = {0};
    if (udp->SendTo(query, sizeof query) <= 0) {
        printf("send query error\n");
        return 0;
    }
    int gw = 0;
    int cl = 0;
    const long long deadline = NowMs() + kDiscoveryBudgetMs;
    char buf[kRecvSize + 1];
    for (;;) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            printf("node_list select time out\n");
            break;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(udp_fd, &set);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left / 1000);
        tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
        const int ret = select(udp_fd + 1, &set, nullptr, nullptr, &tv);
        if (ret < 0) {
            if (errno == EINTR) continue;
            printf("select error\n");
            break;
        }
        if (ret == 0) {
            printf("node_list select time out\n");
            break;
        }
        std::memset(buf, 0, sizeof buf);
        const int n = udp->RecvFrom(buf, kRecvSize);
        if (n < 0) {
            printf("rcv error\n");
            break;
        }
        last_peer = udp->GetClientSockaddr();
        if (n <= kReplySkip) continue;
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &last_peer.sin_addr, ip, sizeof ip);
        const char* text = buf + kReplySkip;
        if (std::strstr(text, "gateway")) {
            if (gw < kMaxUnits) gateways[gw++].ip = ip;
        } else if (std::strstr(text, "client")) {
            if (cl < kMaxUnits) clients[cl++].ip = ip;
        }
    }
    gateway_num = gw;
    client_num = cl;
    return 1;
}

int ast_telnet::is_output_online(const char* ip) {
    if (ip) {
        for (int i = 0; i < client_num; ++i)
            if (clients[i].ip == ip) return 1;
    }
    printf("ast out %s not alive\n", ip ? ip : "(null)");
    return 0;
}

// ---- telnet link ----

// The descriptor of the connected telnet link: the TCP socket whose peer is
// the unit's port 24. (The TCP client does not hand out its descriptor, and a
// reconnect makes a new one.) The local port is not asked: while the last
// link's port is still held (a reconnect within the kernel's TIME_WAIT) the
// client's bind fails and the link gets another port, and without its
// descriptor the drain could only block in a receive that nothing ends.
int ast_telnet::TelnetFd() const {
    sockaddr_in want{};
    want.sin_port = htons(static_cast<uint16_t>(kTelnetPort));
    if (inet_pton(AF_INET, ast_ip, &want.sin_addr) != 1) return -1;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        int type = 0;
        len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.sin_port == want.sin_port && peer.sin_addr.s_addr == want.sin_addr.s_addr) return fd;
    }
    return -1;
}

// One receive of the login exchange, waiting at most timeout_ms; the byte
// count, or 0 / negative when nothing came.
int ast_telnet::RecvLogin(char* buf, int timeout_ms) {
    std::memset(buf, 0, kRecvSize + 1);
    if (tcp_fd >= 0) {
        pollfd p{tcp_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return 0;
    }
    return tcp->RcvFromServer(buf, true);
}

int ast_telnet::login_ast(const char* ip) {
    if (!ip) {
        printf("connect error\n");
        return 0;
    }
    std::snprintf(ast_ip, sizeof ast_ip, "%s", ip);
    logged_in = false;
    if (!tcp->ConnectServer(ast_ip, kTelnetPort)) {
        printf("connect error\n");
        return 0;
    }
    tcp_fd = TelnetFd();
    const std::string user = Setting(SoftwareConfig::kAstUser);
    const std::string passwd = Setting(SoftwareConfig::kAstPasswd);
    char buf[kRecvSize + 1];
    for (;;) {
        if (RecvLogin(buf, kLoginRecvTimeoutMs) <= 0) {
            printf("rcv error\n");
            return 0;
        }
        printf("rcv data:%s\n", Masked(buf, passwd).c_str());
        if (!std::strstr(buf, "login")) continue;
        char line[kRecvSize];
        std::snprintf(line, sizeof line, "%s \n", user.c_str());
        tcp->SendToServer(line, static_cast<int>(std::strlen(line)), true);
        if (!passwd.empty()) {
            std::snprintf(line, sizeof line, "%s\n", passwd.c_str());
            tcp->SendToServer(line, static_cast<int>(std::strlen(line)), true);
        }
        if (RecvLogin(buf, kLoginRecvTimeoutMs) > 0) {
            printf("rcv :%s login server :%s\n", Masked(buf, passwd).c_str(), ast_ip);
            logged_in = true;
            return 1;
        }
    }
}

int ast_telnet::get_ast_id(const char* ip) const {
    if (!ip) return 0;
    const char* dot = ip;
    for (int i = 0; i < 3; ++i) {
        dot = std::strchr(i == 0 ? dot : dot + 1, '.');
        if (!dot) return 0;
    }
    if (dot == ip) return 0;
    char num[5] = {0};
    num[0] = dot[-1];
    std::strncat(num, dot + 1, 3);
    return std::atoi(num);
}

int ast_telnet::set_connect_id(const char* ip) {
    ast_id = get_ast_id(ip);
    return 1;
}

// Formats nothing: sends text cut to buffer_size - 1 characters, once, with
// its length and no NUL.
int ast_telnet::SendLine(const char* text, size_t buffer_size) {
    size_t len = std::strlen(text);
    if (len > buffer_size - 1) len = buffer_size - 1;
    tcp->SendToServer(text, static_cast<int>(len), true);
    return 1;
}

int ast_telnet::connect_id() {
    char buf[128];
    std::snprintf(buf, sizeof buf, "e e_reconnect::%d\n", ast_id);
    return SendLine(buf, sizeof buf);
}

int ast_telnet::tftp_background(const char* server_ip, const char* file) {
    if (!server_ip || !file) return 1;
    if (!IsPlainWord(server_ip) || !IsPlainWord(file)) {
        printf("ast: refused tftp argument\n");
        return 1;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "tftp -v %s -c get %s \n", server_ip, file);
    return SendLine(buf, sizeof buf);
}

int ast_telnet::mv_file(const char* from, const char* to) {
    if (!from || !to) return 1;
    if (!IsPlainWord(from) || !IsPlainWord(to)) {
        printf("ast: refused mv argument\n");
        return 1;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "mv %s %s \n", from, to);
    return SendLine(buf, sizeof buf);
}

int ast_telnet::set_default_picture(const char* file) {
    if (!file) return 1;
    if (!IsPlainWord(file)) {
        printf("ast: refused picture name\n");
        return 1;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "e e_gui_show_picture::%s \n", file);
    return SendLine(buf, sizeof buf);
}

void ast_telnet::rcv_tcp_data(char* buf) {
    ++receivers;
    while (running) {
        if (tcp_fd >= 0) {
            pollfd p{tcp_fd, POLLIN, 0};
            const int r = poll(&p, 1, kDrainPollMs);
            if (r == 0) continue;
            if (r < 0 && errno == EINTR) continue;
        }
        if (!running) break;
        // Each receive overwrites the caller's buffer; a failed one leaves the
        // last text read there (terminated while it is shorter than 512 bytes).
        char got[kRecvSize + 1] = {0};
        const int n = tcp->RcvFromServer(got, true);
        if (n <= 0) break;
        std::memcpy(buf, got, n < static_cast<int>(kRecvSize) ? static_cast<size_t>(n) + 1 : kRecvSize);
    }
    --receivers;
}

// ---- serial port of the HDMI switch ----

int ast_telnet::open_hdmi_port(const char* port) {
    if (!port || std::strncmp(port, "com", 3) != 0 || port[3] < '0' || port[3] > '3') return 0;
    const int n = port[3] - '0';
    char path[32];
    std::snprintf(path, sizeof path, "/dev/ttyAMA%d", n);
    const int fd = board_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        printf("Can't Open Serial UART%d Port\n", n);
        return 0;
    }
    printf("open port %d\n", n);
    if (fcntl(fd, F_SETFL, 0) < 0) {
        printf("fcntl failed!\n");
        board_close(fd);
        return 0;
    }
    // Opening again replaces the port opened earlier.
    if (hdmi_fd >= 0) board_close(hdmi_fd);
    hdmi_fd = fd;
    return 1;
}

int ast_telnet::set_opt(int speed, int bits, int stop, char parity, int vtime, int vmin) {
    termios oldtio{};
    if (hdmi_fd < 0 || tcgetattr(hdmi_fd, &oldtio) != 0) {
        printf("SetupSerial\n");
        return 0;
    }
    termios newtio{};
    newtio.c_cflag |= CLOCAL | CREAD;
    newtio.c_cflag &= ~CSIZE;
    if (bits == 7) newtio.c_cflag |= CS7;
    if (bits == 8) newtio.c_cflag |= CS8;
    switch (parity) {
        case 'N':
            newtio.c_cflag &= ~PARENB;
            newtio.c_iflag &= ~INPCK;
            break;
        case 'O':
            newtio.c_cflag |= PARENB | PARODD;
            newtio.c_iflag |= INPCK | ISTRIP;
            break;
        case 'E':
            newtio.c_cflag |= PARENB;
            newtio.c_cflag &= ~PARODD;
            newtio.c_iflag |= INPCK | ISTRIP;
            break;
        default:
            break;
    }
    speed_t rate = 0;
    switch (speed) {
        case 2400: rate = B2400; break;
        case 4800: rate = B4800; break;
        case 9600: rate = B9600; break;
        case 19200: rate = B19200; break;
        case 38400: rate = B38400; break;
        case 115200: rate = B115200; break;
        default: break;
    }
    if (rate != 0) {
        cfsetispeed(&newtio, rate);
        cfsetospeed(&newtio, rate);
    }
    if (stop == 1) newtio.c_cflag &= ~CSTOPB;
    if (stop == 2) newtio.c_cflag |= CSTOPB;
    newtio.c_cc[VTIME] = static_cast<cc_t>(vtime);
    newtio.c_cc[VMIN] = static_cast<cc_t>(vmin);
    tcflush(hdmi_fd, TCIFLUSH);
    if (tcsetattr(hdmi_fd, TCSANOW, &newtio) != 0) {
        printf("com set tcsetattr error\n");
        return 0;
    }
    return 1;
}

int ast_telnet::write_port(const void* data, int len) {
    if (hdmi_fd < 0 || !data || len < 0) return -1;
    return static_cast<int>(board_write(hdmi_fd, data, static_cast<size_t>(len)));
}

int ast_telnet::set_hdmi(int vo_type_) {
    const unsigned char cmd[3] = {0xC0, 0x4F, static_cast<unsigned char>(vo_type_ == 0 ? 0x01 : 0x00)};
    write_port(cmd, sizeof cmd);
    return 1;
}
