// Back door of the media-platform stand-in, for tests and host tools only:
// the call recorder, fault injection, a full reset, and inspection of state
// that the platform's own calls do not report. Node programs never include
// this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mpp.h"

namespace mpp {
namespace sim {

// ---- Call recorder -------------------------------------------------------
// Every HI_MPI_* call passes through the recorder: name, its integer
// arguments (devices, channels, groups, sizes, time-outs; pointers are not
// recorded) and its result. Recording is off until a test switches it on
// (or NODE_MPP_RECORD=1 is in the environment at the first call).
struct Call {
    std::string name;
    std::vector<int64_t> args;
    int32_t result = 0;
};

void SetRecording(bool on);
bool Recording();
void ClearCalls();
std::vector<Call> Calls();
// Names only, in call order; with a prefix, only the calls that start with it.
std::vector<std::string> CallNames(const std::string& prefix = "");
// The calls of one name, in order.
std::vector<Call> CallsNamed(const std::string& name);

// ---- Fault injection -----------------------------------------------------
// The next `times` calls of `name` (after `skip` calls that pass) fail with
// `code` without touching the state. A negative `times` fails every call.
void FailCall(const std::string& name, int32_t code, int times = 1, int skip = 0);
void ClearFaults();

// Back to power-on: every module down, every pool and mapping gone, the
// recorder cleared (its on/off switch kept), faults cleared.
void Reset();

}  // namespace sim
}  // namespace mpp
