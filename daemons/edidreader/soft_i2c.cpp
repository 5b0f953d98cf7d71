// Bit-banged I2C on GPIO group 0x12220000 (SDA bit 6, SCL bit 7) and the
// EDID read.
#include "soft_i2c.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hi_reg.h"

const char kEdidFile[] = "/home/public/custom_edid.bin";

namespace {

constexpr unsigned kDirReg = 0x12220400;
constexpr unsigned kSdaData = 0x12220100;
constexpr unsigned kSclData = 0x12220200;
constexpr unsigned kSda = 0x40;
constexpr unsigned kScl = 0x80;
constexpr unsigned kMux0 = 0x120F0180;
constexpr unsigned kMux1 = 0x120F017C;
constexpr uint8_t kEdidAddress = 0xA0;
constexpr uint8_t kSegmentAddress = 0x60;  // E-DDC segment pointer
constexpr int kEdidRead = 512;

// Open-drain lines: low = output with data 0, released = input (the bus
// pull-up makes it high).
void Output(unsigned mask) {
    // Read, change and write back, so the group's other pins keep their direction.
    hi_SetReg(kDirReg, hi_GetReg(kDirReg) | mask);
}
void Release(unsigned mask) {
    hi_SetReg(kDirReg, hi_GetReg(kDirReg) & ~mask);
}
void SdaLow() { Output(kSda); }
void SdaHigh() { Release(kSda); }
void SclLow() { Output(kScl); }
void SclHigh() { Release(kScl); }
// Tells the line's level only after SdaHigh has released it; while SDA is driven, the other side
// cannot be heard.
bool SdaRead() { return hi_GetReg(kSdaData) != 0; }

// Spins on the monotonic clock, so the wait is at least ns and can be longer when the process is
// preempted. A failing clock ends the wait at once.
void Delay(int64_t ns) {
    timespec start, now;
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        printf("clock_gettime error: %s\n", strerror(errno));
        return;
    }
    for (;;) {
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
            printf("clock_gettime error: %s\n", strerror(errno));
            return;
        }
        // The nanosecond difference may be negative: from 1.9 s to 2.1 s it is 1000000000 -
        // 800000000 = 200000000.
        const int64_t elapsed = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000000000 +
                                (now.tv_nsec - start.tv_nsec);
        if (elapsed >= ns)
            return;
    }
}

// One base block plus the extensions: 0 gives 128 bytes and 3 gives 512, the size of the read
// buffer. 0 as the result means too many to read.
int EdidLength(uint8_t extensions) {
    return extensions <= 3 ? 128 * (1 + extensions) : 0;
}

bool HeaderOk(const uint8_t* b) {
    static const uint8_t kHeader[7] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return memcmp(b, kHeader, sizeof kHeader) == 0;
}

}  // namespace

void soft_delay_ns(int count) { Delay(count); }
void soft_delay_us(int count) { Delay(static_cast<int64_t>(count) * 1000); }
void soft_delay_ms(int count) { Delay(static_cast<int64_t>(count) * 1000000); }

// SDA falling while SCL is high is the start. SDA is released before SCL, so that a repeated start
// inside a transfer does not form a stop. SCL ends low, ready for the first data bit.
void soft_i2c_start() {
    SdaHigh();
    soft_delay_us(5);
    soft_delay_us(5);
    SclHigh();
    soft_delay_us(5);
    soft_delay_us(5);
    SdaLow();
    soft_delay_us(5);
    SclLow();
    soft_delay_us(5);
}

// SDA goes low first so that it can rise while SCL is high, which is the stop.
void soft_i2c_stop() {
    SdaLow();
    soft_delay_us(5);
    SclHigh();
    soft_delay_us(5);
    SdaHigh();
    soft_delay_us(100);
}

// Releases SDA for the ninth clock, in which the receiver pulls it low to acknowledge. A missing
// acknowledge returns 1 with SCL still high; only success brings SCL low for the next byte.
int soft_i2c_ack_detect() {
    SdaHigh();
    soft_delay_us(5);
    SclHigh();
    soft_delay_us(5);
    if (SdaRead()) {
        printf("\r\n Ack Error!");
        return 1;
    }
    soft_delay_us(5);
    SclLow();
    Output(kSda);  // its data register holds 0: SDA goes low
    return 0;
}

// Highest bit first. SDA changes only while SCL is low, because a change during the high phase
// would read as a start or stop.
int soft_i2c_write_byte(uint8_t b) {
    for (int i = 7; i >= 0; --i) {
        if ((b >> i) & 1)
            SdaHigh();
        else
            SdaLow();
        soft_delay_us(5);
        SclHigh();
        soft_delay_us(5);
        SclLow();
        soft_delay_us(5);
    }
    if (soft_i2c_ack_detect()) {
        printf("\n\r Acknoledge Error");
        return 1;
    }
    return 0;
}

void soft_i2c_ack_send() {
    Output(kSda);
    Output(kSda);
    // The pin is an output by now, and a 0 in its data register is what makes "output" mean low
    // for SdaLow as well.
    hi_SetReg(kSdaData, 0);
    soft_delay_us(5);
    SclHigh();
    soft_delay_us(5);
    SclLow();
    soft_delay_us(5);
}

// SDA left high in the ninth clock tells the sender that this was the last byte, so it lets go of
// the line and a stop can follow.
void soft_i2c_nack_send() {
    Output(kSda);
    SdaHigh();
    soft_delay_us(5);
    SclHigh();
    soft_delay_us(5);
    SclLow();
    soft_delay_us(5);
}

uint8_t soft_i2c_read_byte(int ack) {
    uint8_t b = 0;
    // Needed for each byte, since soft_i2c_ack_send leaves SDA driven low after the previous one.
    SdaHigh();
    for (int i = 0; i < 8; ++i) {
        soft_delay_us(5);
        SclHigh();
        soft_delay_us(5);
        b = static_cast<uint8_t>(b << 1 | (SdaRead() ? 1 : 0));
        SclLow();
        soft_delay_us(5);
    }
    if (ack)
        soft_i2c_ack_send();
    else
        soft_i2c_nack_send();
    return b;
}

// Byte 126, the extension count, decides how much is stored, so edid must hold at least 127 bytes.
// The data goes to a second file that is renamed over the old one, so a reader of the path finds
// either the old EDID or the whole new one.
int store_edid(const uint8_t* edid, int len) {
    const int n = EdidLength(edid[126]);
    if (n == 0 || n > len) {
        printf("EDID with %d extension blocks not stored, %s kept\n", edid[126], kEdidFile);
        return -1;
    }
    const std::string tmp = std::string(kEdidFile) + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror("open custom_edid.bin");
        return -1;
    }
    const bool written = write(fd, edid, static_cast<size_t>(n)) == n;
    const bool closed = close(fd) == 0;
    // The rename runs only after a full write and a clean close; otherwise the new file is removed
    // and the old one stays.
    if (!written || !closed || rename(tmp.c_str(), kEdidFile) != 0) {
        perror("write custom_edid.bin");
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

namespace {

// A random read of len bytes (printed with their index from `shown`), in
// the segment of an E-DDC display when segment is not negative: the
// segment pointer at 0x60 is written first and the read follows without a
// stop. 0, or 30 on a missing acknowledge.
int ReadAt(int segment, uint8_t dev, uint8_t sub, uint8_t* buf, int len, int shown) {
    soft_i2c_start();
    soft_delay_us(5);
    if (segment >= 0) {
        if (soft_i2c_write_byte(kSegmentAddress) || soft_i2c_write_byte(static_cast<uint8_t>(segment))) {
            soft_i2c_stop();
            printf("\n\r segment pointer Error - 0x%2x %d", kSegmentAddress, segment);
            return 30;
        }
        soft_i2c_start();
        soft_delay_us(5);
    }
    if (soft_i2c_write_byte(dev)) {
        soft_i2c_stop();
        printf("\n\r Rx device_addr Error - 0x%2x", dev);
        return 30;
    }
    if (soft_i2c_write_byte(sub)) {
        soft_i2c_stop();
        printf("\n\r Rx sub_addr Error - 0x%2x 0x%2x", dev, sub);
        return 30;
    }
    // The sub address was sent in write direction; a repeated start and the address with its low
    // bit set (0xA0 becomes 0xA1) turn the transfer round.
    soft_i2c_start();
    soft_delay_us(5);
    if (soft_i2c_write_byte(static_cast<uint8_t>((dev + 1) & 0xFF))) {
        soft_i2c_stop();
        return 30;
    }
    for (int i = 0; i < len; ++i) {
        // Acknowledges all but the last byte: of 256, indexes 0 to 254 are acknowledged and 255 is
        // not.
        buf[i] = soft_i2c_read_byte(i < len - 1);
        printf("i= %x, %x\n", shown + i, buf[i]);
    }
    soft_delay_us(5);
    soft_delay_us(100);
    soft_i2c_stop();
    soft_delay_us(100);
    return 0;
}

// Stores the EDID in buf when its header is right.
void StoreChecked(const uint8_t* buf, int len) {
    if (len >= 128 && HeaderOk(buf))
        store_edid(buf, len);
    else if (len >= 128)
        printf("EDID header error, %s not written\n", kEdidFile);
}

}  // namespace

// The result speaks of the bus transfer only; an EDID that was refused or could not be stored
// still returns 0.
int soft_i2c_read(uint8_t dev, uint8_t sub, uint8_t* buf, int len) {
    const int rc = ReadAt(-1, dev, sub, buf, len, 0);
    if (rc == 0)
        StoreChecked(buf, len);
    return rc;
}

// Stores nothing; the caller puts the blocks together. Segment 1 from sub address 0 prints its
// indexes from 0x100.
int soft_i2c_read_segment(uint8_t segment, uint8_t dev, uint8_t sub, uint8_t* buf, int len) {
    return ReadAt(segment, dev, sub, buf, len, segment * 256 + sub);
}

int soft_i2c_write(uint8_t dev, uint8_t sub, const uint8_t* buf, int len) {
    soft_i2c_start();
    soft_delay_us(5);
    if (soft_i2c_write_byte(dev))
        return 10;
    if (soft_i2c_write_byte(sub)) {
        soft_i2c_stop();
        return 10;
    }
    // The bound of 255 ends the 8-bit counter before it would wrap, so at most 255 bytes go out in
    // a call.
    for (uint8_t i = 0; i < len && i < 255; ++i) {
        if (soft_i2c_write_byte(buf[i])) {
            soft_i2c_stop();
            return 20;
        }
    }
    soft_delay_us(5);
    soft_i2c_stop();
    soft_delay_us(100);
    return 0;
}

int get_custom_edid_from_out() {
    hi_SetReg(kMux0, 0);
    hi_SetReg(kMux1, 0);
    hi_SetReg(kDirReg, hi_GetReg(kDirReg) | kSda | kScl);
    // An E-DDC display shows 256 bytes at 0xA0 (its counter wraps there);
    // blocks 2 and 3 are read through the segment pointer.
    uint8_t buf[kEdidRead];
    // The fill cannot pass for an EDID, as HeaderOk wants 0x00 in the first byte.
    memset(buf, 0xFF, sizeof buf);
    if (ReadAt(-1, kEdidAddress, 0, buf, 256, 0) != 0)
        return -1;
    // With 2 extensions n is 384 and the second read fetches 128 bytes; with 1 it is 256 and no
    // second read is made. A bad header gives 0, and StoreChecked then reports it.
    const int n = HeaderOk(buf) ? EdidLength(buf[126]) : 0;
    if (n > 256 && soft_i2c_read_segment(1, kEdidAddress, 0, buf + 256, n - 256) != 0) {
        printf("EDID blocks 2-%d not read, %s kept\n", n / 128 - 1, kEdidFile);
        return -1;
    }
    // The full buffer size is passed, but store_edid writes only the length byte 126 calls for, so
    // the unread 0xFF tail stays out of the file.
    StoreChecked(buf, kEdidRead);
    return -1;
}
