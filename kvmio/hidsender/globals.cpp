// hidsender's state lock, its process singletons and small shared helpers
#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "hidsender.h"
#include "inputevent.h"
#include "kvm_shared.h"

namespace hidsender {

// Holds the process-wide state lock, hands out the shared configuration and input objects, and
// parses the list of direct users. The lock is created on first use and never deleted, so threads
// still running at exit can take it; being recursive, it lets a holder call helpers that lock
// again.
std::recursive_mutex& StateLock() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

std::shared_ptr<SoftwareConfig> Config() {
    return Singleton<SoftwareConfig>::getInstance();
}

std::shared_ptr<inputevent_> Input() {
    return Singleton<inputevent_>::getInstance();
}

bool NoInput(const char* ip) {
    return !ip || !*ip || strcmp(ip, "0.0.0.0") == 0;
}

void SendText(UDPSocket& s, const char* ip, unsigned port, const void* data, size_t len) {
    if (!ip || !*ip)
        return;
    s.SendTo(ip, port, data, static_cast<long>(len));
}

int ParseUsers(const std::string& text) {
    std::vector<std::string> lines;
    SplitString(text, lines, "\r\n");
    memset(Inputs().user_ip, 0, sizeof Inputs().user_ip);
    Inputs().user_n = 0;
    bool in_block = false;
    for (const std::string& line : lines) {
        if (!in_block) {
            // The opening line must be exactly IP{, while a leading } is enough to close; lines
            // outside a block are ignored.
            in_block = line == "IP{";
            continue;
        }
        if (!line.empty() && line[0] == '}') {
            in_block = false;
            continue;
        }
        if (line.empty())
            continue;
        // An address may have at most 19 characters, as the 20-byte slot also holds the
        // terminating zero.
        if (line.size() >= sizeof Inputs().user_ip[0]) {
            printf("ip.txt: user %s too long, left out\n", line.c_str());
            continue;
        }
        if (Inputs().user_n >= kMaxUsers) {
            printf("ip.txt: more than %d users, %s left out\n", kMaxUsers, line.c_str());
            continue;
        }
        kvmio::CopyText(Inputs().user_ip[Inputs().user_n++], sizeof Inputs().user_ip[0], line);
    }
    return Inputs().user_n;
}

}  // namespace hidsender
