// What a test may rely on inside the sandbox made by tools/sandbox.
#pragma once

#include <string>

namespace nodetest {

// True when this process runs inside the sandbox (private namespaces,
// tmpfs board paths, no route to the host's network).
bool InSandbox();

// The sandbox's own address on its eth0.
std::string SandboxEth0Address();

// Runs a shell command line and returns its exit status (or -1).
int RunShell(const std::string& cmd);

// Runs a shell command line and returns what it printed on stdout.
std::string ShellOutput(const std::string& cmd);

// A directory of a case's own (PREFIX-XXXXXX, made by mkdtemp), removed
// with everything in it when it goes: a case that writes files leaves none
// behind for the next one, also when its binary runs whole or repeated.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "/tmp/case");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // The directory ("" when it could not be made).
    const std::string& Path() const { return path_; }
    // A name inside it.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace nodetest
