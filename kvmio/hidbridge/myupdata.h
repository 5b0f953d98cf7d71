// Firmware upload of the board microcontroller on hidbridge's UART: an
// S-record (.mot) file, erased and written board by board over the MCU's
// line protocol, the outcome reported on a System V message queue.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "udpsocket.h"

namespace hidbridge {

enum UpdataState { kNo = 0, kYse = 1, kWait = 2 };

extern volatile int l_isupdata;
extern unsigned l_broadnum;
extern bool* l_broadstate;
extern int c_netmsgid;
constexpr int c_netmsgtype = 1;

struct msg_st {
    long mtype;
    char mtext[1024];
};
// The System V "long" type, then the text that msgsnd counts.
static_assert(offsetof(msg_st, mtext) == sizeof(long), "text follows the type");
static_assert(sizeof(msg_st) == sizeof(long) + 1024, "no padding after the text");

class MyUpdata {
public:
    explicit MyUpdata(const char* filename) : type_(0), filename_(filename) {}
    bool FileCheckOut();
    bool UploadMotFile(unsigned board);

    char type_;
    const char* filename_;
    std::vector<std::string> vlines_;
};

bool uploadFile(const char* path);
bool initUploadANDloop(const char* answer);
// Appends serial pieces until one framed message is whole: 2 complete, 1
// incomplete, 3 nothing.
int mergeSerialMessage(std::string& dst, const std::string& src, const char* symbol1, const char* symbol2);
bool sendMessage(const char* text, int msgid, long type);
void judgeNewUser(UDPSocket& s, int* userflag);
void delaytime(unsigned count);

}  // namespace hidbridge
