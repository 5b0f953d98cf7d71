/*
 * Decides which named holder may drive the PC and through which outputs. The three decision
 * functions take a console's request, compare its name and level with the link table, and then add
 * an output, replace the holder, refuse or clear the table. Changes are sent to the consoles by
 * UDP and written to the settings, from which iniCurrentInfo rebuilds the table at start-up. The
 * heartbeat thread sets the holder's level to 0 when an output stays silent, which opens the link
 * to others, and puts it back when an output answers. LinkLock() guards the table but is free
 * during waits for answers.
 */
#include "link_rights.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hidbridge.h"
#include "kvm_shared.h"
#include "outside_log.h"

namespace hidbridge {

namespace {

int l_apply_wait_ms = 10000;

// Names and addresses come from link messages (and the settings): shown
// escaped.
std::string Esc(const std::string& text) {
    return EscapeOutside(text);
}

// Also wipes heartPre, so a level saved for the old holder cannot be given to the next one. The
// caller holds LinkLock().
void ClearTable() {
    memset(&Links().curtInfo, 0, sizeof Links().curtInfo);
    Links().curLink_num = 0;
}

// Leaves curLink_num to the caller, which must pass an index below 8.
void SetSlot(unsigned i, const char* ip) {
    kvmio::CopyText(Links().curtInfo.curOutIp[i], sizeof Links().curtInfo.curOutIp[i], ip);
    Links().curtInfo.link[i] = 1;
}

// A missing socket or an empty address drops the message silently. NameAddress gives an empty
// address for a name that starts with '-'.
void SendFrom(UDPSocket* s, const std::string& ip, unsigned port, const char* data, size_t len) {
    if (s && !ip.empty())
        s->SendTo(ip.c_str(), port, data, static_cast<long>(len));
}

// Builds the message as word, own address, flag, name and level with '|' between them. The flag is
// 1 with "connect" and 0 with "disconnect"; text beyond 127 characters is cut.
std::string Format(const char* word, int flag, const char* name, int level) {
    char text[128];
    snprintf(text, sizeof text, "%s|%s|%d|%s|%d", word, Board().curLocalIp, flag, name, level);
    return text;
}

// A link that starts over at slot 0: the settings keep no output of an
// earlier holder, so that a restart cannot give it the link back.
void StoreFreshTable() {
    // saveLinkInfo writes the holder and slot 0 from the table, so both must be filled before this
    // call. The zero address in slot 1 is where iniCurrentInfo stops reading.
    auto cfg = Config();
    saveLinkInfo(0, true);
    for (int i = 1; i < 8; ++i)
        cfg->SetConfig(SoftwareConfig::kConnectIp0 + i, "0.0.0.0");
    cfg->SaveConfig();
}

bool AddOutput(const std::string& output) {
    const unsigned n = Links().curLink_num;
    // With a full table saveLinkInfo(8) stores nothing: it only logs that the limit is reached.
    if (n >= 8) {
        saveLinkInfo(8, false);
        return false;
    }
    SetSlot(n, output.c_str());
    kvmio::Line("[%s]-%d: connect name:%s,ip:%s,pre:%d  success", __func__, __LINE__,
                Esc(Links().curtInfo.curName).c_str(), Esc(Links().curtInfo.curOutIp[n]).c_str(),
                Links().curtInfo.curOutPre);
    saveLinkInfo(n, false);
    // Slots are filled without gaps, so the old count is the index of the new slot: with 2 outputs
    // linked, slot 2 is filled and the count becomes 3.
    Links().curLink_num = n + 1;
    return true;
}

}  // namespace

// Recursive because ConnectDecision and ApplyDecision hold it while they call functions that lock
// it again. Like ChipLock(), it is never freed.
std::recursive_mutex& LinkLock() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

// A holder's name begins with the address of its console, up to the first '-'. Without a '-', find
// returns npos and the first 15 characters are taken, the length of the longest dotted IPv4
// address.
std::string NameAddress(const std::string& name) {
    return name.substr(0, std::min<size_t>(name.find('-'), 15));
}

bool IsLinked(const std::string& sender) {
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    for (unsigned i = 0; i < Links().curLink_num && i < 8; ++i) {
        if (sender == Links().curtInfo.curOutIp[i])
            return true;
    }
    return false;
}

void iniCurrentInfo() {
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    auto cfg = Config();
    // Emptied first, because the loop below appends at curLink_num and must start at slot 0.
    ClearTable();
    const std::string name = cfg->GetConfig(SoftwareConfig::kConnectName);
    // "0" is the name that disconnectSaveInfo stores when nobody holds the link.
    if (name == "0") {
        printf("---no user---\n");
    } else {
        kvmio::CopyText(Links().curtInfo.curName, sizeof Links().curtInfo.curName, name);
        Links().curtInfo.curOutPre = str2int(cfg->GetConfig(SoftwareConfig::kConnectPer));
        for (int i = 0; i < 8; ++i) {
            const std::string ip = cfg->GetConfig(SoftwareConfig::kConnectIp0 + i);
            // The first unused or ill-sized entry ends the reading, so the table has no gaps even
            // if later entries are filled. A dotted IPv4 address has 7 to 15 characters.
            if (ip.compare(0, 7, "0.0.0.0") == 0 || ip.size() <= 6 || ip.size() > 15)
                break;
            SetSlot(Links().curLink_num, ip.c_str());
            printf("get ini file output ip-->%s\n", Esc(ip).c_str());
            Links().curLink_num = Links().curLink_num + 1;
        }
    }
    // Only the first three characters count. A model that starts with neither "rel" nor "abs"
    // leaves the mouse mode as it was.
    const std::string model = cfg->GetConfig(SoftwareConfig::kChipModel);
    printf("this chip set %s\n", Esc(model).c_str());
    if (model.compare(0, 3, "rel") == 0)
        Modes().rel_enable = true;
    else if (model.compare(0, 3, "abs") == 0)
        Modes().rel_enable = false;
}

// Copies one slot from the table to the settings, and with userFlag the holder's name and level
// too. The table must therefore be filled first, and the caller holds LinkLock().
bool saveLinkInfo(unsigned num, bool userFlag) {
    if (num > 7) {
        kvmio::Line("[%s]-%d: output link number over max:8,connect error", __func__, __LINE__);
        return false;
    }
    auto cfg = Config();
    if (userFlag) {
        cfg->SetConfig(SoftwareConfig::kConnectName, Links().curtInfo.curName);
        cfg->SetConfig(SoftwareConfig::kConnectPer, std::to_string(Links().curtInfo.curOutPre));
    }
    cfg->SetConfig(SoftwareConfig::kConnectIp0 + static_cast<int>(num), Links().curtInfo.curOutIp[num]);
    cfg->SaveConfig();
    return true;
}

void disconnectSaveInfo() {
    auto cfg = Config();
    cfg->SetConfig(SoftwareConfig::kConnectName, "0");
    cfg->SetConfig(SoftwareConfig::kConnectPer, "0");
    for (int i = 0; i < 8; ++i)
        cfg->SetConfig(SoftwareConfig::kConnectIp0 + i, "0.0.0.0");
    cfg->SaveConfig();
}

// Lets sscanf split a message into fields: %s ends at white space but would read across a '|'. A
// null pointer is accepted.
void changeChar(char* data) {
    for (char* p = data; p && *p; ++p) {
        if (*p == '|')
            *p = ' ';
    }
}

void connectNew(const char* name, const char* ip, int per) {
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    // Built from the new name before the table changes, so the old and the new holder get the same
    // message.
    const std::string text = Format("connect", 1, name, per);
    const unsigned n = Links().curLink_num;
    if (n == 0) {
        kvmio::CopyText(Links().curtInfo.curName, sizeof Links().curtInfo.curName, name);
        SetSlot(0, ip);
        Links().curtInfo.curOutPre = per;
        const std::string to = NameAddress(name);
        SendFrom(Sockets().multiSocket, to, kAnswerPort, text.data(), text.size());
        kvmio::Line("--->send %s data %s", Esc(to).c_str(), Esc(text).c_str());
        StoreFreshTable();
        Links().curLink_num = 1;
        return;
    }
    // Takeover: the old holder is told; the new holder takes the last slot
    // and the other outputs stay linked (their consoles keep the keyboard).
    const std::string old = NameAddress(Links().curtInfo.curName);
    SendFrom(Sockets().multiSocket, old, kAnswerPort, text.data(), text.size());
    kvmio::Line("--->send %s data %s", Esc(old).c_str(), Esc(text).c_str());
    // The old name may go only now, as the address of the old holder was taken from it above.
    memset(Links().curtInfo.curName, 0, sizeof Links().curtInfo.curName);
    memset(Links().curtInfo.curOutIp[n - 1], 0, sizeof Links().curtInfo.curOutIp[n - 1]);
    Links().curtInfo.link[n - 1] = 0;
    Links().curtInfo.curOutPre = 0;
    Links().curLink_num = n - 1;
    kvmio::CopyText(Links().curtInfo.curName, sizeof Links().curtInfo.curName, name);
    SetSlot(n - 1, ip);
    Links().curtInfo.curOutPre = per;
    const std::string to = NameAddress(name);
    SendFrom(Sockets().multiSocket, to, kAnswerPort, text.data(), text.size());
    kvmio::Line("--->send %s data %s", Esc(to).c_str(), Esc(text).c_str());
    saveLinkInfo(n - 1, true);
    // The count ends where it began, since one output was replaced: with 3 linked, slots 0 and 1
    // stay, slot 2 gets the new output and the count is 3 again.
    Links().curLink_num = n;
}

// Answers a request whose level is too low. The message goes to the asking console but carries the
// name and level of the present holder, and the table stays as it is.
void perLowerCurnt(const char* name) {
    const std::string text = Format("connect", 1, Links().curtInfo.curName, Links().curtInfo.curOutPre);
    // The full 64-byte buffer (text, then zero bytes); a longer text is
    // sent whole with its terminator.
    std::string buf = text;
    // A text of 40 characters is sent as 64 bytes, one of 70 characters as 71.
    buf.resize(std::max<size_t>(64, text.size() + 1), '\0');
    const std::string to = NameAddress(name);
    SendFrom(Sockets().multiSocket, to, kAnswerPort, buf.data(), buf.size());
    kvmio::Line("--->send %s data %s", Esc(to).c_str(), Esc(text).c_str());
}

// With useFlag the present holder and all its outputs are dropped before the new one is entered.
// ApplyDecision passes false only for an empty table, so the new output lands in slot 0 either
// way.
void disconnectUserConnectNew(const char* name, const char* ip, int per, bool useFlag) {
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    if (useFlag) {
        Links().curLink_num = 0;
        // Has to be built before ClearTable wipes the name and level it reports.
        const std::string bye = Format("disconnect", 0, Links().curtInfo.curName, Links().curtInfo.curOutPre);
        SendFrom(Sockets().multiSocket, kAnnounceGroup, kAnswerPort, bye.data(), bye.size());
        ClearTable();
    }
    // Read after the clearing above, so it is 0 after a takeover, and StoreFreshTable then removes
    // the old holder's outputs from the settings.
    const unsigned n = Links().curLink_num;
    kvmio::CopyText(Links().curtInfo.curName, sizeof Links().curtInfo.curName, name);
    SetSlot(n, ip);
    Links().curtInfo.curOutPre = per;
    const std::string text = Format("connect", 1, name, per);
    SendFrom(Sockets().multiSocket, kAnnounceGroup, kAnswerPort, text.data(), text.size());
    kvmio::Line("send ---->%s", Esc(text).c_str());
    if (n == 0)
        StoreFreshTable();
    else
        saveLinkInfo(n, true);
    Links().curLink_num = n + 1;
}

void SetApplyWaitMs(int ms) {
    l_apply_wait_ms = ms;
}

// Asks the linked outputs whether linkName may take over. Returns 0 when refused, 1 when granted,
// 2 when no linked output answers in time and -1 when the answer does not begin with "reply".
// ApplyDecision calls it without LinkLock(), as it can wait for seconds.
int applyUser(const char* linkName) {
    char text[96];
    snprintf(text, sizeof text, "apply|%s|%s", Board().curLocalIp, linkName);
    // Drops answers still queued from an earlier request, which would otherwise be taken as
    // answers to this one.
    Sockets().applySocket->delRcvBuff();
    // The addresses are copied under the lock, so the sending and the waiting below need neither
    // the lock nor the table.
    std::vector<std::string> outputs;
    {
        std::lock_guard<std::recursive_mutex> g(LinkLock());
        for (unsigned i = 0; i < Links().curLink_num && i < 8; ++i)
            outputs.push_back(Links().curtInfo.curOutIp[i]);
    }
    for (const std::string& o : outputs)
        SendFrom(Sockets().applySocket, o, kAnswerPort, text, strlen(text));
    // Only an answer from a linked output counts; others are passed over
    // for the rest of the 10 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l_apply_wait_ms);
    char answer[65] = {};
    std::string answer_from;
    for (;;) {
        // The time left is worked out from a fixed end at each turn, so datagrams from other hosts
        // cannot lengthen the wait.
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || kvmio::WaitReadable(Sockets().applySocket->fd(), left) != 1) {
            kvmio::Line("[%s]-%d: apply timeout", __func__, __LINE__);
            return 2;
        }
        // At most 64 bytes are received into 65 zeroed ones, so the text is always terminated.
        memset(answer, 0, sizeof answer);
        if (Sockets().applySocket->RecvFrom(answer, 64) <= 0)
            continue;
        const sockaddr_in from = Sockets().applySocket->GetClientSockaddr();
        const std::string sender = kvmio::AddressText(&from);
        bool ours = false;
        for (const std::string& o : outputs)
            ours = ours || o == sender;
        if (ours) {
            answer_from = sender;
            break;
        }
        kvmio::LineFrom(sender, "apply answer from %s passed over: not a linked output", sender.c_str());
    }
    kvmio::LineFrom(answer_from, "[%s]-%d: apply rcv:data-->%s  end", __func__, __LINE__, Esc(answer).c_str());
    if (strncmp(answer, "reply", 5) != 0) {
        kvmio::LineFrom(answer_from, "[%s]-%d: echo error data-->%s", __func__, __LINE__, Esc(answer).c_str());
        return -1;
    }
    changeChar(answer);
    char a[65] = {}, b[65] = {};
    int decision = -1;
    // After changeChar, "reply|x|y|0" reads "reply x y 0": a is "x", b is "y" and decision is 0, a
    // refusal. With 1 in the last field the function returns 1.
    sscanf(answer, "reply%64s%64s%d", a, b, &decision);
    if (decision != 0)
        return 1;
    kvmio::LineFrom(answer_from, "[%s]-%d: apply echo refused", __func__, __LINE__);
    return 0;
}

// An empty table accepts the request at once. Another name takes over unless its level is below
// the holder's, and the holder itself adds a further output.
void ConnectDecision(const std::string& name, const std::string& output, int level) {
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    if (Links().curLink_num == 0) {
        connectNew(name.c_str(), output.c_str(), level);
        return;
    }
    if (name != Links().curtInfo.curName) {
        // An equal level is enough here: against a holder of level 3, a request of level 3 takes
        // over and one of level 2 is refused.
        if (Links().curtInfo.curOutPre > level) {
            perLowerCurnt(name.c_str());
            return;
        }
        connectNew(name.c_str(), output.c_str(), level);
        kvmio::Line("[%s]-%d: connect name:%s,ip:%s,pre:%d  success", __func__, __LINE__,
                    Esc(Links().curtInfo.curName).c_str(),
                    Esc(Links().curtInfo.curOutIp[Links().curLink_num - 1]).c_str(), Links().curtInfo.curOutPre);
        return;
    }
    // Looks through all eight slots whatever the count is; unused ones hold empty text and do not
    // match a real address. A repeated request thus takes no second slot.
    for (int i = 0; i < 8; ++i) {
        if (output == Links().curtInfo.curOutIp[i]) {
            kvmio::Line("[%s]-%d: check same output ip in linkmap", __func__, __LINE__);
            return;
        }
    }
    AddOutput(output);
}

void ApplyDecision(const std::string& name, const std::string& output, int level) {
    // A unique_lock because the lock has to be released and taken again around the question to the
    // outputs.
    std::unique_lock<std::recursive_mutex> g(LinkLock());
    if (Links().curLink_num == 0) {
        disconnectUserConnectNew(name.c_str(), output.c_str(), level, false);
        return;
    }
    if (name == Links().curtInfo.curName) {
        AddOutput(output);
        return;
    }
    // Unlike in ConnectDecision, only a higher level takes over at once. An equal or lower level
    // has to be granted by one of the holder's outputs.
    if (Links().curtInfo.curOutPre < level) {
        disconnectUserConnectNew(name.c_str(), output.c_str(), level, true);
        return;
    }
    // The holder's outputs are asked; the table is free to the other
    // threads meanwhile.
    g.unlock();
    const int r = applyUser(name.c_str());
    g.lock();
    if (r < 0)
        return;
    // The asking output gets the result as a number: 0 refused, 1 granted, 2 no answer in time.
    // Only 1 changes the table, and the reply leaves before the takeover is announced.
    char reply[64];
    snprintf(reply, sizeof reply, "reply|%s|%d", Board().curLocalIp, r);
    SendFrom(Sockets().osdSocket, output, kAnswerPort, reply, strlen(reply));
    if (r == 1)
        disconnectUserConnectNew(name.c_str(), output.c_str(), level, true);
}

void DisconnectDecision(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    // Only a request with the holder's own name ends the link, and it frees all outputs at once.
    if (name != Links().curtInfo.curName)
        return;
    const std::string bye = Format("disconnect", 0, Links().curtInfo.curName, Links().curtInfo.curOutPre);
    SendFrom(Sockets().multiSocket, kAnnounceGroup, kAnswerPort, bye.data(), bye.size());
    kvmio::Line("disconnect name:%s", Esc(Links().curtInfo.curName).c_str());
    ClearTable();
    disconnectSaveInfo();
}

namespace {

// "heart" to the output and its answer within 3 s; true for "ackheart"
// from it. Answers still queued from earlier heartbeats are dropped first,
// and datagrams from other hosts are passed over for the rest of the wait,
// so that nobody but the output can cut its holder's link short.
bool Heartbeat(const std::string& output) {
    char answer[33];
    // A wait of 0 only polls, so the loop ends as soon as nothing is queued.
    while (kvmio::WaitReadable(Sockets().htBeatSocket->fd(), 0) == 1 &&
           Sockets().htBeatSocket->RecvFrom(answer, 32) > 0) {
    }
    SendFrom(Sockets().htBeatSocket, output, kConsolePort, "heart", 5);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int foreign = 0;
    for (;;) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || kvmio::WaitReadable(Sockets().htBeatSocket->fd(), left) != 1)
            break;
        memset(answer, 0, sizeof answer);
        if (Sockets().htBeatSocket->RecvFrom(answer, 32) <= 0)
            continue;
        const sockaddr_in from = Sockets().htBeatSocket->GetClientSockaddr();
        if (kvmio::AddressText(&from) == output) {
            if (foreign)
                printf("heartbeat: %d datagrams of other hosts passed over\n", foreign);
            // The first datagram from the output decides: a text other than "ackheart" is a
            // failure at once, without using the rest of the 3 s.
            return strcmp(answer, "ackheart") == 0;
        }
        // Only the first foreign datagram gets a log line with its sender; later ones are just
        // counted, so a flood cannot fill the log.
        if (foreign++ == 0)
            kvmio::LineFrom(kvmio::AddressText(&from), "heartbeat answer from %s passed over: not %s",
                            kvmio::AddressText(&from).c_str(), Esc(output).c_str());
    }
    if (foreign)
        printf("heartbeat: %d datagrams of other hosts passed over\n", foreign);
    return false;
}

// Returns a copy made under the lock, so that Heartbeat can wait without holding it. Empty text
// means that the slot has no output to ask.
std::string SlotAddress(int i) {
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    const std::string ip = Links().curtInfo.curOutIp[i];
    if (!Links().curtInfo.link[i] || ip.size() <= 6 || ip == "0.0.0.0")
        return "";
    return ip;
}

}  // namespace

// Gives a silent output a second heartbeat. If that fails too, the holder's level is moved to
// heartPre and becomes 0, so that a console of level 0 or above can take the link.
bool timeOutCheck(int i) {
    const std::string ip = SlotAddress(i);
    if (!ip.empty() && Heartbeat(ip))
        return true;
    std::lock_guard<std::recursive_mutex> g(LinkLock());
    // Without this test a second silent output would lose the saved level: the first moves 5 to
    // heartPre and leaves 0, and the second would then save that 0 over the 5.
    if (Links().curtInfo.curOutPre != 0) {
        Links().curtInfo.heartPre = Links().curtInfo.curOutPre;
        Links().curtInfo.curOutPre = 0;
    }
    return false;
}

// Asks the outputs one after the other. A silent one can cost two waits of 3 s, so a pass over
// eight silent outputs takes about 48 s.
void HeartbeatPass() {
    for (int i = 0; i < 8; ++i) {
        const std::string ip = SlotAddress(i);
        if (ip.empty())
            continue;
        printf("[%s]-%d: ", __func__, __LINE__);
        printf("send to output:%s heartbeat\n", Esc(ip).c_str());
        if (Heartbeat(ip)) {
            printf("[%s]-%d: ", __func__, __LINE__);
            printf("heartBeat rcv %s\n", "ackheart");
            std::lock_guard<std::recursive_mutex> g(LinkLock());
            // An answer gives back the level that timeOutCheck had set aside.
            if (Links().curtInfo.curOutPre == 0)
                Links().curtInfo.curOutPre = Links().curtInfo.heartPre;
        } else if (!timeOutCheck(i)) {
            printf("not get out %s heartbeat\n", Esc(ip).c_str());
        }
    }
}

// The socket is made here before the loop because Heartbeat uses it without a null test.
void* checkConnect(void*) {
    Sockets().htBeatSocket = new UDPSocket;
    Sockets().htBeatSocket->CreateUDPServer(kHeartbeatPort, 3, true, true);
    Sockets().enHtBeatSocket = true;
    for (;;) {
        // The count may be read without the lock because it is atomic and SlotAddress checks each
        // slot again under the lock. The 30 s are counted from the end of a pass, not from its
        // start.
        if (Links().curLink_num != 0)
            HeartbeatPass();
        sleep(30);
    }
    return nullptr;
}

}  // namespace hidbridge
