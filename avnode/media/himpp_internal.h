// Shared by the units of HimppMaster: the guard that marks a media thread
// as ended when its entry function returns.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "himpp_master.h"

class ThreadScope {
public:
    explicit ThreadScope(HimppMaster* m) : m_(m) {}
    ~ThreadScope() { m_->ThreadEnded(); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    HimppMaster* m_;
};

class UDPSocket;

// Sends len bytes as stream packets of at most 1300 payload bytes: "QZ",
// the frame counter, packet count and index, the current frame slot, then
// the 8 header bytes 8 to 15 given.
void SendStreamPackets(UDPSocket* pSock, const char* pszIp, unsigned u32Port, const uint8_t* pData, size_t len,
                       uint8_t u8FrmCnt, const uint8_t au8Tail[8]);

// Waits up to `seconds` for any of n descriptors to become readable
// (select); the ready ones are marked in rd. select's result.
int WaitReadable(const int* fds, int n, int seconds, fd_set& rd);

// Copies the packs of an encoded frame one after the other into buf (each
// from its data offset to its end); false when they do not fit in cap.
bool CopyPacks(const VENC_STREAM_S& stream, uint8_t* buf, size_t cap, size_t& len);

// Closes every open stream of the table; opens every stream below its
// stream count that is closed.
void CloseRtspStreams(server_rtsp& t);
void OpenMissingRtspStreams(server_rtsp& t);

// Wall-clock milliseconds, truncated to 32 bits (stream time stamps).
unsigned WallClockMs();
