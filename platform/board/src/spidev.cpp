// The spidev node of an SPI-wired clock-tuning DAC: the standard spidev
// requests (mode, word size, speed, SPI_IOC_MESSAGE transfers); the bytes
// sent go to the DAC model.
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "board_sim.h"
#include "lines.h"

namespace board {
namespace detail {
namespace {

constexpr uint32_t kBufSize = 4096;  // spidev's default transfer limit

class Spidev : public Device {
public:
    int Ioctl(unsigned long req, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        switch (req) {
        case SPI_IOC_WR_MODE: {
            uint8_t m;
            memcpy(&m, arg, 1);
            if (m > 3) {
                errno = EINVAL;
                return -1;
            }
            mode_ = m;
            return 0;
        }
        case SPI_IOC_RD_MODE:
            memcpy(arg, &mode_, 1);
            return 0;
        case SPI_IOC_WR_BITS_PER_WORD: {
            uint8_t b;
            memcpy(&b, arg, 1);
            if (b != 0 && (b < 8 || b > 32)) {
                errno = EINVAL;
                return -1;
            }
            bits_ = b ? b : 8;
            return 0;
        }
        case SPI_IOC_RD_BITS_PER_WORD:
            memcpy(arg, &bits_, 1);
            return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ: {
            uint32_t s;
            memcpy(&s, arg, 4);
            if (s == 0) {
                errno = EINVAL;
                return -1;
            }
            speed_ = s;
            return 0;
        }
        case SPI_IOC_RD_MAX_SPEED_HZ:
            memcpy(arg, &speed_, 4);
            return 0;
        default:
            break;
        }
        if (_IOC_TYPE(req) != SPI_IOC_MAGIC || _IOC_NR(req) != 0 || _IOC_DIR(req) != _IOC_WRITE ||
            _IOC_SIZE(req) % sizeof(spi_ioc_transfer) != 0) {
            errno = ENOTTY;
            return -1;
        }
        return Message(static_cast<const spi_ioc_transfer*>(arg), _IOC_SIZE(req) / sizeof(spi_ioc_transfer));
    }

private:
    int Message(const spi_ioc_transfer* xfers, size_t n) {
        if (n == 0)
            return 0;
        for (size_t i = 0; i < n; ++i) {
            if (xfers[i].len > kBufSize) {
                errno = EMSGSIZE;
                return -1;
            }
        }
        if (SpiFailing()) {
            DacSpiNote(mode_, bits_, speed_, xfers[n - 1].cs_change, 0, true);
            errno = EIO;
            return -1;
        }
        // Chip select is held across the transfers of the message and
        // dropped after a transfer that asks for it, and at the end.
        std::vector<uint8_t> segment;
        int total = 0;
        for (size_t i = 0; i < n; ++i) {
            const spi_ioc_transfer& t = xfers[i];
            const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(t.tx_buf));
            auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t.rx_buf));
            if (tx)
                segment.insert(segment.end(), tx, tx + t.len);
            else
                segment.insert(segment.end(), t.len, 0);
            if (rx)
                memset(rx, 0, t.len);  // nothing answers on MISO
            total += static_cast<int>(t.len);
            DacSpiNote(mode_, bits_, speed_, t.cs_change, t.len, false);
            if (t.cs_change && i + 1 < n) {
                DacSpiSegment(segment.data(), segment.size());
                segment.clear();
            }
        }
        DacSpiSegment(segment.data(), segment.size());
        return total;
    }

    uint8_t mode_ = 0;
    uint8_t bits_ = 8;
    uint32_t speed_ = 500000;
};

}  // namespace

std::unique_ptr<Device> MakeSpidev(const std::string& path) {
    const Wiring w = CurrentWiring();
    if (w.dac_kind != kDacSpi || path != w.spi_path)
        return nullptr;
    return std::make_unique<Spidev>();
}

}  // namespace detail
}  // namespace board
