// The file, text and board-identity helpers: tables of the conversions and
// the split, whole-file read and write on the sandbox's tmpfs, the program
// directory (also when /proc cannot tell it), directory listing and the
// board id.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "case_files.h"
#include "common.h"
#include "test_util.h"

namespace {

using commontest::CaptureStderr;
using commontest::CaptureStdout;

// Writes the bytes exactly as given, adding no newline, so a test controls how its file ends. The
// temporary stream closes at the end of the statement, so the content can be read back at once. A
// failed open is not reported here.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Digits count up to the first other character, so "3840X2160_60" gives 3840. Unlike strtol, a
// leading blank or plus sign is refused. The error value -1 is also what "-1" gives, so a caller
// cannot tell the two apart.
TEST(Str2int, Table) {
    const std::pair<const char*, int> cases[] = {
        {"42", 42}, {"-7", -7}, {"12ab", 12}, {"3840X2160_60", 3840}, {"0", 0}, {"", -1},
        {"-", -1},  {"-x", -1}, {"+5", -1},   {" 5", -1},            {"abc", -1}, {"-1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(str2int(c.first), c.second) << '"' << c.first << '"';
}

// Blanks in front and a 0x prefix are accepted, the rest after the number is ignored, and text
// without a number gives 0 rather than the -1 of str2int.
TEST(Strtol, IsTheStandardConversion) {
    EXPECT_EQ(strtol_("ff0000", 16), 0xff0000);
    EXPECT_EQ(strtol_("0x1A", 16), 26);
    EXPECT_EQ(strtol_("  -12abc", 10), -12);
    EXPECT_EQ(strtol_("zz", 10), 0);
}

// The largest unsigned value would print as -1 if it went through a signed int on the way.
TEST(Num2str, DecimalText) {
    EXPECT_EQ(num2str(0u), "0");
    EXPECT_EQ(num2str(4294967295u), "4294967295");
    EXPECT_EQ(num2str(-5), "-5");
    EXPECT_EQ(num2str(static_cast<unsigned short>(65535)), "65535");
}

// An empty piece in front of a delimiter is kept, but an empty rest behind the last one is
// dropped. So "," gives one empty piece, "a," gives only "a", and the empty text gives none.
TEST(SplitString, Table) {
    struct Case {
        const char* text;
        const char* delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a"}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {",", ",", {""}},
        {"x::y::::z", "::", {"x", "y", "", "z"}},
        {"abc", "", {"abc"}},  // an empty delimiter cuts nowhere
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces;
        SplitString(c.text, pieces, c.delimiter);
        EXPECT_EQ(pieces, c.pieces) << '"' << c.text << "\" by \"" << c.delimiter << '"';
    }
    std::vector<std::string> kept{"first"};
    SplitString("a|b", kept, "|");
    EXPECT_EQ(kept, (std::vector<std::string>{"first", "a", "b"}));  // appended, not cleared
}

TEST(ReadWriteSthFile, WholeContentAndTheFinalNewline) {
    const nodetest::ScratchDir dir;
    const std::string f = dir.File("f"), w = dir.File("w");
    // Two newlines show that the flag takes off one at most.
    WriteFile(f, "x\n\n");
    EXPECT_EQ(ReadSthFile(f, true), "x\n");
    EXPECT_EQ(ReadSthFile(f, false), "x\n\n");
    // The explicit length keeps the bytes behind the NUL, where a plain C string would end. Only
    // the line feed goes; the carriage return stays.
    WriteFile(f, std::string("a\0b\r\n", 5));
    EXPECT_EQ(ReadSthFile(f, true), std::string("a\0b\r", 4));
    WriteFile(f, "");
    EXPECT_EQ(ReadSthFile(f, true), "");
    // A missing file reads as the word "null", which sets it apart from an empty file but not from
    // one holding that word.
    EXPECT_EQ(ReadSthFile(dir.File("missing"), true), "null");

    EXPECT_EQ(WriteSthFile(w, "a"), 1);
    EXPECT_EQ(ReadSthFile(w), "a\n");
    EXPECT_EQ(WriteSthFile(w, std::string("longer text")), 1);
    EXPECT_EQ(WriteSthFile(w, "b"), 1);  // truncates
    EXPECT_EQ(ReadSthFile(w), "b\n");
    // A null pointer counts as a successful save of nothing: the earlier text is gone afterwards.
    EXPECT_EQ(WriteSthFile(w, static_cast<const char*>(nullptr)), 1);
    EXPECT_EQ(ReadSthFile(w), "");
    EXPECT_EQ(WriteSthFile("/no/such/dir/w", "a"), 0);
}

// Works out the expected directory independently of the helpers under test. readlink adds no
// terminating NUL, so the string is built from the returned length. On failure the path is empty,
// rfind gives npos, npos + 1 wraps to 0, and the result is empty.
std::string OwnDirectory() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

// A writer killed at any moment of a save leaves the old or the new text
// whole, never a cut or empty file; the replaced file stays as the previous copy.
TEST(WriteSthFileSafe, AKillDuringTheSaveLeavesAWholeFile) {
    const nodetest::ScratchDir dir;
    const std::string path = dir.File("saved.txt");
    // The texts differ in letter and length, so a cut or mixed file equals neither of them.
    const std::string a(200000, 'a'), b(300000, 'b');
    ASSERT_EQ(WriteSthFileSafe(path, a), 1);
    ASSERT_EQ(WriteSthFileSafe(path, b), 1);
    EXPECT_EQ(ReadSthFile(path + ".bak", true), a);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child saves until it is killed and so never runs on into the rest of the test.
            for (;;) {
                WriteSthFileSafe(path, a);
                WriteSthFileSafe(path, b);
            }
        }
        // Spreads the kill over different moments of a save, the same in every run: round 0 waits
        // 1000 microseconds, round 1 8919, round 3 4757. The wait stays below 21000.
        usleep(static_cast<useconds_t>(1000 + (round * 7919) % 20000));
        kill(child, SIGKILL);
        // Besides reaping the child, this makes sure it is gone before the file is read.
        waitpid(child, nullptr, 0);
        const std::string now = ReadSthFile(path, true);
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(ReadSavedFile, ADamagedFileGivesWayToItsPreviousCopy) {
    const nodetest::ScratchDir dir;  // no copy of a case before
    const std::string path = dir.File("state.txt");
    // Starts as true so that the false below must have been written by the call.
    bool damaged = true;
    EXPECT_EQ(ReadSavedFile(path, nullptr, &damaged), "null");  // never saved
    EXPECT_FALSE(damaged);
    ASSERT_EQ(WriteSthFileSafe(path, "{old}"), 1);
    ASSERT_EQ(WriteSthFileSafe(path, "{new}"), 1);
    EXPECT_EQ(ReadSavedFile(path, nullptr, &damaged), "{new}");
    EXPECT_FALSE(damaged);
    // The caller's test of a whole text. The check for empty comes first because front() and
    // back() need at least one character.
    auto braces = [](const std::string& t) { return !t.empty() && t.front() == '{' && t.back() == '}'; };
    // The second round needs the previous copy again, so recovering in the first must not use it
    // up.
    for (const char* damage : {"", "{cut"}) {
        WriteFile(path, damage);
        EXPECT_EQ(ReadSavedFile(path, braces, &damaged), "{old}") << damage;
        EXPECT_TRUE(damaged);
        // The bad bytes are set aside, and the second round's replace those of the first.
        EXPECT_EQ(ReadSthFile(path + ".damaged"), damage);
        EXPECT_EQ(ReadSthFile(path, true), "{old}");  // the good copy took its place
    }
    // The next save keeps the good copy as the previous one.
    ASSERT_EQ(WriteSthFileSafe(path, "{next}"), 1);
    EXPECT_EQ(ReadSthFile(path + ".bak", true), "{old}");
}

TEST(ProgramDirectory, IsTheExecutablesDirectoryWithASlash) {
    EXPECT_EQ(GetExePath(), OwnDirectory());
    EXPECT_EQ(CurrentDir(), OwnDirectory());
    EXPECT_EQ(CurrentDir(), OwnDirectory());
}

// Without /proc the program directory is unknown: the working directory,
// after the error line (runs in a fresh child, so nothing is cached).
TEST(ProgramDirectory, FallsBackToTheWorkingDirectory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child makes its mounts private before covering /proc with an empty tmpfs, so the parent
    // keeps its own /proc. Exit code 2 means the set-up failed, for example for lack of
    // privileges, and 1 means a wrong result.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || chdir("/tmp") != 0) {
                std::_Exit(2);
            }
            std::string dir;
            const std::string out = CaptureStdout([&] { dir = CurrentDir(); });
            const bool ok = GetExePath().empty() && dir == "/tmp" &&
                            out.find("]-") != std::string::npos &&
                            out.rfind("[CurrentDir]-", 0) == 0 &&
                            out.substr(out.size() - 18) == "get_exe_path error";
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The link points to a regular file and is still left out, so the entry itself counts, not its
// target. The names are sorted because a directory has no fixed order.
TEST(GetFiles, ListsOnlyRegularFiles) {
    const nodetest::ScratchDir dir;
    const std::string d = dir.Path();
    ASSERT_EQ(system(("mkdir " + d + "/sub && touch " + d + "/a " + d + "/b.txt && ln -s a " + d +
                      "/link && mkfifo " + d + "/fifo")
                         .c_str()),
              0);
    std::vector<std::string> files = getFiles(d);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a", "b.txt"}));
    EXPECT_TRUE(getFiles(dir.File("sub")).empty());
}

TEST(GetFiles, UnopenableDirectoryIsReportedAndGivesNothing) {
    std::vector<std::string> files{"stale"};
    const std::string err = CaptureStderr([&] { files = getFiles("/tmp/no-such-dir"); });
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(err, "Open dir error...: No such file or directory\n");
    // ...and the program goes on.
}

// Without a board key the whole text comes back less its final newline, and without a file the
// result is "null".
TEST(ReadHardwareInfo, TakesTheBoardId) {
    struct Case {
        const char* content;  // nullptr: no file
        const char* out;
    } cases[] = {
        {"{\"board\":\"BRD-17\",\"ver\":\"1\"}", "BRD-17"},
        {"{\"ver\":\"1\",\"board\":\"BRD-08\"}\n", "BRD-08"},
        {"{\"ver\":\"1\"}\n", "{\"ver\":\"1\"}"},
        {"{\"board\":\"BRD-3", "BRD-3"},  // no closing quote: to the end
        {nullptr, "null"},
    };
    for (const Case& c : cases) {
        // Removes the file of the case before, without which the case with no file would read old
        // content.
        unlink("/version/hardware_info");
        if (c.content) WriteFile("/version/hardware_info", c.content);
        std::string out = "old";
        ReadHardwareInfo(out, 0);
        EXPECT_EQ(out, c.out) << (c.content ? c.content : "(none)");
    }
    mkdir("/media/version", 0755);
    WriteFile("/media/version/hardware_info", "{\"board\":\"BRD-54\"}");
    std::string out;
    // The argument 1 selects the copy under /media. The last table case removed the one under
    // /version, so the id cannot come from there.
    ReadHardwareInfo(out, 1);
    EXPECT_EQ(out, "BRD-54");
}

}  // namespace

TEST(TextHelpers, IsOneLineRefusesLineBreaksAndNul) {
    EXPECT_TRUE(IsOneLine(""));
    EXPECT_TRUE(IsOneLine("Hall A, tile 3"));
    // The length 3 matters: without it the string would end at the NUL as plain "a" and pass.
    for (const std::string& bad : {std::string("a\nkEth0Ip=1.2.3.4"), std::string("a\r"), std::string("a\0b", 3)})
        EXPECT_FALSE(IsOneLine(bad)) << bad.size();
}
