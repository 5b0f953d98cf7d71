// hidsender commands on UDP 41236 (the command thread kvmSet) and the link
// thread viThr.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hidsender.h"
#include "inputevent.h"
#include "kvm_shared.h"
#include "outside_log.h"

namespace hidsender {

namespace {

std::string l_last_relation;  // the last output list served
int l_mto_x = 0, l_mto_y = 0;

// Takes a new output list. The text is remembered before it is parsed, so a repeated list neither
// resets the pointer again nor repeats the log line of a malformed one.
void Relation(const std::string& text) {
    if (text == l_last_relation)
        return;
    l_last_relation = text;
    if (text == "relation&0,0,0") {
        kvmio::Line("stop kvm");
        kvmio::CopyText(Selection().curIp, sizeof Selection().curIp, "0.0.0.0");
        kvmio::CopyText(Selection().curName, sizeof Selection().curName, "0.0.0.0");
        return;
    }
    const size_t amp = text.find('&');
    if (amp == std::string::npos) {
        kvmio::Line("output list without '&': %s", EscapeOutside(text).c_str());
        return;
    }
    osdIpMapSet(text.substr(amp + 1).c_str(), "out", nullptr);
    // The new layout may have fewer places than the old one, so the pointer and the input position
    // go back to the origin before anything uses them.
    KvmLayout().currentInfo.mouse_x = KvmLayout().currentInfo.mouse_y = 0;
    KvmLayout().currentInfo.in_x = KvmLayout().currentInfo.in_y = 0;
    // With the OSD on, the next input list is taken as the first one after this output list; see
    // the startFlag branch in Details.
    Console().startFlag = Console().osdFlag ? 1 : 0;
    getCurrentInfo(nullptr, Console().localip.c_str());
}

// Takes the input list of an output, selects its first input (key 0, column 0 and row 0) and sends
// a pointer report to it. Both branches end that way; they differ in whether the list has to
// belong to the current output.
void Details(const std::string& text) {
    const size_t amp = text.find('&');
    if (amp == std::string::npos) {
        kvmio::Line("input list without '&': %s", EscapeOutside(text).c_str());
        return;
    }
    auto in = Input();
    // Only a text of more than 48 bytes sends the pointer back to the origin; after a shorter one
    // it stays where it was.
    if (text.size() > 48)
        KvmLayout().currentInfo.mouse_x = KvmLayout().currentInfo.mouse_y = 0;
    getTouchIp(text.c_str());
    in->sync_pending = 1;
    const std::string list = text.substr(amp + 1);
    uint32_t key = 0;
    // First input list after an output list: it is taken without comparing the output's name. The
    // flag is cleared at the end, so later lists go through the check below.
    if (Console().startFlag) {
        osdIpMapSet(list.c_str(), "in", &key);
        getCurrentInfo(nullptr, Console().localip.c_str());
        memset(Selection().curIp, 0, sizeof Selection().curIp);
        memset(Selection().curName, 0, sizeof Selection().curName);
        GetCurInip(0, Selection().curIp);
        kvmio::Line("kvmset get curName=%s curIp=%s", EscapeOutside(Selection().curName).c_str(),
                    EscapeOutside(Selection().curIp).c_str());
        char frame[10] = {};
        in->operationEvent(kPointerReport, Selection().curIp, nullptr, frame);
        Console().startFlag = 0;
        return;
    }
    osdIpMapSet(list.c_str(), "in", &key);
    char name[kNameSize] = {};
    getOsdOutIp(list.c_str(), name);
    kvmio::Line("curOutIp:%s,osdGetIp:%s", EscapeOutside(Selection().curOutIp).c_str(), EscapeOutside(name).c_str());
    // With the OSD off, the name in the list must begin with the current output's name. The
    // comparison runs over the length of out_name, so an empty out_name matches every list. The
    // list has already been handed to osdIpMapSet here; only the selection is left alone.
    if (!Console().osdFlag &&
        strncmp(name, KvmLayout().currentInfo.out_name, strlen(KvmLayout().currentInfo.out_name)) != 0)
        return;  // the list is for another output
    getCurrentInfo_(GridKey(KvmLayout().currentInfo.out_x, KvmLayout().currentInfo.out_y), true);
    // GetCurInip does not write the address when the key has no input, so without this the input
    // selected before would stay.
    memset(Selection().curIp, 0, sizeof Selection().curIp);
    GetCurInip(0, Selection().curIp);
    kvmio::Line("kvmset outIp:%s detail get curIp=%s", EscapeOutside(Selection().curOutIp).c_str(),
                EscapeOutside(Selection().curIp).c_str());
    in->sync_pending = 1;
    kvmio::Line("get current ip-->%s", EscapeOutside(Selection().curIp).c_str());
    char frame[10] = {};
    in->operationEvent(kPointerReport, Selection().curIp, nullptr, frame);
}

void SeqQuery(const std::string& text) {
    if (text.find("usb_link_device") == std::string::npos)
        return;
    auto in = Input();
    char answer[64] = {};
    // The three device counts stand side by side: one mouse, one keyboard and no touch panel give
    // "110".
    snprintf(answer, sizeof answer, "[ack]\n[controlled]=%s\nusb_link_device=%d%d%d", Console().localip.c_str(),
             in->mice.count, in->keyboards.count, in->touch_panels.count);
    std::string controlled, reply_ip;
    int reply_port = 0;
    // Only a query that names this board's own address is answered; the others end without a
    // reply.
    if (!kvmio::get_seq_ip(text, controlled, reply_ip, reply_port) || controlled != Console().localip)
        return;
    // A reply port of 0 means the answer goes back to the sender of the datagram. Either way all
    // 64 bytes are sent, including the zeros after the text.
    if (reply_port != 0)
        SendText(Sockets().KvmSetSocket, reply_ip.c_str(), static_cast<unsigned>(reply_port), answer, sizeof answer);
    else
        Sockets().KvmSetSocket.EchoTo(answer, sizeof answer);
}

// True when the text begins with the word; a text shorter than the word does not match.
bool Is(const std::string& text, const char* word) {
    return text.compare(0, strlen(word), word) == 0;
}

}  // namespace

// Runs one command with the state lock held from the choice of the command to the end. Words
// without arguments must match the whole text, those with arguments only its beginning. The text
// ends at the first zero byte, even when the datagram is longer.
void ServeCommand(const char* data, size_t len, const std::string& sender) {
    const std::string text(data, strnlen(data, len));
    // Every line this datagram causes is bounded per cause and sender.
    const kvmio::ServingSender serving(sender);
    kvmio::Line("%s get data-->%s", sender.c_str(), EscapeOutside(text).c_str());
    auto in = Input();
    std::lock_guard<std::recursive_mutex> g(StateLock());
    if (text == "OSDQUIT") {
        kvmio::Line("OSD QUIT");
        Console().clear_flag = 1;
        Console().osdFlag = 0;
    } else if (text == "OSDSTART") {
        kvmio::Line("osdSet OSDSTART");
        in->releaseKey();
        Console().osdFlag = 1;
    } else if (text == "PREVIEWQUIT") {
        kvmio::Line("preview quit");
        in->preview_mode = 0;
    } else if (text == "KVMQUIT") {
        kvmio::Line("kvm quit");
        in->kvm_mode = 0;
    } else if (Is(text, "relation")) {
        Relation(text);
    } else if (Is(text, "details")) {
        Details(text);
    } else if (Is(text, "hotkey")) {
        // The hot keys are settings of this console: taken only from the
        // board itself and the configured control peers.
        if (sender != "127.0.0.1" && sender != Console().localip && !Config()->IsControlPeer(sender)) {
            kvmio::Line("hotkey command from %s refused: not a control peer", sender.c_str());
            return;
        }
        const size_t amp = text.find('&');
        if (amp == std::string::npos) {
            kvmio::Line("hot-key list without '&': %s", EscapeOutside(text).c_str());
            return;
        }
        std::string list = text.substr(amp + 1);
        // createHotKey gets a writable buffer, so it works on this copy and not on the received
        // text.
        createHotKey(&list[0], true);
    } else if (Is(text, "PAUSE")) {
        kvmio::Line("---osd pause---");
        in->paused = 1;
        in->sendRelease();
    } else if (Is(text, "CONTINUE")) {
        in->paused = 0;
    } else if (Is(text, "MTO")) {
        // The coordinates outlive the call: one that the text does not give keeps its value from
        // the command before. After "MTO:2,1", a plain "MTO:3" moves to 3,1.
        sscanf(text.c_str(), "MTO:%d,%d", &l_mto_x, &l_mto_y);
        if (MouseTo(l_mto_x, l_mto_y) == 0)
            kvmio::Line("mouse to error");
    } else if (Is(text, "[seq]")) {
        SeqQuery(text);
    } else {
        kvmio::Line("recv error osd command:%s", EscapeOutside(text).c_str());
    }
    // A key or button held across a change of input does not stay held at
    // the input left.
    in->ReleaseLeftBehind();
}

void* kvmSet(void*) {
    auto in = Input();
    for (;;) {
        char buf[2048] = {};
        const int n = Sockets().KvmSetSocket.RecvFrom(buf, sizeof buf - 1);  // always a terminator
        // A failed receive on an open socket is tried again at once; only a missing socket is
        // paced, as the loop would otherwise spin.
        if (n < 0) {
            if (Sockets().KvmSetSocket.fd() < 0)
                sleep(1);  // no socket: nothing will come
            continue;
        }
        if (n == 0)
            continue;
        // Must be read before the next receive on this socket, which replaces the recorded sender.
        const sockaddr_in from = Sockets().KvmSetSocket.GetClientSockaddr();
        ServeCommand(buf, static_cast<size_t>(n), kvmio::AddressText(&from));
    }
    return nullptr;
}

void* viThr(void*) {
    // The periodic query has a socket of its own, so its answers do not mix with those
    // getChipVersion waits for on InputSocket.
    Sockets().InputViSocket.CreateUDPServer(kLinkSocketPort, true, true, true);
    for (;;) {
        TimegetChipVersion();  // nothing while no input is selected
        sleep(5);
    }
    return nullptr;
}

}  // namespace hidsender
