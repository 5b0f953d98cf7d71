// The snapshot request thread: "SNAP:SEND", "SNAP:GET_ONE" and "JPEG:<ip>,<port>"
// on UDP 41235 set the flags and the destination that the write-back snapshot
// thread of HimppMaster serves. Its socket is the snapshot socket through
// which the pictures go out.
#pragma once

class UDPSocket;

// The snapshot socket (gSnapSocket), created on first use by whichever
// comes first, this thread or the write-back start. Never destroyed while
// the process runs, so the write-back thread can always send through it.
UDPSocket* SnapSocketGetOrCreate();

// Thread entry (argument unused): serves the requests until a receive fails.
void* recvMessageProc_Snap(void* arg);

// Applies one request text (the first 99 bytes of a datagram) to the flags
// and the destination.
void HandleSnapRequest(const char* text, int len);

// UDP port of the snapshot requests.
constexpr unsigned kSnapRequestPort = 41235;
