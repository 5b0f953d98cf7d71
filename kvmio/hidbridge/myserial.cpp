/*
 * Moves bytes over a serial line through one descriptor shared by the process. open_port obtains
 * it and must succeed before set_opt, which fixes speed and framing, and before nwrite and nread;
 * close_port ends its use. uartWrite goes round the descriptor and drives the UART registers
 * itself, so it needs no open port. The number parsers share no state with the port.
 */
#include "myserial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "board_dev.h"
#include "hi_mpp.h"
#include "kvm_shared.h"

namespace hidbridge {

// Shared by all MySerial objects, so closing through one closes the port for all. -1 means no open
// port.
int MySerial::fd_ = -1;

namespace {

constexpr int kWriteTries = 50;  // failing writes before nwrite gives up

speed_t Speed(int speed) {
    switch (speed) {
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

}  // namespace

bool MySerial::open_port(ComPort port) {
    static const char* const kDevices[] = {"/dev/ttyAMA0", "/dev/ttyAMA1", "/dev/ttyAMA2", "/dev/ttyAMA3"};
    static const char* const kErrors[] = {"Can't Open Serial UART0 Port", "Can't Open Serial UART1 Port",
                                          "Can't Open Serial UART2 Port", "Can't Open Serial UART3 Port\n"};
    if (port >= kUART0 && port < kCOMPortMax) {
        // O_NOCTTY keeps the line from becoming the controlling terminal, and O_NONBLOCK keeps the
        // open from waiting for a carrier. The F_SETFL below clears O_NONBLOCK again, so later
        // calls block. The enum values index the device table, so both must keep the same order.
        fd_ = board_open(kDevices[port], O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            perror(kErrors[port]);
            return false;
        }
    }
    if (fd_ < 0 || fcntl(fd_, F_SETFL, 0) < 0) {
        perror("fcntl failed!");
        return false;
    }
    if (!isatty(STDIN_FILENO)) {
        perror("standard input is not a terminal device");
        return false;
    }
    return true;
}

termios LineSetting(int speed, int bits, int stop, char parity, int vtime, int vmin) {
    // Starting from zero leaves local and output flags off: no line editing, echo or character
    // translation. CLOCAL ignores the modem lines and CREAD enables the receiver.
    termios t{};
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CSIZE;
    if (bits == 7)
        t.c_cflag |= CS7;
    else if (bits == 8)
        t.c_cflag |= CS8;
    switch (parity) {
    case 'N':
        t.c_cflag &= ~PARENB;
        break;
    case 'O':
        t.c_cflag |= PARENB | PARODD;
        // ISTRIP clears the eighth bit of each received byte, so with odd or even parity 0x83
        // arrives as 0x03.
        t.c_iflag |= INPCK | ISTRIP;
        break;
    case 'E':
        t.c_cflag |= PARENB;
        t.c_cflag &= ~PARODD;
        t.c_iflag |= INPCK | ISTRIP;
        break;
    default:
        break;
    }
    cfsetispeed(&t, Speed(speed));
    cfsetospeed(&t, Speed(speed));
    if (stop == 2)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~CSTOPB;
    // Each is stored in one byte, so values above 255 do not fit. VTIME counts tenths of a second.
    t.c_cc[VTIME] = static_cast<cc_t>(vtime);
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    return t;
}

bool MySerial::set_opt(int speed, int bits, int stop, char parity, int vtime, int vmin) {
    termios old;
    // Reading the old settings only proves that the descriptor is a terminal; nothing of them is
    // carried into the new ones.
    if (fd_ < 0 || tcgetattr(fd_, &old) != 0) {
        perror("SetupSerial");
        return false;
    }
    termios t = LineSetting(speed, bits, stop, parity, vtime, vmin);
    // Drops unread and unsent bytes, so data from before the change is not mixed with data under
    // the new setting.
    tcflush(fd_, TCOFLUSH);
    if (tcsetattr(fd_, TCSADRAIN, &t) != 0) {
        perror("com set tcsetattr error");
        return false;
    }
    return true;
}

void MySerial::close_port() {
    if (fd_ > 0)
        board_close(fd_);
    // A closed descriptor's number may be given to another file; nothing
    // may be written to it any more.
    fd_ = -1;
}

int MySerial::nwrite(const void* data, int len) {
    // Tested before the descriptor, so an empty write returns 0 even with the port closed.
    if (len < 1)
        return 0;
    if (fd_ < 0)
        return -1;
    const char* p = static_cast<const char*>(data);
    int done = 0;
    int failures = 0;
    while (done < len && failures < kWriteTries) {
        // A write may take only part: of 10 bytes it may accept 6, and the next turn offers the
        // remaining 4.
        const ssize_t r = board_write(fd_, p + done, static_cast<size_t>(len - done));
        if (r > 0) {
            done += static_cast<int>(r);
            // Progress resets the count, so the limit applies to failures in a row, not to the
            // whole transfer.
            failures = 0;
            continue;
        }
        // The descriptor is no longer valid, so further tries cannot succeed.
        if (r < 0 && errno == EBADF)
            break;
        // A zero return counts like an error. Fifty failures with 2 ms pauses give up after about
        // 100 ms.
        ++failures;
        usleep(2000);
    }
    if (done < len)
        kvmio::Line("serial write stopped after %d of %d bytes", done, len);
    return done;
}

int MySerial::nread(void* buf, int len, int t_us) {
    const long wait = t_us == 0 ? 60000 : t_us;
    const int w = kvmio::WaitReadable(fd_, wait);
    if (w == 0) {
        kvmio::Line("select time out");
        return 0;
    }
    if (w < 0) {
        kvmio::Line("select error");
        return -1;
    }
    // One read may return just the first piece of a message, so a caller that needs a whole frame
    // has to collect pieces, as FramedAnswer does.
    const ssize_t r = board_read(fd_, buf, static_cast<size_t>(len));
    if (r <= 0) {
        kvmio::Line("com read failed %X!", static_cast<unsigned>(r));
        return r < 0 ? -1 : 0;
    }
    return static_cast<int>(r);
}

bool MySerial::uartWrite(const uint8_t* data, int len) {
    constexpr uint32_t kData = 0x12130000, kFlag = 0x12130018;
    constexpr int kPolls = 100000;
    auto wait = [&](uint32_t bit, bool set) {
        // Each wait ends after 100000 polls, so a stuck register gives false instead of a hang.
        // False does not tell how many bytes had already gone out.
        for (int i = 0; i < kPolls; ++i) {
            uint32_t flag = 0;
            if (kvmio::Hi_GetReg(kFlag, &flag) != 0)
                return false;
            if (((flag & bit) != 0) == set)
                return true;
        }
        return false;
    };
    for (int i = 0; i < len; ++i) {
        if (!wait(0x20, false) || !wait(0x08, false))
            return false;
        kvmio::Hi_SetReg(kData, data[i]);
        delaytime_(1);
        if (!wait(0x80, true))
            return false;
    }
    return true;
}

int atoul(const char* text, unsigned* value) {
    *value = 0;
    // Null and empty text count as success with value 0.
    if (!text || !*text)
        return 0;
    if (*text < '0' || *text > '9')
        return -1;
    unsigned v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            *value = v;
            // The digits read so far are kept: "12x" fails with 12 in value.
            return -1;
        }
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, so v cannot wrap: 4294967295 passes, while 4294967296 fails at
        // its last digit and leaves 429496729.
        if (v > 429496729u || (v == 429496729u && d > 5)) {
            *value = v;
            return -1;
        }
        v = v * 10 + d;
    }
    *value = v;
    return 0;
}

int atoulx(const char* text, unsigned* value) {
    *value = 0;
    if (!text || !*text)
        return 0;
    unsigned v = 0;
    for (const char* p = text; *p; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned>(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = static_cast<unsigned>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            d = static_cast<unsigned>(*p - 'A' + 10);
        else {
            *value = v;
            return -1;
        }
        // Above this limit the top four bits are in use and the shift would lose them: "123456789"
        // fails at the 9 and leaves 0x12345678. Leading zeros do not count.
        if (v > 0x0FFFFFFFu) {
            *value = v;
            return -1;
        }
        v = v << 4 | d;
    }
    *value = v;
    return 0;
}

int StrToNumber(const char* text, unsigned* value) {
    if (text && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // A bare "0x" must fail here, because atoulx takes empty text as a successful 0. A leading
        // zero without x stays decimal, so "010" is 10.
        if (!text[2]) {
            *value = 0;
            return -1;
        }
        return atoulx(text + 2, value);
    }
    return atoul(text, value);
}

void delaytime_(unsigned) {}

}  // namespace hidbridge
