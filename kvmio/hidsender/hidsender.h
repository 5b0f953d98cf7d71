// Process-wide state of hidsender and the functions its parts share.
//
// The selection (curIp, curName, curOutIp, port_add, currentInfo, XRIGHT,
// YDOWN, rel_enable), the layout and the console-state bytes are shared by
// the input thread, the command thread, the link thread and the device
// watch; each of them holds StateLock() while it handles one event, one
// command or one link query, so that no thread sees another's change half
// done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

// Modes and armed hot keys (start-up).
extern uint8_t qtFlag;
extern uint8_t ctrl_3_flag, shift_3_flag, alt_3_flag;
// Console states set by the hot keys and commands.
extern std::atomic<uint8_t> osdFlag;
extern uint8_t clear_flag;
extern uint8_t startFlag;

extern std::string localip;
extern char curIp[20];
extern char curName[20];
extern char curOutIp[20];
extern int inputPort;
extern int port_add;
extern uint8_t is_user_ip;
extern int XRIGHT, YDOWN;
extern uint8_t rel_enable;

extern UDPSocket InputSocket;    // UDP 19357
extern UDPSocket KvmSetSocket;   // UDP 41236, in group 224.168.1.1
extern UDPSocket InputViSocket;  // UDP 19358 (the link thread's)

constexpr int kMaxUsers = 128;
extern int user_n;
extern char user_ip[kMaxUsers][20];

struct ViRecord {
    uint8_t rel;
    char ip[20];
    int width;
    int height;
};
extern ViRecord vi_info[256];

extern const char* const osdS;      // "OSDSTART"
extern const char* const osdQ;      // "OSDQUIT"
extern const char* const previewQ;  // "PREVIEWQUIT"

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
