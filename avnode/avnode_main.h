// avnode's start-up and shutdown: the log level from the command line, the
// version and identity files, the signal handling, the settings, the media
// platform, the replay of the saved windows, the control, snapshot and
// display threads, and the watchdog feeding until the quit flag.
#pragma once

#include <cstdint>
#include <string>

// The build's version text and release stage (0 base, 1 alpha, 2 beta,
// 3 RC, 4 release).
typedef struct hiSW_VERSION {
    const char* version;
    int stage;
} SW_VERSION;

extern const SW_VERSION sw_version;  // {"3.23.3", 1}
extern int l_file_dog;               // /dev/watchdog, 0: none
// The USB camera of USB-camera mode is guvc (global.h).

namespace avnode {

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

}  // namespace avnode

// Writes /version/version; 1, or 0 when /version cannot be made or the file
// cannot be opened.
int GenerateVersion(SW_VERSION version, unsigned int chip_id);
// Creates /uuid/uuid when absent; false when it cannot be made.
bool GenerateUuid();
bool MakeDir(const char* path);
// /dev/watchdog opened write-only; 0 when it cannot be opened.
int WatchDogInit();
void FeedDog(int fd);
// The end on a signal: abnormal signals are recorded under /data/log, the
// threads are told to stop, the pipeline is torn down, exit status 1.
[[noreturn]] void HandleSig(int signo);

// The whole program; 0 after the quit flag.
int AvnodeMain(int argc, char** argv);
