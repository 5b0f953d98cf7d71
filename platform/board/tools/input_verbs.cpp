/*
 * Turns command-line verbs into Linux input events and passes them to a background process that
 * owns the simulated device. The key and mouse verbs first build a complete list of event groups
 * with pauses, so a wrong argument is refused before anything is sent. Send then writes each group
 * as one text message and waits for "ok", while Serve, at the other end of the socket, parses and
 * injects it. Plug has to come first, since it forks that process; the two sides share no memory
 * and find each other by a socket path derived from the device kind.
 */
#include "input_verbs.h"

#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <utility>
#include <vector>

#include "board_sim.h"
#include "input_sim.h"

namespace boardctl {

namespace {

// The pauses of a person's hands: a key is held this long, and the next
// key follows this long after the last release.
constexpr int kHoldMs = 30;
constexpr int kGapMs = 30;

// The sending side's form of an event. The fields are plain ints because they travel as decimal
// text; ParseEvents checks and narrows the type and code to 16 bits at the other end.
struct Event {
    int type, code, value;
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- key names ----------------------------------------------------------------

struct Named {
    const char* name;
    int code;
};

// Names are in lower case because KeyCode lowers its argument before comparing. Several names may
// share a code. A name must not contain "+", since Key splits chords there.
const Named kKeys[] = {
    {"esc", KEY_ESC}, {"escape", KEY_ESC}, {"enter", KEY_ENTER}, {"return", KEY_ENTER}, {"tab", KEY_TAB},
    {"backspace", KEY_BACKSPACE}, {"space", KEY_SPACE}, {"capslock", KEY_CAPSLOCK}, {"numlock", KEY_NUMLOCK},
    {"scrolllock", KEY_SCROLLLOCK}, {"minus", KEY_MINUS}, {"equal", KEY_EQUAL}, {"leftbrace", KEY_LEFTBRACE},
    {"rightbrace", KEY_RIGHTBRACE}, {"backslash", KEY_BACKSLASH}, {"semicolon", KEY_SEMICOLON},
    {"apostrophe", KEY_APOSTROPHE}, {"grave", KEY_GRAVE}, {"comma", KEY_COMMA}, {"dot", KEY_DOT},
    {"slash", KEY_SLASH}, {"leftctrl", KEY_LEFTCTRL}, {"ctrl", KEY_LEFTCTRL}, {"rightctrl", KEY_RIGHTCTRL},
    {"leftshift", KEY_LEFTSHIFT}, {"shift", KEY_LEFTSHIFT}, {"rightshift", KEY_RIGHTSHIFT},
    {"leftalt", KEY_LEFTALT}, {"alt", KEY_LEFTALT}, {"rightalt", KEY_RIGHTALT}, {"leftmeta", KEY_LEFTMETA},
    {"win", KEY_LEFTMETA}, {"rightmeta", KEY_RIGHTMETA}, {"home", KEY_HOME}, {"end", KEY_END},
    {"pageup", KEY_PAGEUP}, {"pgup", KEY_PAGEUP}, {"pagedown", KEY_PAGEDOWN}, {"pgdn", KEY_PAGEDOWN},
    {"insert", KEY_INSERT}, {"delete", KEY_DELETE}, {"up", KEY_UP}, {"down", KEY_DOWN}, {"left", KEY_LEFT},
    {"right", KEY_RIGHT}, {"sysrq", KEY_SYSRQ}, {"pause", KEY_PAUSE}, {"kpenter", KEY_KPENTER},
    {"f1", KEY_F1}, {"f2", KEY_F2}, {"f3", KEY_F3}, {"f4", KEY_F4}, {"f5", KEY_F5}, {"f6", KEY_F6},
    {"f7", KEY_F7}, {"f8", KEY_F8}, {"f9", KEY_F9}, {"f10", KEY_F10}, {"f11", KEY_F11}, {"f12", KEY_F12},
};

// Needed because the kernel numbers letter keys by their place on the keyboard, not by the
// alphabet: KEY_Q is 16 and KEY_A is 30, so KEY_A + n would give wrong keys.
const int kLetters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
                          KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Indexed by the digit's value. KEY_0 comes after KEY_9 in the kernel's numbering, so adding the
// digit to KEY_0 would not work.
const int kDigits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};

// A key by its name: a letter, a digit or a name of the table (any case).
int KeyCode(const std::string& name) {
    const std::string n = Lower(name);
    if (n.size() == 1 && n[0] >= 'a' && n[0] <= 'z') return kLetters[n[0] - 'a'];
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return kDigits[n[0] - '0'];
    for (const Named& k : kKeys)
        if (n == k.name) return k.code;
    // Also the result for an empty name, which is how Key refuses a chord such as "ctrl+".
    return -1;
}

// The key and Shift that type one character on a US keyboard.
bool CharKey(char c, int* code, bool* shift) {
    // Each character string runs parallel to the code array after it: the position found by strchr
    // is the index of the code. A character added to one must be added at the same place in the
    // other. For example "[" is at position 2, which gives KEY_LEFTBRACE.
    static const char kPlain[] = "-=[]\\;',./` ";
    static const int kPlainCodes[] = {KEY_MINUS, KEY_EQUAL, KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_BACKSLASH,
                                      KEY_SEMICOLON, KEY_APOSTROPHE, KEY_COMMA, KEY_DOT, KEY_SLASH, KEY_GRAVE,
                                      KEY_SPACE};
    // The first eleven follow the order of kPlain without the space, then come the Shift
    // characters of 1 to 9 and 0, so "!" at position 11 gives KEY_1 and ")" at position 20 gives
    // KEY_0.
    static const char kShifted[] = "_+{}|:\"<>?~!@#$%^&*()";
    static const int kShiftedCodes[] = {KEY_MINUS, KEY_EQUAL, KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_BACKSLASH,
                                        KEY_SEMICOLON, KEY_APOSTROPHE, KEY_COMMA, KEY_DOT, KEY_SLASH, KEY_GRAVE,
                                        KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0};
    *shift = false;
    // The ranges are tried before the tables. The tables are skipped for a NUL character, because
    // strchr would find the string's own terminator and give an index one past the end of the
    // codes.
    if (c >= 'a' && c <= 'z') {
        *code = kLetters[c - 'a'];
    } else if (c >= 'A' && c <= 'Z') {
        *code = kLetters[c - 'A'];
        *shift = true;
    } else if (c >= '0' && c <= '9') {
        *code = kDigits[c - '0'];
    } else if (c == '\n') {
        *code = KEY_ENTER;
    } else if (c == '\t') {
        *code = KEY_TAB;
    } else if (const char* p = c ? std::strchr(kPlain, c) : nullptr) {
        *code = kPlainCodes[p - kPlain];
    } else if (const char* q = c ? std::strchr(kShifted, c) : nullptr) {
        *code = kShiftedCodes[q - kShifted];
        *shift = true;
    } else {
        // Other control characters and bytes outside ASCII end here, with *code not set.
        return false;
    }
    return true;
}

// ---- the holder's socket --------------------------------------------------------

bool IsKind(const std::string& k) { return k == "keyboard" || k == "mouse"; }

std::string InputDir() { return board::BoardDir() + "/input"; }
std::string HolderPath(const std::string& kind) { return InputDir() + "/" + kind + ".holder"; }

// Creates each leading directory in turn: "/a/b" makes "/a" and then "/a/b". The search starts at
// index 1 so that a leading slash does not give an empty prefix. A directory that exists already
// counts as made; on another failure errno is left for the caller's message.
bool MakeDirs(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

bool Address(const std::string& path, sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // The path must fit with its terminating NUL. Refusing a long one here avoids cutting it to
    // the name of some other socket.
    if (path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connection to the holder of `kind`, or -1 when none serves it.
int ConnectHolder(const std::string& kind) {
    sockaddr_un a;
    if (!Address(HolderPath(kind), &a)) return -1;
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one recv and the requests
    // need no length or end mark.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket file whose holder was killed refuses the connection, so it gives -1 just as a
    // missing file does.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request and its answer (the holder answers every request).
bool Ask(int fd, const std::string& request, std::string* answer) {
    // MSG_NOSIGNAL turns a holder that has gone into a false result instead of a SIGPIPE that
    // would end the program.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means that the holder closed the connection without answering.
    if (n <= 0) return false;
    if (answer) answer->assign(buf, static_cast<size_t>(n));
    return true;
}

// Pressing A becomes "E 1,30,1 0,0,0": the key event and then the report's end, each as
// type,code,value.
std::string EventsText(const std::vector<Event>& events) {
    std::string s = "E";
    for (const Event& e : events) s += " " + std::to_string(e.type) + "," + std::to_string(e.code) + "," + std::to_string(e.value);
    return s;
}

// Expects text that begins with the "E", which is skipped. On false, `out` may already hold the
// items before the bad one, so the caller must not use it.
bool ParseEvents(const std::string& text, std::vector<board::InputEventRec>* out) {
    std::istringstream in(text.substr(1));
    std::string item;
    while (in >> item) {
        int t, c, v;
        char tail;
        // The extra %c catches trailing characters: "1,30,1x" converts four fields instead of
        // three and is refused. The value may be negative, as mouse motion to the left or up is.
        if (std::sscanf(item.c_str(), "%d,%d,%d%c", &t, &c, &v, &tail) != 3 || t < 0 || t > 0xFFFF || c < 0 ||
            c > 0xFFFF)
            return false;
        out->push_back({static_cast<uint16_t>(t), static_cast<uint16_t>(c), v});
    }
    // A bare "E" carries no events and is refused too.
    return !out->empty();
}

// ---- the holder -------------------------------------------------------------------

// Serves the device until "unplug" or a stop signal; the device goes with
// the holder (it leaves the listing and every open descriptor reads ENODEV).
// sfd: a signalfd of the stop signals, which every thread blocks.
void Serve(std::unique_ptr<board::SimInput> dev, int listen_fd, int ready_fd, int sfd, const std::string& path) {
    // This write is what Plug waits for. The socket is listening by now, so a verb run as soon as
    // plug returns can connect.
    const std::string ready = dev->NodeName();
    if (write(ready_fd, ready.data(), ready.size()) < 0) {
        // the plugging boardctl has gone: serve all the same
    }
    close(ready_fd);
    bool quit = false;
    // One connection is served at a time and others wait in the listen queue, so events of two
    // commands are not mixed within a connection.
    while (!quit) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Readiness alone is enough: the signal need not be read from the descriptor, because the
        // loop ends here.
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        const int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // A connection may carry many requests, as Send keeps one open for all its steps. It ends
        // when the client closes it, after 5 seconds without a request, or on a stop signal; only
        // the last of these also ends the outer loop.
        for (;;) {
            pollfd q[2] = {{c, POLLIN, 0}, {sfd, POLLIN, 0}};
            if (poll(q, 2, 5000) <= 0 || q[1].revents) {
                quit = q[1].revents != 0;
                break;
            }
            char buf[4096];
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            const std::string req(buf, static_cast<size_t>(n));
            std::string answer = "ok";
            std::vector<board::InputEventRec> events;
            // Three requests are known: "Q" unplugs, "?" asks for the node name and "E" injects
            // events. req[0] can be read because an empty message has already ended the
            // connection. A group is injected only if all of it parses.
            if (req == "Q") {
                quit = true;
            } else if (req == "?") {
                answer = dev->NodeName();
            } else if (req[0] == 'E' && ParseEvents(req, &events)) {
                dev->Inject(events);
            } else {
                answer = "refused";
            }
            if (quit) {
                dev.reset();  // unplugged before the answer: the listing no longer shows it
                unlink(path.c_str());
            }
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (quit) break;
        }
        close(c);
    }
    // After "Q" the device has gone already and this does nothing; after a stop signal this is
    // where it is unplugged.
    dev.reset();
    unlink(path.c_str());
    close(listen_fd);
}

int Plug(const std::string& kind, int number) {
    // A holder that accepts a connection means the kind is in use, so there is at most one served
    // keyboard and one served mouse per board directory.
    if (const int fd = ConnectHolder(kind); fd >= 0) {
        std::string node;
        Ask(fd, "?", &node);
        close(fd);
        fprintf(stderr, "boardctl: a %s is plugged in already (/dev/input/%s); unplug it first\n", kind.c_str(),
                node.c_str());
        return 1;
    }
    const std::string dir = InputDir();
    if (!MakeDirs(dir)) {
        fprintf(stderr, "boardctl: cannot make %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    // A number counts as taken when its eventN.dev file exists. With event0 and event1 present,
    // the search stops at 2.
    if (number < 0) {
        for (number = 0; number < 32; ++number)
            if (access((dir + "/event" + std::to_string(number) + ".dev").c_str(), F_OK) != 0) break;
    } else if (access((dir + "/event" + std::to_string(number) + ".dev").c_str(), F_OK) == 0) {
        fprintf(stderr, "boardctl: /dev/input/event%d is taken\n", number);
        return 1;
    }
    const std::string path = HolderPath(kind);
    // The address is built before the fork so that a path that is too long can still be reported;
    // the child's standard error goes to /dev/null.
    sockaddr_un a;
    if (!Address(path, &a)) {
        fprintf(stderr, "boardctl: %s: path too long\n", path.c_str());
        return 1;
    }
    // bind fails if the name exists, even with nobody behind it. ConnectHolder has just found no
    // holder there.
    unlink(path.c_str());  // left by a holder that was killed
    int ready[2];
    // Carries the node name from the child to the parent. If the child exits early, its end closes
    // and the parent reads end of file instead.
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        close(ready[0]);
        // A session of its own keeps the holder running when the terminal it was started from
        // closes.
        setsid();
        // Letting go of the inherited output also matters to a caller that captures it: a pipe
        // held open by the holder would not reach its end until unplug.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        // The stop signals are taken by the serving loop, so they are
        // blocked before the device's thread starts (it would get them and
        // end the process without an unplug).
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGHUP);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        // Makes the blocked signals readable as a descriptor, so that Serve can wait for them and
        // for its sockets in the same poll.
        const int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
        const int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (sfd < 0 || lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 8) != 0)
            _exit(1);
        std::unique_ptr<board::SimInput> dev =
            kind == "keyboard" ? board::PlugKeyboard(number) : board::PlugMouse(number, 0);
        Serve(std::move(dev), lfd, ready[1], sfd, path);
        // _exit skips the exit handlers and the unwritten stdio output copied from the parent by
        // fork. It runs no destructors either, so Serve takes ownership of the device and destroys
        // it before returning.
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read below would wait forever if the
    // child ended without writing.
    close(ready[1]);
    // Zeroed and read one byte short, so the name is terminated whatever its length.
    char node[64] = {};
    const ssize_t n = read(ready[0], node, sizeof node - 1);
    close(ready[0]);
    if (n <= 0) {
        fprintf(stderr, "boardctl: the %s's holder did not start\n", kind.c_str());
        return 1;
    }
    printf("%s plugged in: /dev/input/%s (held by process %d until boardctl unplug %s)\n", kind.c_str(), node,
           static_cast<int>(pid), kind.c_str());
    return 0;
}

int Unplug(const std::string& kind) {
    const int fd = ConnectHolder(kind);
    if (fd < 0) {
        fprintf(stderr, "boardctl: no %s is plugged in\n", kind.c_str());
        return 1;
    }
    std::string node;
    // The name is asked for first, because the answer to "Q" is just "ok" and the holder ends
    // after it.
    const bool ok = Ask(fd, "?", &node) && Ask(fd, "Q", nullptr);
    close(fd);
    if (!ok) {
        fprintf(stderr, "boardctl: the %s's holder did not answer\n", kind.c_str());
        return 1;
    }
    printf("%s unplugged (/dev/input/%s)\n", kind.c_str(), node.c_str());
    return 0;
}

// Sends each group of events in turn, pausing after each as its pause says.
int Send(const std::string& kind, const std::vector<std::pair<std::vector<Event>, int>>& steps) {
    // One connection serves the whole sequence, which keeps other commands' events out of the
    // middle of it. The pauses must stay well under the 5 seconds after which Serve drops a silent
    // client.
    const int fd = ConnectHolder(kind);
    if (fd < 0) {
        fprintf(stderr, "boardctl: no %s is plugged in on this board (boardctl plug %s)\n", kind.c_str(),
                kind.c_str());
        return 1;
    }
    for (const auto& [events, pause] : steps) {
        std::string answer;
        // Waiting for "ok" before the pause means the pause starts once the holder has injected
        // the group. A failure stops the sequence, but the groups before it have already taken
        // effect.
        if (!Ask(fd, EventsText(events), &answer) || answer != "ok") {
            close(fd);
            fprintf(stderr, "boardctl: the %s's holder did not take the events\n", kind.c_str());
            return 1;
        }
        SleepMs(pause);
    }
    close(fd);
    return 0;
}

// The SYN_REPORT marks the end of one report; programs reading the device treat the events before
// it as having happened together.
std::vector<Event> KeyEvents(int code, int value) { return {{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}}; }

// "key NAME[+NAME...] ... [down|up]": each argument a chord (its keys
// pressed in order, released the other way round), the chords one after the
// other; "down" or "up" at the end only presses or only releases them.
int Key(const std::vector<std::string>& a) {
    std::string how = "tap";
    size_t last = a.size();
    // Only the exact lower-case word is a mode. Since up and down are arrow keys too, "key Down"
    // taps the arrow, while "key down down" presses it without a release.
    if (a.back() == "down" || a.back() == "up") {
        how = a.back();
        --last;
    }
    // a[0] is the verb and `last` is one past the final chord, so below 2 there is no chord to
    // send.
    if (last < 2) return 2;
    std::vector<std::pair<std::vector<Event>, int>> steps;
    for (size_t i = 1; i < last; ++i) {
        std::vector<int> codes;
        std::string chord = a[i];
        size_t from = 0;
        for (;;) {
            const size_t plus = chord.find('+', from);
            const std::string name = chord.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
            const int code = KeyCode(name);
            if (code < 0) {
                fprintf(stderr, "boardctl: no key named \"%s\"\n", name.c_str());
                return 2;
            }
            codes.push_back(code);
            if (plus == std::string::npos) break;
            from = plus + 1;
        }
        // A tapped "ctrl+c" gives four steps: ctrl pressed, c pressed, c released, ctrl released,
        // with 30 ms after each. With "down" the presses follow one another without a pause.
        if (how != "up")
            for (int c : codes) steps.push_back({KeyEvents(c, 1), how == "tap" ? kHoldMs : 0});
        if (how != "down")
            for (auto it = codes.rbegin(); it != codes.rend(); ++it) steps.push_back({KeyEvents(*it, 0), kGapMs});
    }
    return Send("keyboard", steps);
}

// Shift is pressed and released around each character that needs it, even when the next needs it
// too. "A" takes Shift down, A down and 30 ms, A up, Shift up and 30 ms: 60 ms in all, the same as
// "a".
int Type(const std::string& text) {
    std::vector<std::pair<std::vector<Event>, int>> steps;
    for (char c : text) {
        int code;
        bool shift;
        if (!CharKey(c, &code, &shift)) {
            fprintf(stderr, "boardctl: \"%c\" is no key of a US keyboard\n", c);
            return 2;
        }
        if (shift) steps.push_back({KeyEvents(KEY_LEFTSHIFT, 1), 0});
        steps.push_back({KeyEvents(code, 1), kHoldMs});
        steps.push_back({KeyEvents(code, 0), shift ? 0 : kGapMs});
        if (shift) steps.push_back({KeyEvents(KEY_LEFTSHIFT, 0), kGapMs});
    }
    return Send("keyboard", steps);
}

// Accepts a whole decimal number within 16 signed bits and leaves *v alone otherwise. The range
// also bounds Move: 32767 in one direction is 259 reports, about 8 seconds.
bool Number(const std::string& s, int* v) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would be
    // mistaken for one of its own.
    errno = 0;
    const long n = std::strtol(s.c_str(), &end, 10);
    if (errno || end == s.c_str() || *end || n < -32768 || n > 32767) return false;
    *v = static_cast<int>(n);
    return true;
}

// The motion of one report of a USB mouse: at most 127 in each direction.
constexpr int kReportMotion = 127;

// Removes one report's share from `rest` and returns it, keeping the sign: 300 is taken as 127,
// 127 and 46, and -200 as -127 and -73. Zero means that nothing is left.
int Take(int& rest) {
    const int v = std::clamp(rest, -kReportMotion, kReportMotion);
    rest -= v;
    return v;
}

// "move DX DY [WHEEL]": as a mouse moves, in reports of at most 127 in each
// direction (the wheel steps in the first), one a gap apart.
int Move(const std::vector<std::string>& a) {
    int dx, dy, wheel = 0;
    if (!Number(a[1], &dx) || !Number(a[2], &dy) || (a.size() > 3 && !Number(a[3], &wheel))) return 2;
    std::vector<std::pair<std::vector<Event>, int>> steps;
    // "move 300 -50 1" gives three reports: X 127 with Y -50 and the wheel step, then X 127, then
    // X 46. An axis that is used up is left out of the later reports, and both axes run at full
    // steps, so uneven distances do not follow a straight line.
    while (dx != 0 || dy != 0 || wheel != 0) {
        std::vector<Event> ev;
        if (const int x = Take(dx)) ev.push_back({EV_REL, REL_X, x});
        if (const int y = Take(dy)) ev.push_back({EV_REL, REL_Y, y});
        if (wheel) ev.push_back({EV_REL, REL_WHEEL, wheel});
        wheel = 0;
        ev.push_back({EV_SYN, SYN_REPORT, 0});
        steps.push_back({ev, kGapMs});
    }
    // "move 0 0" succeeds without looking for a mouse.
    if (steps.empty()) return 0;
    return Send("mouse", steps);
}

// The words may come in any order, and of two of the same sort the later one wins.
int Click(const std::vector<std::string>& a) {
    std::string button = "left", how = "single";
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "left" || a[i] == "right" || a[i] == "middle")
            button = a[i];
        else if (a[i] == "double" || a[i] == "down" || a[i] == "up")
            how = a[i];
        else
            return 2;
    }
    const int code = button == "left" ? BTN_LEFT : button == "right" ? BTN_RIGHT : BTN_MIDDLE;
    std::vector<std::pair<std::vector<Event>, int>> steps;
    const int clicks = how == "double" ? 2 : 1;
    for (int i = 0; i < clicks; ++i) {
        // A double click is press, release, press, release with 30 ms after each, so the second
        // press comes about 60 ms after the first.
        if (how != "up") steps.push_back({KeyEvents(code, 1), how == "down" ? 0 : kHoldMs});
        if (how != "down") steps.push_back({KeyEvents(code, 0), kGapMs});
    }
    return Send("mouse", steps);
}

}  // namespace

bool IsInputVerb(const std::string& verb) {
    // Keep this list in step with RunInputVerb: a verb named here but not handled there ends as
    // wrong arguments.
    for (const char* v : {"plug", "unplug", "key", "type", "move", "click", "devices"})
        if (verb == v) return true;
    return false;
}

const char* InputUsage() {
    return "  plug keyboard|mouse [EVENT]   a simulated USB keyboard or mouse (/dev/input/eventEVENT,\n"
           "                            the first free number by default), held until unplug\n"
           "  unplug keyboard|mouse\n"
           "  key KEYS... [down|up]     press and release each in turn (or only press, only release);\n"
           "                            KEYS a name or names joined by + (pressed together): a letter,\n"
           "                            a digit, enter, esc, tab, space, backspace, home, f1..f12,\n"
           "                            leftctrl, leftshift, leftalt, up, ... (any case)\n"
           "  type TEXT                 types TEXT on a US keyboard (Shift where it needs one)\n"
           "  move DX DY [WHEEL]        moves the mouse by DX, DY (and WHEEL steps) in reports of at\n"
           "                            most 127 in each direction, as a USB mouse reports\n"
           "  click [left|right|middle] [double|down|up]\n"
           "  devices                   the board's input device listing\n";
}

// `a` must hold at least the verb. The argument counts checked here are what allow the verb
// functions to index `a` without checks of their own.
int RunInputVerb(const std::vector<std::string>& a) {
    const std::string& v = a[0];
    const size_t n = a.size() - 1;
    if (v == "plug" && (n == 1 || n == 2) && IsKind(a[1])) {
        // -1 tells Plug to look for a free number itself; a number given by the user must be 0 to
        // 99.
        int number = -1;
        if (n == 2 && (!Number(a[2], &number) || number < 0 || number > 99)) return 2;
        return Plug(a[1], number);
    }
    if (v == "unplug" && n == 1 && IsKind(a[1])) return Unplug(a[1]);
    if (v == "key" && n >= 1) return Key(a);
    if (v == "type" && n == 1) return Type(a[1]);
    if (v == "move" && (n == 2 || n == 3)) return Move(a);
    if (v == "click" && n <= 2) return Click(a);
    if (v == "devices" && n == 0) {
        printf("%s", board::InputDevicesListing().c_str());
        return 0;
    }
    return 2;
}

}  // namespace boardctl
