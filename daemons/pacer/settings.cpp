// Settings of pacer and their option parser.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "pacer.h"

// Holds the pacer's settings as globals and fills them from the command line. ParseOptions walks
// argv in pairs of option and value and hands each pair to Option, which writes a global or the
// caller's group and port. Several rejected values leave what was there before, so the group and
// port need their defaults before parsing starts. Two small helpers build the setPacer message and
// read the uptime.
int l_rate = 512;
int l_offset = 80;
int l_senddelay = 8000;
bool l_isDebug = false;
bool l_isAutoModel = false;
std::atomic<bool> l_isOnlyMaster{true};
bool l_isFine = true;
TICK_MODEL l_enModel = kslave;

namespace {

constexpr int kMaxSendDelay = 16700;

// "on" / "off" into a flag; false when the text is neither.
bool OnOff(const char* v, bool* flag) {
    // The match is exact and case-sensitive: "On" or "1" is rejected and the flag keeps its value.
    if (strcmp(v, "on") == 0) {
        *flag = true;
        return true;
    }
    if (strcmp(v, "off") == 0) {
        *flag = false;
        return true;
    }
    return false;
}

// Keeps the group text in its 24 bytes: a text that inet_aton takes but
// that does not fit (leading zeros, say) is kept in its dotted form.
void StoreGroup(const char* text, const in_addr& addr, char (&out)[24]) {
    // A text of 23 characters still fits with its terminator; one of 24 goes the dotted way, which
    // needs 15 at most.
    if (strlen(text) < sizeof out) {
        memcpy(out, text, strlen(text) + 1);
        return;
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    snprintf(out, sizeof out, "%s", dotted);
}

void Option(char letter, const char* v, char (&multicast_addr)[24], unsigned& port) {
    // The value is null when the option is the last word; the parsing calls below cannot take
    // null.
    if (!v) {
        PACER_LOG_AS("main", "input -%c is invalid", letter);
        return;
    }
    switch (letter) {
    case 'a':
        // Only 1 has an effect, so a later "-a 0" does not undo an earlier "-a 1".
        if (atoi(v) == 1) {
            l_isAutoModel = true;
            PACER_LOG_AS("main", "Enable Auto Election Model");
        }
        break;
    case 'd':
        if (!OnOff(v, &l_isDebug))
            PACER_LOG_AS("main", "input '-d %s' is invalid\n", v);
        break;
    case 'e': {
        const int e = atoi(v);
        // Every negative value is folded into -1, the off mark: -5 gives -1, 20000 gives 16700,
        // and 8000 stays.
        if (e < 0) {
            l_senddelay = -1;
            PACER_LOG_AS("main", "OFF master senddelay");
        } else if (e > kMaxSendDelay) {
            l_senddelay = kMaxSendDelay;
            PACER_LOG_AS("main", "MAX master senddelay");
        } else {
            l_senddelay = e;
        }
        break;
    }
    case 'f':
        if (!OnOff(v, &l_isFine))
            PACER_LOG_AS("main", "input '-f %s' is invalid\n", v);
        break;
    case 'm':
        if (strcmp(v, "master") == 0)
            l_enModel = kmaster;
        else if (strcmp(v, "slave") == 0)
            l_enModel = kslave;
        else
            PACER_LOG_AS("main", "input '-m %s' is invalid\n", v);
        break;
    case 'o':
        l_offset = atoi(v);
        break;
    case 'p': {
        // A port beyond 65535 would silently become another port.
        const long p = atol(v);
        if (p >= 1 && p <= 65535)
            port = static_cast<unsigned>(p);
        else
            PACER_LOG_AS("main", "multicast port(%s) is Invalid, use (%d)!\n", v, port);
        break;
    }
    case 'r': {
        const int r = atoi(v);
        // atoi gives 0 for text without a number as well as for "0". Both fall back to 512, not to
        // the previous rate: "-r 300 -r x" ends at 512.
        if (r == 0) {
            l_rate = 512;
            PACER_LOG_AS("main", "input '-r %s' is invalid\n", v);
        } else {
            l_rate = r;
        }
        break;
    }
    case 's': {
        in_addr addr;
        if (inet_aton(v, &addr))
            StoreGroup(v, addr, multicast_addr);
        else
            PACER_LOG_AS("main", "multicast ip(%s) is Invalid, use (%s)!\n", v, multicast_addr);
        break;
    }
    default:
        break;
    }
}

}  // namespace

// Repeats the initial values above, so a changed default must be changed in both places. The group
// and port belong to the caller and stay as they are.
void ResetPacerSettings() {
    l_rate = 512;
    l_offset = 80;
    l_senddelay = 8000;
    l_isDebug = false;
    l_isAutoModel = false;
    l_isOnlyMaster = true;
    l_isFine = true;
    l_enModel = kslave;
}

void ParseOptions(int argc, char** argv, char (&multicast_addr)[24], unsigned& port) {
    bool options_end = false;
    int i = 1;
    while (i < argc) {
        const char* w = argv[i];
        if (options_end) {
            ++i;
            continue;
        }
        if (strcmp(w, "--") == 0) {
            options_end = true;
            ++i;
            continue;
        }
        if (w[0] != '-' || w[1] == '\0') {
            ++i;
            continue;
        }
        if (w[1] == '-')  // --r 300 is -r 300
            ++w;
        // The next word is taken as the value even when it starts with a dash, which lets "-e -1"
        // through.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Only the first letter counts, so "--rate 300" also acts as -r 300.
        Option(w[1], value, multicast_addr, port);
        i += 2;
    }
}

void MakeSetPacer(const char* module, char (&out)[kSetPacerSize]) {
    memset(out, 0, sizeof out);
    snprintf(out, sizeof out, "{\"Type\":\"System\",\"Function\":\"setPacer\",\"Value\":{\"module\":\"%s\"}}",
             module);
}

int UptimeSeconds() {
    // The file starts with the seconds as a decimal number and atoi stops at the point: "350.73"
    // gives 350.
    return atoi(ReadSthFile("/proc/uptime", true).c_str());
}
