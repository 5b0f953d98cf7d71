// The HID frame server: KVM HID frames to the chip, the PC's lock state,
// the link query and the LED sync message.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <cstring>
#include <string>

#include "cmd_ch9329.h"
#include "hidbridge.h"
#include "kvm_shared.h"
#include "outside_log.h"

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
    if (Board().version) {
        queryKeyLock(caps, num, &scroll);
    } else {
        auto serial = Serial();
        uint8_t ans[11] = {};
        int n = 0;
        serial->nwrite(kCh9350StateQuery, sizeof kCh9350StateQuery);
        if (ask == LedAsk::kOut) {
            kvmio::Line("serial write %x %x %x %x", kCh9350StateQuery[0], kCh9350StateQuery[1], kCh9350StateQuery[2],
                        kCh9350StateQuery[3]);
            n = serial->nread(ans, sizeof ans, 0);
            kvmio::Line("0x%x", Ch9350LedByte(ans, n));
        } else {
            cntRead(ans, &n, 64, 0, sizeof ans);  // what does not fit the answer is dropped
        }
        const uint8_t leds = Ch9350LedByte(ans, n);
        *caps = (leds & 0x02) != 0;
        *num = (leds & 0x01) != 0;
    }
    if (ask != LedAsk::kNum) {
        kvmio::Line(*caps ? "capslock ON" : "capslock OFF");
        if (ask == LedAsk::kCaps && Board().version && !*caps)
            kvmio::Line("send ok");
    }
    if (ask != LedAsk::kCaps)
        kvmio::Line(*num ? "numlock ON" : "numlock OFF");
}

void WriteKey(const uint8_t* frame) {
    uint8_t copy[11];
    memcpy(copy, frame, sizeof copy);
    if (Board().version)
        SendData(copy, 11);
    else
        serialcontrol(copy, 11, l_delay);
}

// ---- What the PC holds, and the frames waiting for the line ------------------------

constexpr int64_t kIdleReleaseUs = 5000000;  // no frame for this long while held: released
constexpr size_t kQueueMax = 1024;
// The next frame goes to the UART this long before the line is free, so
// that a late wake-up does not leave the line idle (the UART starts it
// when the frame before has left). Its content is fixed then: the shorter
// the lead, the newer the position it carries (the server waits to the
// microsecond).
constexpr int64_t kLeadUs = 200;

int64_t NowUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct Frame {
    uint8_t f[11];
    int len;
};

std::mutex l_lock;             // the queue and the held state (the server thread and direct callers)
std::deque<Frame> l_queue;     // frames not yet on the line, in order
int64_t l_line_free_us = 0;    // when the last report written has left the line
Frame l_key{};                 // the last keyboard frame written
Frame l_pointer{};             // the last mouse frame written
int64_t l_last_frame_us = 0;   // the last frame that came

bool KeyHeld(const Frame& k) {
    if (k.len != 11)
        return false;
    for (int i = 3; i < 11; ++i) {
        if (i != 4 && k.f[i])
            return true;
    }
    return false;
}

bool ButtonsHeld(const Frame& p) {
    return (p.len == 10 && (p.f[4] & 0x07)) || (p.len == 7 && (p.f[3] & 0x07));
}

int Signed(uint8_t b) {
    return static_cast<int8_t>(b);
}

// Pending mouse motion goes into the frame still waiting behind it, as long
// as the buttons are the same (a button change is never merged away).
bool Merge(Frame& last, const uint8_t* f, int len) {
    if (last.len != len || (len != 10 && len != 7))
        return false;
    if (len == 10) {
        const int wheel = Signed(last.f[9]) + Signed(f[9]);
        if (last.f[4] != f[4] || wheel < -127 || wheel > 127)
            return false;
        memcpy(last.f + 5, f + 5, 4);
        last.f[9] = static_cast<uint8_t>(wheel);
        return true;
    }
    const int dx = Signed(last.f[4]) + Signed(f[4]);
    const int dy = Signed(last.f[5]) + Signed(f[5]);
    const int wheel = Signed(last.f[6]) + Signed(f[6]);
    if (last.f[3] != f[3] || dx < -127 || dx > 127 || dy < -127 || dy > 127 || wheel < -127 || wheel > 127)
        return false;
    last.f[4] = static_cast<uint8_t>(dx);
    last.f[5] = static_cast<uint8_t>(dy);
    last.f[6] = static_cast<uint8_t>(wheel);
    return true;
}

void Enqueue(const uint8_t* f, int len) {
    if (len < 1 || len > static_cast<int>(sizeof(Frame::f))) {
        kvmio::Line("frame of %d bytes dropped: no report of the chip has that length", len);
        return;
    }
    std::lock_guard<std::mutex> g(l_lock);
    if (!l_queue.empty() && Merge(l_queue.back(), f, len))
        return;
    if (l_queue.size() >= kQueueMax) {
        kvmio::Line("frame queue full: frame of %d bytes dropped", len);
        return;
    }
    Frame fr{};
    memcpy(fr.f, f, static_cast<size_t>(len));
    fr.len = len;
    l_queue.push_back(fr);
}

// Microseconds the bytes take on the chip's line (its settings).
int64_t WireUs(int bytes) {
    auto cfg = Config();
    const int baud = str2int(cfg->GetConfig(SoftwareConfig::kBaudRate));
    const int data = str2int(cfg->GetConfig(SoftwareConfig::kDataBits));
    const std::string parity = cfg->GetConfig(SoftwareConfig::kParity);
    const int stop = str2int(cfg->GetConfig(SoftwareConfig::kStopBits));
    const int bits = 1 + (data == 7 ? 7 : 8) + (!parity.empty() && parity[0] != 'N' ? 1 : 0) + (stop == 2 ? 2 : 1);
    return static_cast<int64_t>(bytes) * bits * 1000000 / (baud > 0 ? baud : 9600);
}

// One frame to the chip by the dispatch table, without waiting for an
// answer; the bytes it puts on the line (0 when none).
int WriteFrame(uint8_t* buf, int len) {
    if (Board().version) {
        const bool relative = Modes().rel_enable && len != 10;
        SendReportNoWait(buf, len, relative);
        return ReportBytes(len, relative);
    }
    if (!Modes().rel_enable || len != 10) {
        serialcontrol(buf, len, l_delay);
        return len;
    }
    return 0;
}

// Writes the first waiting frame once the line is free; false when nothing
// waits. With wait, it sleeps until the line is free.
bool WriteNext(bool wait) {
    Frame fr;
    {
        std::unique_lock<std::mutex> g(l_lock);
        if (l_queue.empty())
            return false;
        const int64_t left = l_line_free_us - kLeadUs - NowUs();
        if (left > 0 && !wait)
            return true;
        if (left > 0) {
            g.unlock();
            timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000 * 1000)};
            nanosleep(&ts, nullptr);
            g.lock();
            if (l_queue.empty())
                return false;
        }
        fr = l_queue.front();
        l_queue.pop_front();
    }
    Frame sent = fr;  // the CH9350 writer scales the frame in place
    const int bytes = WriteFrame(sent.f, sent.len);
    std::lock_guard<std::mutex> g(l_lock);
    l_line_free_us = std::max(NowUs(), l_line_free_us) + WireUs(bytes);
    if (fr.len == 11)
        l_key = fr;
    else if (fr.len == 10 || fr.len == 7)
        l_pointer = fr;
    return true;
}

void FlushFrames() {
    while (WriteNext(true)) {
    }
}

// No frame came for a while although the PC holds keys or buttons: the
// console's release was lost (or the console went); everything is released.
void IdleRelease() {
    std::lock_guard<std::mutex> g(l_lock);
    if (!l_queue.empty() || NowUs() - l_last_frame_us < kIdleReleaseUs)
        return;
    const bool keys = KeyHeld(l_key), buttons = ButtonsHeld(l_pointer);
    if (!keys && !buttons)
        return;
    printf("no frame for %d s while keys or buttons are held: released\n",
           static_cast<int>(kIdleReleaseUs / 1000000));
    if (keys) {
        Frame k{};
        memcpy(k.f, kKeyRelease, 11);
        k.len = 11;
        l_queue.push_back(k);
    }
    if (buttons) {
        Frame p = l_pointer;
        if (p.len == 10) {
            p.f[4] = 0;
            p.f[9] = 0;
        } else {
            p.f[3] = p.f[4] = p.f[5] = p.f[6] = 0;
        }
        l_queue.push_back(p);
    }
    l_last_frame_us = NowUs();
}

// The keyboard report the PC holds, written again after the LED sync's own
// presses (their release report would drop a held Shift on the PC).
void RestoreKeys() {
    Frame k;
    {
        std::lock_guard<std::mutex> g(l_lock);
        k = l_key;
    }
    if (KeyHeld(k))
        WriteKey(k.f);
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
    const bool tapped = caps != outCapsLock || num != outNumLock;
    if (caps != outCapsLock)
        Tap(kCapsLockPress);
    if (num != outNumLock)
        Tap(kNumLockPress);
    if (tapped)
        RestoreKeys();
}

// The bytes of a datagram as "0x%x " each.
std::string HexBytes(const uint8_t* buf, int len) {
    std::string hex;
    char b[8];
    for (int i = 0; i < len; ++i) {
        snprintf(b, sizeof b, "0x%x ", buf[i]);
        hex += b;
    }
    return hex;
}

// Whether the CH9329 writers have a report for a frame of this length in
// the current mouse mode (the CH9350 takes every frame as it is).
bool ChipTakes(int len) {
    if (!Board().version)
        return true;
    return len == 11 || len == 10 || (Modes().rel_enable && len == 7);
}

}  // namespace

void AcceptHidDatagram(UDPSocket& s, uint8_t* buf, int len, const std::string& sender) {
    const kvmio::ServingSender serving(sender);
    const char* text = reinterpret_cast<const char*>(buf);
    const bool software = strstr(text, "software=") != nullptr;
    if (software && len >= 9) {
        memmove(buf, buf + 9, static_cast<size_t>(len - 9));
        memset(buf + len - 9, 0, 9);
        len = len == 19 ? 10 : len == 20 ? 11 : len;
    }
    const bool linked = !Modes().per || IsLinked(sender);
    // In rights mode a software frame needs the same right as any other
    // sender: a linked output, or a program on this board.
    const bool software_ok = software && (linked || FromThisBoard(sender));
    if (software && !software_ok)
        kvmio::Line("software frame from %s refused: not linked", sender.c_str());
    if (buf[0] == 0x57 && buf[1] == 0xAB) {
        if (!linked && !software_ok)
            return;
        if (!Modes().query_link) {
            kvmio::Line("%s\nversion %d, rel_enable %d", HexBytes(buf, len).c_str(), Board().version ? 1 : 0,
                        Modes().rel_enable ? 1 : 0);
            if (!ChipTakes(len)) {
                kvmio::Line("error data");
                return;
            }
            {
                std::lock_guard<std::mutex> g(l_lock);
                l_last_frame_us = NowUs();
            }
            Enqueue(buf, len);
            return;
        }
    } else {
        const std::string t(text, strnlen(text, static_cast<size_t>(len)));
        if (t == "capslock" || t == "numlock") {
            FlushFrames();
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
            FlushFrames();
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
            const ViSize vi = VideoInput().vi;
            const int n = snprintf(answer, sizeof answer, "vi_w=%u&vi_h=%u&kvm=%s", vi.vi_w, vi.vi_h,
                                   Modes().rel_enable ? "rel" : "abs");
            s.EchoTo(answer, n);
            return;
        }
        if (t.compare(0, 3, "out") == 0 && (linked || software_ok)) {
            FlushFrames();
            LedSync(t.c_str());
            return;
        }
    }
    kvmio::Line("%s data error: %s\n%s---0x%x 0x%x", sender.c_str(),
                EscapeOutside(text, strnlen(text, static_cast<size_t>(len))).c_str(), HexBytes(buf, len).c_str(),
                0x57, 0xAB);
}

void ServeHidDatagram(UDPSocket& s, uint8_t* buf, int len, const std::string& sender) {
    AcceptHidDatagram(s, buf, len, sender);
    FlushFrames();
}

void ResetHidServer() {
    outCapsLock = outNumLock = false;
    std::lock_guard<std::mutex> g(l_lock);
    l_queue.clear();
    l_line_free_us = 0;
    l_key = Frame{};
    l_pointer = Frame{};
    l_last_frame_us = 0;
}

void* udpServerProc(void* arg) {
    const int port = *static_cast<int*>(arg);
    l_delay = str2int(Config()->GetConfig(SoftwareConfig::kDelay));
    printf("uart delay time:%dms\n", l_delay);
    printf("[%s]-%d: ", __func__, __LINE__);
    printf("starting udp server at port: %d\n", port);
    Sockets().udpsocket = new UDPSocket;
    Sockets().udpsocket->CreateUDPServer(static_cast<unsigned>(port), 0, false, true);
    Sockets().enUdpSocket = true;
    if (Sockets().udpsocket->fd() < 0) {
        printf("no data from client\n");
        for (;;)
            sleep(1);  // no socket: every receive would fail at once
    }
    for (;;) {
        // Every datagram that has come is taken before the next frame goes
        // to the chip, so that mouse motion waiting for the line is merged
        // into one frame; the line's wire time paces the writes.
        long wait_us = 1000000;
        {
            std::lock_guard<std::mutex> g(l_lock);
            const int64_t now = NowUs();
            if (!l_queue.empty())
                wait_us = static_cast<long>(std::max<int64_t>(0, l_line_free_us - kLeadUs - now));
            else if (KeyHeld(l_key) || ButtonsHeld(l_pointer))
                wait_us = static_cast<long>(std::max<int64_t>(1000, l_last_frame_us + kIdleReleaseUs - now));
        }
        for (int taken = 0; taken < 512 && kvmio::WaitReadable(Sockets().udpsocket->fd(), taken ? 0 : wait_us) == 1;
             ++taken) {
            uint8_t buf[257] = {};  // 256 bytes and a terminator
            const int n = Sockets().udpsocket->RecvFrom(buf, 256);
            const sockaddr_in from = Sockets().udpsocket->GetClientSockaddr();
            if (n == 0)
                kvmio::LineFrom(kvmio::AddressText(&from), "no data from client");  // an empty datagram
            if (n < 0)
                printf("no data from client\n");
            if (n <= 0)
                continue;
            AcceptHidDatagram(*Sockets().udpsocket, buf, n, kvmio::AddressText(&from));
        }
        WriteNext(false);
        IdleRelease();
    }
    return reinterpret_cast<void*>(1);
}

}  // namespace hidbridge
