// avnode's start-up and shutdown: the log level from the command line, the
// version and identity files, the signal handling, the settings, the media
// platform, the replay of the saved windows, the control, snapshot and
// display threads, and the watchdog feeding until the quit flag.
#pragma once

#include <cstdint>
#include <string>

// SW_VERSION and the start-up helpers both node programs share.
#include "node_startup.h"

extern const SW_VERSION sw_version;  // {"3.23.3", 1}
extern int l_file_dog;               // /dev/watchdog, 0: none
// The USB camera of USB-camera mode is guvc (global.h).

namespace avnode {

// The logger level of the command line, the build time, the kernel text and
// the software and hardware versions (node_startup.h).
using nodecore::GetCompileTime;
using nodecore::GetKernelVersion;
using nodecore::KernelText;
using nodecore::LogLevelFromArgs;
using nodecore::SoftwareVersion;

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
// The end on a stop signal (taken on the signal thread): signals other than
// SIGTERM and SIGINT are recorded under /data/log, the threads are told to
// stop, the pipeline is torn down, exit status 1. The fault signals do not
// come here: their handler only records them and ends the process by them.
[[noreturn]] void HandleSig(int signo);

// The whole program; 0 after the quit flag.
int AvnodeMain(int argc, char** argv);
