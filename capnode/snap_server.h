// The snapshot request server of capnode: "JPEG:" (answer to the sender)
// or "JPEG:" followed by an IPv4 address text, a comma and a port, on the
// snapshot port; each accepted request asks for the next picture.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace capnode {

extern char snap_jpeg_ip[24];
extern std::atomic<int> snap_jpeg_port;
extern std::atomic<uint8_t> single_jpeg_flag;

// The destination a request names; false for a text without "JPEG:" or
// without an address and a port (the latter with a line, at most once a
// second per sender).
bool ParseSnapRequest(const char* text, size_t len, const sockaddr_in& from, char (&ip)[24], int* port);

// Thread entry; the argument points to the port number.
void* snap0ServerProc(void* arg);

}  // namespace capnode
