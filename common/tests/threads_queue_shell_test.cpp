// CreateThread (detach state, scheduling as the attributes give it, the
// failure result), the System V message-queue helpers on a real queue of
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
    return arg;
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
    struct Shared {
        SeenByThread seen;
        std::atomic<bool> done{false};
    } shared;
    auto body = [](void* arg) -> void* {
        Shared* s = static_cast<Shared*>(arg);
        ReportItself(&s->seen);
        s->done = true;
        return nullptr;
    };
    ASSERT_NE(CreateThread(body, 30, SCHED_RR, true, &shared), 0u);
    // A generous bound: on a busy machine the thread may be slow to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shared.done && std::chrono::steady_clock::now() < deadline) usleep(10000);
    ASSERT_TRUE(shared.done);
    EXPECT_EQ(shared.seen.detach_state, PTHREAD_CREATE_DETACHED);
}

// The attributes inherit the creator's scheduling: the requested policy and
// priority are carried but the new thread runs as its creator does.
TEST(CreateThread, NewThreadRunsWithItsCreatorsScheduling) {
    struct Case {
        int creator_policy;
        int creator_priority;
    } cases[] = {{SCHED_OTHER, 0}, {SCHED_FIFO, 10}, {SCHED_RR, 20}};
    for (const Case& c : cases) {
        SeenByThread seen;
        std::thread creator([&] {
            sched_param param{};
            param.sched_priority = c.creator_priority;
            ASSERT_EQ(pthread_setschedparam(pthread_self(), c.creator_policy, &param), 0);
            const pthread_t tid = CreateThread(ReportItself, 50, SCHED_FIFO, false, &seen);
            ASSERT_NE(tid, 0u);
            pthread_join(tid, nullptr);
        });
        creator.join();
        EXPECT_EQ(seen.policy, c.creator_policy);
        EXPECT_EQ(seen.priority, c.creator_priority);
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
    EXPECT_GE(CreateMessageQueue("."), 0);  // made anew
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
