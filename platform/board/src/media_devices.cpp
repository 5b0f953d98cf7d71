// The board's audio timer, its TLV320AIC31 codec devices and the HDMI
// receiver's netlink reports.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <set>

#include "board_dev.h"
#include "board_media.h"
#include "board_sim.h"
#include "board_sock.h"
#include "media_devices.h"
#include "sim_devices.h"

namespace board {

namespace {

// ---- Audio timer -----------------------------------------------------------------

std::atomic<uint32_t> g_audio_period_us{21333};

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ticks count from the first open in the process.
int64_t AudioEpochUs() {
    // Set once by the first caller and fixed from then on. The initialisation is thread-safe, so
    // concurrent opens agree on one epoch.
    static const int64_t epoch = NowUs();
    return epoch;
}

// Read hands out the number of whole periods since the epoch as a 4-byte integer, at most once per
// tick and handle. It waits by polling the same descriptor that Closing writes to, which is how a
// close interrupts a sleeping reader.
class AudioTimerDevice : public Device {
public:
    void Opened(int fd, int flags) override {
        fd_ = fd;
        nonblock_ = (flags & O_NONBLOCK) != 0;
        // Starting from the current tick makes the first Read wait for the next period boundary
        // instead of returning at once with time that passed before the open.
        last_ = Tick(NowUs());
    }
    void Closing() override {
        // Must be set before the write below: the woken reader goes round its loop again and
        // leaves only if it sees the flag.
        closing_ = true;
        uint64_t one = 1;
        ssize_t r = write(fd_, &one, sizeof one);  // wakes a reader
        (void)r;
    }
    ssize_t Read(void* buf, size_t len) override {
        // A tick is always 4 bytes: a shorter buffer is refused, and a longer one still gets only
        // 4.
        if (len < 4) {
            errno = EINVAL;
            return -1;
        }
        for (;;) {
            if (closing_) {
                errno = EBADF;
                return -1;
            }
            const int64_t now = NowUs();
            const int64_t k = Tick(now);
            // With a period of 21333 us, 50000 us after the epoch gives tick 2. If last_ is
            // already 2, the reader waits for tick 3, which is due at 63999 us.
            if (k > last_) {
                last_ = k;  // a late reader gets the latest tick only
                const uint32_t v = static_cast<uint32_t>(k);
                memcpy(buf, &v, 4);
                return 4;
            }
            if (nonblock_) {
                errno = EAGAIN;
                return -1;
            }
            const int64_t next = AudioEpochUs() + (k + 1) * Period();
            pollfd p{fd_, POLLIN, 0};
            // Rounds up to whole milliseconds, so the wait does not end just short of the boundary
            // and spin with a zero timeout: 13999 us left becomes 14 ms. The result of poll is not
            // needed, because the loop checks the flag and the clock again.
            poll(&p, 1, static_cast<int>((next - now + 999) / 1000));
        }
    }
    ssize_t Write(const void*, size_t len) override { return static_cast<ssize_t>(len); }

private:
    // The floor of 100 us keeps Tick from dividing by zero when the period is set to 0.
    // AudioTimerPeriodUs still returns the value as it was set.
    static int64_t Period() { return std::max<uint32_t>(100, g_audio_period_us.load()); }
    static int64_t Tick(int64_t now) { return (now - AudioEpochUs()) / Period(); }

    int fd_ = -1;
    bool nonblock_ = false;
    std::atomic<bool> closing_{false};
    int64_t last_ = 0;
};

// ---- TLV320AIC31 codecs ------------------------------------------------------------

struct TlvFault {
    int err;
    int times;
};

// Shared by all codec devices and the test functions below; lock guards all three containers.
// Faults are keyed by device path and request code together, so one codec can fail while the other
// works.
struct TlvState {
    std::mutex lock;
    std::vector<TlvRequest> log;
    std::map<std::pair<std::string, unsigned long>, TlvFault> faults;
    std::set<std::string> absent;
};

// Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
TlvState& Tlv() {
    static auto* s = new TlvState;
    return *s;
}

constexpr size_t kTlvLog = 4096;

class TlvDevice : public Device {
public:
    explicit TlvDevice(std::string path) : path_(std::move(path)) {}
    int Ioctl(unsigned long request, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        TlvState& s = Tlv();
        std::lock_guard<std::mutex> g(s.lock);
        TlvRequest r{path_, request, {}};
        // Copies the same number of bytes for every request code, so arg must point to at least
        // sizeof r.word readable bytes.
        memcpy(r.word, arg, sizeof r.word);
        // Logged before the fault lookup, so requests that are made to fail appear in the log too.
        s.log.push_back(r);
        if (s.log.size() > kTlvLog)
            s.log.erase(s.log.begin());
        auto it = s.faults.find({path_, request});
        if (it != s.faults.end()) {
            // Copied out first, because the erase below invalidates the iterator.
            const int err = it->second.err;
            // Counts down per failed request: times = 2 fails two requests, and the entry is gone
            // before the third. The decrement comes before the test, so 0 also fails one request.
            if (--it->second.times <= 0)
                s.faults.erase(it);
            errno = err;
            return -1;
        }
        return 0;
    }
    ssize_t Read(void*, size_t) override { return 0; }
    ssize_t Write(const void*, size_t len) override { return static_cast<ssize_t>(len); }

private:
    std::string path_;
};

// Netlink protocols of the HDMI receiver's driver.
bool IsReceiverProtocol(int protocol) {
    return protocol == 21 || protocol == 22;
}

}  // namespace

void AddMediaDevices(std::vector<std::pair<std::string, DeviceFactory>>& factories) {
    factories.emplace_back("/dev/audiotimer", [](const std::string&) -> std::unique_ptr<Device> {
        // Fixes the epoch before the device exists, so its first tick is counted from a time that
        // has already been set.
        AudioEpochUs();
        return std::make_unique<AudioTimerDevice>();
    });
    for (const char* path : {"/dev/tlv320aic31", "/dev/tlv320aic31b"}) {
        factories.emplace_back(path, [](const std::string& p) -> std::unique_ptr<Device> {
            {
                std::lock_guard<std::mutex> g(Tlv().lock);
                // Checked only when a device is created. One that already exists keeps working
                // after its path is marked absent.
                if (Tlv().absent.count(p))
                    return nullptr;
            }
            return std::make_unique<TlvDevice>(p);
        });
    }
    AddCameraDevice(factories);
}

void SetAudioTimerPeriodUs(uint32_t period_us) {
    // Ticks are always recomputed from the epoch, so a change renumbers them: one second in, 21333
    // us gives tick 46 and 10000 us gives tick 100.
    g_audio_period_us = period_us;
}

uint32_t AudioTimerPeriodUs() {
    return g_audio_period_us;
}

std::vector<TlvRequest> TlvRequests() {
    std::lock_guard<std::mutex> g(Tlv().lock);
    // Returns a copy made under the lock, so the caller can walk it while devices go on logging.
    return Tlv().log;
}

void ClearTlvRequests() {
    std::lock_guard<std::mutex> g(Tlv().lock);
    Tlv().log.clear();
}

void FailTlvRequest(const std::string& path, unsigned long request, int err, int times) {
    std::lock_guard<std::mutex> g(Tlv().lock);
    // Replaces an earlier fault for the same path and request; the remaining counts are not added
    // up.
    Tlv().faults[{path, request}] = TlvFault{err, times};
}

void SetTlvPresent(const std::string& path, bool present) {
    std::lock_guard<std::mutex> g(Tlv().lock);
    if (present)
        Tlv().absent.erase(path);
    else
        Tlv().absent.insert(path);
}

namespace {

// Kept in a directory of the board's own (made on first use).
std::string TimingFile() {
    return detail::BoardSubdir("", "receiver") + "/input_timing";
}

}  // namespace

bool LatestInputTiming(InputTiming* t) {
    const int fd = open(TimingFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only a complete record counts. After a short read the result is false, though *t may already
    // be partly overwritten.
    const bool ok = read(fd, t, sizeof *t) == static_cast<ssize_t>(sizeof *t);
    close(fd);
    return ok;
}

void ClearInputTiming() {
    unlink(TimingFile().c_str());
}

namespace {

std::atomic<int> g_receiver_protocol{0};

}  // namespace

int LastReceiverProtocol() {
    return g_receiver_protocol.load();
}

// The group must be 1 to 32 because it becomes one bit of a 32-bit mask. The timing file is
// written before the message is sent, so a failing socket does not hold back what
// LatestInputTiming reads.
bool ReportInputTiming(const InputTiming& t, int group) {
    if (group < 1 || group > 32)
        return false;
    // The capture of the board follows what its receiver reports.
    detail::WriteFileAtomic(TimingFile(), std::string(reinterpret_cast<const char*>(&t), sizeof t));
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    if (s < 0)
        return false;
    uint8_t msg[NLMSG_HDRLEN + sizeof t] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(msg);
    h->nlmsg_len = sizeof msg;
    h->nlmsg_type = NLMSG_DONE;
    memcpy(msg + NLMSG_HDRLEN, &t, sizeof t);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // Group 1 is bit 0 (mask 0x1) and group 32 is bit 31 (mask 0x80000000).
    to.nl_groups = 1u << (group - 1);
    // The kernel has no user socket at port 0: the multicast is delivered
    // and the send still reports ECONNREFUSED.
    const ssize_t r = sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Worked out before close, which may change errno.
    const bool ok = r == static_cast<ssize_t>(sizeof msg) || (r < 0 && errno == ECONNREFUSED);
    close(s);
    return ok;
}

}  // namespace board

extern "C" int board_socket(int domain, int type, int protocol) {
    if (domain == AF_NETLINK && board::IsReceiverProtocol(protocol)) {
        // The socket is opened on NETLINK_USERSOCK, the protocol ReportInputTiming sends on, so
        // the number the program asked for is kept here for LastReceiverProtocol.
        board::g_receiver_protocol = protocol;
        return socket(AF_NETLINK, type, NETLINK_USERSOCK);
    }
    return socket(domain, type, protocol);
}
