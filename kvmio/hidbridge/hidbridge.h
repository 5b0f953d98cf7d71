// Process-wide state of hidbridge and the functions its parts share.
//
// Threads: main (start-up, then the link command loop), the HID frame
// server, the video-input monitor and, in permission mode, the heartbeat.
// The flags and sizes below are single words read afresh at each use; the
// link table is written by the main thread (a slot before the count grows)
// and read by the others; every exchange with the chip holds ChipLock().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

extern std::string localip;
extern char curLocalIp[16];
extern HDINFO hd_info;
extern std::atomic<bool> version;  // true: CH9329, false: CH9350
extern std::atomic<bool> per;
extern std::atomic<bool> rel_enable;
extern std::atomic<uint32_t> vi_w;
extern std::atomic<uint32_t> vi_h;
extern std::atomic<bool> pthread_vi_get;
extern std::atomic<bool> query_link;

extern UDPSocket* multiSocket;
extern UDPSocket* applySocket;
extern UDPSocket* htBeatSocket;
extern UDPSocket* udpsocket;
extern UDPSocket* osdSocket;
extern std::atomic<bool> enMultiSocket, enApplySocket, enHtBeatSocket, enUdpSocket, enOsdSocket;

// The link table.
struct currentInfo_ {
    char curName[32];
    int curOutPre;
    int heartPre;
    char curOutIp[8][16];
    int link[8];
};
typedef currentInfo_ CURRENTINFO;
extern CURRENTINFO curtInfo;
extern std::atomic<unsigned> curLink_num;

std::shared_ptr<SoftwareConfig> Config();
std::shared_ptr<MySerial> Serial();
std::recursive_mutex& ChipLock();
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
    // True when the reading changed vi_w and vi_h.
    bool Reading(int width, int height);

private:
    int accepted_w_ = 0;
    int accepted_h_ = 0;
    int changes_ = 0;
};

}  // namespace hidbridge
