// The stream-request server of capnode: receivers ask for unicast copies
// of a stream with "udp://<address>:<port>/<letter>" on UDP port 19997
// (to the node or to the group 224.168.2.0); the requester's address gets a
// lease of 10 x the input frame rate frames in the stream's unicast table.
#pragma once

#include <cstddef>

namespace capnode {

// The table (0-2 encoder streams, 3 snapshots, 4 audio) that a request
// names by its port and letter, or -1.
int CompareWithOurself(const char* text, size_t len);
// Puts the address into table t (a live slot of the same address is
// renewed, else the first free slot); the slot, or -1 when the table is full.
int MakeIpList(int t, const char* ip);

// Thread entry; the argument points to the port number.
void* MulticastCtrlProc(void* arg);

}  // namespace capnode
