// Firmware upload of the board microcontroller on hidbridge's UART: an
// S-record (.mot) file, erased and written board by board over the MCU's
// line protocol, the outcome reported on a System V message queue.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "shared_value.h"
#include "udpsocket.h"

namespace hidbridge {

enum UpdataState { kNo = 0, kYse = 1, kWait = 2 };

// The upload's state. l_isupdata passes the upload between the thread that
// uploads and the one that reads the MCU's answers (atomic); the board count
// and states are set by the answer before it turns l_isupdata to kYse, and
// read by the upload only after it saw kYse. c_netmsgid (the message queue
// of the outcome) is set at start-up.
struct UploadValues {
    SharedValue<int> l_isupdata = kNo;
    unsigned l_broadnum = 0;
    bool* l_broadstate = nullptr;
    int c_netmsgid = -1;
};
inline UploadValues& Upload() {
    static UploadValues values;
    return values;
}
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
