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

}  // namespace nodetest
