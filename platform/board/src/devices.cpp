// The device layer on the host: dispatch of board paths to simulated
// devices, and the built-in devices (frame interrupts, frame buffers, the
// register space through /dev/mem).
#include <pthread.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_dev.h"
#include "board_sim.h"
#include "clock.h"
#include "media_devices.h"
#include "sim_devices.h"
#include "lines.h"

namespace board {

// The base versions of these four calls fail with an errno, so a device overrides only the calls
// it supports.
ssize_t Device::Read(void*, size_t) {
    errno = EINVAL;
    return -1;
}

ssize_t Device::Write(const void*, size_t) {
    errno = EINVAL;
    return -1;
}

int Device::Ioctl(unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

void* Device::Mmap(size_t, int, int, off_t) {
    errno = ENODEV;
    return MAP_FAILED;
}

namespace {

// ---- Registry of simulated devices and of open descriptors -----------------

struct Registry {
    std::mutex lock;
    // Searched from the back, so a later entry wins over an earlier one with a matching pattern.
    std::vector<std::pair<std::string, DeviceFactory>> factories;
    // Keyed by the descriptor given to the caller. The shared pointer keeps a device alive for a
    // call still running in one thread while another closes the descriptor.
    std::map<int, std::shared_ptr<Device>> open;
};

Registry& Reg();

// The lock is dropped before the caller uses the device, so a blocking read doesn't stall other
// opens and closes. A null result means the descriptor belongs to the system.
std::shared_ptr<Device> Find(int fd) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}

// A star counts only as the last character. "/dev/fb*" compares the first seven characters, so
// "/dev/fb0" matches but so does "/dev/fbx"; the factory must check the rest and return null for
// names it doesn't accept.
bool Matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

// Asked only when no factory produced a device. Paths outside /dev and the few plain nodes below
// go to the system; other /dev names end in ENOENT, so a host device is not opened by mistake.
bool PassedToSystem(const std::string& path) {
    if (path.compare(0, 5, "/dev/") != 0)
        return true;
    static const char* const kPlain[] = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/ptmx"};
    for (const char* p : kPlain) {
        if (path == p)
            return true;
    }
    return path.compare(0, 9, "/dev/pts/") == 0 || path.compare(0, 9, "/dev/shm/") == 0;
}

// ---- Frame interrupts -----------------------------------------------------------

class IrqDevice;

// One ticker thread per process, running while an interrupt device is open.
class IrqHub {
public:
    void Add(IrqDevice* d);
    void Remove(IrqDevice* d);
    std::vector<InterruptReader> Readers();

private:
    void Run(int64_t last);

    // Guards the three members below. It is held while ticks are delivered, so a device that has
    // been removed gets no more. The order is this lock first, then the device's own; a device
    // must not call the hub while holding its lock.
    std::mutex lock_;
    std::set<IrqDevice*> devs_;
    std::thread thread_;
    bool running_ = false;
};

// Allocated once and never destroyed, so a ticker still running at process exit doesn't lose its
// hub.
IrqHub& Hub() {
    static IrqHub* h = new IrqHub;
    return *h;
}

// An interrupt line with two ways of reading. A blocking read sleeps on the eventfd until the
// ticker calls Deliver, and compares `delivered_` with `taken_`. A non-blocking read asks the
// clock directly and compares the frame with `seen_`. Both pass through Count for the statistics.
class IrqDevice : public Device {
public:
    explicit IrqDevice(std::string path) : path_(std::move(path)) {}

    void Opened(int fd, int flags) override {
        fd_ = fd;
        nonblock_ = (flags & O_NONBLOCK) != 0;
        // Set before joining the hub, so a non-blocking read reports only ticks that come after
        // the open.
        seen_ = CurrentFrame();
        Hub().Add(this);
    }

    void Closing() override {
        // The order matters. Once Remove returns, no Deliver can reach this device; then
        // `closing_` is set, and only then is the reader woken, so that it finds the flag and
        // leaves its loop instead of sleeping again.
        Hub().Remove(this);
        {
            std::lock_guard<std::mutex> g(lock_);
            closing_ = true;
        }
        // Wake a reader still blocked on this descriptor.
        uint64_t one = 1;
        ssize_t r = write(fd_, &one, sizeof one);
        (void)r;
    }

    ssize_t Read(void* buf, size_t len) override {
        if (len < sizeof(Tick)) {
            errno = EINVAL;
            return -1;
        }
        if (nonblock_)
            return ReadLatched(buf);
        uint64_t n;
        for (;;) {
            // Reading an eventfd returns its whole count and sets it to zero, so several pending
            // ticks wake the reader once and it gets the newest.
            ssize_t r = read(fd_, &n, sizeof n);  // blocks until a tick is pending
            if (r < 0 && errno == EINTR)
                continue;
            if (r != static_cast<ssize_t>(sizeof n))
                return -1;
            std::lock_guard<std::mutex> g(lock_);
            // A tick delivered between the wake-up and the lock was taken
            // with the earlier one: its own wake-up finds nothing new.
            if (delivered_ == taken_ && !closing_)
                continue;
            taken_ = delivered_;
            Count(latest_.frame_num);
            memcpy(buf, &latest_, sizeof latest_);
            return sizeof latest_;
        }
    }

    // A non-blocking read takes the interrupt as the hardware latched it:
    // the newest tick of the clock since the last read, however late the
    // reader (or this process's ticker) runs.
    ssize_t ReadLatched(void* buf) {
        // The result is ignored, since the clock decides whether there is a tick. The eventfd was
        // opened non-blocking here, so an empty one doesn't hold up the read.
        uint64_t n;
        ssize_t r = read(fd_, &n, sizeof n);  // keeps the descriptor's readiness in step
        (void)r;
        const detail::ClockView v = detail::ReadClock();
        const int64_t k = FrameOf(v);
        std::lock_guard<std::mutex> g(lock_);
        if (k < seen_)
            seen_ = k;  // the clock was reset
        // Also the outcome right after a reset. With `seen_` at 500 and the clock back at frame 3,
        // `seen_` becomes 3, this read gives EAGAIN, and frame 4 is the next to be reported.
        if (k == seen_) {
            errno = EAGAIN;
            return -1;
        }
        seen_ = k;
        const Tick t = v.RecordOf(static_cast<uint64_t>(k));
        Count(t.frame_num);
        memcpy(buf, &t, sizeof t);
        return sizeof t;
    }

    InterruptReader Reader() {
        std::lock_guard<std::mutex> g(lock_);
        return InterruptReader{path_, fd_, reads_, missed_};
    }

    // The whole part of the phase, so 12.7 is frame 12. A phase below zero counts as frame 0.
    static int64_t FrameOf(const detail::ClockView& v) {
        const double p = v.PhaseAt(detail::MonoNow());
        return p <= 0.0 ? 0 : static_cast<int64_t>(std::floor(p));
    }
    static int64_t CurrentFrame() { return FrameOf(detail::ReadClock()); }

    // Called by the ticker with the hub lock held. The tick is stored before the eventfd is
    // written, so a reader woken by the write finds it in place.
    void Deliver(const Tick& t) {
        {
            std::lock_guard<std::mutex> g(lock_);
            latest_ = t;
            ++delivered_;
        }
        uint64_t one = 1;
        ssize_t r = write(fd_, &one, sizeof one);
        (void)r;
    }

    int fd() const { return fd_; }
    bool nonblock() const { return nonblock_; }

private:
    // A read of frame `frame` (lock held): the ticks since the last read
    // that were never read are missed.
    void Count(uint32_t frame) {
        // Unsigned, so it stays right when the frame number wraps. Frame 10 after 7 gives a gap of
        // 3 and two missed ticks. A step back, as from 500 to 5 after a reset, gives a huge gap,
        // which the upper limit keeps out of the count. The first read has no predecessor and
        // misses nothing.
        const uint32_t gap = frame - last_read_;
        if (reads_ > 0 && gap > 1 && gap < 0x80000000u)
            missed_ += gap - 1;
        last_read_ = frame;
        ++reads_;
    }

    std::string path_;
    int fd_ = -1;
    bool nonblock_ = false;
    std::mutex lock_;
    Tick latest_{};
    uint64_t delivered_ = 0;  // ticks delivered, and the count at the last blocking read
    uint64_t taken_ = 0;
    bool closing_ = false;  // a reader woken by the close returns the last tick
    int64_t seen_ = 0;  // frame of the last non-blocking read (or of the open)
    uint32_t last_read_ = 0;
    uint64_t reads_ = 0;
    uint64_t missed_ = 0;
};

// The first device starts the ticker, and later ones share it.
void IrqHub::Add(IrqDevice* d) {
    std::lock_guard<std::mutex> g(lock_);
    devs_.insert(d);
    if (!running_) {
        // Assigning to a std::thread that is still joinable would terminate the process.
        if (thread_.joinable())
            thread_.join();
        running_ = true;
        // The first tick counted is the one after this open, even when the
        // thread gets to run only later.
        const detail::ClockView v = detail::ReadClock();
        const double p = v.PhaseAt(detail::MonoNow());
        const int64_t last = p <= 0.0 ? 0 : static_cast<int64_t>(std::floor(p));
        thread_ = std::thread([this, last] { Run(last); });
        pthread_setname_np(thread_.native_handle(), "sim-frame-irq");
    }
}

std::vector<InterruptReader> IrqHub::Readers() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<InterruptReader> out;
    for (IrqDevice* d : devs_)
        out.push_back(d->Reader());
    return out;
}

// Removing the last device stops the ticker and waits for it to end; otherwise the thread goes on
// for the remaining devices.
void IrqHub::Remove(IrqDevice* d) {
    std::thread stopped;
    {
        std::lock_guard<std::mutex> g(lock_);
        devs_.erase(d);
        if (!devs_.empty() || !running_)
            return;
        running_ = false;
        // The thread is moved out so that it can be joined without the lock. Run takes the lock on
        // each turn to look at `running_`, so joining inside would deadlock.
        stopped = std::move(thread_);
    }
    // Comes after `running_` is cleared. It raises the clock's generation, so even a ticker that
    // has read the clock but not yet gone to sleep finds its generation outdated and returns at
    // once.
    detail::WakeClockWaiters();
    if (stopped.joinable())
        stopped.join();
}

// Each turn reads the clock, delivers the newest tick if it is later than `last`, and otherwise
// sleeps until the next tick or a clock change. `last` is the newest frame already dealt with.
void IrqHub::Run(int64_t last) {
    constexpr int64_t kMaxWait = 100000000;  // re-read the clock at least every 100 ms
    // Wake at the tick, not up to the default 50 us of timer slack later:
    // readers (the frame-sync daemon) measure against the tick's time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        const detail::ClockView v = detail::ReadClock();
        const int64_t now = detail::MonoNow();
        const double p = v.PhaseAt(now);
        const int64_t k = p <= 0.0 ? 0 : static_cast<int64_t>(std::floor(p));
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!running_)
                return;
            if (k < last)
                last = k;  // the clock was reset
            if (k > last) {
                // A late ticker delivers only the newest tick, as a driver
                // does with one pending interrupt.
                last = k;
                const Tick t = v.RecordOf(static_cast<uint64_t>(k));
                for (IrqDevice* d : devs_)
                    d->Deliver(t);
                // Goes round without sleeping, because delivery takes time and `now` is out of
                // date.
                continue;
            }
        }
        int64_t wait = kMaxWait;
        // In manual mode no tick has a due time, so only a clock change or the 100 ms limit ends
        // the wait. Otherwise it lasts until tick `last + 1`, which at 60 Hz and normal speed is
        // at most about 16.7 ms. The minimum of 1000 ns is needed because WaitClockChange returns
        // immediately for zero or less, which would make this loop spin.
        if (!v.manual)
            wait = std::min(kMaxWait, std::max<int64_t>(v.MonoOfTick(static_cast<uint64_t>(last + 1)) - now, 1000));
        // Passing the generation of the snapshot closes the gap between reading and sleeping: if
        // the clock has changed since, the wait ends at once.
        detail::WaitClockChange(v.gen, wait);
    }
}

// ---- Frame buffers --------------------------------------------------------------

struct FbModel {
    // Belongs to the frame-buffer number, not to a descriptor, so settings and pixels outlast a
    // close. `memory` stays empty until the first mapping.
    FbState state;
    std::vector<uint8_t> memory;
};

std::mutex& FbLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Map nodes don't move on insertion, so a reference to one model stays valid when another is
// added.
std::map<int, FbModel>& Fbs() {
    static auto* m = new std::map<int, FbModel>;
    return *m;
}

FbState DefaultFb() {
    FbState s;
    memset(&s, 0, sizeof s);
    s.var.xres = s.var.xres_virtual = 1920;
    s.var.yres = s.var.yres_virtual = 1080;
    s.var.bits_per_pixel = 32;
    s.layer.BufMode = HIFB_LAYER_BUF_DOUBLE;
    return s;
}

// The caller must hold FbLock. An unknown number gets a default model here, so its state can be
// queried before anyone opens it.
FbModel& FbOf(int n) {
    auto& m = Fbs();
    auto it = m.find(n);
    if (it == m.end())
        it = m.emplace(n, FbModel{DefaultFb(), {}}).first;
    return it->second;
}

class FbDevice : public Device {
public:
    explicit FbDevice(int n) : n_(n) {}

    void Opened(int, int) override {
        std::lock_guard<std::mutex> g(FbLock());
        ++FbOf(n_).state.open_count;
    }

    void Closing() override {
        std::lock_guard<std::mutex> g(FbLock());
        --FbOf(n_).state.open_count;
    }

    // Requests that can be refused are copied to a local and checked before the state is touched,
    // so a failing call leaves the old settings.
    int Ioctl(unsigned long req, void* arg) override {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        std::lock_guard<std::mutex> g(FbLock());
        FbState& s = FbOf(n_).state;
        switch (req) {
        case FBIOGET_VSCREENINFO:
            memcpy(arg, &s.var, sizeof s.var);
            return 0;
        case FBIOPUT_VSCREENINFO: {
            fb_var_screeninfo v;
            memcpy(&v, arg, sizeof v);
            // The visible area must lie inside the virtual one. With 1080 lines shown out of 2160
            // virtual ones, a `yoffset` of 1080 is accepted and 1081 gives EINVAL.
            const bool fits = v.xres > 0 && v.yres > 0 && v.xres + v.xoffset <= v.xres_virtual &&
                              v.yres + v.yoffset <= v.yres_virtual;
            if (!fits || (v.bits_per_pixel != 16 && v.bits_per_pixel != 32)) {
                errno = EINVAL;
                return -1;
            }
            s.var = v;
            return 0;
        }
        case FBIOGET_FSCREENINFO: {
            fb_fix_screeninfo f;
            memset(&f, 0, sizeof f);
            snprintf(f.id, sizeof f.id, "hifb%d", n_);
            // Derived from the current mode. The default gives 1920 * 32 / 8 = 7680 bytes a line
            // and 7680 * 1080 = 8294400 bytes in all.
            f.line_length = s.var.xres_virtual * s.var.bits_per_pixel / 8;
            f.smem_len = f.line_length * s.var.yres_virtual;
            memcpy(arg, &f, sizeof f);
            return 0;
        }
        case FBIOGET_SCREEN_ORIGIN_HIFB:
            memcpy(arg, &s.origin, sizeof s.origin);
            return 0;
        case FBIOPUT_SCREEN_ORIGIN_HIFB: {
            HIFB_POINT_S pt;
            memcpy(&pt, arg, sizeof pt);
            if (pt.s32XPos < 0 || pt.s32YPos < 0) {
                errno = EINVAL;
                return -1;
            }
            s.origin = pt;
            return 0;
        }
        case FBIOGET_LAYER_INFO:
            memcpy(arg, &s.layer, sizeof s.layer);
            return 0;
        case FBIOPUT_LAYER_INFO: {
            HIFB_LAYER_INFO_S in;
            memcpy(&in, arg, sizeof in);
            // The mask selects which groups of fields to take; the others keep their values. The
            // buffer mode is the only group that can be refused, so it is checked first, before
            // anything has changed.
            if (in.u32Mask & HIFB_LAYERMASK_BUFMODE) {
                if (in.BufMode < HIFB_LAYER_BUF_DOUBLE || in.BufMode > HIFB_LAYER_BUF_DOUBLE_IMMEDIATE) {
                    errno = EINVAL;
                    return -1;
                }
                s.layer.BufMode = in.BufMode;
            }
            if (in.u32Mask & HIFB_LAYERMASK_POS) {
                s.layer.s32XPos = in.s32XPos;
                s.layer.s32YPos = in.s32YPos;
            }
            if (in.u32Mask & HIFB_LAYERMASK_CANVASSIZE) {
                s.layer.u32CanvasWidth = in.u32CanvasWidth;
                s.layer.u32CanvasHeight = in.u32CanvasHeight;
            }
            if (in.u32Mask & HIFB_LAYERMASK_DISPSIZE) {
                s.layer.u32DisplayWidth = in.u32DisplayWidth;
                s.layer.u32DisplayHeight = in.u32DisplayHeight;
            }
            if (in.u32Mask & HIFB_LAYERMASK_SCREENSIZE) {
                s.layer.u32ScreenWidth = in.u32ScreenWidth;
                s.layer.u32ScreenHeight = in.u32ScreenHeight;
            }
            s.layer.u32Mask = in.u32Mask;
            return 0;
        }
        case FBIOGET_MDDRDETECT_HIFB:
            memcpy(arg, &s.ddr_zone, sizeof s.ddr_zone);
            return 0;
        case FBIOPUT_MDDRDETECT_HIFB: {
            HIFB_DDRZONE_S z;
            memcpy(&z, arg, sizeof z);
            // The zone must end within 32 sections: start 30 with 2 sections passes, start 31 with
            // 2 doesn't.
            if (z.u32StartSection + z.u32ZoneNums > 32) {
                errno = EINVAL;
                return -1;
            }
            s.ddr_zone = z;
            return 0;
        }
        case FBIOGET_COMPRESSION_HIFB:
            memcpy(arg, &s.compression, sizeof s.compression);
            return 0;
        case FBIOPUT_COMPRESSION_HIFB: {
            int on;
            memcpy(&on, arg, sizeof on);
            s.compression = on ? 1 : 0;
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
        }
    }

    // Hands out a pointer into the model's own memory, so all mappings of one buffer in this
    // process share the same pixels. The range asked for must fit the current virtual size.
    void* Mmap(size_t len, int, int, off_t offset) override {
        std::lock_guard<std::mutex> g(FbLock());
        FbModel& m = FbOf(n_);
        const size_t need = static_cast<size_t>(m.state.var.xres_virtual) * m.state.var.yres_virtual *
                            (m.state.var.bits_per_pixel / 8);
        if (offset < 0 || static_cast<size_t>(offset) + len > need) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // The memory of a frame buffer is sized once and never moves, so
        // earlier mappings stay valid.
        if (m.memory.empty())
            m.memory.resize(need);
        // Reached when the mode has grown since the first mapping. Resizing could move the vector
        // and leave earlier pointers dangling, so the call fails instead.
        if (m.memory.size() < need) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        return m.memory.data() + offset;
    }

private:
    int n_;
};

// ---- Register space --------------------------------------------------------------

class MemDevice : public Device {
public:
    void* Mmap(size_t len, int, int, off_t offset) override {
        // off_t is 32 bits on the board and 64 on the host.
        if (offset < 0 || (static_cast<uint64_t>(offset) >> 32) != 0 || (offset & 0xFFF) != 0 ||
            !IsRegisterAddress(static_cast<uint32_t>(offset), static_cast<uint32_t>(len))) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // Points straight into the register storage. Writes through it make no call, which is why
        // board_munmap reports them afterwards.
        return const_cast<uint32_t*>(RegisterPointer(static_cast<uint32_t>(offset)));
    }
};

// Accepts one to three decimal digits up to the end of the string, which keeps the value at 999 or
// less and out of overflow. Nothing after the prefix, a letter or a fourth digit fails. Leading
// zeros pass, so "/dev/fb00" names the same buffer as "/dev/fb0".
bool ParseNumber(const std::string& s, size_t from, int* out) {
    if (from >= s.size() || s.size() - from > 3)
        return false;
    int v = 0;
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// The built-in devices are entered on first use, ahead of whatever RegisterDevice adds, so added
// devices can replace them.
Registry& Reg() {
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->factories.emplace_back("/dev/interrupt*", [](const std::string& path) -> std::unique_ptr<Device> {
            int n;
            if (!ParseNumber(path, strlen("/dev/interrupt"), &n) || n > 31)
                return nullptr;
            return std::make_unique<IrqDevice>(path);
        });
        // Needs its own entry because the name doesn't begin with "/dev/interrupt".
        reg->factories.emplace_back("/dev/viinterrupt", [](const std::string& path) -> std::unique_ptr<Device> {
            return std::make_unique<IrqDevice>(path);
        });
        reg->factories.emplace_back("/dev/fb*", [](const std::string& path) -> std::unique_ptr<Device> {
            int n;
            if (!ParseNumber(path, strlen("/dev/fb"), &n) || n > 7)
                return nullptr;
            return std::make_unique<FbDevice>(n);
        });
        reg->factories.emplace_back("/dev/mem", [](const std::string&) -> std::unique_ptr<Device> {
            return std::make_unique<MemDevice>();
        });
        AddMediaDevices(reg->factories);
        detail::AddInputDevices(reg->factories);
        detail::AddSerialDevices(reg->factories);
        // Only the spidev node of an SPI-wired DAC exists.
        reg->factories.emplace_back("/dev/spidev*", detail::MakeSpidev);
        return reg;
    }();
    return *r;
}

// Mappings of /dev/mem handed out, so that the unmap tells the register
// models what may have been written.
std::mutex& MapLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// From the start address of a mapping to its register offset and length.
std::map<void*, std::pair<uint32_t, size_t>>& RegMaps() {
    static auto* m = new std::map<void*, std::pair<uint32_t, size_t>>;
    return *m;
}

}  // namespace

// Affects later opens only; descriptors already open keep their device.
void RegisterDevice(const std::string& pattern, DeviceFactory factory) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.factories.emplace_back(pattern, std::move(factory));
}

FbState Fb(int n) {
    std::lock_guard<std::mutex> g(FbLock());
    return FbOf(n).state;
}

void ResetFb() {
    std::lock_guard<std::mutex> g(FbLock());
    for (auto& [n, m] : Fbs()) {
        // Devices still open will each count down when they close, so the count must survive the
        // reset. The memory is left alone too, since callers may still have it mapped.
        const int opened = m.state.open_count;
        m.state = DefaultFb();
        m.state.open_count = opened;
    }
}

std::vector<InterruptReader> InterruptReaders() {
    return Hub().Readers();
}

}  // namespace board

using board::Device;

extern "C" {

int board_open(const char* path, int flags) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    const std::string p = path;
    std::unique_ptr<Device> dev;
    {
        board::Registry& r = board::Reg();
        std::lock_guard<std::mutex> g(r.lock);
        // Newest entry first. A factory that returns null passes the path on to older entries.
        // Factories run with the registry lock held, so they must not open or register devices
        // themselves.
        for (auto it = r.factories.rbegin(); it != r.factories.rend() && !dev; ++it) {
            if (board::Matches(it->first, p))
                dev = it->second(p);
        }
    }
    if (!dev) {
        if (board::PassedToSystem(p))
            return open(path, flags, 0666);
        errno = ENOENT;
        return -1;
    }
    // The eventfd gives the simulated device a real descriptor: its number can't clash with the
    // system's, and it can be polled. Blocking or not follows the caller's flags.
    int efd = eventfd(0, EFD_CLOEXEC | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (efd < 0)
        return -1;
    std::shared_ptr<Device> shared(std::move(dev));
    {
        board::Registry& r = board::Reg();
        std::lock_guard<std::mutex> g(r.lock);
        r.open[efd] = shared;
    }
    // Called after the registry lock is released, with the device already findable under its
    // descriptor.
    shared->Opened(efd, flags);
    return efd;
}

int board_close(int fd) {
    std::shared_ptr<Device> dev;
    {
        board::Registry& r = board::Reg();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.open.find(fd);
        if (it != r.open.end()) {
            // The entry goes first, so no new call finds the device. The descriptor is closed
            // last, so the system can't hand out the same number while the device is still closing
            // and writing to it.
            dev = it->second;
            r.open.erase(it);
        }
    }
    if (dev)
        dev->Closing();
    return close(fd);
}

// The read, write and ioctl calls share one pattern: a simulated device answers if the descriptor
// has one, and otherwise the system does.
ssize_t board_read(int fd, void* buf, size_t len) {
    if (auto dev = board::Find(fd))
        return dev->Read(buf, len);
    return read(fd, buf, len);
}

ssize_t board_write(int fd, const void* buf, size_t len) {
    if (auto dev = board::Find(fd))
        return dev->Write(buf, len);
    return write(fd, buf, len);
}

int board_ioctl(int fd, unsigned long request, void* arg) {
    if (auto dev = board::Find(fd))
        return dev->Ioctl(request, arg);
    return ioctl(fd, request, arg);
}

void* board_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    auto dev = board::Find(fd);
    if (!dev)
        return mmap(addr, len, prot, flags, fd, offset);
    void* p = dev->Mmap(len, prot, flags, offset);
    // Only mappings of the register space are recorded. The type is checked as well because an
    // offset into another device could happen to look like a register address.
    if (p != MAP_FAILED && board::IsRegisterAddress(static_cast<uint32_t>(offset), static_cast<uint32_t>(len)) &&
        dynamic_cast<board::MemDevice*>(dev.get())) {
        std::lock_guard<std::mutex> g(board::MapLock());
        board::RegMaps()[p] = {static_cast<uint32_t>(offset), len};
    }
    return p;
}

// Three cases in turn: a register mapping, an address inside frame-buffer memory, and a real
// mapping for the system. A register mapping is recognised only by the exact address that
// board_mmap returned.
int board_munmap(void* addr, size_t len) {
    std::pair<uint32_t, size_t> reg{0, 0};
    bool ours = false;
    {
        std::lock_guard<std::mutex> g(board::MapLock());
        auto it = board::RegMaps().find(addr);
        if (it != board::RegMaps().end()) {
            reg = it->second;
            ours = true;
            board::RegMaps().erase(it);
        }
    }
    if (ours) {
        // Reports the full length recorded at the mapping, whatever `len` says, and after MapLock
        // is released. Nothing is unmapped, since the storage belongs to the register model.
        board::NotifyRegistersWritten(reg.first, static_cast<uint32_t>(reg.second));
        return 0;
    }
    // Simulated frame-buffer memory stays with its device; only real
    // mappings go back to the system.
    {
        std::lock_guard<std::mutex> g(board::FbLock());
        for (auto& [n, m] : board::Fbs()) {
            const uint8_t* b = m.memory.data();
            if (!m.memory.empty() && addr >= b && addr < b + m.memory.size())
                return 0;
        }
    }
    return munmap(addr, len);
}

}  // extern "C"
