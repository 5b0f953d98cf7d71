// Simulated UARTs: /dev/ttyAMA<n> opens the slave end of a pseudo-terminal.
// <board dir>/serial/ttyAMA<n> names the slave of the SimSerialPort wired to
// that UART; without one the open gets a pseudo-terminal of its own whose
// master end only drains what the program writes.
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "board_sim.h"
#include "serial_sim.h"
#include "sim_devices.h"

namespace board {

unsigned BaudOf(speed_t speed) {
    static const struct {
        speed_t code;
        unsigned baud;
    } kRates[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
                  {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
                  {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    for (const auto& r : kRates) {
        if (r.code == speed)
            return r.baud;
    }
    return 0;
}

namespace detail {
namespace {

std::string SerialFile(const std::string& board_dir, int uart) {
    return BoardSubdir(board_dir, "serial") + "/ttyAMA" + std::to_string(uart);
}

bool OpenPty(int* master, std::string* slave_path) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return false;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return false;
    }
    *master = m;
    *slave_path = name;
    return true;
}

void MakeRaw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
}

class SerialDevice : public Device {
public:
    explicit SerialDevice(int fd) : fd_(fd) {}
    ~SerialDevice() override {
        if (!opened_)
            close(fd_);
    }

    void Opened(int fd, int flags) override {
        // The program's descriptor becomes the terminal itself, so that
        // termios, select and fcntl work on it directly.
        dup2(fd_, fd);
        close(fd_);
        fd_ = fd;
        opened_ = true;
        if (flags & O_NONBLOCK)
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    ssize_t Read(void* buf, size_t len) override { return read(fd_, buf, len); }
    ssize_t Write(const void* buf, size_t len) override { return write(fd_, buf, len); }
    int Ioctl(unsigned long request, void* arg) override { return ioctl(fd_, request, arg); }

private:
    int fd_;
    bool opened_ = false;
};

// A UART with nothing wired to it: what the program writes is drained
// until it closes its end.
int UnwiredSlave(int flags) {
    int master;
    std::string slave;
    if (!OpenPty(&master, &slave))
        return -1;
    int s = open(slave.c_str(), flags | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        close(master);
        return -1;
    }
    MakeRaw(s);
    std::thread([master] {
        pthread_setname_np(pthread_self(), "sim-serial");
        char buf[512];
        for (;;) {
            const ssize_t r = read(master, buf, sizeof buf);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;  // EIO once the program's end is closed
        }
        close(master);
    }).detach();
    return s;
}

}  // namespace

void AddSerialDevices(FactoryList& factories) {
    factories.emplace_back("/dev/ttyAMA*", [](const std::string& path) -> std::unique_ptr<Device> {
        const size_t at = strlen("/dev/ttyAMA");
        if (path.size() != at + 1 || path[at] < '0' || path[at] > '3')
            return nullptr;
        const int flags = O_RDWR;
        std::string slave = ReadWholeFile(SerialFile("", path[at] - '0'));
        int fd = slave.empty() ? UnwiredSlave(flags) : open(slave.c_str(), flags | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        return std::make_unique<SerialDevice>(fd);
    });
}

}  // namespace detail

SimSerialPort::SimSerialPort(int uart, const std::string& board_dir) : uart_(uart) {
    std::string slave;
    if (uart < 0 || uart > 3 || !detail::OpenPty(&master_, &slave)) {
        fprintf(stderr, "board stand-in: cannot wire ttyAMA%d: %s\n", uart, strerror(errno));
        abort();
    }
    slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    detail::MakeRaw(slave_);
    file_ = detail::SerialFile(board_dir, uart);
    detail::WriteFileAtomic(file_, slave);
}

SimSerialPort::~SimSerialPort() {
    unlink(file_.c_str());
    if (slave_ >= 0)
        close(slave_);
    close(master_);
}

termios SimSerialPort::LineSettings() const {
    termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(master_, &t);  // a master reports its slave's settings
    return t;
}

unsigned SimSerialPort::BaudRate() const {
    termios t = LineSettings();
    return BaudOf(cfgetospeed(&t));
}

std::vector<uint8_t> SimSerialPort::Read(size_t max, int timeout_ms) {
    std::vector<uint8_t> out;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1 || !(p.revents & POLLIN))
        return out;
    out.resize(max);
    const ssize_t r = read(master_, out.data(), max);
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return out;
}

std::vector<uint8_t> SimSerialPort::ReadExactly(size_t n, int timeout_ms) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        std::vector<uint8_t> part = Read(n - out.size(), static_cast<int>(left));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

void SimSerialPort::Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = write(master_, bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        done += static_cast<size_t>(r);
    }
}

void SimSerialPort::Write(const std::string& text) {
    Write(std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace board
