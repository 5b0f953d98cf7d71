// CH9329 set-up: the speed at which the chip answers, and its parameter
// block rewritten for 115200 bit/s.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cmd_ch9329.h"
#include "hidbridge.h"

namespace hidbridge {

namespace {

// The last byte is the frame sum worked out by hand: 57 + AB + 00 + 08 + 00 = 0x10A, so 0x0A; the
// reset frame ends in 0x11 the same way.
const uint8_t kGetPara[6] = {0x57, 0xAB, 0x00, kCmdGetPara, 0x00, 0x0A};
const uint8_t kReset[6] = {0x57, 0xAB, 0x00, kCmdReset, 0x00, 0x11};

// Changes the configured rate only. A caller that needs the line itself at the new rate follows
// with Reopen(), and one that wants it kept calls SaveConfig().
void SetRate(const char* rate) {
    Config()->SetConfig(SoftwareConfig::kBaudRate, rate);
}

void Reopen() {
    Serial()->close_port();
    openPort();
}

// Up to 10 collections appended to the 64-byte answer, until exactly 56
// bytes are there.
bool CollectParameters(uint8_t* answer) {
    // The whole 64 bytes are cleared, so the caller's buffer must have that size although a valid
    // answer has only 56.
    memset(answer, 0, 64);
    int total = 0;
    for (int i = 0; i < 10; ++i) {
        uint8_t part[64];
        int n = 0;
        cntRead(part, &n, 64, 0, sizeof part);
        const int keep = n < 64 - total ? n : 64 - total;  // no byte beyond the answer buffer
        memcpy(answer + total, part, static_cast<size_t>(keep));
        total += keep;
        printf("com read data-->%d\n", total);
        debugPrint(answer, total);
        // The test is for equality: an answer split as 40 + 16 bytes passes on the second
        // collection, while a total that steps past 56 can only grow and ends in false.
        if (total == static_cast<int>(kParaAnswerLen))
            return true;
    }
    return false;
}

}  // namespace

// Empties the line before it asks, because CollectParameters counts bytes and leftovers of an
// earlier answer would spoil the total of 56. The second of sleep gives the chip time to answer.
bool ch9329Rata(uint8_t* answer) {
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    uint8_t scratch[256];
    int n = 0;
    printf("read empty len:%d\n", cntRead(scratch, &n, 128, 0, sizeof scratch) ? 1 : 0);
    Serial()->nwrite(kGetPara, sizeof kGetPara);
    sleep(1);
    return CollectParameters(answer);
}

long getRate(const uint8_t* answer, int len) {
    if (len < 12)
        return 0;
    // The rate is big-endian: 00 01 C2 00 gives 115200 and 00 00 25 80 gives 9600. The casts to
    // uint32_t keep the shift by 24 out of the sign bit of int.
    const long rate = static_cast<long>(static_cast<uint32_t>(answer[8]) << 24 | static_cast<uint32_t>(answer[9]) << 16 |
                                        static_cast<uint32_t>(answer[10]) << 8 | answer[11]);
    printf("get CH9329 BaudRate= %ld\n", rate);
    return rate;
}

// Turns a parameter answer into the set command in place: only the command, the four rate bytes
// and the sum change, so every other parameter goes back as the chip reported it. The result is
// true once the frame is written; the chip's reply is not read here.
bool setBaudRate(uint8_t* answer, int len) {
    answer[3] = kCmdSetPara;
    answer[8] = 0x00;
    answer[9] = 0x01;
    answer[10] = 0xC2;
    answer[11] = 0x00;
    // Must come after the edits above, since the sum covers them; for 56 bytes it adds bytes 0..54
    // and goes into byte 55.
    answer[len - 1] = Ch9329Sum(answer, static_cast<size_t>(len - 1));
    Serial()->nwrite(answer, len);
    return true;
}

bool resetCH9329() {
    Serial()->nwrite(kReset, sizeof kReset);
    // Leaves the chip time to restart before its answer is collected; a missing answer does not
    // change the result.
    sleep(2);
    uint8_t ans[64];
    int n = 0;
    if (cntRead(ans, &n, 64, 0, sizeof ans)) {
        printf("com read data-->%d\n", n);
        for (int i = 0; i < n; ++i)
            printf("0x%x ", ans[i]);
        printf("\n");
    }
    return true;
}

// Probes at the configured speed and switches between 9600 and 115200 after each silent probe.
// at_115200 follows the speed of the port, not that of the chip, and must change together with
// SetRate and Reopen.
bool setCh9329(int max_rounds) {
    const bool opened = openPort();
    printf(opened ? "open no block port success\n" : "open no nblock port error\n");
    bool at_115200 = str2int(Config()->GetConfig(SoftwareConfig::kBaudRate)) == 115200;
    int silent = 0;
    for (;;) {
        uint8_t answer[64];
        if (!ch9329Rata(answer)) {
            if (++silent >= max_rounds) {
                printf("---ch9329 not echo after %d probes, going on without it---\n", silent);
                if (!at_115200) {
                    SetRate("115200");
                    Reopen();
                }
                return false;
            }
            printf(at_115200 ? "---115200 ch9329 not echo---\n" : "---9600 ch9329 not echo---\n");
            SetRate(at_115200 ? "9600" : "115200");
            Reopen();
            sleep(1);
            at_115200 = !at_115200;
            continue;
        }
        const long rate = getRate(answer, static_cast<int>(kParaAnswerLen));
        if (rate == 9600) {
            printf("---9600 ch9329 echo 9600 baudrate---\n");
            // The set command has to leave at the old speed, so the port moves to 115200 only
            // afterwards. The loop then probes again, and success is reported only when the chip
            // answers there.
            setBaudRate(answer, static_cast<int>(kParaAnswerLen));
            SetRate("115200");
            Reopen();
            at_115200 = true;
        } else if (rate == 115200) {
            // An answer read with the port at 9600 can already carry 115200 in its parameters. In
            // that case the port is left closed on return, whereas the branch above leaves it
            // open.
            if (at_115200) {
                printf("---ch9329 ini ok---\n");
                return true;
            }
            printf("---9600 ch9329 echo 115200 baudrate---\n");
            SetRate("115200");
            Serial()->close_port();
            printf("reboot\n");
            return true;
        } else {
            printf("error data\n");
            // Unknown rates use up the same allowance as silent probes, but the speed is not
            // switched.
            if (++silent >= max_rounds)
                return false;
        }
    }
}

bool getKvmBaudRate() {
    const bool opened = openPort();
    printf(opened ? "open no block port success\n" : "open no nblock port error\n");
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    Serial()->nwrite(kGetPara, sizeof kGetPara);
    // Zeroed so that the rate prints as 0 when none of the 20 reads brings anything. The return
    // value tells only whether the port opened.
    uint8_t ans[64] = {};
    for (int i = 0; i < 20; ++i) {
        if (Serial()->nread(ans, sizeof ans, 0) > 0)
            break;
        printf("USB not link PC,timeout\n");
    }
    printf("get CH9329 BaudRate==%u\n",
           static_cast<unsigned>(ans[8]) << 24 | static_cast<unsigned>(ans[9]) << 16 |
               static_cast<unsigned>(ans[10]) << 8 | ans[11]);
    return opened;
}

// True means that the chip already reported 115200. After a rewrite to 115200 or a reset the
// result is false, although the configuration was changed and saved.
bool timeSetCH9329BaudRate() {
    if (!openPort()) {
        printf("open no nblock port error\n");
        return false;
    }
    printf("open no block port success\n");
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    auto cfg = Config();
    Serial()->nwrite(kGetPara, sizeof kGetPara);
    uint8_t answer[64];
    if (!CollectParameters(answer)) {
        // Without a full 56-byte answer the chip is reset and 9600 becomes the saved rate; an
        // unexpected rate further down is handled the same way.
        resetCH9329();
        SetRate("9600");
        cfg->SaveConfig();
        return false;
    }
    debugPrint(answer, static_cast<int>(kParaAnswerLen));
    const long rate = getRate(answer, static_cast<int>(kParaAnswerLen));
    if (rate == 9600) {
        setBaudRate(answer, static_cast<int>(kParaAnswerLen));
        sleep(2);
        uint8_t ans[64];
        int n = 0;
        for (int i = 0; i < 20 && !cntRead(ans, &n, 64, 0, sizeof ans); ++i) {
        }
        debugPrint(ans, n);
        SetRate("115200");
        cfg->SaveConfig();
        return false;
    }
    if (rate == 115200) {
        SetRate("115200");
        cfg->SaveConfig();
        return true;
    }
    resetCH9329();
    SetRate("9600");
    cfg->SaveConfig();
    return false;
}

// Fills buf, which needs 56 bytes, with a complete parameter answer (command 0x88) for 115200. Its
// length byte 0x32 is 50 data bytes: 5 + 50 + 1 = 56.
void ch9329Ini(uint8_t* buf) {
    static const uint8_t kTemplate[56] = {
        0x57, 0xAB, 0x00, 0x88, 0x32, 0x80, 0x80, 0x00, 0x00, 0x01, 0xC2, 0x00, 0x08, 0x00,
        0x00, 0x03, 0x86, 0x1A, 0x29, 0xE1, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42};
    memcpy(buf, kTemplate, sizeof kTemplate);
}

}  // namespace hidbridge
