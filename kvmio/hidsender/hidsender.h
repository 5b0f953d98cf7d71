// Process-wide state of hidsender and the functions its parts share.
//
// Every value exists once per process, in the groups below and the layout
// group of kvm_layout.h: one struct a group, its start values as member
// initialisers, one instance behind an accessor; `Group() = {}` puts a group
// back to its start values (the tests start each case so).
//
// StateLock() guards the selection, the layout, the link records, the
// console states and the input object's devices and held keys: the input
// thread holds it while it handles one event, the command thread one
// command, the link thread while it takes a link answer (it asks and waits
// without it), the device watch while it forgets the keyboard. Held, it is
// never waited for long: the only wait under it is the input thread's own
// link query after a change of input (getChipVersion, bounded by
// InputSocket's 35 ms receive time-out).
//
// Locking order: StateLock(), then SoftwareConfig's lock (software_config.h:
// the commands save the layout and hot keys under StateLock), then the leaf
// locks that the log lines take (the own-address lock of kvm_shared.cpp and
// the outside-line table of outside_log.h; nothing is taken under a leaf).
// No path takes them the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared_value.h"
#include "singleton.h"
#include "kvm_layout.h"
#include "software_config.h"
#include "udpsocket.h"

namespace hidsender {

class inputevent_;

constexpr const char* kVersion = "T-0.0.0.6";
constexpr unsigned kInputSocketPort = 19357;  // source of every frame
constexpr unsigned kCommandPort = 41236;       // hidsender commands
constexpr unsigned kLinkSocketPort = 19358;    // the link query of the link thread
constexpr unsigned kConsolePort = 41237;       // console messages of the console program
constexpr unsigned kOsdKeyPort = 41238;        // menu keys of the console program
constexpr unsigned kUserPort = 2000;           // K frames of the ./ip.txt users
constexpr unsigned kLinkQueryPort = 80;        // hidbridge's HID frame port base for "link"
constexpr const char* kControlGroup = "224.168.1.1";

// The console's own address, its modes and its states. hidsender_main
// sets localip and the modes (local-menu mode, armed hot keys) before any
// thread starts; they are only read after. The states are changed by the
// hot keys (input thread) and the commands (command thread) under
// StateLock(); osdFlag is atomic besides, as the input loop tests it.
struct ConsoleValues {
    std::string localip;
    uint8_t qtFlag = 1;  // 1: menus by the console program (./lib), 0: direct
    uint8_t ctrl_3_flag = 1;
    uint8_t shift_3_flag = 0;
    uint8_t alt_3_flag = 0;
    SharedValue<uint8_t> osdFlag = 0;  // the console program's menu is open
    uint8_t clear_flag = 0;
    uint8_t startFlag = 1;  // the next "details" list is the first of a layout
};
inline ConsoleValues& Console() {
    static ConsoleValues values;
    return values;
}

// The driven input: its address and name, the output it is shown on, its
// port offset, whether it is a direct user, its screen size and mouse mode.
// Read and written under StateLock() (the link thread copies curIp and
// port_add out under it, asks without it and takes the answer under it).
struct SelectionValues {
    char curIp[20] = {};
    char curName[20] = {};
    char curOutIp[20] = {};
    int inputPort = 0;
    int port_add = 0;
    uint8_t is_user_ip = 0;
    int XRIGHT = 1920;
    int YDOWN = 1080;
    uint8_t rel_enable = 0;  // the input's chip takes relative motion
};
inline SelectionValues& Selection() {
    static SelectionValues values;
    return values;
}

// What hidsender knows of the inputs: the direct users of ./ip.txt (read at
// start-up, before the threads) and, per last address byte, the screen size
// and mouse mode the link query learnt (under StateLock()).
constexpr int kMaxUsers = 128;
struct ViRecord {
    uint8_t rel;
    char ip[20];
    int width;
    int height;
};
struct InputValues {
    int user_n = 0;
    char user_ip[kMaxUsers][20] = {};
    ViRecord vi_info[256] = {};
};
inline InputValues& Inputs() {
    static InputValues values;
    return values;
}

// The sockets, made at start-up; each thread uses its own: the input thread
// (and the crossing's link query) InputSocket, the command thread
// KvmSetSocket, the link thread InputViSocket.
struct SocketValues {
    UDPSocket InputSocket;    // UDP 19357
    UDPSocket KvmSetSocket;   // UDP 41236, in group 224.168.1.1
    UDPSocket InputViSocket;  // UDP 19358 (the link thread's)
};
inline SocketValues& Sockets() {
    static SocketValues values;
    return values;
}

inline constexpr const char* osdS = "OSDSTART";
inline constexpr const char* osdQ = "OSDQUIT";
inline constexpr const char* previewQ = "PREVIEWQUIT";

std::recursive_mutex& StateLock();
std::shared_ptr<SoftwareConfig> Config();
std::shared_ptr<inputevent_> Input();

// True for an empty text or "0.0.0.0": no input is selected.
bool NoInput(const char* ip);
// Datagrams from hidsender's sockets (send errors are ignored).
void SendText(UDPSocket& s, const char* ip, unsigned port, const void* data, size_t len);

// Screen crossing and the current input.
int GetViNum(const char* ip);
int GetCurInip(uint32_t key, char* ip);
void getChipVersion();
void TimegetChipVersion();
bool getCurrentInfo_(uint32_t key, bool fill);
void slideScreenLeft();
void slideScreenRight();
void slideScreenUp();
void slideScreenDown();
int MouseTo(int x, int y);

// Port offset N of an input name "ip-N".
void get_in_port(const char* name);

// The command server and the link thread.
void* kvmSet(void*);
void* viThr(void*);
// One hidsender command as the command thread serves it (text of len
// bytes from the sender's address).
void ServeCommand(const char* text, size_t len, const std::string& sender);

// ./ip.txt: the direct users of its "IP{" blocks.
int ParseUsers(const std::string& text);

}  // namespace hidsender
