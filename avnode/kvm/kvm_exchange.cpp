// Exchanges between desks received on the console port: push offers and
// their answers ("PUSH:"), requests for a held source ("APPLY:") and audio
// calls ("CALL:"), with the audio commands of a call.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cJSON.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvm {

namespace {

// Parses push, apply and call messages into an Exchange and carries out what they ask. OnPush,
// OnApply and OnCall are the entries: each runs Parse, then Complete, then branches on the kind.
// Offers received are kept in push_list and in the apply and call records of local_kvm, while the
// answers to this console's own pushes and calls change the entry of the answering desk in kvms. A
// handler writes its record before EnterMode3 and removes it before QuitMode3.
constexpr int kCallAudioPort = 20000;  // + console index: the call stream of that console
constexpr int kCountdown = 1800;

// Offer is the kind of a message without a keyword. Hangup has an effect for calls alone; OnPush
// and OnApply ignore it.
enum class Kind { Offer, Accept, Cancel, Abord, Hangup };

// One message of an exchange: its kind and the fields after the keywords.
struct Exchange {
    Kind kind = Kind::Offer;
    std::vector<std::string> fields;
    // Reading past the end gives "", which Int turns into 0, a valid index. Complete therefore has
    // to pass before a handler trusts a number.
    std::string Text(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
    int Int(size_t i) const { return Num(Text(i)); }
};

// Fields each kind of message carries; a shorter message (a keyword with
// nothing after it, a cut datagram) is dropped.
size_t FieldsNeeded(const char* family, Kind kind) {
    // The first letter tells the families apart: P needs 4 fields, A needs 3, C needs 2. A call
    // offer may thus lack the master address in field 2; IncomingCall drops it when that text is
    // empty.
    if (kind == Kind::Offer) return family[0] == 'P' ? 4 : family[0] == 'A' ? 3 : 2;
    if (kind == Kind::Accept && family[0] == 'C') return 3;
    return 2;
}

// The text must contain family. "PUSH:ACCEPT,3,7" leaves "ACCEPT,3,7" after the family, then
// ",3,7" after the keyword, and ends as kind Accept with fields "3" and "7".
Exchange Parse(const std::string& text, const char* family) {
    static const struct {
        const char* word;
        Kind kind;
    } kWords[] = {{"ACCEPT", Kind::Accept}, {"CANCEL", Kind::Cancel}, {"ABORD", Kind::Abord}, {"HANGUP", Kind::Hangup}};
    Exchange e;
    std::string rest = text.substr(text.find(family) + std::string(family).size());
    for (const auto& w : kWords) {
        size_t p = rest.find(w.word);
        if (p == std::string::npos) continue;
        e.kind = w.kind;
        rest = rest.substr(p + std::string(w.word).size());
        // The comma after the keyword has to go so that field 0 is the first value, as it is in an
        // offer.
        if (!rest.empty() && rest[0] == ',') rest.erase(0, 1);
        break;
    }
    e.fields = Split(rest, ",");
    return e;
}

bool Complete(const Exchange& e, const char* family, const Datagram& d) {
    if (e.fields.size() >= FieldsNeeded(family, e.kind)) return true;
    KVM_LOG(ELOG_LVL_WARN, "short message \"%s\" from %s dropped", d.text.c_str(), d.from.c_str());
    return false;
}

// Tested against the current count and the fixed maximum, so a count above the maximum cannot let
// an index past it.
bool ValidKvm(int k) { return k >= 0 && k < Records().kvm_num && k < KVM_MAX_KVMS; }

// The message speaks for desk k: k is a desk of kvm.txt and the sender one of its nodes.
bool SentByDesk(int k, const Datagram& d, const char* family) {
    // ValidKvm comes first so that FromDeskOf gets a valid index; callers rely on this check when
    // they index kvms with k afterwards.
    if (ValidKvm(k) && FromDeskOf(k, d.from)) return true;
    return Refuse(family, d.from);
}

bool Ipv4(const std::string& s) {
    in_addr a;
    // inet_pton returns 1 just for a complete dotted address, so an empty text or a host name
    // fails.
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool ValidSignal(int s) { return s >= 0 && s < Records().in_signal_num && s < KVM_MAX_SIGNALS; }

void RedrawConsolePage() {
    if (ConsoleState().kvm_osd_mode != 0 && ConsoleState().ui_mode == 2) ConsoleState().update_ui = 1;
}

// Index of source s among console k's pending pushes, -1 when not pending.
int PendingPush(const KVM& K, int s) {
    for (int i = 0; i < K.push_count && i < KVM_MAX_PUSH_OFFERS; ++i)
        if (K.push_source[i] == s) return i;
    return -1;
}

// Keeps one entry per source. A repeated offer restarts the timer, but takes the entry over only
// from a desk of equal or higher level: with level 3 recorded, a desk of level 2 just renews the
// timer, while one of level 3 replaces sender, user and flags.
void PushOffer(UDPSocket* sock, const Datagram& d, const Exchange& e) {
    int u = e.Int(0), p = e.Int(1), s = e.Int(2), o = e.Int(3);
    if (!SentByDesk(p, d, "PUSH:") || !ValidSignal(s)) return;
    // The clamped copy bounds both the search and the append below, whatever the shared counter
    // holds.
    int count = std::clamp(Records().push_num.load(), 0, KVM_MAX_PUSH);
    for (int i = 0; i < count; ++i) {
        PushItem& item = Records().push_list[i];
        if (item.source != s) continue;
        item.timer = kCountdown;
        if (item.level <= Records().kvms[p].level) {
            item.from_ip = d.from;
            item.from_user = u;
            item.from_kvm = p;
            item.flags = o;
            item.level = Records().kvms[p].level;
        }
        EnterMode3(sock);
        return;
    }
    // With a full list a new source is dropped and mode 3 is not entered, although OnPush has
    // already acknowledged the offer.
    if (count >= KVM_MAX_PUSH) return;
    PushItem& item = Records().push_list[count];
    item.from_ip = d.from;
    item.from_user = u;
    item.from_kvm = p;
    item.source = s;
    item.flags = o;
    item.level = Records().kvms[p].level;
    item.timer = kCountdown;
    // The counter rises last, once the new entry is filled.
    Records().push_num = count + 1;
    EnterMode3(sock);
}

// "PUSH:ACCEPT" / "PUSH:CANCEL" for one of this console's pending pushes.
void PushAnswer(UDPSocket* sock, const Datagram& d, const Exchange& e) {
    int r = e.Int(0), s = e.Int(1);
    if (!SentByDesk(r, d, "PUSH: answer") || !ValidSignal(s)) return;
    KVM& K = Records().kvms[r];
    int i = PendingPush(K, s);
    // An answer to a push that is no longer pending, such as a repeated accept, ends here.
    if (i < 0) return;
    if (e.kind == Kind::Accept) {
        // Bit 0 of push_flags makes an accept act on the own desk too: each cell whose target is
        // the pushed source goes through ConnectInToKVM. Without the bit the accept just ends the
        // pending push.
        if (K.push_flags & 1) {
            const std::string& id = Records().in_signals[s].id;
            for (int row = 0; row < Records().local_kvm.rows && row < KVM_GRID_ROWS; ++row)
                for (int col = 0; col < Records().local_kvm.columns && col < KVM_GRID_COLS; ++col)
                    if (Records().local_kvm.target[row][col] == id) ConnectInToKVM(sock, -4, row, col, false);
        }
        RemovePushItem(K, i);
    } else {
        // A refused push stays in the list with state 2 and its timer at 0, whereas an accepted
        // one is removed at once.
        K.push_timer[i] = 0;
        K.push_state[i] = 2;
    }
    RedrawConsolePage();
}

void PushWithdrawn(UDPSocket* sock, const Datagram& d, const Exchange& e) {
    int p = e.Int(0), s = e.Int(1);
    if (!SentByDesk(p, d, "PUSH:ABORD") || !ValidSignal(s)) return;
    int count = std::clamp(Records().push_num.load(), 0, KVM_MAX_PUSH);
    for (int i = 0; i < count; ++i) {
        // Desk and source must both match: once another desk has taken the entry over in
        // PushOffer, the earlier desk can no longer withdraw it.
        if (Records().push_list[i].from_kvm != p || Records().push_list[i].source != s) continue;
        RemoveReceivedPush(i);
        QuitMode3(sock);
        return;
    }
}

// User and source go to -1, not 0, because 0 is a valid index in both tables.
void ClearApplyRecord() {
    Records().local_kvm.apply_user = -1;
    Records().local_kvm.apply_ip.clear();
    Records().local_kvm.apply_source = -1;
    Records().local_kvm.apply_timer = 0;
}

void ClearCallRecord() {
    Records().local_kvm.call_user = -1;
    Records().local_kvm.call_ip.clear();
    Records().local_kvm.call_timer = 0;
}

bool KvmHasNode(const KVM& K, const std::string& ip) {
    for (int r = 0; r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < KVM_GRID_COLS; ++c)
            if (!K.ip[r][c].unset() && K.ip[r][c] == ip) return true;
    return false;
}

void StopCallAudio(UDPSocket* sock) {
    SetAudios(sock, -1);
    CallStopSend(sock);
}

void IncomingCall(UDPSocket* sock, const Datagram& d, const Exchange& e) {
    int u = e.Int(0);
    std::string master = e.Text(2);
    if (u < 0 || u >= Records().user_num || u >= KVM_MAX_USERS || master.empty()) return;
    // The caller's master node gets this desk's audio stream when answered.
    if (!Ipv4(master)) {
        KVM_LOG(ELOG_LVL_WARN, "call from %s with master \"%s\" dropped", d.from.c_str(), master.c_str());
        return;
    }
    // A call already recorded is kept only against a caller of lower level: with level 5 held, a
    // caller of level 3 changes nothing in the record, one of level 5 replaces it. The range test
    // on held guards the read of its level, and -1 (no call) always gives way. Mode 3 is entered
    // either way.
    int held = Records().local_kvm.call_user;
    bool keep = held >= 0 && held < Records().user_num && held < KVM_MAX_USERS && Records().users[u].level < Records().users[held].level;
    if (!keep) {
        Records().local_kvm.call_user = u;
        Records().local_kvm.call_ip = d.from;
        Records().local_kvm.call_mcast_ip = master;
        Records().local_kvm.call_timer = kCountdown;
    }
    ConsoleState().call_type = 1;
    EnterMode3(sock);
}

void CallAnswer(UDPSocket* sock, const Datagram& d, const Exchange& e) {
    // Answers and hang-ups come from the desk called (or calling).
    if (!SentByDesk(e.Int(1), d, "CALL: answer")) return;
    // A withdrawal concerns the call received here, kept in local_kvm; the kinds further down
    // concern a call this console made, kept in the called desk's call_state.
    if (e.kind == Kind::Abord) {
        int u = e.Int(0), a = e.Int(1);
        if (u < 0 || u >= Records().user_num || u != Records().local_kvm.call_user) return;
        // The recorded caller address must be a node of the withdrawing desk, so one desk cannot
        // end another's call. It is read before ClearCallRecord empties it.
        if (!KvmHasNode(Records().kvms[a], Records().local_kvm.call_ip.get())) return;
        ClearCallRecord();
        ConsoleState().call_type = 0;
        StopCallAudio(sock);
        QuitMode3(sock);
        return;
    }
    int a = e.Int(1);
    KVM& K = Records().kvms[a];
    // call_state goes from 1 to 3 on accept or to 2 on cancel, and from 3 to 0 on hang-up. Other
    // pairs return without effect, so a repeated answer does not start the audio twice.
    if (e.kind == Kind::Accept && K.call_state == 1) {
        // A bad address leaves call_state at 1, so a later valid accept still counts.
        if (!Ipv4(e.Text(2))) {
            KVM_LOG(ELOG_LVL_WARN, "call answer from %s with master \"%s\" dropped", d.from.c_str(),
                    e.Text(2).c_str());
            return;
        }
        CallPlay(sock);
        // Each desk plays the port of its own index: when desk 2 calls desk 5, desk 2 plays 20002
        // and sends to 20005.
        CallSendAudio(sock, e.Text(2), kCallAudioPort + a);
        K.call_state = 3;
    } else if (e.kind == Kind::Cancel && K.call_state == 1) {
        K.call_state = 2;
    } else if (e.kind == Kind::Hangup && K.call_state == 3) {
        StopCallAudio(sock);
        K.call_state = 0;
    } else {
        return;
    }
    K.call_timer = 0;
    ConsoleState().update_ui = 1;
}

}  // namespace

void CallPlay(UDPSocket* sock) {
    char buf[200];
    snprintf(buf, sizeof buf, "{SetAudios;100;0|udp://%s:%d}", ConsoleState().real_master.get().c_str(),
             kCallAudioPort + Records().local_kvm.kvm_id);
    SendToGrid(sock, PELOX_PORT, buf, true);
}

void CallSendAudio(UDPSocket* sock, const std::string& ip, int port) {
    // root owns the objects added to it, value included, so value is not freed separately. The
    // printed text is an allocation of its own and is released with cJSON_free; if printing fails,
    // nothing is sent.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(root.get(), "Type", "System");
    cJSON_AddStringToObject(root.get(), "Function", "setVencMuticast");
    cJSON* value = cJSON_AddObjectToObject(root.get(), "Value");
    cJSON_AddStringToObject(value, "name", "audio");
    cJSON_AddNumberToObject(value, "mcast_enable", 1);
    cJSON_AddStringToObject(value, "mcast_ip", ip.c_str());
    cJSON_AddNumberToObject(value, "mcast_port", port);
    std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(root.get()), cJSON_free);
    if (text) SendText(sock, ConsoleState().real_master.get(), PELOX_PORT, text.get());
}

void CallStopSend(UDPSocket* sock) {
    SendText(sock, ConsoleState().real_master.get(), PELOX_PORT,
             "{\"Type\":\"System\",\"Function\":\"setVencMuticast\",\"Value\":{\"name\":\"audio\",\"mcast_enable\":0}}");
}

void OnPush(UDPSocket* sock, const Datagram& d) {
    // This return comes before Ack, so with mouse_here at 0 the sender gets no acknowledgement
    // from here.
    if (ConsoleState().mouse_here == 0) return;
    Exchange e = Parse(d.text, "PUSH:");
    if (e.kind == Kind::Offer) Ack(sock, d.from);  // whatever the fields hold
    if (!Complete(e, "PUSH:", d)) return;
    switch (e.kind) {
        case Kind::Offer:
            return PushOffer(sock, d, e);
        case Kind::Accept:
        case Kind::Cancel:
            return PushAnswer(sock, d, e);
        case Kind::Abord:
            return PushWithdrawn(sock, d, e);
        case Kind::Hangup:
            return;
    }
}

// Unlike OnPush and OnCall, this runs whatever mouse_here holds and sends no Ack.
void OnApply(UDPSocket* sock, const Datagram& d) {
    printf("%s >> %s\n", d.from.c_str(), d.text.c_str());
    Exchange e = Parse(d.text, "APPLY:");
    if (!Complete(e, "APPLY:", d)) return;
    switch (e.kind) {
        case Kind::Offer: {
            int source = e.Int(2);
            // A source index beyond the table would be drawn from outside it.
            if (source != -1 && !ValidSignal(source)) {
                KVM_LOG(ELOG_LVL_WARN, "request for unknown source %d from %s", source, d.from.c_str());
                return;
            }
            // The fields are stored first because ApplyPending judges the record itself; the timer
            // and mode 3 start only when it is whole.
            Records().local_kvm.apply_user = e.Int(0);
            Records().local_kvm.apply_ip = e.Text(1);
            Records().local_kvm.apply_source = source;
            if (!ApplyPending()) return;
            Records().local_kvm.apply_timer = kCountdown;
            ConsoleState().apply_type = 0;
            return EnterMode3(sock);
        }
        case Kind::Accept:
            // An accept acts only while link_row and link_col both name a cell; -1 in either means
            // there is none to connect.
            if (Records().local_kvm.link_col != -1 && Records().local_kvm.link_row != -1)
                ConnectInToKVM(sock, -6, Records().local_kvm.link_row, Records().local_kvm.link_col, false);
            return;
        case Kind::Cancel:
            // A refusal uses the same record as an incoming request; apply_type tells them apart,
            // 2 here and 0 there.
            Records().local_kvm.apply_user = e.Int(0);
            Records().local_kvm.apply_ip = e.Text(1);
            Records().local_kvm.apply_source = 0;
            Records().local_kvm.apply_timer = kCountdown;
            ConsoleState().apply_type = 2;
            return EnterMode3(sock);
        case Kind::Abord:
            // User and address must match the record, so a late withdrawal does not clear a newer
            // request from someone else.
            if (Records().local_kvm.apply_user != e.Int(0) || Records().local_kvm.apply_ip != e.Text(1)) return;
            ClearApplyRecord();
            ConsoleState().apply_type = 0;
            return QuitMode3(sock);
        case Kind::Hangup:
            return;
    }
}

void OnCall(UDPSocket* sock, const Datagram& d) {
    if (ConsoleState().mouse_here == 0) return;
    Exchange e = Parse(d.text, "CALL:");
    if (e.kind == Kind::Offer) Ack(sock, d.from);  // whatever the fields hold
    if (!Complete(e, "CALL:", d)) return;
    // The other kinds share CallAnswer because each carries the answering or calling desk in field
    // 1.
    if (e.kind == Kind::Offer) return IncomingCall(sock, d, e);
    CallAnswer(sock, d, e);
}

}  // namespace kvm
