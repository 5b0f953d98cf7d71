// What /proc tells a test of its own process and network namespace: that a
// thread has reached the wait it is to be woken from, that a thread is gone,
// that a socket's datagrams have all been read. A test waits for these
// (slow_machine.h's WaitFor) where the event it checks leaves no other sign.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace nodetest {

// The calling thread's kernel id (for the checks below from another thread).
pid_t ThreadId();

// The kernel function a thread of this process sleeps in ("0" while it
// runs), e.g. "futex_wait_queue" for a condition variable or a mutex.
std::string WaitChannel(pid_t tid);

// Whether a thread of this process sleeps in the kernel (state S) in a
// function whose name holds `where`; any function when empty.
bool SleepsIn(pid_t tid, const std::string& where = "");

// Whether a thread of this process has this name (pthread_setname_np).
bool ThreadNamed(const std::string& name);
// The kernel id of a thread of this process with this name, -1 when none.
pid_t ThreadWithName(const std::string& name);

// How long the calling thread paused while fn ran, in milliseconds: the
// time a watcher (looking every millisecond) saw it asleep in a timed wait
// of the kernel (nanosleep, poll, select, epoll). Unlike the wall time it
// does not grow when a busy machine keeps the thread waiting for a
// processor or for a lock of the kernel (a busy network stack).
double MillisecondsPaused(const std::function<void()>& fn);

// Datagrams this network namespace's UDP dropped on receipt so far (a full
// receive buffer, a bad checksum: RcvbufErrors and InErrors of
// /proc/net/snmp); -1 when unknown.
long UdpReceiveDrops();

// Bytes waiting in the receive queues of the UDP sockets bound to this
// local port (IPv4, this network namespace); -1 when none is bound.
long UdpQueuedBytes(int port);

}  // namespace nodetest
