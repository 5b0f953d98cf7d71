// Process-wide state of hidsender.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "hidsender.h"
#include "inputevent.h"
#include "kvm_shared.h"

namespace hidsender {

uint8_t qtFlag = 1;
uint8_t ctrl_3_flag = 1;
uint8_t shift_3_flag = 0;
uint8_t alt_3_flag = 0;
std::atomic<uint8_t> osdFlag{0};
uint8_t clear_flag = 0;
uint8_t startFlag = 1;

std::string localip;
char curIp[20];
char curName[20];
char curOutIp[20];
int inputPort = 0;
int port_add = 0;
uint8_t is_user_ip = 0;
int XRIGHT = 1920;
int YDOWN = 1080;
uint8_t rel_enable = 0;

UDPSocket InputSocket;
UDPSocket KvmSetSocket;
UDPSocket InputViSocket;

int user_n = 0;
char user_ip[kMaxUsers][20];
ViRecord vi_info[256];

const char* const osdS = "OSDSTART";
const char* const osdQ = "OSDQUIT";
const char* const previewQ = "PREVIEWQUIT";

std::recursive_mutex& StateLock() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

std::shared_ptr<SoftwareConfig> Config() {
    return Singleton<SoftwareConfig>::getInstance();
}

std::shared_ptr<inputevent_> Input() {
    return Singleton<inputevent_>::getInstance();
}

bool NoInput(const char* ip) {
    return !ip || !*ip || strcmp(ip, "0.0.0.0") == 0;
}

void SendText(UDPSocket& s, const char* ip, unsigned port, const void* data, size_t len) {
    if (!ip || !*ip)
        return;
    s.SendTo(ip, port, data, static_cast<long>(len));
}

int ParseUsers(const std::string& text) {
    std::vector<std::string> lines;
    SplitString(text, lines, "\r\n");
    memset(user_ip, 0, sizeof user_ip);
    user_n = 0;
    bool in_block = false;
    for (const std::string& line : lines) {
        if (!in_block) {
            in_block = line == "IP{";
            continue;
        }
        if (!line.empty() && line[0] == '}') {
            in_block = false;
            continue;
        }
        if (line.empty())
            continue;
        if (line.size() >= sizeof user_ip[0]) {
            printf("ip.txt: user %s too long, left out\n", line.c_str());
            continue;
        }
        if (user_n >= kMaxUsers) {
            printf("ip.txt: more than %d users, %s left out\n", kMaxUsers, line.c_str());
            continue;
        }
        kvmio::CopyText(user_ip[user_n++], sizeof user_ip[0], line);
    }
    return user_n;
}

}  // namespace hidsender
