// CreateThread (detach state, the requested scheduling and its fallback,
// thread names, the failure result), the System V message-queue helpers on a real queue of
// the sandbox's IPC namespace, and LinuxShell.
#include <gtest/gtest.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common.h"
#include "test_util.h"

namespace {

using commontest::CaptureStdout;
using commontest::Like;

struct SeenByThread {
    int detach_state = -1;
    int policy = -1;
    int priority = -1;
    char name[16] = {};
};

void* ReportItself(void* arg) {
    SeenByThread* seen = static_cast<SeenByThread*>(arg);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getdetachstate(&attr, &seen->detach_state);
    pthread_attr_destroy(&attr);
    sched_param param{};
    pthread_getschedparam(pthread_self(), &seen->policy, &param);
    seen->priority = param.sched_priority;
    pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
    return arg;
}

// What a thread that may outlive its creator saw, and that it is done.
struct Reported {
    SeenByThread seen;
    std::atomic<bool> done{false};
};

void* ReportAndFinish(void* arg) {
    Reported* r = static_cast<Reported*>(arg);
    ReportItself(&r->seen);
    r->done = true;
    return nullptr;
}

TEST(CreateThread, JoinableThreadIsJoinedWithItsResult) {
    SeenByThread seen;
    const pthread_t tid = CreateThread(ReportItself, 80, SCHED_FIFO, false, &seen);
    ASSERT_NE(tid, 0u);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(tid, &result), 0);
    EXPECT_EQ(result, &seen);
    EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_JOINABLE);
}

TEST(CreateThread, DetachedThreadRunsDetached) {
    Reported shared;
    ASSERT_NE(CreateThread(ReportAndFinish, 30, SCHED_RR, true, &shared), 0u);
    // A generous bound: on a busy machine the thread may be slow to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shared.done && std::chrono::steady_clock::now() < deadline) usleep(10000);
    ASSERT_TRUE(shared.done);
    EXPECT_EQ(shared.seen.detach_state, PTHREAD_CREATE_DETACHED);
}

// The thread runs with the policy and priority asked for (the priority
// brought into the policy's range, 0 meaning ordinary scheduling); a policy
// the system does not know leaves the creator's scheduling.
TEST(CreateThread, NewThreadRunsWithTheRequestedScheduling) {
    struct Case {
        int policy;
        unsigned priority;
        int want_policy;
        int want_priority;
    } cases[] = {
        {SCHED_FIFO, 80, SCHED_FIFO, 80}, {SCHED_RR, 30, SCHED_RR, 30},   {SCHED_FIFO, 200, SCHED_FIFO, 99},
        {SCHED_RR, 0, SCHED_OTHER, 0},      {SCHED_OTHER, 40, SCHED_OTHER, 0}, {7, 50, SCHED_RR, 20},
    };
    for (const Case& c : cases) {
        SeenByThread seen;
        std::thread creator([&] {
            sched_param param{};
            param.sched_priority = 20;
            ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_RR, &param), 0);
            const pthread_t tid = CreateThread(ReportItself, c.priority, c.policy, false, &seen);
            ASSERT_NE(tid, 0u);
            pthread_join(tid, nullptr);
        });
        creator.join();
        EXPECT_EQ(seen.policy, c.want_policy) << c.policy << "/" << c.priority;
        EXPECT_EQ(seen.priority, c.want_priority) << c.policy << "/" << c.priority;
    }
}

// A process that may not use real-time scheduling still gets its threads,
// with its ordinary scheduling, and says so in one line however many it
// starts.
TEST(CreateThread, RefusedSchedulingFallsBackWithOneLine) {
    EXPECT_EXIT(
        {
            rlimit no_rt{};
            if (setrlimit(RLIMIT_RTPRIO, &no_rt) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
            SeenByThread seen[2];
            const std::string out = CaptureStdout([&] {
                for (SeenByThread& s : seen) {
                    const pthread_t tid = CreateThread(ReportItself, 80, SCHED_FIFO, false, &s, "refused");
                    if (tid == 0 || pthread_join(tid, nullptr) != 0) std::_Exit(3);
                }
            });
            for (const SeenByThread& s : seen)
                if (s.policy != SCHED_OTHER || std::string(s.name) != "refused") std::_Exit(4);
            const size_t at = out.find("refused");
            std::_Exit(at != std::string::npos && out.find('\n') == out.size() - 1 ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

// Threads carry the name given (15 characters kept), joinable or detached;
// one started without a name keeps its creator's; NameThread names the
// calling thread.
TEST(CreateThread, ThreadsCarryTheirNames) {
    struct Case {
        const char* name;
        bool detached;
        const char* want;
    } cases[] = {
        {"vo-display", false, "vo-display"},
        {"a-name-of-twenty-chars", false, "a-name-of-twent"},
        {"ctl-json", true, "ctl-json"},
        {nullptr, false, "the-creator"},
    };
    for (const Case& c : cases) {
        Reported shared;
        std::thread creator([&] {
            NameThread("the-creator");
            const pthread_t tid = CreateThread(ReportAndFinish, 0, SCHED_OTHER, c.detached, &shared, c.name);
            ASSERT_NE(tid, 0u);
            if (!c.detached) pthread_join(tid, nullptr);
        });
        creator.join();
        for (int i = 0; i < 500 && !shared.done; ++i) usleep(10000);
        ASSERT_TRUE(shared.done);
        EXPECT_STREQ(shared.seen.name, c.want);
    }
}

// With no room for another task, no thread and no shell start: 0 and -1.
TEST(CreateThread, NoThreadGivesZeroAndNoShellGivesMinusOne) {
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
            rlimit none{};  // no further task at all
            setrlimit(RLIMIT_NPROC, &none);
            SeenByThread seen;
            const pthread_t tid = CreateThread(ReportItself, 0, SCHED_OTHER, false, &seen);
            std::string out = "unchanged";
            const int rc = LinuxShell("echo hi", out);
            std::_Exit(tid == 0 && rc == -1 && out.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

struct Record {
    long type;
    char text[64];
};

TEST(MessageQueue, SamePathGivesTheSameQueueAndRecordsPass) {
    const int id = CreateMessageQueue(".");
    ASSERT_GE(id, 0);
    EXPECT_EQ(CreateMessageQueue("."), id);
    Record out{1, "{\"Function\":\"getSystemMsg\"}"};
    ASSERT_EQ(msgsnd(id, &out, sizeof out.text, IPC_NOWAIT), 0);
    Record in{};
    ASSERT_EQ(msgrcv(id, &in, sizeof in.text, 1, IPC_NOWAIT), static_cast<ssize_t>(sizeof in.text));
    EXPECT_STREQ(in.text, out.text);

    // The sandbox gives every IPC namespace the board's msgmnb of 5 MiB, so
    // the queue can be raised to it without CAP_SYS_RESOURCE.
    ASSERT_EQ(SetMessageQueue(id), 1);
    msqid_ds info{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &info), 0);
    EXPECT_EQ(info.msg_qbytes, 0x500000u);
    EXPECT_EQ(info.msg_perm.mode & 0777, 0777u);

    ASSERT_EQ(DeleteMessageQueue(id), 1);
    EXPECT_EQ(msgctl(id, IPC_STAT, &info), -1);
    const int again = CreateMessageQueue(".");
    EXPECT_GE(again, 0);  // made anew
    DeleteMessageQueue(again);
}

TEST(MessageQueue, FailuresAreReportedWithTheirLines) {
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        const char* line;  // pattern of the console text ('%': digits)
    } cases[] = {
        {"no key", [] { return CreateMessageQueue("/no/such/path"); }, -1,
         "[CreateMessageQueue]-%: ftok create error: 2\n"},
        {"set unknown id", [] { return SetMessageQueue(0x7ffffff); }, 0,
         "msg get info error: Invalid argument\n"},
        {"delete unknown id", [] { return DeleteMessageQueue(0x7ffffff); }, 0,
         "[DeleteMessageQueue]-%: msgctl(IPC_RMID) failed\n"},
    };
    for (const Case& c : cases) {
        int rc = 99;
        const std::string out = CaptureStdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.result) << c.name;
        EXPECT_TRUE(Like(out, c.line)) << c.name << ": " << out;
    }
}

TEST(MessageQueue, NoRoomForAQueueGivesMinusOne) {
    mkdir("/tmp/noroom", 0755);  // a key that has no queue yet
    std::ofstream("/proc/sys/kernel/msgmni") << "0";
    int rc = 99;
    const std::string out = CaptureStdout([&] { rc = CreateMessageQueue("/tmp/noroom"); });
    std::ofstream("/proc/sys/kernel/msgmni") << "32000";
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(Like(out, "[CreateMessageQueue]-%: msgget create error: 28\n"
                          "[CreateMessageQueue]-%: msgctl delete error: 2\n"))
        << out;
}

// A stale queue under the key whose mode refuses its owner is removed and
// made anew (checked as an unprivileged user: root passes every mode).
TEST(MessageQueue, StaleQueueThatRefusesUsIsReplaced) {
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
            const int stale = msgget(ftok("/tmp", 'a'), IPC_CREAT | 0);
            if (stale < 0) std::_Exit(3);
            const int id = CreateMessageQueue("/tmp");
            msqid_ds info{};
            const bool ok = id >= 0 && id != stale && msgctl(id, IPC_STAT, &info) == 0 &&
                            (info.msg_perm.mode & 0777) == 0777;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The queue made in the child is not left for a case after this one:
    // there it would be no stale queue.
    const int left = msgget(ftok("/tmp", 'a'), 0);
    if (left >= 0)
        msgctl(left, IPC_RMID, nullptr);
}

struct ShellCase {
    const char* name;
    const char* cmd;
    std::string output;
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class LinuxShellOutput : public testing::TestWithParam<ShellCase> {};

TEST_P(LinuxShellOutput, IsCollectedWithOneFinalNewlineRemoved) {
    std::string out = "old content";
    const int rc = LinuxShell(GetParam().cmd, out);
    EXPECT_EQ(out, GetParam().output);
    EXPECT_EQ(rc, static_cast<int>(GetParam().output.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinuxShellOutput,
    testing::Values(ShellCase{"OneNewlineRemoved", "printf 'abc\\n\\n'", "abc\n"},
                    ShellCase{"NothingPrinted", "true", ""},
                    ShellCase{"LongLineArrivesWhole", "head -c 3000 /dev/zero | tr '\\0' y",
                              std::string(3000, 'y')},
                    ShellCase{"ManyLines", "seq 3", "1\n2\n3"},
                    ShellCase{"StderrNotCaptured", "echo out; echo err >&2", "out"},
                    ShellCase{"ExitStatusIgnored", "echo a; exit 3", "a"}),
    [](const testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.name); });

}  // namespace
