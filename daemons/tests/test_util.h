// Helpers of the daemon tests: programs run as child processes (on this
// sandbox board or on another board), files, waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dtest {

// A program run as a child with stdout and stderr into a log file.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    // argv[0] is the program path. The log is made empty before the
    // program starts (a wait on it never sees what a program before wrote).
    bool Start(const std::vector<std::string>& argv, const std::string& log);
    // The same on board n (sandbox-board n -- argv...); stopping it ends
    // everything it started on that board at once (the board session's
    // unshare ignores SIGTERM, so it is killed, and its board's processes
    // with it).
    bool StartOnBoard(int n, const std::vector<std::string>& argv, const std::string& log);
    // Sends sig and waits up to `wait` (scaled, nodetest::Scaled); the exit
    // status (as waitpid) or -1 when it did not end (it is then killed).
    int Stop(int sig = 15, std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
    // Waits (up to `wait`, scaled) for the child to end by itself; its
    // status, -1 on time-out.
    int Wait(std::chrono::milliseconds wait);
    pid_t pid() const { return pid_; }
    bool Running();

private:
    pid_t pid_ = -1;
    bool on_board_ = false;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::vector<unsigned char> ReadBytes(const std::string& path);
bool Exists(const std::string& path);
// Polls pred every 20 ms until it holds or the time passes (scaled for a
// slow machine, nodetest::Scaled).
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);
// Lines of a text.
std::vector<std::string> Lines(const std::string& text);
int CountOf(const std::string& text, const std::string& what);

// Brings board n up (its directories and network) and returns its /tmp as
// seen from here.
std::string BoardUp(int n);
// boardctl on board n (0: this board); its output.
std::string Boardctl(int n, const std::string& args);
// Sets the board id of board n (0: this board).
void SetBoardId(int n, const std::string& id);

// Reports an input timing once on board n with the input-timing tool at
// `tool`; whether the tool ran.
bool ReportInput(int n, const std::string& tool, int w, int h, int rate);
// Reports an input timing on board n with the input-timing tool at
// `tool`, again every 5 s (scaled), until capnode there shows it has taken
// it (its /tmp/vi0 reads "VI0:<w>*<h>@<rate>P"), at most six times: a
// report sent before capnode's input monitor listens is lost, as on the
// board. Whether it was taken.
bool ReportInputUntilTaken(int n, const std::string& tool, int w, int h, int rate);

// Keeps board n's identity file and puts it back when it goes (a case that
// sets a board id leaves the next one the sandbox's).
class BoardIdScope {
public:
    explicit BoardIdScope(int n = 0);
    ~BoardIdScope();
    BoardIdScope(const BoardIdScope&) = delete;
    BoardIdScope& operator=(const BoardIdScope&) = delete;

private:
    std::string path_, text_;
};

}  // namespace dtest
