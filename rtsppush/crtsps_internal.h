// The server's process-wide state, for the node programs' own diagnostics
// and for tests.
#pragma once

#include <atomic>

#include "crtsps.h"

namespace rtsppush {

class BasicUsageEnvironment;
class RTSPServer;
class ServerMediaSession;

extern BasicUsageEnvironment* env;
extern RTSPServer* rtspServer;
extern ServerMediaSession* pServerMediaSession[MAXSTREAMNUM];
// 0 while the server runs; non-zero before it exists and once crtsps_stop
// has been called (the event loop ends when it becomes non-zero).
extern std::atomic<unsigned char> rtspServer_running;
extern const char* const VERSION;
extern const bool reuseFirstSource;

// The 14 digits of a build date ("Aug 16 2022") and time ("16:03:25"); the
// month 00 when its letters match none of Jan to Dec.
void FormatCompileTime(const char* date, const char* time, char* out, unsigned size);

// Server thread entry.
void* crtsps_start1(void* arg);

}  // namespace rtsppush
