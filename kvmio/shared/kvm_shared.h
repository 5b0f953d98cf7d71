// Pieces both KVM forwarding programs use: the board id, the own address,
// the management tool's "[seq]" query, file and text helpers, and the
// bounded socket waits of the two UDPSocket variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvmio {

// Reads the board id ("board" of /version/hardware_info) into buf (at least
// 32 bytes, cleared first; the id is cut to size - 1). 1 when the file was
// read, 0 when it is missing or empty ("open hardware_info error").
int readHdVersion(char* buf, size_t size);

// True when the board id begins with the listed id (compared over the
// listed id's length).
bool BoardIs(const char* board_id, const char* listed);

// The own IPv4 address: the value of the first line of /data/net.ini that
// holds "kEth0Ip"; the text "kEth0Ip" when there is none.
std::string GetLocalIp();

// The management tool's query: "[seq]", a key '=' the controlled node's
// address, a key '=' reply address ':' reply port, the item asked for.
// False with fewer than 4 lines. The reply address and port are set only
// when line 3 is longer than 18 characters and names a port 1..65535.
bool get_seq_ip(const std::string& query, std::string& controlled, std::string& reply_ip, int& reply_port);

// Waits until fd is readable: 1 readable, 0 time-out, -1 failed wait
// (errno set; a descriptor below 0 fails at once with EBADF). The time-out
// is in microseconds; *left_us (when given) receives the time not used.
int WaitReadable(int fd, long timeout_us, long* left_us = nullptr);

// Joins the group on the IPv4 address of the named interface (any
// interface for null) with multicast loop-back on and, with reuse,
// SO_REUSEADDR: one attempt; fills the membership record. 1 joined, 0 not
// (with the perror texts of the socket class).
int JoinGroupOnce(int fd, const char* group, const char* ifname, bool reuse, void* membership);

// Dotted text of an IPv4 socket address.
std::string AddressText(const void* sockaddr_in_ptr);

// A UDP socket for a server on the port (any address, SO_REUSEADDR with
// reuse); fills the bind address. -1 after the socket class's perror text.
int OpenUdpServer(unsigned port, bool reuse, void* sockaddr_in_ptr);
// Binds it; false after "bind error".
bool BindUdpServer(int fd, const void* sockaddr_in_ptr);

// The whole file; false when it cannot be opened.
bool ReadFileText(const std::string& path, std::string* text);
// Writes the text to path.tmp, syncs it and renames it over path, so that
// an interrupted write never leaves a cut file in place of the old one;
// false (path unchanged) when any step fails.
bool WriteFileAtomic(const std::string& path, const std::string& text);
// Lines at each '\n', the '\r's before it dropped; the text after the last
// line feed is a line when it is not empty (its final '\r's dropped).
std::vector<std::string> SplitLines(const std::string& text);

// Copies at most size - 1 characters and a terminator.
void CopyText(char* dst, size_t size, const std::string& src);

// Lines that a datagram causes. While a ServingSender lives on a thread
// (the receive loop serving one datagram), Line() writes through the
// process's bound for lines of outside input (outside_log.h: one line a
// second per cause and sender, then the count of those left out), the
// cause being the line's format; without one (start-up, settings, timers)
// the line is written at once. Outside bytes in the arguments are the
// caller's to escape (EscapeOutside). Datagrams from this board itself
// (loopback or the address given to SetOwnAddress) are not outside input:
// their lines are written at once.
void SetOwnAddress(const std::string& address);
class ServingSender {
public:
    explicit ServingSender(const std::string& sender);
    ~ServingSender();
    ServingSender(const ServingSender&) = delete;
    ServingSender& operator=(const ServingSender&) = delete;

private:
    const std::string sender_;
    const std::string* previous_;
};

// printf-style line (the line end added): bounded under the sender served
// on this thread, else written at once.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same under the given sender (a datagram that is not the one served,
// such as a stray answer read meanwhile).
void LineFrom(const std::string& sender, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kvmio
