// Start-up helpers of both node programs: the logger level from the command
// line, the build time, the version file (/version/version) and the node's
// identity (/uuid/uuid).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

// The build's version text and release stage (0 base, 1 alpha, 2 beta,
// 3 RC, 4 release).
typedef struct hiSW_VERSION {
    const char* version;
    int stage;
} SW_VERSION;

namespace nodecore {

// The logger level the command line asks for: 2 without argument; with one
// argument 3 ('i'), else 4 ('d'), else 5 ('v'); -1 (no logger) otherwise.
int LogLevelFromArgs(int argc, char** argv);
// "%d%02d%02d%02d%02d%02d" of the build's date and time.
std::string GetCompileTime();
// The kernel text of the first line of /proc/version: after the ten
// characters that begin with "Hisilicon", up to the first ')' from the
// start of the word, at most 31 characters.
std::string KernelText(const std::string& line);
// chip id "_" kernel text.
std::string GetKernelVersion(uint32_t chip_id);
// "version.buildtime_stage".
std::string SoftwareVersion(const SW_VERSION& v);

bool Exists(const char* path);
// The program's way of making a folder (it prints its own lines).
typedef bool (*MakeDirFn)(const char* path);
// Prints ">>> sw_version: ..." and ">>> hw_version: ...", then writes
// /version/version with the software and hardware version and the mode
// ("out" the output node, "in" the encoder node); false when /version
// cannot be made or the file cannot be opened.
bool WriteVersionFile(const SW_VERSION& version, uint32_t chip_id, const char* mode, MakeDirFn make_dir);
// Creates /uuid/uuid (16 random bytes as "%02X" joined by '-') when absent;
// false when it cannot be made.
bool GenerateUuid(MakeDirFn make_dir);

// The stop signals (SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTERM) are blocked
// in the calling thread and the threads it starts later, and taken by a
// detached thread of their own that hands the first one to the handler, so
// the orderly stop never runs inside a thread that holds a lock it needs.
// The fault signals given go to the handler where they happen.
void HandleSignals(void (*handler)(int), std::initializer_list<int> fault_signals);

// A fault (SIGSEGV, SIGABRT, ...) may strike while the faulting thread holds
// the logger's, the allocator's or the platform's lock: its handler does
// only async-signal-safe work. It writes "[N]-signal was triggered" to
// standard error, over the file `once_log` and at the end of `long_log`
// (either may be null), restores the default action and raises the signal
// again, so the process ends by it (and dumps core where enabled).
// `once_log` and `long_log` must live as long as the program.
void HandleFaultSignals(std::initializer_list<int> fault_signals, const char* once_log, const char* long_log);

}  // namespace nodecore
