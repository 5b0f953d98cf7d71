// Bounds of the tests' waits on a slow or busy machine. A test waits on the
// event it needs (a datagram, a log line, a call, a file), never a fixed
// time; the bound only says when to give up, and it grows with the machine:
// a CI machine may be a busy 2-core one, and the sanitizer build is slower.
#pragma once

#include <chrono>
#include <functional>

namespace nodetest {

// How many times longer than on an idle 8-core machine an event may take
// here: NODE_TEST_TIMEOUT_SCALE (tools/test sets it from the number of
// cores), else 1 from 8 cores, 2 from 4, 4 below (the cores the process may
// run on); twice that where the machine is busy as the test starts (a
// one-minute load average of one and a half times those cores), four times
// where it is very busy (three times); twice that under the sanitizers,
// four times that in the armhf build (run under qemu-arm).
int TimeScale();

// Whether this is the sanitizer build.
bool UnderSanitizers();

// Whether this build's tests run under a user-mode emulator: the board's
// armhf build, run here by qemu-arm. What qemu-user does not give a program
// (a netlink family, a process without threads of qemu's own, real-time
// speed) is tested by the host builds; a case that needs it skips itself
// here, naming the limit.
bool UnderUserEmulator();

// A bound given for an idle 8-core machine, for this one.
int Scaled(int ms);
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound);

// Polls cond every 10 ms until it holds or Scaled(ms) has passed; looks a
// last time at the end.
bool WaitFor(const std::function<bool()>& cond, int ms);

}  // namespace nodetest
