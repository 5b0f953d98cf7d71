// Process-wide state of hidbridge and the functions its parts share.
//
// Threads: main (start-up, then the link command loop), the HID frame
// server, the video-input monitor and, in permission mode, the heartbeat.
// Every value exists once per process, in the groups below (and the upload
// group of myupdata.h); `Group() = {}` puts a group back to its start values.
//
// Locks:
// - ChipLock() (recursive) is held for every write-and-answer exchange with
//   the chip on the UART (the USB link probe for the whole probe, the LED
//   sync for its taps and the held keys written again).
// - LinkLock() (recursive) guards the link table (Links()); `apply` and the
//   heartbeat wait for their answers without it.
// - The frame queue's lock (hid_server.cpp) guards the frames waiting for
//   the line and what the PC holds; it is never held while the chip is
//   written.
// - SoftwareConfig's lock (software_config.h) guards the settings.
// Locking order: ChipLock(), then the frame queue's lock (the LED sync's
// held keys), then SoftwareConfig's lock (the chip's speed and the line's
// wire time are settings); LinkLock(), then SoftwareConfig's lock (a link is
// saved). ChipLock() and LinkLock() are never held together. Under all of
// them come the leaf locks that log lines take (the own-address lock of
// kvm_shared.cpp, the outside-line table of outside_log.h) and the register
// lock of kvm_comm.cpp; nothing is taken under a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared_value.h"
#include "singleton.h"
#include "myserial.h"
#include "software_config.h"
#include "udpsocket.h"

namespace hidbridge {

enum HDINFO { KHD_7000 = 0, KHD_700 = 1, KHD_31DV200 = 2 };

constexpr unsigned kMultiPort = 41304;     // sender of the link announcements
constexpr unsigned kApplyPort = 41303;     // answers to "apply"
constexpr unsigned kCommandPort = 41302;   // the hidbridge command port
constexpr unsigned kHeartbeatPort = 41301; // heartbeat answers
constexpr unsigned kConsolePort = 41237;   // consoles' heartbeat port
constexpr unsigned kAnswerPort = 2333;     // consoles' link answers
constexpr const char* kControlGroup = "224.168.1.1";
constexpr const char* kAnnounceGroup = "225.168.1.168";

// This board: its address, its board family and its chip, found at
// start-up before the threads start. `version` stays atomic: the tests and
// the start-up choose the chip while a server thread may read it.
struct BoardValues {
    std::string localip;
    char curLocalIp[16] = {};
    HDINFO hd_info = KHD_7000;
    SharedValue<bool> version = false;  // true: CH9329, false: CH9350
};
inline BoardValues& Board() {
    static BoardValues values;
    return values;
}

// The modes that the link commands and the management commands change on
// the main thread while the HID frame server reads them: each an atomic
// read afresh at every use.
struct ModeValues {
    SharedValue<bool> per = false;         // permission mode: only linked outputs drive the PC
    SharedValue<bool> rel_enable = false;  // the chip takes relative mouse reports
    SharedValue<bool> query_link = false;  // a USB link probe owns the chip's line
};
inline ModeValues& Modes() {
    static ModeValues values;
    return values;
}

// The video-input size accepted by the monitor thread, written and read as
// one value (a reader never gets the width of one size with the height of
// another), and the monitor's run switch.
struct ViSize {
    uint32_t vi_w = 1920;
    uint32_t vi_h = 1080;
};
struct VideoInputValues {
    SharedValue<ViSize> vi = ViSize{};
    SharedValue<bool> pthread_vi_get = true;
};
inline VideoInputValues& VideoInput() {
    static VideoInputValues values;
    return values;
}

// The sockets: each made by the thread that uses it (the main thread
// multiSocket, applySocket and osdSocket, the heartbeat htBeatSocket, the
// HID frame server udpsocket), which then sets its flag; the exit sequence
// closes those whose flag is set.
struct SocketValues {
    UDPSocket* multiSocket = nullptr;
    UDPSocket* applySocket = nullptr;
    UDPSocket* htBeatSocket = nullptr;
    UDPSocket* udpsocket = nullptr;
    UDPSocket* osdSocket = nullptr;
    SharedValue<bool> enMultiSocket = false;
    SharedValue<bool> enApplySocket = false;
    SharedValue<bool> enHtBeatSocket = false;
    SharedValue<bool> enUdpSocket = false;
    SharedValue<bool> enOsdSocket = false;
};
inline SocketValues& Sockets() {
    static SocketValues values;
    return values;
}

// The link table: the holder's name and level and its linked outputs.
struct currentInfo_ {
    char curName[32];
    int curOutPre;
    int heartPre;
    char curOutIp[8][16];
    int link[8];
};
typedef currentInfo_ CURRENTINFO;
// Read and written under LinkLock() (the link decisions on the main thread,
// the heartbeat, IsLinked on the HID frame server, the "query" answer); the
// count is atomic besides, as the heartbeat tests it without the lock.
struct LinkValues {
    CURRENTINFO curtInfo = {};
    SharedValue<unsigned> curLink_num = 0;
};
inline LinkValues& Links() {
    static LinkValues values;
    return values;
}
std::recursive_mutex& LinkLock();

std::shared_ptr<SoftwareConfig> Config();
std::shared_ptr<MySerial> Serial();
std::recursive_mutex& ChipLock();  // see the locking order above
void SleepMs(int ms);

// hidbridge's str2int: the number at the start of the text, 0 when none.
int str2int(const std::string& text);
// True when the sender is one of the linked outputs.
bool IsLinked(const std::string& sender);
// True for a program on this board: a loopback address (127.x) or the own
// eth0 address (curLocalIp).
bool FromThisBoard(const std::string& sender);
// The one rule of the management commands ("chip=", "per_enable=",
// "kUsbPower=", "getKvmInfo"): taken from this board and from the hosts
// that the setting manage_hosts names, from no other sender.
bool FromManagement(const std::string& sender);

// Start-up and board set-up.
int Main();
bool set_usb_power(bool power_en, HDINFO hd);
bool openPort();

// Group bit of a netlink multicast group (0 for 0 and above 32).
unsigned netlink_group_mask(int group);

// Threads.
void* udpServerProc(void* arg);
void* timeCheckVi(void* arg);
void* checkConnect(void* arg);

// One datagram of the HID frame port: frames join the frames waiting for
// the chip's line (mouse motion merged into a waiting frame), text requests
// are answered once the waiting frames are written.
void AcceptHidDatagram(UDPSocket& s, uint8_t* buf, int len, const std::string& sender);
// The same, and every waiting frame written (paced by the line's wire time).
void ServeHidDatagram(UDPSocket& s, uint8_t* buf, int len, const std::string& sender);
// Forgets waiting frames, what the PC holds and the console's lock states
// (tests).
void ResetHidServer();
// One datagram of the command port (what the command loop does with it).
void ServeLinkCommand(const char* text, const std::string& sender);
void CommandLoop();

// The video-input monitor's rule for one reading: the accepted size changes
// at the third reading that differs from it.
class ViSizeFilter {
public:
    // True when the reading changed the accepted size (VideoInput().vi).
    bool Reading(int width, int height);

private:
    int accepted_w_ = 0;
    int accepted_h_ = 0;
    int changes_ = 0;
};

}  // namespace hidbridge
