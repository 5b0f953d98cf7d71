// pacer: frame sync of several nodes. One master multicasts a tick at each
// of its frame interrupts; the slaves pull their clock oscillator through
// the clock-tuning DAC until their frame interrupts follow the ticks, and
// publish the frame-lock state for the node programs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// KoData, the frame-lock state TransMit and its shared memory.
#include "frame_sync_state.h"

// The tick: the whole payload of one datagram on the tick group.
struct master_data {
    int32_t master_rate;
    KoData ko_date;
};
typedef master_data MASTER_DATA;
static_assert(sizeof(MASTER_DATA) == 16, "the tick is 16 bytes");
static_assert(offsetof(MASTER_DATA, ko_date) == 4, "KoData follows the rate");

constexpr unsigned kControlPort = 41234;
constexpr size_t kSetPacerSize = 100;
constexpr char kInterruptDevice[] = "/dev/interrupt16";

enum TICK_MODEL { kmaster = 0, kslave = 1 };

// Group and port for the election thread.
struct multicast_info {
    unsigned port;
    char ip[24];
};
typedef multicast_info MULTICAST_INFO;

// Process-wide settings, written by the option parser before any thread
// starts (the election thread clears l_isOnlyMaster).
extern int l_rate;
extern int l_offset;
extern int l_senddelay;
extern bool l_isDebug;
extern bool l_isAutoModel;
extern std::atomic<bool> l_isOnlyMaster;
extern bool l_isFine;
extern TICK_MODEL l_enModel;

// Console lines of the program: "[function]-line: text".
#define PACER_LOG(fmt, ...) printf("[%s]-%d: " fmt "\n", __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define PACER_LOG_AS(fn, fmt, ...) printf("[%s]-%d: " fmt "\n", fn, __LINE__, ##__VA_ARGS__)

// Back to the initial settings (tests).
void ResetPacerSettings();

// The options (see the program's usage); group text and port are main's.
void ParseOptions(int argc, char** argv, char (&multicast_addr)[24], unsigned& port);

// The setPacer command asking a node's control program for a role
// ("master" or "slave"): the JSON text, zero-padded to 100 bytes.
void MakeSetPacer(const char* module, char (&out)[kSetPacerSize]);

// Whole seconds of /proc/uptime.
int UptimeSeconds();

// The loops.
int UdpMulticastClient(const char* mucip, unsigned port);  // master
void* MasterAutoElection(void* arg);                       // election thread
int UdpMulticastServer(const char* mucip, unsigned port);  // slave
