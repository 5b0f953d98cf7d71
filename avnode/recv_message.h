// The control receive thread: takes the control queue's records one by one,
// remembers the sender (gClientIP, gClientPort) as the target of every
// reply, hands a JSON text to the JSON command map and, under the Pelox
// protocol, a Pelox line to the Pelox command map, and copies the window
// table of the command map that changed it for the display thread.
#pragma once

#include <atomic>

// The thread runs while set; the signal handler clears it.
extern std::atomic<bool> l_recvrunning;

// Thread function (argument unused): started detached, SCHED_FIFO 99.
void* recvMessageProc(void* arg);
