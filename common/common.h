// Threads, System V message queues, shell commands and the small file and
// text helpers shared by the programs.
//
// Conventions: creators give an id or -1, setters 1 or 0, text readers the
// sentinel text "null" rather than a failure.
#pragma once

#include <pthread.h>

#include <sstream>
#include <string>
#include <vector>

// Starts a thread with the requested policy (0 SCHED_OTHER, 1 SCHED_FIFO,
// 2 SCHED_RR) and priority (brought into the policy's range; priority 0
// means ordinary scheduling whatever the policy), detached on
// request and named `name` (at most 15 characters kept; none keeps the
// creator's name). When the process may not use that scheduling, one line
// says so (once per process) and the thread runs with its creator's
// scheduling. Returns the thread id, 0 when no thread was started.
pthread_t CreateThread(void* (*func)(void*), unsigned int priority, int policy, bool detached,
                       void* arg, const char* name = nullptr);
// Names the calling thread as CreateThread names its threads (for bodies
// started otherwise, e.g. by std::thread).
void NameThread(const char* name);

// The queue of the key ftok(path, 'a'), created with mode 0777 when absent;
// -1 when no key can be made or the queue cannot be had.
int CreateMessageQueue(const char* path);
// Raises the queue's byte limit to 0x500000; 1 or 0.
int SetMessageQueue(int msgid);
// Removes the queue; 1 or 0.
int DeleteMessageQueue(int msgid);

// Runs the command through the shell and puts its standard output into
// result, one final newline removed; returns its length, -1 when the
// command could not be started. Callers pass only fixed texts and
// validated values in the command line.
int LinuxShell(const std::string& cmd, std::string& result);

// The leading decimal integer; -1 for an empty text or one that does not
// start with a digit or '-' and a digit.
int str2int(const std::string& s);
// Whether a text keeps to one line (no CR, LF or NUL): a value written as a
// line of a settings file, a name file or an identity file must.
bool IsOneLine(const std::string& text);
// strtol of the text in that base.
long strtol_(const std::string& s, int base);

template <typename T>
std::string num2str(T value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Appends the pieces between occurrences of the delimiter (empty pieces
// kept, no empty last piece, nothing for an empty text).
void SplitString(const std::string& s, std::vector<std::string>& v, const std::string& c);

// The whole file, or "null" when it cannot be opened; trim removes one
// final newline.
std::string ReadSthFile(const std::string& path, bool trim = false);
// Writes text and a newline, truncating the file (a null text leaves it
// empty); 1 when the file could be opened, else 0.
int WriteSthFile(const std::string& path, const char* text);
int WriteSthFile(const std::string& path, const std::string& text);
// Writes text and a newline so that a crash or power cut at any moment
// leaves either the old or the new file whole: the text goes to
// path + ".tmp", is flushed to the disk and renamed over the path; the file
// it replaces stays as path + ".bak", the previous good copy. 1 when the
// new file is in place, else 0 (the old file is untouched).
int WriteSthFileSafe(const std::string& path, const std::string& text);
// The text of a file written by WriteSthFileSafe, read as ReadSthFile with
// trimming. When the file is damaged (it has 0 bytes, which the writer
// never leaves, or `valid` refuses its text) *damaged is set and the
// previous good copy is read; it takes the file's place (the damaged file
// is kept as path + ".damaged"). "null" when no good copy can be read.
std::string ReadSavedFile(const std::string& path, bool (*valid)(const std::string& text), bool* damaged);

// The running program's directory with a trailing "/", or "".
std::string GetExePath();
// GetExePath, kept once found; the working directory when it is not.
std::string CurrentDir();
// The names of the regular files in a directory, in directory order; an
// empty list when it cannot be opened.
std::vector<std::string> getFiles(const std::string& path);
// The board id ("board" of /version/hardware_info, or of
// /media/version/hardware_info when from_media is not 0); the whole file
// text when there is no such member, "null" when the file is missing.
void ReadHardwareInfo(std::string& out, int from_media);
