/*
 * Gives the forwarding programs their board facts, UDP set-up, bounded waits, file and text
 * helpers and log lines. A server is opened first, which fills the bind address, and bound with
 * that same address afterwards. Log lines take one path: the text is formatted, then the sender
 * decides whether it goes straight to stdout or through the bound for outside input. That sender
 * is a thread-local pointer which a scope object sets and puts back, while the board's own address
 * is shared by the threads under a mutex.
 */
#include "kvm_shared.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common.h"
#include "networkinfo.h"
#include "outside_log.h"

namespace kvmio {

int readHdVersion(char* buf, size_t size) {
    if (!buf || size == 0)
        return 0;
    // Clears no more than the buffer holds, and leaves an empty string for each return below that
    // finds no id.
    memset(buf, 0, size < 32 ? size : 32);
    FILE* f = fopen("/version/hardware_info", "rb");
    if (!f) {
        printf("open hardware_info error\n");
        return 0;
    }
    // One byte longer than the read, so the text ends in a zero for strstr and strchr. A board
    // member past the first 256 bytes is not found.
    char text[257] = {};
    const size_t n = fread(text, 1, 256, f);
    fclose(f);
    if (n == 0) {
        printf("open hardware_info error\n");
        return 0;
    }
    printf("read hardware_info:%s\n", text);
    // The value of the member board: "board": "BRD-26" (blanks around the
    // colon optional).
    const char* p = strstr(text, "\"board\"");
    if (p) {
        p += strlen("\"board\"");
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == ':') {
            ++p;
            while (*p == ' ' || *p == '\t')
                ++p;
            if (*p == '"') {
                ++p;
                const char* end = strchr(p, '"');
                if (end) {
                    // The comparison leaves room for the terminator: "BRD-26" into a buffer of 4
                    // becomes "BRD".
                    const size_t len = static_cast<size_t>(end - p) < size - 1 ? static_cast<size_t>(end - p) : size - 1;
                    memcpy(buf, p, len);
                    buf[len] = 0;
                }
            }
        }
    }
    printf("get hdVersion:%s\n", buf);
    return 1;
}

bool BoardIs(const char* board_id, const char* listed) {
    // A listed "BRD-26" also takes "BRD-26A", but a board id "BRD-2" does not match it.
    return board_id && listed && strncmp(board_id, listed, strlen(listed)) == 0;
}

std::string GetLocalIp() {
    FILE* f = fopen("/data/net.ini", "rb");
    if (f) {
        char line[2048];
        while (fgets(line, sizeof line, f)) {
            const char* key = strstr(line, "kEth0Ip");
            if (!key)
                continue;
            fclose(f);
            std::string value = key + strlen("kEth0Ip");
            value = value.empty() ? value : value.substr(1);  // past the '='
            const size_t end = value.find_first_of("\r\n");
            return end == std::string::npos ? value : value.substr(0, end);
        }
        fclose(f);
    }
    return "kEth0Ip";
}

bool get_seq_ip(const std::string& query, std::string& controlled, std::string& reply_ip, int& reply_port) {
    std::vector<std::string> lines;
    SplitString(query, lines, "\n");
    if (lines.size() < 4)
        return false;
    const size_t eq = lines[1].find('=');
    controlled = eq == std::string::npos ? "" : lines[1].substr(eq + 1);
    const std::string& l3 = lines[2];
    if (l3.size() > 18) {
        const size_t e = l3.find('=');
        const size_t c = e == std::string::npos ? std::string::npos : l3.find(':', e + 1);
        if (e != std::string::npos) {
            reply_ip = l3.substr(e + 1, c == std::string::npos ? std::string::npos : c - e - 1);
            if (c != std::string::npos) {
                const int port = str2int(l3.substr(c + 1));
                reply_port = port > 0 && port <= 65535 ? port : 0;
            }
        }
    }
    return true;
}

int WaitReadable(int fd, long timeout_us, long* left_us) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The steady clock does not jump when the system time is set, so such a change neither
    // stretches nor cuts the wait.
    const auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    int r;
    // A signal ends ppoll early, so each round waits only for the rest: of 5000 us with 1200 used,
    // 3800. With nothing left ppoll still looks once, which makes a time-out of 0 a plain check.
    do {
        const long used = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        const long left = timeout_us > used ? timeout_us - used : 0;
        // To the microsecond: the frame server paces the chip's line with
        // these waits (a wait in whole milliseconds left the line idle).
        const timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        r = ppoll(&p, 1, &ts, nullptr);
    } while (r < 0 && errno == EINTR);
    if (left_us) {
        const long used = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        *left_us = timeout_us > used ? timeout_us - used : 0;
    }
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    // ppoll counts a descriptor that is not open as ready, so without this test it would be
    // reported as readable.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int JoinGroupOnce(int fd, const char* group, const char* ifname, bool reuse, void* membership) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) < 0) {
        perror("setsockopt():IP_MULTICAST_LOOP");
        return 0;
    }
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        perror("setsockopt():SO_REUSEADDR");
        return 0;
    }
    ip_mreq req;
    memset(&req, 0, sizeof req);
    req.imr_multiaddr.s_addr = inet_addr(group);
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (ifname) {
        char addr[32] = {};
        NetworkInfo info;
        if (!info.GetNetworkInfo(ifname, NetworkInfo::IF_ADDR, addr))
            return 0;
        req.imr_interface.s_addr = inet_addr(addr);
    }
    // Copied before the join is tried, so the caller has the record even when the join fails.
    if (membership)
        memcpy(membership, &req, sizeof req);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) < 0) {
        perror("setsockopt():IP_ADD_MEMBERSHIP");
        return 0;
    }
    return 1;
}

int OpenUdpServer(unsigned port, bool reuse, void* sockaddr_in_ptr) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = 0;
    memcpy(sockaddr_in_ptr, &a, sizeof a);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("can't create socket file");
        return -1;
    }
    const int one = 1;
    // Has to come before the bind, which is where the kernel checks whether the port may be
    // shared.
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        perror("setsockopt():SO_REUSEADDR");
        close(fd);
        return -1;
    }
    return fd;
}

bool BindUdpServer(int fd, const void* sockaddr_in_ptr) {
    if (bind(fd, static_cast<const sockaddr*>(sockaddr_in_ptr), sizeof(sockaddr_in)) < 0) {
        perror("bind error");
        return false;
    }
    return true;
}

bool ReadFileText(const std::string& path, std::string* text) {
    text->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    fclose(f);
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // The call stands before "&& ok" in these steps so that it runs even after an earlier failure;
    // the file is closed in every case.
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    // The rename comes after the sync and the close, so the new name never stands for text that is
    // not yet on the disk.
    if (ok)
        ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        remove(tmp.c_str());
    return ok;
}

// "a\r\r\n\nb" gives "a", "" and "b": an empty line in the middle is kept, while a line feed at
// the very end adds no further line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Every CR before the line end goes (a file converted twice ends
        // its lines in CR CR LF): no value can end in one, since saving it
        // would not read back the same.
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (end == std::string::npos) {
            if (!line.empty())
                lines.push_back(line);
            break;
        }
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

std::string AddressText(const void* sockaddr_in_ptr) {
    sockaddr_in a;
    memcpy(&a, sockaddr_in_ptr, sizeof a);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

void CopyText(char* dst, size_t size, const std::string& src) {
    if (!dst || size == 0)
        return;
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

namespace {

// Points at the sender held by the innermost ServingSender of this thread, null when there is
// none. It owns nothing.
thread_local const std::string* t_serving = nullptr;

std::string FormatLine(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up args, so the copy for a second pass has to be taken before it.
    va_copy(again, args);
    char small[512];
    const int n = vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        text = format;
    } else if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        // A text of 600 characters needs 601 bytes, because vsnprintf writes a terminator too; the
        // resize after it drops that byte again.
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

// A static inside the function is built at its first use, so it is ready even for a call made
// while other files' globals are still being constructed.
std::mutex& OwnLock() {
    static std::mutex m;
    return m;
}
std::string& OwnAddress() {
    static std::string a;
    return a;
}

// An own address that is still empty matches nobody, not even an empty sender. The lock spans both
// looks at the address, so it cannot change between them.
bool FromThisBoard(const std::string& sender) {
    if (sender.compare(0, 4, "127.") == 0) return true;
    std::lock_guard<std::mutex> g(OwnLock());
    return !OwnAddress().empty() && sender == OwnAddress();
}

void WriteLine(const char* cause, const std::string* sender, const std::string& text) {
    if (sender && !FromThisBoard(*sender)) {
        // The finished text goes in as an argument, since a percent sign in it would be read as a
        // conversion if it were the format.
        OutsidePrintf(cause, *sender, "%s", text.c_str());
        return;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
}

}  // namespace

void SetOwnAddress(const std::string& address) {
    std::lock_guard<std::mutex> g(OwnLock());
    OwnAddress() = address;
}

// Keeps its own copy of the sender, so the pointer stays good whatever the caller does with its
// string. The former pointer is remembered, which lets these objects nest; they must end in
// reverse order on the thread that made them.
ServingSender::ServingSender(const std::string& sender) : sender_(sender), previous_(t_serving) {
    t_serving = &sender_;
}

ServingSender::~ServingSender() {
    t_serving = previous_;
}

void Line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatLine(format, args);
    va_end(args);
    WriteLine(format, t_serving, text);
}

void LineFrom(const std::string& sender, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatLine(format, args);
    va_end(args);
    WriteLine(format, &sender, text);
}

}  // namespace kvmio
