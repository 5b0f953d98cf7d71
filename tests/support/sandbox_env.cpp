/*
 * Tells a test whether it is in the sandbox, from the environment and marker file that
 * tools/sandbox-init.c sets up, and runs shell commands for it.
 */
#include "sandbox_env.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace nodetest {

namespace {
const char kMarker[] = "/run/node-sandbox/marker";
}

bool InSandbox() {
    const char* env = std::getenv("NODE_SANDBOX");
    return env != nullptr && std::string(env) == "1" && access(kMarker, F_OK) == 0;
}

std::string SandboxEth0Address() {
    const char* env = std::getenv("NODE_SANDBOX_ETH0");
    return env ? env : "";
}

int RunShell(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    // A shell ended by a signal also gives -1; "exit 3" gives 3.
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

std::string ShellOutput(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The command's exit status is dropped here, so a failed command may look like one without
    // output.
    pclose(p);
    return out;
}

}  // namespace nodetest
