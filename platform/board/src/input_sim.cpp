// Simulated input event devices.
//
// Each plugged-in device (a SimInput) lives in the process that made it and
// is reached through two sequenced-packet sockets in <board dir>/input:
//   event<n>.sock  one connection per open of /dev/input/event<n>: the
//                  device sends one input_event per packet, the program's
//                  writes arrive as packets of whole events;
//   event<n>.ctl   one short connection per EVIOCGLED, and one per write,
//                  answered once the device has handled what was written.
// event<n>.dev holds the device's block of the /proc/bus/input/devices text.
#include <pthread.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "board_sim.h"
#include "input_sim.h"
#include "sim_devices.h"

namespace board {
namespace detail {

namespace {

// Carries input events between simulated devices and programs that open them, over local sockets.
// On the program side the factories connect to a device's socket and EventDevice turns read, write
// and the LED ioctl into packets and short questions. On the device side a SimInput runs a hub
// thread that accepts connections, applies written events to the key and LED state and sends
// accepted ones back to every connection. Calls such as Inject and SetLeds send from the caller's
// thread, so the state is shared under one mutex. The listing is put together from a text block
// that each device writes when plugged in.
std::string InputDir(const std::string& board_dir) {
    return BoardSubdir(board_dir, "input");
}

int Listen(const std::string& path) {
    sockaddr_un a;
    if (!UnixAddress(path, &a))
        return -1;
    // A socket file left behind by an earlier run would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sequenced packets keep their boundaries, so one send at one end is one recv at the other. With
// no device listening this gives -1.
int Connect(const std::string& path) {
    sockaddr_un a;
    if (!UnixAddress(path, &a))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

input_event Stamped(uint16_t type, uint16_t code, int32_t value) {
    input_event e;
    memset(&e, 0, sizeof e);
    timeval tv;
    gettimeofday(&tv, nullptr);
    e.time = tv;
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

// The event number after the prefix: 1 to 3 digits and nothing else.
bool NumberAfter(const std::string& path, size_t from, int* out) {
    // A start past the end gives an empty string and so a refusal.
    const std::string digits = from < path.size() ? path.substr(from) : "";
    // Three digits at most also keep stoi within range.
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return false;
    *out = std::stoi(digits);
    return true;
}

// ---- Program side -------------------------------------------------------------

class EventDevice : public Device {
public:
    EventDevice(int sock, std::string ctl_path) : sock_(sock), ctl_path_(std::move(ctl_path)) {}
    ~EventDevice() override {
        // Only a connection that never reached Opened is closed here; afterwards it lives in the
        // program's own descriptor.
        if (sock_ >= 0)
            close(sock_);
    }

    void Opened(int fd, int flags) override {
        // The program's descriptor becomes the connection itself, so that
        // select and poll see the device's events.
        dup2(sock_, fd);
        // With the spare descriptor gone, the program's close ends the connection, and the hub
        // then reads 0 and drops the client.
        close(sock_);
        sock_ = -1;
        fd_ = fd;
        nonblock_ = (flags & O_NONBLOCK) != 0;
        if (nonblock_)
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    ssize_t Read(void* buf, size_t len) override {
        if (len < sizeof(input_event)) {
            errno = EINVAL;
            return -1;
        }
        size_t done = 0;
        // Only the first event may block; after that the loop takes what is already waiting. With
        // 24-byte events a 100-byte buffer gets at most 4 events, 96 bytes.
        while (done + sizeof(input_event) <= len) {
            input_event e;
            const ssize_t r = recv(fd_, &e, sizeof e, done == 0 && !nonblock_ ? 0 : MSG_DONTWAIT);
            if (r == 0) {
                // Events already gathered are delivered first; the next read reports the
                // unplugging.
                if (done)
                    break;
                errno = ENODEV;  // unplugged
                return -1;
            }
            if (r < 0) {
                // Usually EAGAIN after the last waiting event, which ends a successful read.
                if (done)
                    break;
                // A device unplugged before it took this connection resets
                // it: the device is gone all the same.
                if (errno == ECONNRESET)
                    errno = ENODEV;
                return -1;
            }
            memcpy(static_cast<char*>(buf) + done, &e, sizeof e);
            done += sizeof e;
        }
        return static_cast<ssize_t>(done);
    }

    ssize_t Write(const void* buf, size_t len) override {
        // A trailing partial event is left out and the return value shows it: with 24-byte events,
        // 50 bytes send 48.
        const size_t whole = len - len % sizeof(input_event);
        if (whole == 0) {
            errno = EINVAL;
            return -1;
        }
        // MSG_NOSIGNAL turns a vanished device into an error return, given to the program as
        // ENODEV, instead of a SIGPIPE.
        const ssize_t r = send(fd_, buf, whole, MSG_NOSIGNAL);
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET))
            errno = ENODEV;
        // The input core handles a write before write() returns: what it
        // reports back is readable as soon as the writer looks.
        if (r > 0)
            Ask('S', nullptr);
        return r;
    }

    int Ioctl(unsigned long request, void* arg) override {
        const unsigned long size = _IOC_SIZE(request);
        // The request number contains the caller's buffer size. Clearing that field on both sides
        // lets EVIOCGLED match for any length.
        const unsigned long bare = request & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT);
        if (bare != (EVIOCGLED(0) & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT))) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        uint32_t leds = 0;
        if (!Ask('L', &leds)) {
            errno = ENODEV;
            return -1;
        }
        // The kernel hands out the LED bitmap as longs.
        unsigned long bits[1] = {leds};
        // A short buffer gets only the first bytes of the bitmap, and the return value is the
        // number of bytes copied.
        const size_t n = std::min<size_t>(size, sizeof bits);
        memcpy(arg, bits, n);
        return static_cast<int>(n);
    }

private:
    // One question to the device ('L' the LED state, 'S' once the writes
    // sent before it are handled); the answer's four bytes into `answer`.
    bool Ask(char q, uint32_t* answer) const {
        // Each question has a connection of its own, so answers never mix with the event stream.
        int c = Connect(ctl_path_);
        if (c < 0)
            return false;
        uint32_t v = 0;
        // If the device closes without answering, recv returns 0 and the question counts as
        // failed.
        const bool ok = send(c, &q, 1, MSG_NOSIGNAL) == 1 && recv(c, &v, sizeof v, 0) == sizeof v;
        close(c);
        if (ok && answer)
            *answer = v;
        return ok;
    }

    int sock_;
    // The program's descriptor number, borrowed and not closed here.
    int fd_ = -1;
    bool nonblock_ = false;
    std::string ctl_path_;
};

// /proc/bus/input/devices: the blocks of the devices plugged in now, in
// the order of their event numbers.
class ListingDevice : public Device {
public:
    // The text is fixed at open; a device plugged in later shows up only in a new open.
    explicit ListingDevice(std::string text) : text_(std::move(text)) {}

    ssize_t Read(void* buf, size_t len) override {
        // pos_ never passes the end, so the subtraction cannot wrap; at the end n is 0, which
        // reads as end of file.
        const size_t n = std::min(len, text_.size() - pos_);
        memcpy(buf, text_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    std::string text_;
    size_t pos_ = 0;
};

std::string Listing(const std::string& board_dir) {
    const std::string dir = InputDir(board_dir);
    // Keyed by number, so that event2 comes before event10 whatever order the directory gives.
    std::map<int, std::string> blocks;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            int n;
            // "event" and ".dev" take 9 characters, so a longer name has something between them.
            // The sockets in the same directory fail the suffix test.
            if (name.size() > 9 && name.compare(0, 5, "event") == 0 &&
                name.compare(name.size() - 4, 4, ".dev") == 0 &&
                NumberAfter(name.substr(0, name.size() - 4), 5, &n))
                blocks[n] = ReadWholeFile(dir + "/" + name);
        }
        closedir(d);
    }
    std::string text;
    for (const auto& [n, b] : blocks)
        text += b;
    return text;
}

}  // namespace

void AddInputDevices(FactoryList& factories) {
    factories.emplace_back("/dev/input/event*", [](const std::string& path) -> std::unique_ptr<Device> {
        int n;
        if (!NumberAfter(path, strlen("/dev/input/event"), &n))
            return nullptr;
        const std::string base = InputDir("") + "/event" + std::to_string(n);
        // The connection is made while the path is being opened, so a node without a live device
        // yields no Device at all.
        int sock = Connect(base + ".sock");
        if (sock < 0)
            return nullptr;
        return std::make_unique<EventDevice>(sock, base + ".ctl");
    });
    factories.emplace_back("/proc/bus/input/devices", [](const std::string&) -> std::unique_ptr<Device> {
        return std::make_unique<ListingDevice>(Listing(""));
    });
}

}  // namespace detail

// ---- Device side (the back door) ------------------------------------------------

struct SimInput::Impl {
    int number = 0;
    unsigned caps = 0;
    std::string name;
    std::string base;  // <board dir>/input/event<n>
    int listen_fd = -1;
    int ctl_fd = -1;
    // An eventfd whose only use is to wake the hub's poll for the destructor.
    int wake_fd = -1;
    // Accepts and drains the connections. Started last among the members it uses, and joined
    // before the descriptors are closed.
    std::thread hub;

    // Guards clients, written, leds, keys, reported and stopping. The fields above it are set
    // before the hub starts and then only read until the join.
    mutable std::mutex m;
    // Notified when clients or written change; WaitOpens and WaitWritten sleep on it.
    mutable std::condition_variable cv;
    std::vector<int> clients;
    // Every event programs wrote, including those Apply turned down, until ClearWritten.
    std::vector<input_event> written;
    uint32_t leds = 0;
    // Keys held down now, from both injected and written events.
    std::bitset<KEY_CNT> keys;
    bool reported = false;  // something was reported since the last report end
    bool stopping = false;

    // A full queue drops events, as evdev's buffer does; a connection the
    // program has closed is taken away by the hub thread when it reads 0.
    void Broadcast(const std::vector<input_event>& events) {
        // The caller holds m. Each event is a packet of its own because EventDevice::Read receives
        // one at a time. A failed send skips the rest of the batch for that connection only.
        for (int c : clients) {
            for (const input_event& e : events) {
                if (send(c, &e, sizeof e, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                    break;
            }
        }
    }

    // A written event as the input core handles it; what is reported back.
    void Apply(const input_event& in, std::vector<input_event>* out) {
        // The device's own time replaces whatever time the program wrote.
        input_event e = detail::Stamped(in.type, in.code, in.value);
        bool pass = false;
        switch (in.type) {
        case EV_SYN:
            // A report end with nothing before it is swallowed, so a write that changed nothing
            // wakes no reader.
            if (reported) {
                out->push_back(e);
                reported = false;
            }
            return;
        case EV_KEY:
            // Only changes pass: a second press of a held key is dropped, and a repeat (value 2)
            // passes only while the key is down.
            if ((caps & kInputKey) && in.code < KEY_CNT) {
                const bool down = keys.test(in.code);
                if (in.value == 2)
                    pass = down;
                else if ((in.value != 0) != down) {
                    keys.set(in.code, in.value != 0);
                    pass = true;
                }
            }
            break;
        case EV_REL:
            pass = (caps & kInputRel) && in.value != 0;
            break;
        case EV_ABS:
            pass = (caps & kInputAbs) != 0;
            break;
        case EV_LED:
            // The limit of 32 keeps the shift within the LED word. With leds at 0x1, switching
            // code 1 on gives 0x3 and is reported; writing it again is not.
            if ((caps & kInputLed) && in.code < 32) {
                const uint32_t bit = 1u << in.code;
                const bool on = in.value != 0;
                if (on != ((leds & bit) != 0)) {
                    leds = on ? (leds | bit) : (leds & ~bit);
                    pass = true;
                }
            }
            break;
        default:
            break;
        }
        if (pass) {
            // The writer gets its own accepted events back too, as Broadcast goes to every
            // connection.
            out->push_back(e);
            reported = true;
        }
    }

    // Takes every packet waiting on a client connection.
    void DrainClient(int fd, bool wait) {
        // Runs on the hub thread without m held, since it takes m itself for each packet. `wait`
        // lets only the first recv block.
        for (;;) {
            input_event buf[64];
            const ssize_t r = recv(fd, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
            wait = false;
            if (r <= 0) {
                // EAGAIN means the queue is empty, and EINTR leaves the rest to the next poll
                // round. Anything else, or 0 for a closed peer, ends the connection.
                if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    std::lock_guard<std::mutex> g(m);
                    // AnswerQuery may have dropped this client while Run still has it in its poll
                    // list; the lookup keeps it from being closed twice.
                    auto it = std::find(clients.begin(), clients.end(), fd);
                    if (it != clients.end()) {
                        close(fd);
                        clients.erase(it);
                        cv.notify_all();
                    }
                }
                return;
            }
            // Held for the whole packet, so that an Inject from another thread cannot land between
            // its events and their echoes.
            std::lock_guard<std::mutex> g(m);
            std::vector<input_event> out;
            for (size_t i = 0; i < static_cast<size_t>(r) / sizeof(input_event); ++i) {
                written.push_back(buf[i]);
                Apply(buf[i], &out);
            }
            Broadcast(out);
            cv.notify_all();
        }
    }

    void AnswerQuery() {
        int c = accept4(ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        pollfd p{c, POLLIN, 0};
        char q = 0;
        // The one-second limit keeps a silent caller from stalling the hub, which serves no events
        // meanwhile. An unknown question is closed without an answer, which Ask reports as
        // failure.
        if (poll(&p, 1, 1000) == 1 && recv(c, &q, 1, 0) == 1 && (q == 'L' || q == 'S')) {
            // Writes made before the query count first.
            std::vector<int> now;
            {
                // A copy is walked because DrainClient locks m itself and may erase from clients.
                std::lock_guard<std::mutex> g(m);
                now = clients;
            }
            for (int fd : now)
                DrainClient(fd, false);
            uint32_t v;
            {
                // Read after the draining, so an LED write sent before the question is already in
                // the answer. 'S' gets the same word, and its asker ignores it.
                std::lock_guard<std::mutex> g(m);
                v = leds;
            }
            send(c, &v, sizeof v, MSG_NOSIGNAL);
        }
        close(c);
    }

    void Run() {
        for (;;) {
            // The first three places are fixed and clients start at index 3. The list is rebuilt
            // every round, which picks up connections added or dropped in the last one.
            std::vector<pollfd> fds = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}, {ctl_fd, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> g(m);
                if (stopping)
                    return;
                for (int c : clients)
                    fds.push_back({c, POLLIN, 0});
            }
            // An interrupted poll leaves every revents at 0, so the round falls through and starts
            // again.
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            // Taken before the questions, so a connection accepted in this round is already in
            // clients when AnswerQuery drains them.
            if (fds[1].revents & POLLIN) {
                int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard<std::mutex> g(m);
                    clients.push_back(c);
                    cv.notify_all();
                }
            }
            if (fds[2].revents & POLLIN)
                AnswerQuery();
            for (size_t i = 3; i < fds.size(); ++i) {
                // Any flag counts, not only POLLIN: a hang-up has to reach recv for the client to
                // be removed.
                if (fds[i].revents)
                    DrainClient(fds[i].fd, false);
            }
        }
    }
};

// Brings the device up in the order its users need: both sockets listen first, then the hub
// starts, and the listing block is written last, so that a device found in the listing can already
// be opened. If a socket or the eventfd cannot be made, the process aborts.
SimInput::SimInput(int number, const std::string& name, const std::string& handlers, unsigned caps,
                   const std::string& extra, const std::string& board_dir)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.number = number;
    d.caps = caps;
    d.name = name;
    d.base = detail::InputDir(board_dir) + "/event" + std::to_string(number);
    d.listen_fd = detail::Listen(d.base + ".sock");
    d.ctl_fd = detail::Listen(d.base + ".ctl");
    d.wake_fd = eventfd(0, EFD_CLOEXEC);
    if (d.listen_fd < 0 || d.ctl_fd < 0 || d.wake_fd < 0) {
        fprintf(stderr, "board stand-in: cannot serve %s: %s\n", d.base.c_str(), strerror(errno));
        abort();
    }
    d.hub = std::thread([&d] { d.Run(); });
    // Linux limits a thread name to 15 characters; the prefix takes 9, which leaves room for the
    // number.
    pthread_setname_np(d.hub.native_handle(), ("sim-input" + std::to_string(d.number)).c_str());

    // The device's block of /proc/bus/input/devices; the kernel ends the
    // handler line with a blank.
    char head[512];
    // For number 3 the product reads 1003, and a keyboard's handler line ends in "event3 ". The
    // text is cut at 511 characters.
    snprintf(head, sizeof head,
             "I: Bus=0003 Vendor=1a2c Product=%04x Version=0110\n"
             "N: Name=\"%s\"\n"
             "P: Phys=usb-sim-1.%d/input0\n"
             "S: Sysfs=/devices/platform/usb/input/input%d\n"
             "U: Uniq=\n"
             "H: Handlers=%s%sevent%d \n"
             "B: PROP=0\n",
             0x1000 + number, name.c_str(), number, number, handlers.c_str(), handlers.empty() ? "" : " ", number);
    // `extra` supplies its own line ends; the newline added here is the blank line that separates
    // blocks.
    detail::WriteFileAtomic(d.base + ".dev", std::string(head) + extra + "\n");
}

SimInput::~SimInput() {
    Impl& d = *impl_;
    // The listing entry goes first, so new readers stop finding the device while it is being taken
    // down.
    unlink((d.base + ".dev").c_str());
    {
        std::lock_guard<std::mutex> g(d.m);
        d.stopping = true;
    }
    uint64_t one = 1;
    ssize_t r = write(d.wake_fd, &one, sizeof one);
    (void)r;
    // The hub uses all the descriptors closed below, so it must have ended before their numbers
    // can be reused.
    d.hub.join();
    close(d.listen_fd);
    close(d.ctl_fd);
    close(d.wake_fd);
    unlink((d.base + ".sock").c_str());
    unlink((d.base + ".ctl").c_str());
    std::lock_guard<std::mutex> g(d.m);
    for (int c : d.clients) {
        // Ends the connection for the peer even if another process inherited a copy of this
        // descriptor; the program's next read then fails with ENODEV.
        shutdown(c, SHUT_RDWR);
        close(c);
    }
    d.clients.clear();
}

int SimInput::Number() const {
    return impl_->number;
}

std::string SimInput::NodeName() const {
    return "event" + std::to_string(impl_->number);
}

// Sends events as if the hardware had made them. They bypass Apply, so neither capabilities nor
// repeated states filter them, and the caller supplies its own SYN_REPORT.
void SimInput::Inject(const std::vector<InputEventRec>& events) {
    Impl& d = *impl_;
    std::vector<input_event> out;
    for (const InputEventRec& r : events) {
        input_event e = detail::Stamped(r.type, r.code, r.value);
        // A time of 0 and 0 means now; any other is passed on unchanged.
        if (r.sec || r.usec) {
            e.time.tv_sec = r.sec;
            e.time.tv_usec = r.usec;
        }
        out.push_back(e);
    }
    std::lock_guard<std::mutex> g(d.m);
    for (const input_event& e : out) {
        // Keeps the key state current for Apply, which compares later written key events with it.
        // A repeat is no change of state.
        if (e.type == EV_KEY && e.code < KEY_CNT && e.value != 2)
            d.keys.set(e.code, e.value != 0);
    }
    d.Broadcast(out);
}

void SimInput::Key(int code, int value) {
    Inject({{EV_KEY, static_cast<uint16_t>(code), value}, {EV_SYN, SYN_REPORT, 0}});
}

// Press and release go out as two reports, each with its own SYN_REPORT.
void SimInput::Tap(int code) {
    Key(code, 1);
    Key(code, 0);
}

// Axes that did not move are left out; with all three at 0 a lone SYN_REPORT is sent.
void SimInput::Move(int dx, int dy, int wheel) {
    std::vector<InputEventRec> ev;
    if (dx)
        ev.push_back({EV_REL, REL_X, dx});
    if (dy)
        ev.push_back({EV_REL, REL_Y, dy});
    if (wheel)
        ev.push_back({EV_REL, REL_WHEEL, wheel});
    ev.push_back({EV_SYN, SYN_REPORT, 0});
    Inject(ev);
}

uint32_t SimInput::Leds() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->leds;
}

// Changes the LEDs from the device's side, reporting only the differences among the first 16
// codes: from 0x1 to 0x2 sends LED 0 off, LED 1 on and one SYN_REPORT. Without a difference
// nothing is sent, and written stays untouched.
void SimInput::SetLeds(uint32_t bits) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> g(d.m);
    std::vector<input_event> out;
    for (uint16_t code = 0; code < 16; ++code) {
        const uint32_t bit = 1u << code;
        if ((d.leds & bit) != (bits & bit))
            out.push_back(detail::Stamped(EV_LED, code, (bits & bit) ? 1 : 0));
    }
    d.leds = bits;
    if (!out.empty()) {
        out.push_back(detail::Stamped(EV_SYN, SYN_REPORT, 0));
        d.Broadcast(out);
    }
}

std::vector<input_event> SimInput::Written() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->written;
}

void SimInput::ClearWritten() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->written.clear();
}

// Counts connections the hub has accepted. A program's open or close shows only after the hub has
// handled it, hence WaitOpens.
int SimInput::Opens() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return static_cast<int>(impl_->clients.size());
}

// Waits for at least n connections, returning true at once if they are there and false on timeout.
// It cannot wait for the number to fall.
bool SimInput::WaitOpens(int n, int timeout_ms) const {
    std::unique_lock<std::mutex> g(impl_->m);
    return impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                              [&] { return static_cast<int>(impl_->clients.size()) >= n; });
}

// n counts single events since the last ClearWritten, SYN events included: an LED change with its
// report end is 2.
bool SimInput::WaitWritten(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> g(impl_->m);
    return impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return impl_->written.size() >= n; });
}

// The LED capability makes Apply keep and echo LED writes, which EVIOCGLED then reads back.
std::unique_ptr<SimInput> PlugKeyboard(int number, const std::string& name, const std::string& board_dir) {
    return std::make_unique<SimInput>(number, name, "sysrq kbd leds", kInputKey | kInputLed, "B: EV=120013\n",
                                      board_dir);
}

// Without the LED capability a written LED event is recorded in written but neither kept nor
// echoed.
std::unique_ptr<SimInput> PlugMouse(int number, int mouse_index, const std::string& name,
                                    const std::string& board_dir) {
    return std::make_unique<SimInput>(number, name, "mouse" + std::to_string(mouse_index), kInputKey | kInputRel,
                                      "B: EV=17\n", board_dir);
}

// `extra` follows the EV line in the listing, so each line in it needs its own newline.
std::unique_ptr<SimInput> PlugTouch(int number, const std::string& name, const std::string& handlers,
                                    const std::string& extra, const std::string& board_dir) {
    return std::make_unique<SimInput>(number, name, handlers, kInputKey | kInputAbs, "B: EV=b\n" + extra, board_dir);
}

std::string InputDevicesListing(const std::string& board_dir) {
    return detail::Listing(board_dir);
}

}  // namespace board
