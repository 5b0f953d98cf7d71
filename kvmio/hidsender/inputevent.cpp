// The input loop of hidsender: devices, keyboard, mouse and touch events,
// hot keys, releases of the selected source, LED sync and pointer frames.
#include "inputevent.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "board_dev.h"
#include "hidsender.h"
#include "kvm_shared.h"

namespace hidsender {

namespace {

// Turns events from keyboards, mice and touch panels into short byte frames for the selected
// source, or for the menu while one is up. RunLoop waits in select on the devices and a wake
// descriptor, then hands each readable device to its handler under StateLock. Frames in the
// source's own format pass through SendFrame, which records the last key and pointer state and its
// destination, so ResendHeld can repeat it and ReleaseHeldUnlessAt can undo it after a switch.
// User sources get another format from user_send_mk. Loop state sits in st_, wiped at each start;
// devices must be opened before listenInputFd runs.
void SleepMs(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

bool StartsWith(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The event's own time stamp in milliseconds, so gaps between taps measure when the panel was
// touched and not when the loop got round to reading. 2 s and 250000 us give 2250.
int64_t EventMs(const input_event& e) {
    return static_cast<int64_t>(e.time.tv_sec) * 1000 + e.time.tv_usec / 1000;
}

// Low byte first: 1920 (0x0780) is stored as 80 07. Higher bits than the low 16 are dropped.
void PutU16(char* at, int v) {
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>((v >> 8) & 0xFF);
}

// Writes the four header bytes and nothing else. The button mask in byte 4 must survive, because
// operationEvent puts the header again on a frame that is kept from one event to the next.
void SetFrameHeader(char* frame) {
    frame[0] = 0x57;
    frame[1] = static_cast<char>(0xAB);
    frame[2] = 0x04;
    frame[3] = 0x01;
}

// Button bit of a mouse (and, for a touch contact, 330) button code.
uint8_t ButtonBit(int code, bool touch) {
    // Linux input codes: 272 is the left button, 273 the right, 274 the middle and 330 a finger on
    // a touch panel, which counts as the left button.
    if (code == 272 || (touch && code == 330))
        return 0x01;
    if (code == 273)
        return 0x02;
    if (code == 274)
        return 0x04;
    // No bit tells the callers to leave their mask as it is, as for the side buttons of a mouse.
    return 0;
}

// The motion one relative frame carries of a sum: at most +-127 (the low 8
// bits of a larger sum would move the other way); the rest stays in the sum.
char TakeMotion(int& sum) {
    // A sum of 300 gives 127 and leaves 173, the next call gives 127 and leaves 46, the third
    // gives 46 and leaves 0.
    const int v = sum > 127 ? 127 : sum < -127 ? -127 : sum;
    sum -= v;
    return static_cast<char>(v);
}

// A relative frame (57 AB 02, buttons, dx, dy, wheel) already sent carried
// what it could of the sums: the rest follows at once in further frames
// (same buttons, no wheel), a bounded number; what is left then waits for
// the next report.
constexpr int kMaxMotionFrames = 32;

// Call it after the first frame has gone out. With 173 left in dx it sends two more frames, 127
// and 46. The limit of 32 frames carries at most 4064 counts per axis, so a huge sum cannot hold
// up the loop. The wheel byte is cleared because the first frame has already delivered the wheel
// step.
template <class Send>
void SendRestOfMotion(char* frame, int& dx, int& dy, Send send) {
    for (int i = 0; i < kMaxMotionFrames && (dx != 0 || dy != 0); ++i) {
        frame[4] = TakeMotion(dx);
        frame[5] = TakeMotion(dy);
        frame[6] = 0;
        send();
    }
}

// The button mask with one button pressed or released; the others keep
// their state.
uint8_t WithButton(uint8_t mask, uint8_t bit, bool down) {
    // Left held (1) and right pressed (2) give 3; releasing left then gives 2. The mask 0x07 keeps
    // the result to the three known buttons.
    return static_cast<uint8_t>((down ? mask | bit : mask & ~bit) & 0x07);
}

// Zero is a valid descriptor, so the wiped slots are set to -1; otherwise closeInputFd would close
// descriptor 0.
void InitGroup(DeviceGroup& g) {
    memset(&g, 0, sizeof g);
    for (int& fd : g.fd)
        fd = -1;
}

// Events written into a device with one time stamp: (type, code, value) each.
void WriteEvents(int fd, std::initializer_list<std::array<int, 3>> events) {
    input_event ev[4];
    memset(ev, 0, sizeof ev);
    timeval now;
    gettimeofday(&now, nullptr);
    size_t n = 0;
    for (const auto& e : events) {
        // The buffer holds four events and further ones are dropped. The longest list used here, a
        // key tap with its two sync events, fills it exactly.
        if (n == 4)
            break;
        ev[n].time = now;
        ev[n].type = static_cast<uint16_t>(e[0]);
        ev[n].code = static_cast<uint16_t>(e[1]);
        ev[n].value = e[2];
        ++n;
    }
    // The group goes out in one write, up to the number of events actually filled in.
    board_write(fd, ev, sizeof(input_event) * n);
}

// The menu and its kin have the keys.
bool MenuOn(const inputevent_& in) {
    // osdFlag is shared through Console(), while the other two belong to this object. One of the
    // three is enough to take keys and pointer away from the source.
    return Console().osdFlag || in.preview_mode || in.kvm_mode;
}

}  // namespace

// act_fd is -1 until a key arrives, which syncLed takes as no keyboard yet. sync_pending starts at
// 1, so the lock state is brought into line early in the first loop and not just after a menu
// change.
inputevent_::inputevent_()
    : act_fd(-1),
      sync_pending(1),
      touch_named(0),
      no_long_press(0),
      preview_mode(0),
      kvm_mode(0),
      paused(0),
      rel_dx(0),
      osd_dx(0),
      rel_dy(0),
      osd_dy(0),
      listening(0),
      touch_model(0),
      touch_x_range(0),
      touch_y_range(0),
      max_fd(0),
      keys_down(0),
      caps_on(0),
      num_on(0),
      irq_running(0),
      irq_seen(0) {
    InitGroup(keyboards);
    InitGroup(mice);
    InitGroup(touch_panels);
    memset(&mouse_event, 0, sizeof mouse_event);
    memset(&key_event, 0, sizeof key_event);
    memset(&touch_event, 0, sizeof touch_event);
    memset(hotkey_text, 0, sizeof hotkey_text);
    memset(act_key_event, 0, sizeof act_key_event);
    memset(touch_ip, 0, sizeof touch_ip);
    memset(rel_frame, 0, sizeof rel_frame);
    FD_ZERO(&read_set);
    // A key frame is 11 bytes: header 57 AB 01, modifiers in byte 3, keys in bytes 5 to 10. The
    // initializer leaves the rest zero, which means everything is released.
    const char rk[11] = {0x57, static_cast<char>(0xAB), 0x01};
    memcpy(release_key_frame, rk, sizeof rk);
    // An absolute pointer frame with no button. Bytes 5 and 6 hold x as 0x03FF for now;
    // releaseInput puts XRIGHT there before it sends the frame.
    const char rm[10] = {0x57, static_cast<char>(0xAB), 0x04, 0x01, 0x00, static_cast<char>(0xFF), 0x03, 0, 0, 0};
    memcpy(release_mouse_frame, rm, sizeof rm);
    memset(&st_, 0, sizeof st_);
    // Non-blocking, so that ClearStop returns at once when no stop was requested.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

inputevent_::~inputevent_() {
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

// ---- Devices ---------------------------------------------------------------------

int inputevent_::openInputFd() {
    printf("mouseEvent-->%d keyevent-->%d touchevent-->%d\n", mice.count, keyboards.count, touch_panels.count);
    struct {
        DeviceGroup* g;
        const char* ok;
        const char* bad;
    } groups[] = {{&keyboards, "open  key input %s  ok\n", "not open key input %s\n"},
                  {&mice, "open  mouse input %s  ok\n", "not open mouse input %s\n"},
                  {&touch_panels, "open  touch input %s  ok\n", "not open touch input %s\n"}};
    // The groups have eight slots, so count is capped at eight here and in the other loops over
    // devices.
    for (auto& grp : groups) {
        for (uint32_t i = 0; i < grp.g->count && i < 8; ++i) {
            char path[64];
            snprintf(path, sizeof path, "%s%s", "/dev/input/", grp.g->name[i]);
            if (grp.g == &touch_panels)
                printf("keyeventfilename1: %s\n", path);
            // Opened for writing too, because taps and LED changes are written through these
            // descriptors. An old descriptor in the slot is overwritten and not closed, so the
            // groups must be closed first. A failed open stays in its slot as a negative value and
            // the loops pass over it.
            grp.g->fd[i] = board_open(path, O_RDWR);
            printf(grp.g->fd[i] >= 0 ? grp.ok : grp.bad, path);
        }
    }
    return 1;
}

// Mind the argument order: mice come first, keyboards second. A closed group also loses its names
// and its count, so it has to be filled again before openInputFd finds anything to open in it.
int inputevent_::closeInputFd(bool mice_too, bool keyboards_too, bool touch_too) {
    FD_ZERO(&read_set);
    struct {
        bool on;
        DeviceGroup* g;
        const char* text;
    } groups[] = {{keyboards_too, &keyboards, "close all keyboard input device"},
                  {mice_too, &mice, "close all mouse input device"},
                  {touch_too, &touch_panels, "close all touch input device"}};
    for (auto& grp : groups) {
        if (!grp.on)
            continue;
        for (int& fd : grp.g->fd) {
            if (fd >= 0)
                board_close(fd);
            // Marks the slot empty, so a second call does not close a number that may by then
            // belong to another file.
            fd = -1;
        }
        memset(grp.g->name, 0, sizeof grp.g->name);
        grp.g->count = 0;
        printf("%s\n", grp.text);
    }
    FD_ZERO(&read_set);
    return 1;
}

// Keeps the mice and keyboards that answer. An event written into a Linux input device comes back
// to its readers, so each device gets a small one and is dropped if nothing can be read
// afterwards. Touch panels are not probed, just opened again.
int inputevent_::check_input_event() {
    struct Probe {
        DeviceGroup* g;
        bool mouse;
        const char* after;
        const char* real;
    } probes[] = {{&mice, true, "check mouse %s false\n", "get real mouse event:%s\n"},
                  {&keyboards, false, "checkt mouse %s false\n", "get real key event:%s\n"}};
    for (auto& p : probes) {
        char live[8][16];
        uint32_t n = 0;
        for (uint32_t i = 0; i < p.g->count && i < 8; ++i) {
            const int fd = p.g->fd[i];
            if (fd >= 0) {
                if (p.mouse)
                    WriteEvents(fd, {{EV_REL, REL_X, 1}, {EV_SYN, 0, 0}});
                else
                    WriteEvents(fd, {{EV_KEY, 40, 1}, {EV_SYN, 0, 0}, {EV_KEY, 40, 0}, {EV_SYN, 0, 0}});
                bool delivered = false;
                // Reads until the device falls silent for the whole wait or gives a short read.
                // One complete event is enough to count as an answer.
                while (kvmio::WaitReadable(fd, 80000) == 1) {
                    input_event e;
                    if (board_read(fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e))
                        break;
                    delivered = true;
                }
                if (delivered)
                    memcpy(live[n++], p.g->name[i], 16);
            }
            printf(p.after, p.g->name[i]);
        }
        // closeInputFd wipes the names, which is why the answering ones were copied to live before
        // it. They go back packed from slot 0: if devices 0 and 2 answered, they become 0 and 1
        // and count is 2.
        closeInputFd(p.mouse, !p.mouse, false);
        for (uint32_t i = 0; i < n; ++i) {
            memcpy(p.g->name[i], live[i], 16);
            printf(p.real, p.g->name[i]);
        }
        p.g->count = n;
    }
    printf("get real mouse event %d, keyboard evnet %d\n", mice.count, keyboards.count);
    // Each panel keeps one descriptor: the second opening replaces the first.
    for (int& fd : touch_panels.fd) {
        if (fd >= 0)
            board_close(fd);
        fd = -1;
    }
    // The groups are closed at this point, so this opens the devices that answered and the panels
    // without leaving an old descriptor behind.
    openInputFd();
    return 1;
}

// Raises the eventfd counter, which wakes select in RunLoop and makes it return -1. It takes no
// StateLock, so another thread can call it while a handler is busy. The counter stays up, so a
// request made just before the loop starts also counts.
void inputevent_::RequestStop() {
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;
}

// One read sets the counter back to zero, however many requests have piled up. Without it the next
// RunLoop would end at its first select.
void inputevent_::ClearStop() {
    uint64_t n;
    ssize_t r = read(wake_fd_, &n, sizeof n);
    (void)r;
}

// ---- Sending -------------------------------------------------------------------------

void inputevent_::SendFrame(const char* ip, const void* data, size_t len) {
    const unsigned port = static_cast<unsigned>(Selection().inputPort + Selection().port_add);
    SendText(Sockets().InputSocket, ip, port, data, len);
    // What the source holds after this frame, for the resends while
    // something is down.
    const char* f = static_cast<const char*>(data);
    // Length and type byte together identify a frame: 11 bytes with 01 for keys, 10 with 04 for an
    // absolute pointer, 7 with 02 for a relative one. Other data, such as the LED text, leaves the
    // record of held keys alone.
    const bool key = len == 11 && f[2] == 0x01;
    const bool pointer = (len == 10 && f[2] == 0x04) || (len == 7 && f[2] == 0x02);
    if (!key && !pointer)
        return;
    // The destination changed, so the former one is released before its record is overwritten. If
    // Shift was held on one source and this frame went to another, the first now gets the all-zero
    // key frame.
    if (held_ip_ != ip || held_port_ != port) {
        ReleaseHeldUnlessAt(ip, port);
        held_ip_ = ip;
        held_port_ = port;
    }
    if (key) {
        memcpy(held_key_, f, 11);
    } else {
        // The length is stored with the frame because it tells the two pointer layouts apart
        // later.
        memcpy(held_ptr_, f, len);
        held_ptr_len_ = len;
    }
    // Restarts the resend wait that RunLoop computes from this time.
    last_sent_ms_ = NowMs();
}

// Byte 3 has the modifiers and bytes 5 to 10 the keys. Byte 4 between them is neither and does not
// count.
bool inputevent_::HoldsKeys() const {
    bool keys = false;
    for (int i = 3; i < 11; ++i)
        keys = keys || (i != 4 && held_key_[i] != 0);
    return keys;
}

bool inputevent_::HoldsButtons() const {
    // The buttons are in byte 4 of an absolute frame and in byte 3 of a relative one. Length 0
    // means no pointer frame is on record, hence no button.
    return (held_ptr_len_ == 10 && held_ptr_[4] != 0) || (held_ptr_len_ == 7 && held_ptr_[3] != 0);
}

bool inputevent_::SourceHolds() const {
    return HoldsKeys() || HoldsButtons();
}

// Monotonic, so setting the system clock neither delays nor hurries the resends. Do not mix these
// values with EventMs, which uses the stamps of the events.
int64_t inputevent_::NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void inputevent_::ResendHeld() {
    std::lock_guard<std::recursive_mutex> g(StateLock());
    // After a switch of source the old state must not be repeated; releasing it is the work of
    // ReleaseLeftBehind or of the next SendFrame.
    if (!SourceHolds() || held_ip_ != Selection().curIp)
        return;
    // A lost datagram (a release among them) is repeated by nobody: while
    // a key or button is down the source gets the state again.
    if (held_key_[0])
        SendText(Sockets().InputSocket, held_ip_.c_str(), held_port_, held_key_, sizeof held_key_);
    // Works on a copy, so the record keeps what was really sent. Motion and wheel are cleared in
    // it, as otherwise each resend would move the pointer or scroll again.
    if (held_ptr_len_) {
        char f[10];
        memcpy(f, held_ptr_, held_ptr_len_);
        if (held_ptr_len_ == 7)
            f[4] = f[5] = f[6] = 0;  // the buttons again, no motion
        else
            f[9] = 0;
        SendText(Sockets().InputSocket, held_ip_.c_str(), held_port_, f, held_ptr_len_);
    }
    last_sent_ms_ = NowMs();
}

// For use after the selection has changed: the source left behind gets its releases now and not at
// the next key or mouse event. If the selection is still the recorded destination, nothing is
// sent.
void inputevent_::ReleaseLeftBehind() {
    std::lock_guard<std::recursive_mutex> g(StateLock());
    ReleaseHeldUnlessAt(Selection().curIp, static_cast<unsigned>(Selection().inputPort + Selection().port_add));
}

void inputevent_::ReleaseHeldUnlessAt(const std::string& ip, unsigned port) {
    // Address and port must both match; the same address on another port counts as a different
    // destination.
    if (held_ip_ == ip && held_port_ == port)
        return;
    if (HoldsKeys())
        SendText(Sockets().InputSocket, held_ip_.c_str(), held_port_, release_key_frame, sizeof release_key_frame);
    if (HoldsButtons()) {
        // No button, no motion (relative), or where the pointer was (absolute).
        char frame[10];
        // HoldsButtons was true, so the length is 7 or 10 here and fits the buffer.
        memcpy(frame, held_ptr_, held_ptr_len_);
        if (held_ptr_len_ == 7) {
            frame[3] = frame[4] = frame[5] = frame[6] = 0;
        } else {
            frame[4] = 0;
            frame[9] = 0;
        }
        SendText(Sockets().InputSocket, held_ip_.c_str(), held_port_, frame, held_ptr_len_);
    }
    // Nothing is held any more, so a second call sends nothing. The address stays on record and is
    // replaced by the next frame that goes elsewhere.
    memset(held_key_, 0, sizeof held_key_);
    held_ptr_len_ = 0;
}

// Sends the releases even if the record shows nothing held, which also covers an earlier release
// that got lost on the way.
void inputevent_::ReleaseAll() {
    std::lock_guard<std::recursive_mutex> g(StateLock());
    if (!NoInput(Selection().curIp)) {
        if (Selection().is_user_ip) {
            user_send_mk(kKeyFrame, nullptr, release_key_frame);
            // An all-zero frame is enough here, since user_send_mk takes the position from the
            // layout and just the buttons and wheel from the frame.
            const char none[10] = {};
            user_send_mk(kPointerReport, none, nullptr);
        } else {
            SendToSource(release_key_frame, sizeof release_key_frame);
            if (Selection().rel_enable) {
                const char rel[7] = {0x57, static_cast<char>(0xAB), 0x02};
                SendToSource(rel, sizeof rel);
            } else {
                // The frame repeats the current position, so the pointer stays where it is while
                // the buttons go up.
                char frame[10] = {};
                SetFrameHeader(frame);
                PutU16(frame + 5, KvmLayout().currentInfo.mouse_x);
                PutU16(frame + 7, KvmLayout().currentInfo.mouse_y);
                SendToSource(frame, sizeof frame);
            }
        }
    }
    memset(held_key_, 0, sizeof held_key_);
    held_ptr_len_ = 0;
}

void inputevent_::SendToSource(const void* data, size_t len) {
    // No input selected: nothing is sent (0.0.0.0 as a destination would
    // reach this board itself).
    if (NoInput(Selection().curIp))
        return;
    SendFrame(Selection().curIp, data, len);
}

void inputevent_::Forward(const char* frame) {
    // The user format has room for one key, so the six-slot limit does not concern it. The phantom
    // below is built for st_.key_frame alone, recognised by its address: a release or Ctrl frame
    // passes unchanged even with seven keys held.
    if (Selection().is_user_ip) {
        user_send_mk(kKeyFrame, nullptr, frame);
    } else if (frame == st_.key_frame && st_.held_n > kReportSlots) {
        // More keys held than the report's six slots: the phantom state of
        // a USB keyboard (ErrorRollOver in every slot, the modifiers as they
        // are) until six or fewer are held, then the true set. Six of them
        // would show a held key as released to the source, and press it
        // again when a slot frees.
        char phantom[11];
        // A copy, because key_frame has to keep the true keys for the hot key tests and for later
        // frames. Bytes 0 to 4, modifiers included, stay as they are.
        memcpy(phantom, frame, sizeof phantom);
        memset(phantom + 5, kErrorRollOver, kReportSlots);
        SendToSource(phantom, sizeof phantom);
    } else {
        SendToSource(frame, 11);
    }
}

int inputevent_::releaseKey() {
    SendToSource(release_key_frame, sizeof release_key_frame);
    return 1;
}

// Releases keys and buttons at the given address, which need not be the selected one. The pointer
// frame has x = XRIGHT and y = 0, which puts the pointer in the top right corner. For a user
// source the address is ignored and user_send_mk uses the selection.
int inputevent_::releaseInput(const char* ip) {
    PutU16(release_mouse_frame + 5, Selection().XRIGHT);
    if (Selection().is_user_ip) {
        user_send_mk(kKeyFrame, nullptr, release_key_frame);
    } else if (!NoInput(ip)) {
        SendFrame(ip, release_mouse_frame, sizeof release_mouse_frame);
        SendFrame(ip, release_key_frame, sizeof release_key_frame);
    }
    return 1;
}

// The counterpart of releaseInput for the selected source: the pointer keeps its position and is
// not moved to a corner.
int inputevent_::sendRelease() {
    char frame[10] = {};
    SetFrameHeader(frame);
    frame[4] = 0;
    getInputMouseLocation(frame);
    frame[9] = 0;
    if (Selection().is_user_ip) {
        user_send_mk(kKeyFrame, nullptr, release_key_frame);
    } else {
        SendToSource(frame, sizeof frame);
        SendToSource(release_key_frame, sizeof release_key_frame);
    }
    return 0;
}

// Builds the datagrams of a user source, which start with 'K' and go to kUserPort. They bypass
// SendFrame, so ResendHeld does not repeat them. Kinds other than pointer report, mouse button and
// key frame send nothing.
int inputevent_::user_send_mk(int kind, const char* mouse_frame, const char* key_frame) {
    if (NoInput(Selection().curIp))
        return 1;
    if ((kind == kPointerReport || kind == kMouseButton) && mouse_frame) {
        char k[11] = {'K', 0, 2, 7};
        // The mouse frame must have the absolute layout, buttons in byte 4 and wheel in byte 9.
        // The position is scaled by 10 and 18: x 100 and y 50 go out as 1000 and 900.
        k[4] = mouse_frame[4];
        PutU16(k + 5, KvmLayout().currentInfo.mouse_x * 10);
        PutU16(k + 7, KvmLayout().currentInfo.mouse_y * 18);
        k[9] = mouse_frame[9];
        k[10] = mouse_frame[9];
        SendText(Sockets().InputSocket, Selection().curIp, kUserPort, k, sizeof k);
    } else if (kind == kKeyFrame && key_frame) {
        // Modifiers and the newest key are taken over, so of several ordinary keys held at once
        // just the last pressed one is passed on.
        char k[12] = {'K', 0, 1, 8};
        k[4] = key_frame[3];
        k[6] = key_frame[5];
        SendText(Sockets().InputSocket, Selection().curIp, kUserPort, k, sizeof k);
    }
    return 1;
}

// ---- Pointer frames ------------------------------------------------------------------

int inputevent_::getInputMouseLocation(char* frame) {
    // Buttons and wheel must already be in the frame, since relative mode copies bytes 4 and 9
    // from it into rel_frame.
    PutU16(frame + 5, KvmLayout().currentInfo.mouse_x);
    PutU16(frame + 7, KvmLayout().currentInfo.mouse_y);
    if (Selection().rel_enable) {
        rel_frame[0] = 0x57;
        rel_frame[1] = static_cast<char>(0xAB);
        rel_frame[2] = 0x02;
        rel_frame[3] = frame[4];
        // Taking the motion lowers the sums, so what is sent here is not sent again.
        // operationEvent passes the remainder to SendRestOfMotion.
        rel_frame[4] = TakeMotion(rel_dx);
        rel_frame[5] = TakeMotion(rel_dy);
        rel_frame[6] = frame[9];
    }
    return 1;
}

// The frame belongs to the caller and lives on between events, which is how a held button stays in
// later reports. The mouse kinds update it and send at once. The touch kinds just update it, and
// HandleTouch sends it later with kSendFrame.
int inputevent_::operationEvent(int kind, const char* ip, const input_event* event, char* frame) {
    if (event)
        kvmio::Line("is wheel");
    bool send = false;
    switch (kind) {
    case kPointerReport:
    case kTouchPosition:
        SetFrameHeader(frame);
        // Set before the location call, which copies it into the relative frame. Without an event
        // it becomes 0, so the previous wheel step is not repeated.
        frame[9] = event ? static_cast<char>(event->value) : 0;
        getInputMouseLocation(frame);
        send = kind == kPointerReport;
        break;
    case kMouseButton:
    case kTouchButton:
        SetFrameHeader(frame);
        if (event) {
            const uint8_t bit = ButtonBit(event->code, kind == kTouchButton);
            // A button without a bit leaves the mask alone, yet a mouse frame still goes out.
            if (bit)
                frame[4] = static_cast<char>(WithButton(static_cast<uint8_t>(frame[4]), bit, event->value != 0));
        }
        getInputMouseLocation(frame);
        send = kind == kMouseButton;
        break;
    case kSendFrame:
        // Sends the ten bytes as they are, in absolute form even when relative mode is on.
        if (!NoInput(ip))
            SendFrame(ip, frame, 10);
        return 1;
    default:
        return 1;
    }
    if (!send || NoInput(ip))
        return 1;
    if (Selection().is_user_ip) {
        user_send_mk(kind, frame, nullptr);
    } else if (Selection().rel_enable) {
        // This frame carries buttons, wheel and up to 127 counts per axis; a faster move needs the
        // frames that follow.
        SendFrame(ip, rel_frame, sizeof rel_frame);
        SendRestOfMotion(rel_frame, rel_dx, rel_dy, [&] { SendFrame(ip, rel_frame, sizeof rel_frame); });
    } else {
        SendFrame(ip, frame, 10);
    }
    return 1;
}

// ---- LEDs ---------------------------------------------------------------------------

int inputevent_::syncLed(bool send) {
    // HandleKeyboard sets act_fd at the first key event. Until then there is no device to ask and
    // no text is sent.
    if (act_fd == -1) {
        kvmio::Line("not get act key or not input ip");
        return 0;
    }
    unsigned char bits[8] = {};
    // EVIOCGLED fills a bit map in which bit 0 is Num Lock and bit 1 Caps Lock. A value of 0x02
    // gives "out&capslock=on#numlock=off". The zeroed buffer makes both read as off if the call
    // fails.
    board_ioctl(act_fd, EVIOCGLED(sizeof bits), bits);
    kvmio::Line("get buff:0x%x", bits[0]);
    caps_on = (bits[0] >> 1) & 1;
    num_on = bits[0] & 1;
    std::string text = caps_on ? "out&capslock=on#" : "out&capslock=off#";
    text += num_on ? "numlock=on" : "numlock=off";
    // Without send the call just refreshes caps_on and num_on, which is what the menu keys need.
    if (send)
        SendToSource(text.data(), text.size());
    SleepMs(50);
    return 1;
}

// The modifier keys as Linux key codes: Ctrl (29, 97), Shift (42, 54), Alt (56, 100) and left Meta
// (125).
int inputevent_::IsGroupCode(int code) {
    return code == 29 || code == 42 || code == 54 || code == 56 || code == 97 || code == 100 || code == 125;
}

// Press and release are separate reports, each closed by its own sync event. Readers of the
// device, this loop among them, see them like a key struck by hand.
void inputevent_::WriteTap(int fd, int code) {
    WriteEvents(fd, {{EV_KEY, code, 1}, {EV_SYN, 0, 0}});
    WriteEvents(fd, {{EV_KEY, code, 0}, {EV_SYN, 0, 0}});
}

// Code 58 is Caps Lock. The tap goes to the keyboard used last, so a key event must have set
// act_fd before.
int inputevent_::pressCapsLock() {
    WriteTap(act_fd, 58);
    return 1;
}

// Code 69 is Num Lock, written to the same last used keyboard.
int inputevent_::pressNumlock() {
    WriteTap(act_fd, 69);
    return 1;
}

// The closing event is a parameter because the Caps Lock and Num Lock callers use different ones.
// caps_on and num_on are not changed here; HandleKeyboard updates them when it reads an EV_LED
// event.
void inputevent_::WriteLed(int code, int value, uint16_t end_type, uint16_t end_code, int end_value) {
    WriteEvents(act_fd, {{EV_LED, code, value}, {end_type, end_code, end_value}});
}

int inputevent_::CapsLockOn() {
    WriteLed(LED_CAPSL, 1, 0, 0, 1);
    printf("fd %d capslock led on\n", act_fd);
    return 1;
}

int inputevent_::CapsLockOff() {
    WriteLed(LED_CAPSL, 0, 0, 0, 0);
    printf("capslock led off\n");
    return 1;
}

int inputevent_::NumLockOn() {
    WriteLed(LED_NUML, 1, 0, 1, 0);
    return 1;
}

int inputevent_::NumLockOff() {
    WriteLed(LED_NUML, 0, 0, 1, 0);
    return 1;
}

int inputevent_::synLockLed(void*) {
    return 0;
}

// Code 30 is the A key. getActionKey uses the tap to see whether the device passes key events on.
int inputevent_::pressKey(int fd) {
    WriteTap(fd, 30);
    return 1;
}

// Finds out whether a path is a working keyboard, through a descriptor of its own that is closed
// again before returning. What it reads lands in key_event, which HandleKeyboard uses too, so the
// two must not run at the same time. The result is 1 if a key event came back, otherwise 0.
int inputevent_::getActionKey(const char* path) {
    const int fd = board_open(path, O_RDWR | O_NONBLOCK);
    printf(fd >= 0 ? "open  key act input %s  ok\n" : "not open key act input %s\n", path);
    if (fd < 0)
        return 0;
    pressKey(fd);
    int got = 0;
    // Three reads 10 ms apart give the device time to answer. The descriptor is non-blocking, so a
    // silent device costs about 30 ms and does not hang the caller.
    for (int i = 0; i < 3; ++i) {
        if (board_read(fd, &key_event, sizeof key_event) == static_cast<ssize_t>(sizeof key_event) &&
            key_event.type == EV_KEY)
            got = 1;
        SleepMs(10);
    }
    board_close(fd);
    return got;
}

// ---- The loop ------------------------------------------------------------------------

bool inputevent_::ReadEvent(int fd, input_event* e) {
    // A whole event or failure: a short read counts as an error, as does an unplugged device.
    return board_read(fd, e, sizeof *e) == static_cast<ssize_t>(sizeof *e);
}

// Counts quick presses of one key. Presses at 0, 300 and 1000 ms give 1, 2 and 1, because the last
// gap is too long. The caller acts at 3 and sets its counter back to 0. The counters share one
// timer, so callers clear the others when a different key breaks a series.
int inputevent_::CountHotKey(int& counter, const char* format) {
    if (counter == 0) {
        press_timer_.Start();
        counter = 1;
        printf(format, counter);
        return counter;
    }
    press_timer_.Stop();
    const Timeval& t = press_timer_.stCostTime;
    printf("diff: %03ds. %03ldms. %03ldus\n", t.sec, t.msec, t.usec);
    // Seconds and milliseconds are separate fields, so both are tested: a gap of 1 s 100 ms has
    // msec 100 but is too long.
    if (t.sec == 0 && t.msec >= 0 && t.msec <= 599) {
        ++counter;
    } else {
        // The late press is itself the first of a new series, hence 1 and not 0.
        counter = 1;
    }
    // Started again at each press, so the limit applies to the gap between two presses and not to
    // the whole series.
    press_timer_.Start();
    printf(format, counter);
    return counter;
}

void inputevent_::HoldKey(int code, bool down) {
    LoopState& s = st_;
    const int usage = KeyUsage(code);
    // A code without a usage takes no slot, and the frame stays as it was.
    if (usage == 0)
        return;
    // Takes the key out first and closes the gap, keeping the order. That alone is the release;
    // for a press it makes a key already in the list the newest one without listing it twice.
    int n = 0;
    for (int i = 0; i < s.held_n; ++i) {
        if (s.held[i] != usage)
            s.held[n++] = s.held[i];
    }
    s.held_n = n;
    if (down) {
        // With the list full the oldest key gives way, so the newest press is still reported.
        if (s.held_n == kMaxHeld) {
            memmove(s.held, s.held + 1, kMaxHeld - 1);
            --s.held_n;
        }
        s.held[s.held_n++] = static_cast<uint8_t>(usage);
    }
    // The newest key in byte 5 (the one the hot keys look at), the ones
    // held before it in bytes 6..10 (more than six: Forward).
    for (int slot = 0; slot < kReportSlots; ++slot)
        s.key_frame[5 + slot] = slot < s.held_n ? static_cast<char>(s.held[s.held_n - 1 - slot]) : 0;
}

void inputevent_::SyncLedsIfPending() {
    // While a menu is up or a user source is selected the flag stays set, and the sync is made up
    // for at a later event.
    if (sync_pending && !MenuOn(*this) && !Selection().is_user_ip) {
        printf("osd change signal need locks sync\n");
        syncLed(true);
        getChipVersion();
        sync_pending = 0;
    }
}

void inputevent_::NoteLockKey() {
    LoopState& s = st_;
    // 0x39 and 0x53 are the USB usages of Caps Lock and Num Lock. lock_key_seen lets Release send
    // the new state to the source. With the menu up the state is just read, since MenuKey passes
    // it on in its frame.
    if (s.key_frame[5] == 0x39 || s.key_frame[5] == 0x53) {
        s.lock_key_seen = 1;
        if (Console().osdFlag)
            syncLed(false);
    }
}

void inputevent_::CountEscForceQuit(bool direct) {
    LoopState& s = st_;
    if (!direct || !StartsWith(s.key_name, "ESC"))
        return;
    // Counts whether or not a menu is up. Press calls this before it asks MenuOn, so after the
    // third ESC the flags are already clear and that same press goes to the source.
    if (CountHotKey(s.esc_count, "ESC PRESS NUMBER:%d\n") == 3) {
        SendText(Sockets().KvmSetSocket, Selection().curOutIp, kConsolePort, "OSDQUIT", 7);
        printf("3 esc force out of osd\n");
        s.esc_count = 0;
        Console().osdFlag = 0;
        preview_mode = 0;
        kvm_mode = 0;
    }
}

void inputevent_::MenuKey(bool direct) {
    LoopState& s = st_;
    if (StartsWith(s.key_name, "ESC")) {
        // In direct mode the menu gets the raw key and its flags stay set here. Otherwise the quit
        // text is sent and the flags are cleared at once, so the next key goes to the source
        // again.
        if (direct) {
            printf("out:%s in osd get ESC\n", Selection().curOutIp);
            SendText(Sockets().KvmSetSocket, Selection().curOutIp, kOsdKeyPort, s.key_frame, 12);
        } else {
            const char* text = preview_mode ? previewQ : osdQ;
            SendText(Sockets().KvmSetSocket, "127.0.0.1", kConsolePort, text, strlen(text));
            printf(preview_mode ? "preview quit\n" : "osd quit\n");
            Console().osdFlag = 0;
            preview_mode = 0;
        }
    } else if (direct) {
        // Byte 11 lies behind the 11 bytes a source gets and tells the menu the lock state: 1 for
        // Caps Lock, 2 for Num Lock, 3 for both.
        s.key_frame[11] = static_cast<char>((caps_on ? 1 : 0) + (num_on ? 2 : 0));
        if (num_on)
            printf("num lock\n");
        SendText(Sockets().KvmSetSocket, Selection().curOutIp, kOsdKeyPort, s.key_frame, 12);
        printf("send %s kvm set hotkey %s lock 0x%x\n", Selection().curOutIp, s.key_name,
               static_cast<uint8_t>(s.key_frame[11]));
    } else {
        SendText(Sockets().KvmSetSocket, "127.0.0.1", kOsdKeyPort, s.key_frame, 11);
    }
}

bool inputevent_::SendMatchedHotKey(bool direct) {
    LoopState& s = st_;
    for (int i = 0; i < KvmLayout().hotkeyinfo_.count; ++i) {
        const char* entry = KvmLayout().hotkeyinfo_.entry[i];
        const char* colon = strchr(entry, ':');
        // An entry is compared up to its colon, or whole if it has none. The pressed text need
        // only begin with it and the first match wins, so a short entry hides a longer one listed
        // after it that starts the same.
        const size_t len = colon ? static_cast<size_t>(colon - entry) : strlen(entry);
        if (strncmp(hotkey_text, entry, len) != 0)
            continue;
        printf("get kvm hotkey-->%s  sendto %s\n", hotkey_text, KvmLayout().currentInfo.out_name);
        if (direct)
            SendText(Sockets().KvmSetSocket, Selection().curOutIp, kConsolePort, s.key_frame, 11);
        else
            SendText(Sockets().KvmSetSocket, "127.0.0.1", kOsdKeyPort, s.key_frame, 11);
        // The modifier went to the source when it was pressed, before the hot key was complete.
        // This takes it back, or the source would go on holding it.
        Forward(s.release_frame);
        memset(hotkey_text, 0, sizeof hotkey_text);
        // Tells Release to pass the key releases to the menu port too, and CombinationPress to
        // skip one later unmatched combination.
        s.hotkey_hit = 1;
        return true;
    }
    return false;
}

namespace {

// One Ctrl key with an arrow: the screen slides that way and the pointer
// comes in from the opposite edge.
void SlideOnCtrlArrow(const char* key_frame) {
    // Exactly one Ctrl, left (0x01) or right (0x10). Ctrl with Shift gives 0x03 and does not
    // slide.
    const uint8_t mods = static_cast<uint8_t>(key_frame[3]);
    if (mods != 0x01 && mods != 0x10)
        return;
    // USB usages of the arrows: 0x50 left, 0x4F right, 0x52 up, 0x51 down. With XRIGHT at 1920,
    // sliding left puts the pointer at 1820, 100 short of the edge, so a small movement does not
    // slide straight back.
    switch (static_cast<uint8_t>(key_frame[5])) {
    case 0x50:
        slideScreenLeft();
        KvmLayout().currentInfo.mouse_x = Selection().XRIGHT - 100;
        break;
    case 0x4F:
        slideScreenRight();
        KvmLayout().currentInfo.mouse_x = 100;
        break;
    case 0x52:
        slideScreenUp();
        KvmLayout().currentInfo.mouse_y = Selection().YDOWN - 100;
        break;
    case 0x51:
        slideScreenDown();
        KvmLayout().currentInfo.mouse_y = 100;
        break;
    default:
        break;
    }
}

}  // namespace

void inputevent_::CombinationPress(bool direct) {
    LoopState& s = st_;
    memset(hotkey_text, 0, sizeof hotkey_text);
    GetChar(s.key_frame, hotkey_text);
    printf("get groupkey-->%s\n", hotkey_text);
    const bool matched = SendMatchedHotKey(direct);
    // Runs before the combination is forwarded, and whether or not a hot key matched.
    SlideOnCtrlArrow(s.key_frame);
    if (matched) {
        s.alt_count = s.ctrl_count = 0;
    } else if (s.hotkey_hit == 1 || NoInput(Selection().curIp)) {
        // The mark of an earlier hot key swallows this one combination and is used up by it. It
        // must be tested after matched, since a match has just set the same mark.
        s.hotkey_hit = 0;
        s.alt_count = s.ctrl_count = 0;
    } else {
        if (!Selection().is_user_ip)
            printf("0x%x 0x%x\n", static_cast<uint8_t>(s.key_frame[3]), static_cast<uint8_t>(s.key_frame[5]));
        // The counts are cleared afterwards, because a modifier used in a combination is no part
        // of a triple press.
        Forward(s.key_frame);
        SleepMs(10);
        memset(hotkey_text, 0, sizeof hotkey_text);
        s.hotkey_hit = 0;
        s.alt_count = s.ctrl_count = 0;
    }
}

void inputevent_::CtrlPress(bool direct) {
    LoopState& s = st_;
    // The first two presses also reach the source as ordinary keys; the third opens the menu and
    // is kept from it.
    if (CountHotKey(s.ctrl_count, "osdNUm-->%d\n") == 3) {
        if (direct) {
            printf("send %s,%s\n", Selection().curOutIp, osdS);
            SendText(Sockets().KvmSetSocket, Selection().curOutIp, kConsolePort, osdS, strlen(osdS));
        } else {
            SendText(Sockets().KvmSetSocket, "127.0.0.1", kConsolePort, osdS, strlen(osdS));
        }
        printf("------INOSD------\n");
        // Set here without waiting for an answer, so the very next key already goes to MenuKey.
        Console().osdFlag = 1;
        s.ctrl_count = s.alt_count = 0;
        s.hotkey_hit = 0;
    } else {
        Forward(s.key_frame);
        SleepMs(10);
        // A Ctrl press interrupts a series of Alt presses.
        s.alt_count = 0;
        s.hotkey_hit = 0;
    }
}

void inputevent_::AltPress() {
    LoopState& s = st_;
    // As with Ctrl, two presses are forwarded and the third is kept. preview_mode then turns
    // MenuOn true, and keys and mouse leave the source.
    if (CountHotKey(s.alt_count, "alt number-->%d\n") == 3) {
        printf("send %s,%s\n", Selection().curOutIp, "PREVIEWSTART");
        SendText(Sockets().KvmSetSocket, Selection().curOutIp, kConsolePort, "PREVIEWSTART", 12);
        preview_mode = 1;
        printf("preview start\n");
        s.alt_count = s.ctrl_count = 0;
        s.hotkey_hit = 0;
    } else {
        Forward(s.key_frame);
        SleepMs(10);
        s.ctrl_count = 0;
        s.hotkey_hit = 0;
    }
}

void inputevent_::ShiftPress() {
    LoopState& s = st_;
    const int n = CountHotKey(s.shift_count, "shift number-->%d\n");
    if (n == 3) {
        printf("send %s,%s\n", Selection().curOutIp, "KVMSTART");
        SendText(Sockets().KvmSetSocket, Selection().curOutIp, kConsolePort, "KVMSTART", 8);
        // The source gets a tap of left Ctrl and then a second release, with pauses so that the
        // frames arrive as separate states.
        if (!NoInput(Selection().curIp)) {
            Forward(s.ctrl_frame);
            SleepMs(10);
            Forward(s.release_frame);
            SleepMs(10);
            Forward(s.release_frame);
        }
        kvm_mode = 1;
        s.shift_count = s.alt_count = s.ctrl_count = 0;
    } else if (n == 2) {
        s.alt_count = s.ctrl_count = 0;
    } else {
        Forward(s.key_frame);
        SleepMs(10);
        s.alt_count = s.ctrl_count = 0;
    }
    s.hotkey_hit = 0;
}

void inputevent_::PlainPress() {
    LoopState& s = st_;
    if (!NoInput(Selection().curIp)) {
        if (static_cast<uint8_t>(s.key_frame[5]) == 0x29)
            printf("send ESC to input\n");
        Forward(s.key_frame);
        // F13 is let go 10 ms after its press without waiting for the real release, so the source
        // sees a short tap however long the key is held.
        if (strcmp(s.key_name, "F13") == 0 && !Selection().is_user_ip) {
            SleepMs(10);
            SendToSource(s.release_frame, sizeof s.release_frame);
            printf("send run/stop\n");
        }
    }
    // Another key in between ends the triple press series of Ctrl, Alt and Shift.
    s.shift_count = s.alt_count = s.ctrl_count = 0;
    s.hotkey_hit = 0;
}

void inputevent_::ForwardPress(bool direct) {
    LoopState& s = st_;
    // Modifier and key together are tested first. That includes a modifier pressed while a letter
    // is held, because byte 5 still has the letter. The triple press tests below therefore see a
    // modifier on its own, and one whose flag is off is a plain key.
    if (s.key_frame[3] != 0 && s.key_frame[5] != 0)
        CombinationPress(direct);
    else if (StartsWith(s.key_name, "LEFTCTRL") && Console().ctrl_3_flag)
        CtrlPress(direct);
    else if (StartsWith(s.key_name, "LEFTALT") && Console().alt_3_flag)
        AltPress();
    else if (StartsWith(s.key_name, "LEFTSHIFT") && Console().shift_3_flag)
        ShiftPress();
    else
        PlainPress();
}

void inputevent_::Press(const char* device) {
    LoopState& s = st_;
    const bool direct = Console().qtFlag == 0;
    ++keys_down;
    memset(s.key_name, 0, sizeof s.key_name);
    // HoldKey comes after OnKeyDown so that bytes 5 to 10 follow its list of held keys. The steps
    // below depend on the name and frame set here.
    OnKeyDown(key_event.code, s.key_frame, s.key_name);
    HoldKey(key_event.code, true);
    printf("check event:%s  %s key press-->%s\n", device, device, s.key_name);

    SyncLedsIfPending();
    NoteLockKey();
    // Has to come before the MenuOn test, which looks at the flags this may clear.
    CountEscForceQuit(direct);
    // While a menu is up it has the keys; otherwise they go to the source.
    if (MenuOn(*this))
        MenuKey(direct);
    else
        ForwardPress(direct);
}

void inputevent_::Release() {
    LoopState& s = st_;
    printf("key up\n");
    // May drop below zero when a key was already down as the loop started and its press was not
    // counted; the end of this method sets it right.
    --keys_down;
    OnKeyUp(key_event.code, s.key_frame);
    HoldKey(key_event.code, false);
    if (!Console().osdFlag && !preview_mode) {
        // The menu got the hot key's press, so it gets the release as well. The source still
        // receives its own frame below.
        if (s.hotkey_hit == 1)
            SendText(Sockets().KvmSetSocket, "127.0.0.1", kOsdKeyPort, s.key_frame, 11);
        if (!NoInput(Selection().curIp))
            Forward(s.key_frame);
    } else {
        SendText(Sockets().KvmSetSocket, "127.0.0.1", kOsdKeyPort, s.key_frame, 11);
    }
    // After the LED sync the frame keeps what is still held (clearing it
    // would let the next frame drop a held Shift on the source).
    if (s.lock_key_seen && !MenuOn(*this) && !Selection().is_user_ip) {
        // 69 is Num Lock and 58 Caps Lock. The sync happens at the release, so the source gets the
        // state after the key has taken effect.
        if (key_event.code == 69) {
            syncLed(true);
            memset(s.key_name, 0, sizeof s.key_name);
            printf("-----------------keynum  sync----------------\n");
        } else if (key_event.code == 58) {
            printf("-----------------keycapslock  sync----------------\n");
            syncLed(true);
        }
    }
    // Counter, list of keys and modifiers must all say that nothing is held before the frame is
    // wiped. The counter alone can be wrong after a missed press, and wiping then would drop a key
    // that is still down.
    if (keys_down <= 0 && s.held_n == 0 && s.key_frame[3] == 0) {
        keys_down = 0;
        memset(s.key_frame, 0, 11);
        memset(s.key_name, 0, sizeof s.key_name);
        memset(hotkey_text, 0, sizeof hotkey_text);
    }
}

int inputevent_::HandleKeyboard(int i) {
    const int fd = keyboards.fd[i];
    // Returning 0 ends RunLoop, and listenInputFd then releases what is held. The other handlers
    // follow the same convention, with 1 to go on.
    if (!ReadEvent(fd, &key_event)) {
        printf("read key error or in osd pause %d len %d\n", i, -1);
        listening = 0;
        return 0;
    }
    printf("type:%d code:%d value:%d\n", key_event.type, key_event.code, key_event.value);
    // Keeps the lock state current without asking the device, also when something else switched
    // the LED.
    if (key_event.type == EV_LED) {
        if (key_event.code == LED_CAPSL)
            caps_on = key_event.value != 0;
        else if (key_event.code == LED_NUML)
            num_on = key_event.value != 0;
        else
            printf("not support other led event\n");
        printf("fd :%d %s led get code  %d,value  %d\n", fd, keyboards.name[i], key_event.code, key_event.value);
        return 1;
    }
    if (key_event.type != EV_KEY)
        return 1;
    // The keyboard used last is the one that LED queries, LED changes and injected taps go to.
    act_fd = fd;
    // The first key of a loop reads the lock state, which may have changed while nobody was
    // listening.
    if (st_.first_key)
        syncLed(false);
    st_.first_key = 0;
    // Value 2 is the kernel's auto-repeat and is dropped. The source holds the key until the
    // release frame and can repeat it by itself.
    if (key_event.value == 1)
        Press(keyboards.name[i]);
    else if (key_event.value == 0)
        Release();
    return 1;
}

int inputevent_::HandleMouse(int i) {
    LoopState& s = st_;
    const int fd = mice.fd[i];
    const bool direct = Console().qtFlag == 0;
    if (MenuOn(*this) || paused) {
        // The menu way.
        if (!ReadEvent(fd, &mouse_event) || !direct)
            return 1;
        const input_event& e = mouse_event;
        // The motion summed so far goes with the frame, cut as the frames to
        // the source are (a fast move wrapped and jumped the other way), and
        // only once: a wheel frame takes it, and the report end sends what
        // is left.
        auto send = [&](int wheel) {
            // Byte 3 is not touched here: the button branch below keeps the mask in it between
            // events.
            s.osd_frame[0] = 0x57;
            s.osd_frame[1] = static_cast<char>(0xAB);
            s.osd_frame[2] = 0x02;
            s.osd_frame[4] = TakeMotion(osd_dx);
            s.osd_frame[5] = TakeMotion(osd_dy);
            s.osd_frame[6] = static_cast<char>(wheel);
            auto out = [&] {
                SendText(Sockets().KvmSetSocket, "127.0.0.1", kConsolePort, s.osd_frame, sizeof s.osd_frame);
            };
            out();
            SendRestOfMotion(s.osd_frame, osd_dx, osd_dy, out);
        };
        if (e.type == EV_REL) {
            if (e.code == REL_X) {
                osd_dx += e.value;
            } else if (e.code == REL_Y) {
                osd_dy += e.value;
            } else if (e.code == REL_WHEEL) {
                send(e.value);
                printf("send mouse wheel 0x%d\n", e.value);
            }
        } else if (e.type == EV_SYN) {
            // The end of each report sends a frame, and this is also how a button change reaches
            // the menu.
            send(0);
        } else if (e.code & 0x100) {
            // Mouse button codes such as 272 (0x110) have this bit set.
            const uint8_t bit = ButtonBit(e.code, false);
            if (bit)
                s.osd_frame[3] = static_cast<char>(WithButton(static_cast<uint8_t>(s.osd_frame[3]), bit, e.value != 0));
        }
        return 1;
    }

    const bool ok = ReadEvent(fd, &mouse_event);
    // A mouse event can settle a pending LED sync too, so it need not wait for a key.
    if (sync_pending && !Selection().is_user_ip) {
        printf("osd change signal need locks sync\n");
        syncLed(true);
        getChipVersion();
        sync_pending = 0;
    }
    if (!ok) {
        printf("read mouse input error--->%d len %d\n", i, -1);
        listening = 0;
        return 0;
    }
    // Forgets the buttons collected for the menu, so that its next opening does not start with one
    // still pressed.
    memset(s.osd_frame, 0, sizeof s.osd_frame);
    // Motion that works the source is none of the menu's (summed for the
    // menu, it went with the first menu frame and threw the menu's pointer
    // off where the menu starts it).
    osd_dx = osd_dy = 0;
    const input_event& e = mouse_event;
    if (e.type == EV_SYN) {
        // The end of a report sends the motion collected since the last one, together with the
        // buttons kept in mouse_frame.
        operationEvent(kPointerReport, Selection().curIp, nullptr, s.mouse_frame);
    } else if (e.type == EV_REL && e.code == REL_X) {
        if (Selection().rel_enable)
            rel_dx += e.value;
        KvmLayout().currentInfo.mouse_x += e.value;
        if (!Selection().rel_enable) {
            // In absolute mode, leaving the screen moves on to the neighbouring one: with XRIGHT
            // at 1920, x = 1915 and a step of 10 give 1925 and a slide to the right. The limit
            // below catches a position that is still past the edge afterwards.
            if (KvmLayout().currentInfo.mouse_x > Selection().XRIGHT)
                slideScreenRight();
            else if (KvmLayout().currentInfo.mouse_x < 0)
                slideScreenLeft();
        }
        if (KvmLayout().currentInfo.mouse_x > Selection().XRIGHT)
            KvmLayout().currentInfo.mouse_x = Selection().XRIGHT;
    } else if (e.type == EV_REL && e.code == REL_Y) {
        if (Selection().rel_enable) {
            rel_dy += e.value;
            if (!direct)
                return 1;
        }
        KvmLayout().currentInfo.mouse_y += e.value;
        if (!Selection().rel_enable) {
            if (KvmLayout().currentInfo.mouse_y < 0)
                slideScreenUp();
            else if (KvmLayout().currentInfo.mouse_y >= Selection().YDOWN)
                slideScreenDown();
        }
        if (KvmLayout().currentInfo.mouse_y > Selection().YDOWN)
            KvmLayout().currentInfo.mouse_y = Selection().YDOWN;
    } else if (e.type == EV_REL && e.code == REL_WHEEL) {
        // Goes out at once with the step in the frame. The report end that follows sends wheel 0,
        // so the step is counted once.
        operationEvent(kPointerReport, Selection().curIp, &e, s.mouse_frame);
    } else if (e.type != EV_REL && (e.code & 0x100)) {
        operationEvent(kMouseButton, Selection().curIp, &e, s.mouse_frame);
    }
    return 1;
}

int inputevent_::HandleTouch(int i) {
    LoopState& s = st_;
    const int fd = touch_panels.fd[i];
    if (MenuOn(*this)) {
        // Reads the event to throw it away; otherwise select would keep reporting the panel.
        ReadEvent(fd, &touch_event);
        return 1;
    }
    if (!ReadEvent(fd, &touch_event) || paused) {
        printf("read touch error\n");
        listening = 0;
        return 0;
    }
    const input_event& e = touch_event;
    auto send = [&] { operationEvent(kSendFrame, Selection().curIp, nullptr, s.touch_frame); };
    // A right press from the panel becomes a complete click, 2 and then 0, so the source is not
    // left with the button down. Clearing touch_down keeps the long press from adding another.
    if (e.code == 273 && e.value == 1) {
        printf("get button right\n");
        s.touch_frame[4] = 2;
        send();
        s.touch_frame[4] = 0;
        send();
        s.touch_x_first = s.touch_y_first = 0;
        s.touch_down = 0;
        return 1;
    }
    if (e.type == EV_SYN) {
        // Byte 0 stays zero until a position or button has put a header in the frame, so nothing
        // is sent before there is something to report.
        if (s.touch_frame[0] != 0)
            send();
    } else if (e.type == EV_KEY) {
        operationEvent(kTouchButton, Selection().curIp, &e, s.touch_frame);
        if (e.value == 1) {
            s.touch_press_ms = EventMs(e);
            // Two presses less than 300 ms apart become a double click. Presses at 1000 and 1250
            // send down, up, down, up at once; presses at 1000 and 1400 do not, and 1400 then
            // counts as the first tap of a new pair.
            if (!s.tap_pending) {
                s.tap_pending = 1;
                s.tap_ms = s.touch_press_ms;
            } else {
                // The distance without its sign, since a clock set back between the taps would
                // otherwise give a negative gap that passes the test.
                const int64_t gap = s.touch_press_ms > s.tap_ms ? s.touch_press_ms - s.tap_ms : s.tap_ms - s.touch_press_ms;
                if (gap < 300) {
                    send();
                    s.touch_frame[4] = 0;
                    send();
                    s.touch_frame[4] = 1;
                    send();
                    s.touch_frame[4] = 0;
                    send();
                    s.tap_pending = 0;
                } else {
                    s.tap_pending = 1;
                    s.tap_ms = s.touch_press_ms;
                }
            }
            s.touch_down = 1;
        } else {
            // 0 stands for no start position yet, so the next touch records its own.
            s.touch_x_first = s.touch_y_first = 0;
            s.touch_down = 0;
        }
    } else if (e.type == EV_ABS) {
        auto scale = [&](int extent, int range, int threshold, int offset) -> int {
            // A range of 0 means the size of the panel is not known; this avoids dividing by it.
            if (range == 0)
                return 0;
            if (touch_model == 3)
                return e.value <= threshold ? 0 : static_cast<int>(static_cast<int64_t>(extent) * (e.value - offset) / range);
            // With extent 1920 and range 4096, a value of 2048 gives 960. The product is taken in
            // 64 bits because it can exceed an int on a large range. Model 3 first subtracts the
            // dead zone at its edge.
            return static_cast<int>(static_cast<int64_t>(extent) * e.value / range);
        };
        if (e.code == ABS_X) {
            KvmLayout().currentInfo.mouse_x = scale(Selection().XRIGHT, touch_x_range, 181, 182);
            if (s.touch_x_first == 0) {
                s.touch_x_first = KvmLayout().currentInfo.mouse_x;
                printf("x get-->%d\n", s.touch_x_first);
            }
        } else if (e.code == ABS_Y) {
            KvmLayout().currentInfo.mouse_y = scale(Selection().YDOWN, touch_y_range, 298, 299);
            if (s.touch_y_first == 0) {
                s.touch_y_first = KvmLayout().currentInfo.mouse_y;
                printf("y get-->%d\n", s.touch_y_first);
            }
        }
        // Puts the position into the frame without sending it; the sync event that follows does
        // that, once x and y are both in.
        operationEvent(kTouchPosition, Selection().curIp, nullptr, s.touch_frame);
        const int64_t held = EventMs(e) - s.touch_press_ms;
        // A finger held for more than half a second that moved less than 16 each way makes a right
        // click. It is tested when a position event arrives, not by a timer. A start at coordinate
        // 0 does not count, as 0 means not set.
        if (!no_long_press && s.touch_down && s.touch_x_first && s.touch_y_first && (held > 500 || held < -500)) {
            const int dx = abs(KvmLayout().currentInfo.mouse_x - s.touch_x_first);
            const int dy = abs(KvmLayout().currentInfo.mouse_y - s.touch_y_first);
            printf("mv(%d,%d)\n", dx, dy);
            if (dx < 16 && dy < 16) {
                printf("RIGHT BTN\n");
                s.touch_frame[4] = 2;
                send();
                // One right click per touch: further position events of the same finger no longer
                // pass the test.
                s.touch_down = 0;
                // Keeps press and release 20 ms apart so that they arrive as two states.
                SleepMs(20);
                s.touch_frame[4] = 0;
                send();
            }
        }
    }
    return 1;
}

int inputevent_::listenInputFd() {
    // The result is -1 after RequestStop and 0 after a failed read or select.
    const int r = RunLoop();
    // However the loop ended (a device unplugged, a read failed, the device
    // watch stopped it), nothing it pressed stays held on the source.
    ReleaseAll();
    return r;
}

int inputevent_::RunLoop() {
    printf("======>start listenInput<======\n");
    listening = 1;
    // Wipes the frames, counters and held keys of the previous run, so the templates below have to
    // be filled in after it.
    memset(&st_, 0, sizeof st_);
    keys_down = 0;  // held keys are counted afresh with the loop's frames
    st_.first_key = 1;
    const char ctrl[11] = {0x57, static_cast<char>(0xAB), 0x01, 0x01};
    const char release[11] = {0x57, static_cast<char>(0xAB), 0x01};
    memcpy(st_.ctrl_frame, ctrl, sizeof ctrl);
    memcpy(st_.release_frame, release, sizeof release);
    press_timer_ = MyTimer();
    {
        // The lock covers choosing the source and the first sync, and is given up before the loop
        // waits.
        std::lock_guard<std::recursive_mutex> g(StateLock());
        memset(Selection().curIp, 0, sizeof Selection().curIp);
        GetCurInip(0, Selection().curIp);
        printf("get(0x%x,0x%x) output(%d,%d) location:%d,%d-->%s   input locationt:%d,%d--->%s\n",
               KvmLayout().currentInfo.mouse_x, KvmLayout().currentInfo.mouse_y, KvmLayout().currentInfo.in_cols,
               KvmLayout().currentInfo.in_rows, KvmLayout().currentInfo.out_x, KvmLayout().currentInfo.out_y,
               KvmLayout().currentInfo.out_name, KvmLayout().currentInfo.in_x, KvmLayout().currentInfo.in_y,
               Selection().curIp);
        kvmio::CopyText(
            touch_ip, sizeof touch_ip,
            KvmLayout().currentInfo.in_cols < 2 && KvmLayout().currentInfo.in_rows < 2 ? Selection().curIp : "0.0.0.0");
        if (sync_pending && !MenuOn(*this) && !Selection().is_user_ip) {
            printf("out set sync\n");
            syncLed(true);
            getChipVersion();
            sync_pending = 0;
        }
    }
    for (;;) {
        // select overwrites the set with its result, so it is built anew for each pass.
        FD_ZERO(&read_set);
        FD_SET(wake_fd_, &read_set);
        max_fd = wake_fd_ + 1;
        struct {
            DeviceGroup* g;
            const char* error;
        } groups[] = {{&keyboards, "error key fd-->%s\n"},
                      {&mice, "error mouse fd-->%s\n"},
                      {&touch_panels, "error mouse fd-->%s\n"}};
        for (auto& grp : groups) {
            for (uint32_t i = 0; i < grp.g->count && i < 8; ++i) {
                const int fd = grp.g->fd[i];
                // FD_SET with a number of FD_SETSIZE or more would write outside the set. The same
                // test stands before FD_ISSET below.
                if (fd < 0 || fd >= FD_SETSIZE) {
                    printf(grp.error, grp.g->name[i]);
                    continue;
                }
                FD_SET(fd, &read_set);
                if (fd + 1 > max_fd)
                    max_fd = fd + 1;
            }
        }
        // While the source holds a key or button, the state goes out again
        // after kResendMs without a frame to it.
        timeval tv{};
        // A null pointer lets select wait without limit, which is right while the source holds
        // nothing.
        timeval* wait = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(StateLock());
            if (SourceHolds()) {
                // The time left until the next resend; if that is already past, 0 makes select
                // return immediately. 1250 ms left become 1 s and 250000 us.
                const int64_t left = std::max<int64_t>(0, last_sent_ms_ + kResendMs - NowMs());
                tv.tv_sec = static_cast<time_t>(left / 1000);
                tv.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
                wait = &tv;
            }
        }
        // Waits without StateLock, so other threads can change the selection in the meantime.
        const int r = select(max_fd, &read_set, nullptr, nullptr, wait);
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout is possible just when wait is set, and means the held state is due again.
        if (r == 0 && wait) {
            ResendHeld();
            continue;
        }
        if (r < 1) {
            printf("select error--->%d\n", r);
            listening = 0;
            return 0;
        }
        // Tested before the devices, so a stop wins over waiting events. The counter is not read
        // here and stays up until ClearStop.
        if (FD_ISSET(wake_fd_, &read_set))
            return -1;
        // Held while all ready devices are served, so the selection cannot change halfway through
        // an event. The lock is recursive, so code called from a handler may take it again.
        std::lock_guard<std::recursive_mutex> g(StateLock());
        struct {
            DeviceGroup* g;
            int (inputevent_::*handle)(int);
        } order[] = {{&mice, &inputevent_::HandleMouse},
                     {&keyboards, &inputevent_::HandleKeyboard},
                     {&touch_panels, &inputevent_::HandleTouch}};
        // Mice come first, then keyboards, then panels. A handler reads one event per pass, and
        // select reports a device again while more are waiting, so a busy one does not shut out
        // the others.
        for (auto& o : order) {
            for (uint32_t i = 0; i < o.g->count && i < 8; ++i) {
                const int fd = o.g->fd[i];
                if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &read_set) && (this->*o.handle)(static_cast<int>(i)) == 0)
                    return 0;
            }
        }
    }
}

}  // namespace hidsender
