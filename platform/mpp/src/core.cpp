// Call recorder and fault injection of the media-platform stand-in.
#include "core.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mpp_sim.h"

namespace mpp {
namespace detail {
namespace {

// The first skip calls pass, then times calls fail. With times 2 and skip 1, call 1 passes, calls
// 2 and 3 return code, and call 4 passes again because the entry is gone.
struct Fault {
    int32_t code;
    int times;  // < 0: every call
    int skip;
};

struct Recorder {
    std::mutex lock;
    bool on = false;
    bool env_checked = false;
    std::vector<sim::Call> calls;
    std::map<std::string, Fault> faults;
};

Recorder& Rec() {
    static Recorder* r = new Recorder;  // never destroyed: calls may come from late threads
    return *r;
}

}  // namespace

std::mutex& PlatformLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Arguments beyond kMaxArgs are dropped from the record. Fault counters advance here, once per
// call, whether or not recording is on.
CallScope::CallScope(const char* name, std::initializer_list<int64_t> args) : name_(name) {
    for (int64_t a : args) {
        if (nargs_ < kMaxArgs)
            args_[nargs_++] = a;
    }
    Recorder& r = Rec();
    std::lock_guard<std::mutex> g(r.lock);
    // The variable is read at the first call only. SetRecording sets the same flag, so an explicit
    // choice made earlier is not overridden.
    if (!r.env_checked) {
        r.env_checked = true;
        const char* e = getenv("NODE_MPP_RECORD");
        if (e && strcmp(e, "1") == 0)
            r.on = true;
    }
    if (r.faults.empty())
        return;
    auto it = r.faults.find(name);
    if (it == r.faults.end())
        return;
    Fault& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return;
    }
    faulted_ = true;
    fault_code_ = f.code;
    // A negative times fails this test and is left unchanged, so that fault stays until it is
    // cleared.
    if (f.times > 0 && --f.times == 0)
        r.faults.erase(it);
}

// Records on completion, so calls are listed in the order they finish; one that blocks appears
// after those that ended meanwhile. The result is passed through unchanged.
HI_S32 CallScope::Done(HI_S32 result) {
    Recorder& r = Rec();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.on) {
        sim::Call c;
        c.name = name_;
        c.args.assign(args_, args_ + nargs_);
        c.result = result;
        r.calls.push_back(std::move(c));
    }
    return result;
}

}  // namespace detail

namespace sim {

void SetRecording(bool on) {
    auto& r = detail::Rec();
    std::lock_guard<std::mutex> g(r.lock);
    r.env_checked = true;
    r.on = on;
}

bool Recording() {
    auto& r = detail::Rec();
    std::lock_guard<std::mutex> g(r.lock);
    return r.on;
}

void ClearCalls() {
    auto& r = detail::Rec();
    std::lock_guard<std::mutex> g(r.lock);
    r.calls.clear();
}

// Returns a copy made under the lock, so CallNames and CallsNamed can filter it while other
// threads go on recording.
std::vector<Call> Calls() {
    auto& r = detail::Rec();
    std::lock_guard<std::mutex> g(r.lock);
    return r.calls;
}

std::vector<std::string> CallNames(const std::string& prefix) {
    std::vector<std::string> names;
    for (const Call& c : Calls()) {
        if (c.name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(c.name);
    }
    return names;
}

std::vector<Call> CallsNamed(const std::string& name) {
    std::vector<Call> out;
    for (const Call& c : Calls()) {
        if (c.name == name)
            out.push_back(c);
    }
    return out;
}

// Arming a name again replaces its earlier fault and restarts both counters; times 0 disarms it.
void FailCall(const std::string& name, int32_t code, int times, int skip) {
    auto& r = detail::Rec();
    std::lock_guard<std::mutex> g(r.lock);
    if (times == 0)
        r.faults.erase(name);
    else
        r.faults[name] = detail::Fault{code, times, skip};
}

void ClearFaults() {
    auto& r = detail::Rec();
    std::lock_guard<std::mutex> g(r.lock);
    r.faults.clear();
}

}  // namespace sim
}  // namespace mpp
