// Internals shared by every module of the stand-in: the platform lock and
// the per-call scope that records a call and applies injected faults.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "mpp_types.h"

namespace mpp {
namespace detail {

// One lock guards the whole platform state (the real driver serialises its
// modules too). Blocking calls wait on condition variables of this lock.
std::mutex& PlatformLock();

// Made at the top of each HI_MPI_* call. Faulted() tells whether a test has
// armed a failure for this call; Done() records the result and returns it.
class CallScope {
public:
    CallScope(const char* name, std::initializer_list<int64_t> args);
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    bool Faulted() const { return faulted_; }
    int32_t FaultCode() const { return fault_code_; }
    HI_S32 Done(HI_S32 result);

private:
    static constexpr int kMaxArgs = 10;
    const char* name_;
    int64_t args_[kMaxArgs];
    int nargs_ = 0;
    bool faulted_ = false;
    int32_t fault_code_ = 0;
};

}  // namespace detail
}  // namespace mpp

// Opens a call that returns an error code: records it and returns an armed
// fault at once.
#define MPP_CALL(name, ...)                                      \
    ::mpp::detail::CallScope call_scope_(name, {__VA_ARGS__});   \
    if (call_scope_.Faulted())                                   \
        return call_scope_.Done(call_scope_.FaultCode())
#define MPP_DONE(result) return call_scope_.Done(result)
// Ends the call with the status of `expr` unless it is HI_SUCCESS.
#define MPP_CHECK(expr)           \
    do {                          \
        const HI_S32 e_ = (expr); \
        if (e_ != HI_SUCCESS)     \
            MPP_DONE(e_);         \
    } while (0)

// Opens a call that returns a value (a pointer, a handle): the call checks
// call_scope_.Faulted() itself and calls call_scope_.Done() with its status.
#define MPP_CALL_VALUE(name, ...) ::mpp::detail::CallScope call_scope_(name, {__VA_ARGS__})
