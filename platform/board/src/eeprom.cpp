// The display's EDID EEPROM on the DDC lines, as an E-DDC display serves it:
// an I2C slave that follows the bus edge by edge (start, stop, address and
// word address with acknowledge, sequential reads acknowledged by the
// master). 0xA0 shows a 256-byte window whose counter wraps within it;
// the segment pointer at 0x60 (write only, back to 0 at every stop) selects
// which 256 bytes of the EDID the window shows.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "board_sim.h"
#include "lines.h"
#include "shared_file.h"

namespace board {
namespace detail {
namespace {

constexpr uint32_t kMagic = 0x45455031;  // "EEP1"
constexpr uint8_t kDeviceAddress = 0xA0;
constexpr uint8_t kSegmentAddress = 0x60;
constexpr size_t kMaxImage = 512;

struct Shared {
    uint32_t magic;
    uint32_t present;  // a display is attached
    uint32_t size;     // bytes of the EDID image (up to 512: two segments)
    uint32_t fault;    // I2cFault
    uint8_t data[kMaxImage];
    I2cStats stats;
};

void NoDisplay(Shared* s) {
    memset(s, 0, sizeof *s);
    s->magic = kMagic;
    s->size = 256;
    memset(s->data, 0xFF, sizeof s->data);
    s->stats.last_nack_index = -1;
}

Shared* TheEeprom() {
    static Shared* s =
        static_cast<Shared*>(MapBoardFile("eeprom", 4096, [](void* m) { NoDisplay(static_cast<Shared*>(m)); }));
    return s;
}

// The slave's bus state machine, one per process (the process that drives
// the lines). Configuration and counters live in the shared record.
class Slave {
public:
    // The master's drive changed; SCL is handled before SDA when both
    // change in one store (so no false start is seen).
    void Master(bool sda_low, bool scl_low) {
        const bool scl = !scl_low;
        if (scl != scl_) {
            scl_ = scl;
            if (scl_)
                SclRise();
            else
                SclFall();
            sda_ = !(m_sda_low_ || hold_);
        }
        m_sda_low_ = sda_low;
        const bool sda = !(m_sda_low_ || hold_);
        if (sda != sda_) {
            sda_ = sda;
            if (scl_) {
                if (!sda_)
                    Start();
                else
                    Stop();
            }
        }
    }

    bool Holds() const { return hold_; }

private:
    enum State { kIdle, kReceive, kAckOut, kSend, kAckIn, kIgnore };
    enum Phase { kDevice, kWord, kData };

    void Start() {
        Shared* s = TheEeprom();
        ++s->stats.starts;
        present_ = s->present != 0;
        fault_ = static_cast<I2cFault>(s->fault);
        state_ = kReceive;
        phase_ = kDevice;
        bits_ = 0;
        byte_ = 0;
        hold_ = false;
    }

    void Stop() {
        ++TheEeprom()->stats.stops;
        state_ = kIdle;
        hold_ = false;
        segment_ = 0;  // the segment pointer lasts one transaction
    }

    void SclRise() {
        if (state_ == kReceive && bits_ < 8) {
            byte_ = static_cast<uint8_t>(byte_ << 1 | (sda_ ? 1 : 0));
            ++bits_;
        } else if (state_ == kAckIn) {
            master_ack_ = !sda_;
        }
    }

    void SclFall() {
        Shared* s = TheEeprom();
        switch (state_) {
        case kReceive:
            if (bits_ == 8)
                Received(s);
            break;
        case kAckOut:
            hold_ = false;
            if (phase_ == kDevice && reading_ && !segment_cycle_) {
                sent_in_read_ = 0;
                LoadByte(s);
                state_ = kSend;
            } else {
                phase_ = phase_ == kDevice ? kWord : kData;
                state_ = kReceive;
                bits_ = 0;
                byte_ = 0;
            }
            break;
        case kSend:
            if (++out_bit_ < 8) {
                hold_ = !((out_ >> (7 - out_bit_)) & 1);
            } else {
                hold_ = false;
                state_ = kAckIn;
                master_ack_ = false;
            }
            break;
        case kAckIn:
            if (master_ack_) {
                ++s->stats.master_acks;
                LoadByte(s);
                state_ = kSend;
            } else {
                ++s->stats.master_nacks;
                s->stats.last_nack_index = static_cast<int32_t>(sent_in_read_) - 1;
                state_ = kIgnore;
            }
            break;
        default:
            break;
        }
    }

    void Received(Shared* s) {
        bool ack = true;
        if (phase_ == kDevice) {
            reading_ = (byte_ & 1) != 0;
            segment_cycle_ = byte_ == kSegmentAddress;
            if (segment_cycle_) {
                // Only a display with more than 256 bytes has a segment pointer.
                ack = present_ && s->size > 256;
            } else {
                ack = present_ && (byte_ & 0xFE) == kDeviceAddress &&
                      fault_ != (reading_ ? I2cFault::kNackDeviceRead : I2cFault::kNackDeviceWrite);
                if (ack)
                    ++s->stats.device_acks;
                else
                    ++s->stats.device_nacks;
            }
        } else if (segment_cycle_) {
            segment_ = byte_;
            ++s->stats.segment_writes;
            s->stats.segment = byte_;
        } else if (phase_ == kWord) {
            ack = fault_ != I2cFault::kNackWordAddress;
            if (ack) {
                pointer_ = byte_;
                s->stats.word_address = byte_;
            }
        } else {
            const size_t at = Address();
            if (at < kMaxImage)
                s->data[at] = byte_;
            pointer_ = (pointer_ + 1) & 0xFF;
        }
        if (ack) {
            hold_ = true;
            state_ = kAckOut;
        } else {
            hold_ = false;
            state_ = kIgnore;
        }
    }

    // The byte the window shows now: the segment's 256 bytes, the counter
    // wrapping within them.
    size_t Address() const { return static_cast<size_t>(segment_) * 256 + (pointer_ & 0xFF); }

    // Puts the next byte's first bit on SDA (the clock is low).
    void LoadByte(Shared* s) {
        const size_t at = Address();
        out_ = at < kMaxImage ? s->data[at] : 0xFF;
        pointer_ = (pointer_ + 1) & 0xFF;
        ++s->stats.bytes_sent;
        ++sent_in_read_;
        out_bit_ = 0;
        hold_ = !((out_ >> 7) & 1);
    }

    bool sda_ = true, scl_ = true;
    bool m_sda_low_ = false;
    bool hold_ = false;
    State state_ = kIdle;
    Phase phase_ = kDevice;
    bool present_ = false;
    I2cFault fault_ = I2cFault::kNone;
    bool reading_ = false;
    bool master_ack_ = false;
    int bits_ = 0;
    uint8_t byte_ = 0;
    uint8_t out_ = 0;
    int out_bit_ = 0;
    uint32_t pointer_ = 0;
    uint32_t segment_ = 0;
    bool segment_cycle_ = false;  // the address byte was the segment pointer's
    uint32_t sent_in_read_ = 0;
};

std::mutex& SlaveLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

Slave& TheSlave() {
    static Slave* s = new Slave;
    return *s;
}

}  // namespace

bool I2cMasterLines(bool sda_low, bool scl_low) {
    std::lock_guard<std::mutex> g(SlaveLock());
    TheSlave().Master(sda_low, scl_low);
    return TheSlave().Holds();
}

bool I2cSlaveHoldsSda() {
    std::lock_guard<std::mutex> g(SlaveLock());
    return TheSlave().Holds();
}

}  // namespace detail

void LoadEeprom(const void* data, size_t len) {
    detail::Shared* s = detail::TheEeprom();
    detail::WithBoardLock([&] {
        const size_t n = std::min(len, detail::kMaxImage);
        memset(s->data, 0xFF, sizeof s->data);
        if (n)
            memcpy(s->data, data, n);
        s->size = n > 256 ? static_cast<uint32_t>(n) : 256;
        s->present = 1;
    });
}

void RemoveEeprom() {
    detail::Shared* s = detail::TheEeprom();
    detail::WithBoardLock([&] { s->present = 0; });
}

void SetI2cFault(I2cFault fault) {
    detail::Shared* s = detail::TheEeprom();
    detail::WithBoardLock([&] { s->fault = static_cast<uint32_t>(fault); });
}

I2cStats I2c() {
    detail::Shared* s = detail::TheEeprom();
    I2cStats st;
    detail::WithBoardLock([&] { st = s->stats; });
    return st;
}

void ResetI2cStats() {
    detail::Shared* s = detail::TheEeprom();
    detail::WithBoardLock([&] {
        memset(&s->stats, 0, sizeof s->stats);
        s->stats.last_nack_index = -1;
    });
}

}  // namespace board
