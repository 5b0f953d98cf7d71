// CH9329 command frames, the PC's lock LEDs, the USB link probe, and the
// CH9350 writer.
#include "cmd_ch9329.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_dev.h"
#include "hidbridge.h"
#include "kvm_shared.h"

namespace hidbridge {

namespace {

const uint8_t kGetInfo[6] = {0x57, 0xAB, 0x00, 0x01, 0x00, 0x03};
// Both buffers are shared by all callers of cmd_get_info, which uses them under ChipLock.
uint8_t cmd[64];
uint8_t echo[64];

constexpr int kReadFailures = 10;  // failed reads in a row that end a collection

// Left, right and middle, in any combination.
uint8_t Button(uint8_t b) {
    return b & 0x07;
}

// len counts the sum byte itself, so every other byte must be in place before the call.
void Seal(uint8_t* frame, size_t len) {
    frame[len - 1] = Ch9329Sum(frame, len - 1);
}

// Keyboard report of an 11-byte frame: modifiers and the six usages of
// bytes 5..10 (a sender that reports one key leaves 6..10 at 0).
size_t KeyboardReport(const uint8_t* f, uint8_t* r) {
    // Byte 6 of the report stays 0 from the memset. The Num Lock press (usage 0x53 in f[5])
    // becomes 57 AB 00 02 08 00 00 53, five zeros and the sum 0x5F.
    const uint8_t head[] = {0x57, 0xAB, 0x00, kCmdKeyboard, 0x08};
    memset(r, 0, 14);
    memcpy(r, head, sizeof head);
    r[5] = f[3];
    memcpy(r + 7, f + 5, 6);
    Seal(r, 14);
    return 14;
}

// Writes a report and takes the chip's answer (not examined).
bool WriteReport(const uint8_t* report, size_t len) {
    auto serial = Serial();
    serial->nwrite(report, static_cast<int>(len));
    uint8_t answer[7];
    serial->nread(answer, sizeof answer, 0);
    return true;
}

// Maps 0..size to 0..range and caps the result at top. With size 1920, range 4096 and top 4095,
// 960 gives 2048, and 1920 would give 4096 and is cut to 4095. A size of 0 yields 0 instead of a
// division by zero.
uint32_t Scale(uint32_t v, uint32_t size, uint32_t range, uint32_t top) {
    if (size == 0)
        return 0;
    const uint32_t s = static_cast<uint32_t>(static_cast<uint64_t>(v) * range / size);
    return s >= top ? top : s;
}

}  // namespace

// Coordinates are little-endian on both sides. At a video height of 1080, y = 540 scales to 2048
// and is stored as 00 08. Only bytes 7..10 are written; AbsoluteReport fills the others.
void getNewLocation(const uint8_t* f, uint8_t* r) {
    const uint32_t x = f[5] + 256u * f[6];
    const uint32_t y = f[7] + 256u * f[8];
    const ViSize vi = VideoInput().vi;
    const uint32_t X = Scale(x, vi.vi_w, 4096, 4095);
    const uint32_t Y = Scale(y, vi.vi_h, 4096, 4095);
    r[7] = static_cast<uint8_t>(X & 0xFF);
    r[8] = static_cast<uint8_t>(X >> 8);
    r[9] = static_cast<uint8_t>(Y & 0xFF);
    r[10] = static_cast<uint8_t>(Y >> 8);
}

namespace {

size_t AbsoluteReport(const uint8_t* f, uint8_t* r) {
    const uint8_t head[] = {0x57, 0xAB, 0x00, kCmdMouseAbs, 0x07, 0x02};
    memcpy(r, head, sizeof head);
    // The mask leaves only the three button bits, whatever else the sender put into the byte.
    r[6] = Button(f[4]);
    getNewLocation(f, r);
    r[11] = f[9];
    Seal(r, 13);
    return 13;
}

// Motion and wheel bytes are copied unscaled, since they are steps and not positions in the video
// picture.
size_t RelativeReport(const uint8_t* f, uint8_t* r) {
    const uint8_t head[] = {0x57, 0xAB, 0x00, kCmdMouseRel, 0x05, 0x01};
    memcpy(r, head, sizeof head);
    r[6] = Button(f[3]);
    r[7] = f[4];
    r[8] = f[5];
    r[9] = f[6];
    Seal(r, 11);
    return 11;
}

// The chip's answers that have come so far, dropped without waiting.
void DropAnswers() {
    // The no-wait path never reads the answers to its own reports, so they are cleared before the
    // next write instead of piling up in the input. A wait time of 0 ends the loop as soon as
    // nothing is pending.
    uint8_t junk[64];
    while (MySerial::fd_ >= 0 && kvmio::WaitReadable(MySerial::fd_, 0) == 1 &&
           board_read(MySerial::fd_, junk, sizeof junk) > 0) {
    }
}

// A keyboard frame, or the mouse frame of mouse_len bytes, as its report;
// with wait, the chip's answer is read after it (at most 60 ms).
bool WriteAs(const uint8_t* f, int len, int mouse_len, size_t (*mouse)(const uint8_t*, uint8_t*), bool wait) {
    // Held from building to writing so that reports of different threads do not mix; the lock is
    // recursive because callers such as query_usb_link already hold it. The buffer of 14 bytes
    // fits the keyboard report, the longest of the three.
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    uint8_t r[14];
    size_t n;
    if (len == mouse_len) {
        n = mouse(f, r);
    } else if (len == 11) {
        n = KeyboardReport(f, r);
    } else {
        kvmio::Line("error data");
        return false;
    }
    if (wait)
        return WriteReport(r, n);
    DropAnswers();
    Serial()->nwrite(r, static_cast<int>(n));
    return true;
}

}  // namespace

bool SendData(const uint8_t* f, int len) {
    return WriteAs(f, len, 10, AbsoluteReport, true);
}

bool sendRelData(const uint8_t* f, int len) {
    return WriteAs(f, len, 7, RelativeReport, true);
}

bool SendReportNoWait(const uint8_t* f, int len, bool relative) {
    return relative ? WriteAs(f, len, 7, RelativeReport, false) : WriteAs(f, len, 10, AbsoluteReport, false);
}

// Must agree with the lengths that the report builders return, because the frame server turns this
// number into wire time. For example, 14 bytes at 10 bits each and 115200 bit/s take 1215
// microseconds.
int ReportBytes(int len, bool relative) {
    if (len == 11)
        return 14;
    if (!relative && len == 10)
        return 13;
    if (relative && len == 7)
        return 11;
    return 0;
}

bool cntRead(uint8_t* buf, int* count, int max_len, int t_us, int capacity) {
    auto serial = Serial();
    *count = 0;
    int failures = 0;
    uint8_t part[256];
    // Keeps a single read within part, whatever max_len the caller passes.
    const int chunk = max_len > 256 ? 256 : max_len;
    while (failures < kReadFailures && MySerial::fd_ >= 0) {
        const int r = serial->nread(part, chunk, t_us);
        // A read of 0 bytes means a quiet line and ends the collection; errors end it only after
        // ten in a row, and any data starts that count again.
        if (r == 0)
            break;
        if (r < 0) {
            ++failures;
            continue;
        }
        failures = 0;
        const int room = capacity - *count;
        // Once the buffer is full, keep is 0 and reading goes on, so the surplus does not stay on
        // the line for the next reader.
        const int keep = r < room ? r : (room > 0 ? room : 0);  // bytes beyond the buffer are dropped
        memcpy(buf + *count, part, static_cast<size_t>(keep));
        *count += keep;
    }
    // Logged at the end of every collection, also of one that brought data.
    kvmio::Line("USB not link PC,timeout");
    return *count > 0;
}

void debugPrint(const uint8_t* bytes, int count) {
    std::string hex;
    char b[8];
    for (int i = 0; i < count; ++i) {
        snprintf(b, sizeof b, "0x%x ", bytes[i]);
        hex += b;
    }
    kvmio::Line("chip echo: %s", hex.c_str());
}

bool queryKeyLock(bool* caps, bool* num, bool* scroll) {
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    auto serial = Serial();
    uint8_t scratch[256];
    int n = 0;
    // Clears old answers first, so that the reply read below belongs to this request; the limit of
    // 20 ends the loop even if bytes keep coming.
    for (int i = 0; i < 20 && cntRead(scratch, &n, 7, 0, sizeof scratch); ++i) {
    }
    serial->nwrite(kGetInfo, sizeof kGetInfo);
    SleepMs(10);
    // The zeros matter: ans[3] is looked at below even when nothing came, and 0 there stands for
    // no answer.
    uint8_t ans[14] = {};
    cntRead(ans, &n, 14, 120000, sizeof ans);
    kvmio::Line("0x%x", ans[3]);
    if (LockAnswer(ans, n, caps, num, scroll))
        return true;
    std::string hex;
    char b[8];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "0x%x ", ans[i]);
        hex += b;
    }
    kvmio::Line("%s", hex.c_str());
    // Something other than a get-info answer arrived, so the rest of it is read off before the
    // flags are cleared.
    if (ans[3] != 0)
        cntRead(scratch, &n, 256, 0, sizeof scratch);
    *caps = *num = *scroll = false;
    kvmio::Line("read error");
    return false;
}

bool LockAnswer(const uint8_t* ans, int n, bool* caps, bool* num, bool* scroll) {
    // Byte 7 is the last one used, hence at least 8 bytes; 0x81 is the get-info command 0x01 with
    // bit 7 set.
    if (n < 8 || ans[3] != 0x81)
        return false;
    static const char* const kLines[] = {"NUM CAPS SCROLL DOWN",
                                         "NUM LOCK UP,CAPS SCROLL LOCK DOWN",
                                         "CAPS LOCK UP,NUM SCROLL LOCK DOWN",
                                         "NUM CAPS LOCK UP,SCROLL LOCK DOWN",
                                         "SCROLL LOCK UP,NUM CAPS LOCK DOWN",
                                         "NUM SCROLL LOCK UP,CAPS LOCK DOWN",
                                         "CAPS SCROLL UP,NUM LOCK DOWN",
                                         "NUM CAPS SCROLL UP"};
    // Bit 0 is Num, bit 1 Caps and bit 2 Scroll, and the same value indexes kLines, whose order
    // must therefore stay. A value of 5 sets Num and Scroll and logs the sixth line.
    const uint8_t leds = ans[7];
    if (leds > 7) {
        kvmio::Line("error echo");
        return true;
    }
    *num = leds & 1;
    *caps = (leds >> 1) & 1;
    *scroll = (leds >> 2) & 1;
    kvmio::Line("%s", kLines[leds]);
    return true;
}

uint8_t Ch9350LedByte(const uint8_t* ans, int n) {
    return n > 7 ? ans[7] : 0;
}

namespace {

// The PC's LED byte of the CH9350 state answer (0 without an answer).
uint8_t Ch9350Leds() {
    auto serial = Serial();
    serial->nwrite(kCh9350StateQuery, sizeof kCh9350StateQuery);
    uint8_t ans[16] = {};
    int n = 0;
    // Tries up to four reads until bytes come; if none do, n stays at 0 or below and the LED byte
    // is taken as 0.
    for (int i = 0; i < 4 && n <= 0; ++i)
        n = serial->nread(ans, sizeof ans, 0);
    return Ch9350LedByte(ans, n);
}

// Sends the KVM frames as they are, without a CH9329 report around them. The release frame lifts
// all keys, including any held by the user.
void Ch9350Tap(const uint8_t* press) {
    auto serial = Serial();
    serial->nwrite(press, 11);
    SleepMs(20);
    serial->nwrite(kKeyRelease, 11);
    SleepMs(20);
}

void Ch9329Tap(const uint8_t* press) {
    SendData(press, 11);
    SleepMs(20);
    SendData(kKeyRelease, 11);
    SleepMs(20);
}

}  // namespace

// Presses Num Lock and checks whether the PC changes its LED in response. A changed LED proves the
// link, and a second press puts the lock back. With no change there is no second press. Holding
// ChipLock throughout keeps other lock-taking writers from getting between the two LED queries.
bool query_usb_link() {
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    bool linked = false;
    if (Board().version) {
        bool caps = false, before = false, after = false, scroll = false;
        // Without an answer all flags come back false, so a chip that is silent both times gives
        // equal values and counts as not linked.
        queryKeyLock(&caps, &before, &scroll);
        Ch9329Tap(kNumLockPress);
        queryKeyLock(&caps, &after, &scroll);
        if (before != after) {
            Ch9329Tap(kNumLockPress);
            linked = true;
        }
    } else {
        const uint8_t before = Ch9350Leds();
        Ch9350Tap(kNumLockPress);
        const uint8_t after = Ch9350Leds();
        if (before != after) {
            Ch9350Tap(kNumLockPress);
            linked = true;
        }
    }
    // Cleared whatever the outcome, since the frame server does not queue HID frames while this
    // flag is set.
    Modes().query_link = false;
    return linked;
}

bool cmd_get_info() {
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    auto serial = Serial();
    memcpy(cmd, kGetInfo, sizeof kGetInfo);
    serial->nwrite(cmd, sizeof kGetInfo);
    memset(echo, 0, sizeof echo);
    int n = 0;
    // Up to 11 collections, stopping at the first that brings bytes. The port options are applied
    // from the configuration afterwards, with or without an answer.
    for (int i = 0; i < 11 && !cntRead(echo, &n, 64, 0, sizeof echo); ++i) {
    }
    debugPrint(echo, n);
    auto cfg = Config();
    serial->set_opt(str2int(cfg->GetConfig(SoftwareConfig::kBaudRate)),
                    str2int(cfg->GetConfig(SoftwareConfig::kDataBits)),
                    str2int(cfg->GetConfig(SoftwareConfig::kStopBits)), cfg->GetConfig(SoftwareConfig::kParity)[0],
                    str2int(cfg->GetConfig(SoftwareConfig::kVTime)), str2int(cfg->GetConfig(SoftwareConfig::kVMin)));
    return true;
}

// ---- CH9350 ---------------------------------------------------------------------------

void serialcontrol(uint8_t* frame, int len, int) {
    std::lock_guard<std::recursive_mutex> g(ChipLock());
    // Only the 10-byte absolute mouse frame is scaled, and it is changed in the caller's buffer,
    // so a caller that still needs the pixel coordinates must pass a copy. With a width of 1920, x
    // = 960 becomes 511.
    if (len == 10) {
        const ViSize vi = VideoInput().vi;
        const uint32_t X = Scale(frame[5] + 256u * frame[6], vi.vi_w, 1023, 1023);
        const uint32_t Y = Scale(frame[7] + 256u * frame[8], vi.vi_h, 1023, 1023);
        frame[5] = static_cast<uint8_t>(X & 0xFF);
        frame[6] = static_cast<uint8_t>(X >> 8);
        frame[7] = static_cast<uint8_t>(Y & 0xFF);
        frame[8] = static_cast<uint8_t>(Y >> 8);
    }
    Serial()->nwrite(frame, len);
}

bool setCH9350Rel() {
    uint8_t frame[4] = {0x57, 0xAB, 0x40, 0x02};
    serialcontrol(frame, sizeof frame, 0);
    return true;
}

// buf needs room for 11 bytes, the length of a keyboard frame; the result of nread is passed on
// unchanged.
int serialRead(uint8_t* buf) {
    return Serial()->nread(buf, 11, 0);
}

}  // namespace hidbridge
