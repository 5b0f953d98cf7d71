// The HID frame server: KVM HID frames to the chip, the PC's lock state,
// the link query and the LED sync message.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmd_ch9329.h"
#include "hidbridge.h"
#include "kvm_shared.h"

namespace hidbridge {

namespace {

bool outCapsLock = false;
bool outNumLock = false;
int l_delay = 0;

enum class LedAsk { kCaps, kNum, kSync, kOut };

// The PC's Caps Lock and Num Lock as the chip reports them.
void PcLeds(LedAsk ask, bool* caps, bool* num) {
    bool scroll = false;
    *caps = *num = false;
    if (version) {
        queryKeyLock(caps, num, &scroll);
    } else {
        auto serial = Serial();
        uint8_t ans[11] = {};
        serial->nwrite(kCh9350StateQuery, sizeof kCh9350StateQuery);
        if (ask == LedAsk::kOut) {
            printf("serial write %x %x %x %x\n", kCh9350StateQuery[0], kCh9350StateQuery[1], kCh9350StateQuery[2],
                   kCh9350StateQuery[3]);
            serial->nread(ans, sizeof ans, 0);
            printf("0x%x\n", ans[7]);
        } else {
            int n = 0;
            cntRead(ans, &n, 64, 0, sizeof ans);  // what does not fit the answer is dropped
        }
        *caps = (ans[7] & 0x02) != 0;
        *num = (ans[7] & 0x01) != 0;
    }
    if (ask != LedAsk::kNum) {
        printf(*caps ? "capslock ON\n" : "capslock OFF\n");
        if (ask == LedAsk::kCaps && version && !*caps)
            printf("send ok\n");
    }
    if (ask != LedAsk::kCaps)
        printf(*num ? "numlock ON\n" : "numlock OFF\n");
}

void WriteKey(const uint8_t* frame) {
    uint8_t copy[11];
    memcpy(copy, frame, sizeof copy);
    if (version)
        SendData(copy, 11);
    else
        serialcontrol(copy, 11, l_delay);
}

void Tap(const uint8_t* press) {
    WriteKey(press);
    SleepMs(20);
    WriteKey(kKeyRelease);
    SleepMs(20);
}

// "on" sets, "off" clears, anything else (or no '=') leaves the flag.
const char* TakeLock(const char* from, bool* flag) {
    const char* eq = from ? strchr(from, '=') : nullptr;
    if (!eq)
        return nullptr;
    if (strncmp(eq + 1, "on", 2) == 0)
        *flag = true;
    else if (strncmp(eq + 1, "off", 3) == 0)
        *flag = false;
    return eq + 1;
}

void LedSync(const char* text) {
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    const char* rest = TakeLock(text, &outCapsLock);
    TakeLock(rest, &outNumLock);
    bool caps, num;
    PcLeds(LedAsk::kOut, &caps, &num);
    if (caps != outCapsLock)
        Tap(kCapsLockPress);
    if (num != outNumLock)
        Tap(kNumLockPress);
}

void WriteFrame(uint8_t* buf, int len) {
    if (version) {
        if (!rel_enable || len == 10)
            SendData(buf, len);
        else
            sendRelData(buf, len);
    } else if (!rel_enable || len != 10) {
        serialcontrol(buf, len, l_delay);
    }
}

bool FromThisBoard(const std::string& sender) {
    return sender == "127.0.0.1" || sender == curLocalIp;
}

}  // namespace

void ServeHidDatagram(UDPSocket& s, uint8_t* buf, int len, const std::string& sender) {
    const char* text = reinterpret_cast<const char*>(buf);
    const bool software = strstr(text, "software=") != nullptr;
    if (software && len >= 9) {
        memmove(buf, buf + 9, static_cast<size_t>(len - 9));
        memset(buf + len - 9, 0, 9);
        len = len == 19 ? 10 : len == 20 ? 11 : len;
    }
    const bool linked = !per || IsLinked(sender);
    // In rights mode a software frame needs the same right as any other
    // sender: a linked output, or a program on this board.
    const bool software_ok = software && (linked || FromThisBoard(sender));
    if (software && !software_ok)
        printf("software frame from %s refused: not linked\n", sender.c_str());
    if (buf[0] == 0x57 && buf[1] == 0xAB) {
        if (!linked && !software_ok)
            return;
        if (!query_link) {
            for (int i = 0; i < len; ++i)
                printf("0x%x ", buf[i]);
            printf("\n");
            printf("version %d, rel_enable %d\n", version ? 1 : 0, rel_enable ? 1 : 0);
            WriteFrame(buf, len);
            return;
        }
    } else {
        const std::string t(text, strnlen(text, static_cast<size_t>(len)));
        if (t == "capslock" || t == "numlock") {
            bool caps, num;
            {
                std::lock_guard<std::recursive_mutex> g(ChipLock());
                PcLeds(t == "capslock" ? LedAsk::kCaps : LedAsk::kNum, &caps, &num);
            }
            const bool on = t == "capslock" ? caps : num;
            s.EchoTo(on ? "on" : "off", on ? 2 : 3);
            return;
        }
        if (t.compare(0, 7, "syncled") == 0) {
            bool caps, num;
            {
                std::lock_guard<std::recursive_mutex> g(ChipLock());
                PcLeds(LedAsk::kSync, &caps, &num);
            }
            std::string answer = caps ? "capslock=on&" : "capslock=off&";
            answer += num ? "numlock=on" : "numlock=off";
            s.EchoTo(answer.data(), static_cast<long>(answer.size()));
            return;
        }
        if (t.compare(0, 4, "link") == 0) {
            char answer[64];
            const int n = snprintf(answer, sizeof answer, "vi_w=%u&vi_h=%u&kvm=%s", vi_w.load(), vi_h.load(),
                                   rel_enable ? "rel" : "abs");
            s.EchoTo(answer, n);
            return;
        }
        if (t.compare(0, 3, "out") == 0 && (linked || software_ok)) {
            LedSync(t.c_str());
            return;
        }
    }
    printf("%s data error: %s\n", sender.c_str(), text);
    for (int i = 0; i < len; ++i)
        printf("0x%x ", buf[i]);
    printf("---0x%x 0x%x\n", 0x57, 0xAB);
}

void* udpServerProc(void* arg) {
    const int port = *static_cast<int*>(arg);
    l_delay = str2int(Config()->GetConfig(SoftwareConfig::kDelay));
    printf("uart delay time:%dms\n", l_delay);
    printf("[%s]-%d: ", __func__, __LINE__);
    printf("starting udp server at port: %d\n", port);
    udpsocket = new UDPSocket;
    udpsocket->CreateUDPServer(static_cast<unsigned>(port), 0, false, true);
    enUdpSocket = true;
    for (;;) {
        uint8_t buf[257] = {};  // 256 bytes and a terminator
        const int n = udpsocket->RecvFrom(buf, 256);
        if (n <= 0) {
            printf("no data from client\n");
            if (udpsocket->fd() < 0)
                sleep(1);  // no socket: every receive fails at once
            continue;
        }
        const sockaddr_in from = udpsocket->GetClientSockaddr();
        ServeHidDatagram(*udpsocket, buf, n, kvmio::AddressText(&from));
    }
    return reinterpret_cast<void*>(1);
}

}  // namespace hidbridge
