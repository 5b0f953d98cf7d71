// The server thread's event loop: socket handlers, delayed tasks and a watch
// variable, and the usage environment (result message, error output) that
// the server's objects share.
//
// Socket handlers are set and called in the loop's thread only. Delayed
// tasks may be scheduled and unscheduled from any thread; a task scheduled
// from another thread wakes the loop at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace rtsppush {

class BasicTaskScheduler {
public:
    typedef std::function<void()> Task;
    typedef std::function<void(int mask)> SocketHandler;
    typedef uint64_t TaskToken;  // 0 = no task
    enum { SOCKET_READABLE = 1, SOCKET_WRITABLE = 2, SOCKET_EXCEPTION = 4 };

    // maxSchedulerGranularity: the longest the loop waits before it looks
    // at its watch variables again (microseconds).
    static BasicTaskScheduler* createNew(unsigned maxSchedulerGranularity = 10000);
    ~BasicTaskScheduler();

    TaskToken scheduleDelayedTask(int64_t microseconds, Task task);
    // Forgets the task (when it has not run yet) and clears the token.
    void unscheduleDelayedTask(TaskToken& token);

    // mask: SOCKET_READABLE and/or SOCKET_WRITABLE; 0 removes the handler.
    void setBackgroundHandling(int socketNum, int mask, SocketHandler handler);
    void disableBackgroundHandling(int socketNum) { setBackgroundHandling(socketNum, 0, nullptr); }

    // Runs until *watchVariable is non-zero or the global stop flag given
    // to setStopFlag is (nested loops see it too).
    void doEventLoop(const volatile unsigned char* watchVariable);
    void setStopFlag(const std::atomic<unsigned char>* stop) { fStopFlag = stop; }
    // Any thread: the loop looks at its watch variables at once (after one
    // of them was set).
    void wakeUp();
    // One pass of the loop: waits at most maxWaitMicros for a socket or a
    // task, runs the handlers of the ready sockets, then the due tasks.
    void singleStep(int maxWaitMicros);

private:
    explicit BasicTaskScheduler(unsigned granularity);
    bool stopRequested(const volatile unsigned char* watch) const;

    struct HandlerEntry {
        int mask;
        SocketHandler handler;
        uint64_t generation;
    };
    unsigned fGranularity;
    int fWakeFd = -1;
    std::map<int, HandlerEntry> fHandlers;
    uint64_t fHandlerGeneration = 0;
    const std::atomic<unsigned char>* fStopFlag = nullptr;

    std::mutex fTaskLock;  // innermost lock
    std::multimap<int64_t, std::pair<TaskToken, Task>> fTasks;  // by due time
    std::map<TaskToken, int64_t> fTaskDue;
    TaskToken fNextToken = 1;
};

class UsageEnvironment {
public:
    explicit UsageEnvironment(BasicTaskScheduler& scheduler) : fScheduler(scheduler) {}
    BasicTaskScheduler& taskScheduler() const { return fScheduler; }
    void setResultMsg(const std::string& msg) { fResultMsg = msg; }
    void setResultErrMsg(const std::string& msg, int err);
    const char* getResultMsg() const { return fResultMsg.c_str(); }
    // Text to the error output (standard error).
    UsageEnvironment& operator<<(const char* text);
    UsageEnvironment& operator<<(const std::string& text) { return *this << text.c_str(); }

private:
    BasicTaskScheduler& fScheduler;
    std::string fResultMsg;
};

// The environment of the server thread: owns nothing but its text state.
class BasicUsageEnvironment : public UsageEnvironment {
public:
    static BasicUsageEnvironment* createNew(BasicTaskScheduler& scheduler) {
        return new BasicUsageEnvironment(scheduler);
    }
    // Deletes the environment; false when it cannot be reclaimed.
    bool reclaim() {
        delete this;
        return true;
    }

private:
    explicit BasicUsageEnvironment(BasicTaskScheduler& scheduler) : UsageEnvironment(scheduler) {}
};

}  // namespace rtsppush
