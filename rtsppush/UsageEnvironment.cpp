/*
 * Runs an event loop on poll: each singleStep waits for sockets or the next due task, calls the
 * socket handlers and then the tasks. Tasks are guarded by fTaskLock and may be scheduled from
 * other threads, which wake the loop through an eventfd. The handler table has no lock, so it must
 * be changed on the loop's thread only. UsageEnvironment adds an error text and output to stderr.
 */
#include "UsageEnvironment.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "push_common.h"

namespace rtsppush {

BasicTaskScheduler* BasicTaskScheduler::createNew(unsigned maxSchedulerGranularity) {
    return new BasicTaskScheduler(maxSchedulerGranularity);
}

BasicTaskScheduler::BasicTaskScheduler(unsigned granularity)
    : fGranularity(granularity == 0 ? 10000 : granularity) {
    fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

BasicTaskScheduler::~BasicTaskScheduler() {
    if (fWakeFd >= 0) close(fWakeFd);
}

void BasicTaskScheduler::wakeUp() {
    // Without the eventfd the loop still works, as poll skips negative descriptors; a new task is
    // then noticed when the current wait ends.
    if (fWakeFd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(fWakeFd, &one, sizeof one);
    (void)n;
}

BasicTaskScheduler::TaskToken BasicTaskScheduler::scheduleDelayedTask(int64_t microseconds, Task task) {
    if (microseconds < 0) microseconds = 0;
    int64_t due = monotonicMicros() + microseconds;
    TaskToken token;
    {
        std::lock_guard<std::mutex> hold(fTaskLock);
        token = fNextToken++;
        fTasks.emplace(due, std::make_pair(token, std::move(task)));
        fTaskDue[token] = due;
    }
    // A poll under way was timed without this task: one waiting 10 ms would miss a task due in 2
    // ms. Woken, the loop works out its wait again.
    wakeUp();
    return token;
}

void BasicTaskScheduler::unscheduleDelayedTask(TaskToken& token) {
    if (token == 0) return;
    std::lock_guard<std::mutex> hold(fTaskLock);
    auto due = fTaskDue.find(token);
    if (due != fTaskDue.end()) {
        // Several tasks can share a due time, so the token picks the right one among them. A task
        // that has already run is no longer in fTaskDue, and nothing is erased.
        auto range = fTasks.equal_range(due->second);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.first == token) {
                fTasks.erase(it);
                break;
            }
        }
        fTaskDue.erase(due);
    }
    token = 0;
}

void BasicTaskScheduler::setBackgroundHandling(int socketNum, int mask, SocketHandler handler) {
    if (socketNum < 0) return;
    if (mask == 0 || !handler) {
        fHandlers.erase(socketNum);
        return;
    }
    // Each registration gets a new generation, which lets singleStep tell it from an earlier one
    // on the same descriptor number.
    fHandlers[socketNum] = HandlerEntry{mask, std::move(handler), ++fHandlerGeneration};
}

// Checked between steps only, so a stop can take up to one full wait, plus the handlers and tasks
// of that step, unless wakeUp cuts the wait short.
bool BasicTaskScheduler::stopRequested(const volatile unsigned char* watch) const {
    if (watch != nullptr && *watch != 0) return true;
    return fStopFlag != nullptr && fStopFlag->load() != 0;
}

void BasicTaskScheduler::doEventLoop(const volatile unsigned char* watchVariable) {
    while (!stopRequested(watchVariable)) singleStep(static_cast<int>(fGranularity));
}

void BasicTaskScheduler::singleStep(int maxWaitMicros) {
    int64_t now = monotonicMicros();
    int64_t wait = maxWaitMicros;
    {
        std::lock_guard<std::mutex> hold(fTaskLock);
        // Wait no longer than until the earliest task; one that is overdue makes the wait 0.
        if (!fTasks.empty()) wait = std::min<int64_t>(wait, std::max<int64_t>(0, fTasks.begin()->first - now));
    }
    std::vector<pollfd> fds;
    std::vector<uint64_t> generations;
    fds.reserve(fHandlers.size() + 1);
    // Slot 0 is the wake-up descriptor. fds and generations are filled in step, so an index means
    // the same entry in both.
    fds.push_back(pollfd{fWakeFd, POLLIN, 0});
    generations.push_back(0);
    for (const auto& h : fHandlers) {
        short events = 0;
        if (h.second.mask & SOCKET_READABLE) events |= POLLIN;
        if (h.second.mask & SOCKET_WRITABLE) events |= POLLOUT;
        fds.push_back(pollfd{h.first, events, 0});
        generations.push_back(h.second.generation);
    }
    // Rounded up, 1500 us becomes 2 ms. Rounding down would turn 400 us into 0 and spin until the
    // task is due.
    int timeoutMs = static_cast<int>((wait + 999) / 1000);
    int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) std::perror("BasicTaskScheduler: poll");
    if (n > 0) {
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            // Reading resets the eventfd's counter, however many wake-ups it holds; left unread,
            // each poll would return at once.
            ssize_t r = read(fWakeFd, &v, sizeof v);
            (void)r;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            auto it = fHandlers.find(fds[i].fd);
            // The handler may have been removed or replaced by an earlier one.
            if (it == fHandlers.end() || it->second.generation != generations[i]) continue;
            int mask = 0;
            // poll reports hang-ups and errors even if not asked for. Passing them as readable
            // lets a reading handler meet the end or the error in its own read.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) mask |= SOCKET_READABLE;
            if (fds[i].revents & POLLOUT) mask |= SOCKET_WRITABLE;
            if (fds[i].revents & (POLLERR | POLLNVAL)) mask |= SOCKET_EXCEPTION;
            SocketHandler handler = it->second.handler;  // it may remove itself
            handler(mask);
        }
    }
    // Tasks that are due, one at a time (a task may schedule or unschedule others).
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> hold(fTaskLock);
            // The clock is read anew for each task, so a task that schedules another with no delay
            // has it run in this same pass.
            if (fTasks.empty() || fTasks.begin()->first > monotonicMicros()) break;
            auto it = fTasks.begin();
            task = std::move(it->second.second);
            fTaskDue.erase(it->second.first);
            fTasks.erase(it);
        }
        // Runs after the lock is released, since a task may call scheduleDelayedTask, which takes
        // the same non-recursive lock.
        task();
    }
}

void UsageEnvironment::setResultErrMsg(const std::string& msg, int err) {
    // Nothing is put between the two parts, so msg has to end with its own separator.
    fResultMsg = msg + std::strerror(err);
}

UsageEnvironment& UsageEnvironment::operator<<(const char* text) {
    std::fputs(text, stderr);
    return *this;
}

}  // namespace rtsppush
