// The hidbridge command port (UDP 41302): link messages of the consoles and
// the management tool's commands. Every line a datagram causes is bounded
// per cause and sender (kvmio::Line), outside bytes escaped.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "cmd_ch9329.h"
#include "hidbridge.h"
#include "kvm_shared.h"
#include "link_rights.h"
#include "outside_log.h"

namespace hidbridge {

namespace {

// Compares only the first strlen(word) characters, so whatever follows a keyword passes: "query|x"
// matches "query".
bool Is(const char* text, const char* word) {
    return strncmp(text, word, strlen(word)) == 0;
}

// The value after "<key>=", at most 7 characters; false (and a log line)
// for a missing or longer value.
bool ShortValue(const char* text, const char* key, std::string* value) {
    const size_t k = strlen(key);
    // The '=' must follow the key directly: "chip=rel" goes on, "chipset=1" stops here. Reading
    // text[k] stays inside the string because the first k characters have already matched.
    if (strncmp(text, key, k) != 0 || text[k] != '=') {
        kvmio::Line("%s without a value", key);
        return false;
    }
    // Extraction skips leading white space and stops at the next, so "chip= rel x" gives "rel" and
    // a value of blanks alone gives an empty string, refused below.
    std::istringstream is(text + k + 1);
    is >> *value;
    if (value->empty() || value->size() > 7) {
        kvmio::Line("%s value refused: %s", key, EscapeOutside(text + k + 1).c_str());
        return false;
    }
    return true;
}

// A link message: keyword, name, [output address,] level, '|'-separated.
// Fields longer than their widths, a missing field or a level that is not
// a number refuse the message; so does a name whose address is not the
// sender's (a console speaks for its own users only).
bool LinkFields(const char* text, const std::string& sender, bool with_output, std::string* name,
                std::string* output, int* level) {
    std::string t = text;
    // Works on the copy, so the log lines below can still quote the message as it came. The stream
    // then splits at white space and skips runs of it, so an empty field is not kept and the
    // fields after it move up.
    changeChar(&t[0]);
    std::istringstream is(t);
    std::vector<std::string> f;
    std::string w;
    while (is >> w)
        f.push_back(w);
    // With an output address all four fields are required. Without one the keyword and name are
    // enough, and a missing level counts as "0".
    const size_t need = with_output ? 4 : 2;
    if (f.size() < need) {
        kvmio::Line("link message refused, fields missing: %s", EscapeOutside(text).c_str());
        return false;
    }
    *name = f[1];
    *output = with_output ? f[2] : "";
    // The conditional mixes strings and a literal, so it yields a temporary; binding it to the
    // reference keeps it alive to the end of the function, which the pointer in end relies on.
    const std::string& lv = with_output ? f[3] : (f.size() > 2 ? f[2] : "0");
    char* end = nullptr;
    const long l = strtol(lv.c_str(), &end, 10);
    // 15 characters hold the longest dotted IPv4 address. The range test comes before the cast to
    // int. On refusal the output parameters may already be written, so callers use them only after
    // true.
    if (name->size() > 31 || output->size() > 15 || end == lv.c_str() || l < -2147483647L || l > 2147483647L) {
        kvmio::Line("link message refused: %s", EscapeOutside(text).c_str());
        return false;
    }
    *level = static_cast<int>(l);
    if (NameAddress(*name) != sender) {
        kvmio::Line("link message from %s for %s refused", sender.c_str(), EscapeOutside(*name).c_str());
        return false;
    }
    return true;
}

void Query() {
    char text[256];
    {
        // The heartbeat changes the level meanwhile: name and level of one moment.
        std::lock_guard<std::recursive_mutex> g(LinkLock());
        // The second field is 1 while a link is held and 0 otherwise. snprintf cuts the text to
        // the buffer, so strlen below always finds an end.
        snprintf(text, sizeof text, "query|%s|%d|%s|%d", Board().curLocalIp, Links().curLink_num != 0 ? 1 : 0,
                 Links().curtInfo.curName, Links().curtInfo.curOutPre);
    }
    // Sent after the block has released the link lock, so the network call does not hold up
    // threads that wait for it.
    Sockets().osdSocket->EchoTo(text, static_cast<long>(strlen(text)));
}

void Chip(const char* text) {
    std::string value;
    if (!ShortValue(text, "chip", &value))
        return;
    kvmio::Line("UMP set chip model:%s", EscapeOutside(value).c_str());
    auto cfg = Config();
    // Three characters decide, so "rel1" counts as "rel", and the plain word is stored, not the
    // received text. Another value changes no mode, though the configuration is still saved.
    if (value.compare(0, 3, "rel") == 0) {
        Modes().rel_enable = true;
        cfg->SetConfig(SoftwareConfig::kChipModel, "rel");
        if (!Board().version)
            setCH9350Rel();
    } else if (value.compare(0, 3, "abs") == 0) {
        Modes().rel_enable = false;
        cfg->SetConfig(SoftwareConfig::kChipModel, "abs");
    }
    cfg->SaveConfig();
}

void PerEnable(const char* text) {
    std::string value;
    if (!ShortValue(text, "per_enable", &value))
        return;
    kvmio::Line("UMP set per:%s", EscapeOutside(value).c_str());
    // Takes effect with the next datagram: ServeLinkCommand tests this flag before it looks at
    // connect, apply or disconnect.
    Modes().per = str2int(value) != 0;
    auto cfg = Config();
    cfg->SetConfig(SoftwareConfig::kPerEnable, value);
    cfg->SaveConfig();
}

void KvmInfo(const char* text) {
    FILE* f = fopen(Config()->Path().c_str(), "rb");
    if (!f) {
        kvmio::Line("fopen ini file error");
        return;
    }
    // At most the first 512 bytes of the configuration file are sent. They are raw bytes without a
    // terminator, so n has to travel with the buffer.
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (n == 0)
        return;
    // "getKvmInfo" alone is 10 characters long and is answered directly; a longer text must name a
    // board after a colon.
    if (strlen(text) <= 10) {
        Sockets().osdSocket->EchoTo(buf, static_cast<long>(n));
        return;
    }
    char ip[16] = {};
    if (sscanf(text, "getKvmInfo:%15s", ip) != 1)
        return;
    kvmio::Line("get cmd:%s, need ip:%s", EscapeOutside(text).c_str(), EscapeOutside(ip).c_str());
    // A request that names another board gets no answer here. The named board replies to the
    // control group, not to the asking host alone.
    if (strcmp(ip, Board().curLocalIp) == 0) {
        Sockets().osdSocket->SendTo(kControlGroup, 4001, buf, static_cast<long>(n));
        kvmio::Line("send mult ip:224.168.1.1 port 4001");
    }
}

void SeqQuery(const char* text) {
    if (!strstr(text, "usb_is_link_pc"))
        return;
    Modes().query_link = true;
    SleepMs(50);
    const bool linked = query_usb_link();
    char answer[64] = {};
    // With a 15-character address the text takes 6 + 13 + 15 + 17 = 51 bytes. The array starts
    // zeroed and is sent whole, so the receiver gets 64 bytes padded with zeros.
    snprintf(answer, sizeof answer, "[ack]\n[controlled]=%s\nusb_is_link_pc=%d", Board().curLocalIp, linked ? 1 : 0);
    std::string controlled, reply_ip;
    int reply_port = 0;
    // The answer is ready by now but leaves only if the request parses and names this board as the
    // controlled one.
    if (!kvmio::get_seq_ip(text, controlled, reply_ip, reply_port) || controlled != Board().curLocalIp)
        return;
    if (reply_port == 0)
        Sockets().osdSocket->EchoTo(answer, sizeof answer);
    else
        Sockets().osdSocket->SendTo(reply_ip.c_str(), static_cast<unsigned>(reply_port), answer, sizeof answer);
}

void UsbPower(const char* text) {
    std::string value;
    if (!ShortValue(text, "kUsbPower", &value))
        return;
    // The power is switched first and the setting stored afterwards, as the text received.
    set_usb_power(str2int(value) != 0, Board().hd_info);
    auto cfg = Config();
    cfg->SetConfig(SoftwareConfig::kUsbPower, value);
    cfg->SaveConfig();
}

// A management command from a host that may not send it: one line (per
// command and sender, bounded), nothing changed, no answer.
bool Managed(const char* word, const std::string& sender) {
    if (FromManagement(sender))
        return true;
    // Lines are bounded per cause and sender, so each command has a cause of its own; otherwise
    // refusals of one command could use up the lines of another. A word not in the table keeps the
    // general cause.
    static const char* const kCauses[][2] = {{"chip", "management chip refused"},
                                             {"per_enable", "management per_enable refused"},
                                             {"getKvmInfo", "management getKvmInfo refused"},
                                             {"kUsbPower", "management kUsbPower refused"}};
    const char* cause = "management command refused";
    for (const auto& c : kCauses) {
        if (strcmp(c[0], word) == 0)
            cause = c[1];
    }
    OutsidePrintf(cause, sender, "%s from %s refused: not a management host (manage_hosts)", word, sender.c_str());
    return false;
}

bool IsLoopback(const std::string& sender) {
    in_addr a;
    // ntohl puts the first octet on top, so the whole 127 block matches. The address is read only
    // after inet_pton has accepted the text.
    return inet_pton(AF_INET, sender.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool FromThisBoard(const std::string& sender) {
    // The test for a non-empty own address keeps an empty sender from matching a board that has no
    // address yet.
    return IsLoopback(sender) || (Board().curLocalIp[0] && sender == Board().curLocalIp);
}

bool FromManagement(const std::string& sender) {
    if (FromThisBoard(sender))
        return true;
    in_addr a;
    std::vector<uint32_t> hosts;
    // A sender that is not IPv4 text, or a host list that does not parse, counts as not allowed.
    // s_addr is in network byte order, so the list values must be too for the comparison below.
    if (inet_pton(AF_INET, sender.c_str(), &a) != 1 ||
        !SoftwareConfig::AddressList(Config()->GetConfig(SoftwareConfig::kManageHosts), &hosts))
        return false;
    for (uint32_t h : hosts) {
        if (h == a.s_addr)
            return true;
    }
    return false;
}

void ServeLinkCommand(const char* text, const std::string& sender) {
    // A named local, so it lasts until the command is finished and covers the log lines of the
    // handlers called below.
    const kvmio::ServingSender serving(sender);
    kvmio::Line("osd rcv command-->%s", EscapeOutside(text).c_str());
    std::string name, output;
    int level = 0;
    // The first matching branch wins. With permission mode off, connect, apply and disconnect
    // match no later word either, so they are logged and otherwise ignored.
    if (Is(text, "query")) {
        Query();
    } else if (Modes().per && Is(text, "connect")) {
        if (LinkFields(text, sender, true, &name, &output, &level))
            ConnectDecision(name, output, level);
    } else if (Modes().per && Is(text, "apply")) {
        if (LinkFields(text, sender, true, &name, &output, &level)) {
            kvmio::Line("get name:%s ip:%s per:%d", EscapeOutside(name).c_str(), EscapeOutside(output).c_str(), level);
            ApplyDecision(name, output, level);
        }
    } else if (Modes().per && Is(text, "disconnect")) {
        // Disconnect acts on the name alone; output and level are filled but not used.
        if (LinkFields(text, sender, false, &name, &output, &level))
            DisconnectDecision(name);
    } else if (Is(text, "chip")) {
        if (Managed("chip", sender))
            Chip(text);
    } else if (Is(text, "per_enable")) {
        if (Managed("per_enable", sender))
            PerEnable(text);
    } else if (Is(text, "getKvmInfo")) {
        if (Managed("getKvmInfo", sender))
            KvmInfo(text);
    } else if (Is(text, "[seq]")) {
        SeqQuery(text);
    } else if (Is(text, "kUsbPower")) {
        if (Managed("kUsbPower", sender))
            UsbPower(text);
    }
}

void CommandLoop() {
    for (;;) {
        char buf[257] = {};  // 256 bytes and a terminator
        // The buffer is zeroed anew each turn, so no text of an earlier datagram remains. Handlers
        // see a C string: a zero byte inside the datagram ends the command.
        const int n = Sockets().osdSocket->RecvFrom(buf, 256);
        if (n < 0) {
            printf("net error\n");
            if (Sockets().osdSocket->fd() < 0)
                sleep(1);  // no socket: every receive fails at once
            continue;
        }
        // The sender comes from the socket object and not from RecvFrom, so it must be fetched
        // after the receive it belongs to and before the next one.
        const sockaddr_in from = Sockets().osdSocket->GetClientSockaddr();
        ServeLinkCommand(buf, kvmio::AddressText(&from));
    }
}

}  // namespace hidbridge
