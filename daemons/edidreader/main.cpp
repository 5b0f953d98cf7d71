// edidreader: reads the attached display's EDID on request.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "edidreader.h"
#include "outside_log.h"
#include "soft_i2c.h"
#include "udpsocket.h"

namespace {

// Async-signal-safe: the message by write(), then _exit.
void HandleSig(int sig) {
    char msg[] = "handle signal -->0x00000000\n";
    char* digits = msg + strlen("handle signal -->0x");
    static const char kHex[] = "0123456789abcdef";
    unsigned v = static_cast<unsigned>(sig);
    int n = 0;
    char tmp[8];
    do {
        tmp[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v && n < 8);
    for (int i = 0; i < n; ++i)
        digits[i] = tmp[n - 1 - i];
    digits[n] = '\n';
    const ssize_t w = write(STDOUT_FILENO, msg, static_cast<size_t>(digits - msg + n + 1));
    (void)w;
    _exit(255);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV})
        signal(sig, HandleSig);
    char board[kBoardIdSize] = {};
    get_hw_version(board);

    UDPSocket sock;
    if (sock.CreateUDPServer(kEdidRequestPort, false, true) < 0) {
        // Every receive would fail at once: nothing to serve.
        EDID_LOG("no request socket on port %u\n", kEdidRequestPort);
        return 1;
    }
    for (;;) {
        char buf[kRequestSize];
        memset(buf, 0, sizeof buf);
        // One byte stays zero, so the text is always terminated.
        const int n = sock.RecvFrom(buf, sizeof buf - 1);
        if (n < 6)
            continue;
        // The text up to its first zero byte, escaped; a datagram that is
        // no request is shown at most once a second per sender.
        const std::string shown = EscapeOutside(buf, strnlen(buf, static_cast<size_t>(n)));
        if (!IsEdidRequest(buf, static_cast<size_t>(n))) {
            char from[INET_ADDRSTRLEN] = {};
            const sockaddr_in peer = sock.GetClientSockaddr();
            inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
            EDID_OUTSIDE_LOG("datagram not GET_EDID", from, "recv udp data: %s", shown.c_str());
            continue;
        }
        EDID_LOG("recv udp data: %s\n", shown.c_str());
        set_switch_gpio(board);
        get_custom_edid_from_out();
    }
}
