// The control receive thread: takes the control queue's records one by one,
// remembers the sender (gClientIP, gClientPort) as the target of every
// reply, hands a JSON text to the JSON command map and, under the Pelox
// protocol, a Pelox line to the Pelox command map, and copies the window
// table of the command map that changed it for the display thread.
#pragma once

// The thread runs while set; the signal handler clears it.
extern bool l_recvrunning;
// Id of the control queue, -1 until the thread has made it.
extern int c_mainmsgid;

// Thread function (argument unused): started detached, SCHED_FIFO 99.
void* recvMessageProc(void* arg);
