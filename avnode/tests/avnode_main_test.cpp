// avnode's start-up and shutdown: the command line, the kernel text of the
// hardware version, and the program itself run in the sandbox: version and
// identity files, the forced output of one board, the end on SIGTERM and
// the record of an abnormal signal.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "avnode_main.h"
#include "avnode_program.h"
#include "case_files.h"
#include "node_test_util.h"
#include "slow_machine.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

namespace {

using avnodetest::Program;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool AllOf(const std::string& s, size_t from, size_t n, int (*is)(int)) {
    if (from + n > s.size())
        return false;
    for (size_t i = from; i < from + n; ++i)
        if (!is(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

int IsUpperHex(int c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }

// Sixteen upper-case hex bytes joined by '-', then a line feed.
bool UuidForm(const std::string& s) {
    if (s.size() != 48 || s.back() != '\n')
        return false;
    for (size_t i = 0; i < 16; ++i)
        if (!AllOf(s, 3 * i, 2, IsUpperHex) || (i < 15 && s[3 * i + 2] != '-'))
            return false;
    return true;
}

// The version file: software version "3.23.3.<14 digits>_alpha", hardware
// version "<chip>_<kernel>", mode "out".
bool VersionForm(const std::string& s) {
    const std::string head = "{\n\"software_version\": \"3.23.3.";
    if (s.compare(0, head.size(), head) != 0 || !AllOf(s, head.size(), 14, isdigit))
        return false;
    const std::string mid = "_alpha\",\n\"hardware_version\": \"";
    size_t at = head.size() + 14;
    if (s.compare(at, mid.size(), mid) != 0)
        return false;
    at += mid.size();
    const size_t us = s.find('_', at);
    if (us == std::string::npos || us == at || !AllOf(s, at, us - at, isdigit))
        return false;
    const std::string tail = "\",\n\"mode\": \"out\"\n}\n";
    const size_t q = s.find('"', us);
    return q != std::string::npos && s.compare(q, std::string::npos, tail) == 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(AvnodeStartup, LogLevelFromTheCommandLine) {
    const struct {
        std::vector<const char*> args;
        int level;
    } cases[] = {{{}, 2}, {{"-i"}, 3}, {{"dv"}, 4}, {{"v"}, 5}, {{"x"}, -1}, {{"i", "d"}, -1}, {{"vid"}, 3}};
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("avnode")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(avnode::LogLevelFromArgs(static_cast<int>(argv.size()), argv.data()), c.level);
    }
}

TEST(AvnodeStartup, KernelTextOfTheHardwareVersion) {
    EXPECT_EQ(avnode::KernelText("Linux version 3.18.20 (builder) (gcc version 4.9.4 (Hisilicon_v500_20180120) ) #1"),
              "v500_20180120");
    EXPECT_EQ(avnode::KernelText("Linux version 6.1.0 (gcc (Debian 12.2.0-14) 12.2.0) #1 SMP"), "");
    EXPECT_EQ(avnode::KernelText("x (Hisilicon)"), "");  // the ')' lies in the skipped part
    EXPECT_EQ(avnode::KernelText("(Hisilicon_" + std::string(40, 'a') + ")").size(), 31u);
    EXPECT_EQ(avnode::KernelText("Hisilicon_abc"), "");
    EXPECT_EQ(avnode::GetCompileTime().size(), 14u);
    EXPECT_TRUE(AllOf(avnode::GetCompileTime(), 0, 14, isdigit)) << avnode::GetCompileTime();
}

TEST(AvnodeProgram, WritesItsFilesAndEndsOnSigterm) {
    std::string uuid;
    {
        Program p({"i"});
        ASSERT_TRUE(p.WaitUp()) << p.Output();
        const std::string version = Read("/version/version");
        EXPECT_TRUE(VersionForm(version)) << version;
        uuid = Read("/uuid/uuid");
        EXPECT_TRUE(UuidForm(uuid)) << uuid;
        EXPECT_TRUE(Exists("/data/net.ini"));
        EXPECT_TRUE(Exists("/data/software.ini"));
        EXPECT_EQ(p.Stop(SIGTERM), 1);
        EXPECT_NE(p.Output().find("processor program exit abnormally!"), std::string::npos);
        EXPECT_NE(p.Output().find("signo: 15"), std::string::npos);
    }
    EXPECT_FALSE(Exists("/data/log/abnormal_once.log"));
    EXPECT_FALSE(Exists("/data/log/abnormal_long.log"));
    {
        // A second start keeps the identity; an argument without i, d or v
        // starts no logger (console lines still appear).
        Program p({"x"});
        ASSERT_TRUE(p.WaitUp()) << p.Output();
        EXPECT_EQ(Read("/uuid/uuid"), uuid);
        EXPECT_EQ(p.Stop(SIGINT), 1);
        EXPECT_EQ(p.Output().find("(MAIN)"), std::string::npos);
        EXPECT_NE(p.Output().find(">>> sw_version: 3.23.3."), std::string::npos);
    }
    EXPECT_FALSE(Exists("/data/log/abnormal_once.log"));
}

// Each thread of the running program carries a name of its own (top -H and
// a profiler tell them apart), and the threads run with the scheduling they
// ask for: the control thread real-time, the front end's display too.
TEST(AvnodeProgram, ThreadsCarryTheirNamesAndScheduling) {
    Program p;
    ASSERT_TRUE(p.WaitUp()) << p.Output();
    // A thread names itself once it runs: on a busy machine a moment later.
    if (!nodetest::UnderUserEmulator())
        nodetest::WaitFor([&] { return avtest::ThreadNameFaults(p.pid(), "avnode").empty(); }, 5000);
    const std::string name_faults = avtest::ThreadNameFaults(p.pid(), "avnode");
    std::map<std::string, int> tid;
    for (const auto& [id, name] : avtest::ThreadNames(p.pid()))
        tid[name] = id;
    struct Want {
        const char* name;
        int policy;
        int priority;
    } wants[] = {{"ctl-msg", SCHED_FIFO, 99}, {"ctl-snap", SCHED_FIFO, 88}, {"vo-display", SCHED_FIFO, 80},
                 {"stop-signals", SCHED_OTHER, 0}, {"mpp-vo0", SCHED_OTHER, 0}};
    for (const Want& w : wants) {
        ASSERT_EQ(tid.count(w.name), 1u) << w.name;
        sched_param param{};
        EXPECT_EQ(sched_getscheduler(tid[w.name]), w.policy) << w.name;
        ASSERT_EQ(sched_getparam(tid[w.name], &param), 0);
        EXPECT_EQ(param.sched_priority, w.priority) << w.name;
    }
    EXPECT_EQ(p.Stop(SIGTERM), 1);
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "qemu-user runs a thread of its own under the program's name: names are checked on the host";
    EXPECT_EQ(name_faults, "");
}

TEST(AvnodeProgram, AbnormalSignalsAreRecorded) {
    // A fault is recorded with async-signal-safe calls only and ends the
    // process by the signal itself (no logger, no shell, no teardown inside
    // the handler); a stop signal still takes the orderly way (status 1).
    for (int run = 0; run < 2; ++run) {
        Program p;
        ASSERT_TRUE(p.WaitUp()) << p.Output();
        EXPECT_EQ(p.Stop(run == 0 ? SIGSEGV : SIGHUP), run == 0 ? 128 + SIGSEGV : 1);
        if (run == 0) {
            EXPECT_EQ(p.Output().find("processor program exit abnormally!"), std::string::npos);
        }
    }
    EXPECT_EQ(Read("/data/log/abnormal_once.log"), "[1]-signal was triggered\n");
    EXPECT_EQ(Read("/data/log/abnormal_long.log"), "[11]-signal was triggered\n[1]-signal was triggered\n");
}

TEST(AvnodeProgram, BoardWithoutDisplayDetectionForcesTheOutput) {
    {
        std::ofstream("/version/hardware_info") << "{\"board\":\"BRD-42\",\"ver\":\"1\"}";
        std::ofstream("/data/software.ini") << "kForceOutput=0\n";
    }
    Program p;
    ASSERT_TRUE(p.WaitUp()) << p.Output();
    EXPECT_NE(Read("/data/software.ini").find("\nkForceOutput=1\n"), std::string::npos);
    EXPECT_EQ(p.Stop(SIGTERM), 1);
}
