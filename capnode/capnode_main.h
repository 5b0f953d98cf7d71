// capnode's start-up, its service threads and its end on a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "global.h"
#include "node_startup.h"

namespace capnode {

// The logger level of the command line and the kernel text of the hardware
// version (node_startup.h).
using nodecore::KernelText;
using nodecore::LogLevelFromArgs;

// The string member `key` of the JSON text's top-level object into out
// (cut to its room). true when the member exists (a non-string leaves out
// unchanged); false when it is missing or the text does not parse.
bool GetJsonValue(const std::string& text, const char* key, char* out, size_t size);
// The board id ("board" of /version/hardware_info) into hw_info_.
void get_hw_version(char (&out)[128]);
bool MakeDir(const char* path);

// "%d%02d%02d%02d%02d%02d" of the build's date and time.
const char* BuildTimeDigits();
// Writes /version/version; true when written.
bool GenerateVersion(const SW_VERSION& version, uint32_t chip_id, const char* mode);
// Creates /uuid/uuid (16 random bytes as "%02X" joined by '-') when absent.
bool GenerateUuid();

// The clear text of a stored password (Base64 of the AES cipher text); the
// key is the tag and the key template (CAPNODE_KEY_TEMPLATE, else the first
// line of /data/key_template, else the built-in one), at most 31 bytes.
void AesDecrypt(const std::string& stored, const std::string& tag, std::string& out);

// Every run flag of the service threads cleared, and the audio and
// snapshot multicast switches, in the order of the orderly stop.
void ClearRunFlags();
// Every run flag set again as the program starts with them (snapshot
// delivery on too; the multicast switches come from the settings): the
// pipeline run again in one process, as the tests do.
void SetRunFlags();

// The orderly stop: run flags cleared, RTSP stopped, the pipeline released,
// exit(-1).
[[noreturn]] void HandleSig(int sig);

// The whole program: start-up, threads, input monitor; returns only when
// the RTSP server cannot start (-1).
int CapnodeMain(int argc, char** argv);

}  // namespace capnode
