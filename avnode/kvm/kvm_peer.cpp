// Messages between the screens of a desk and between desks: pointer
// sharing, lock state, mode 3, acknowledgements; leaving KVM mode, ending
// audio calls, the OSD redraw request, and the link reply thread (answers of
// hidbridge to this console's keyboard and mouse link requests, UDP 2333).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "display_console.h"
#include "kvm_internal.h"
#include "udpsocket.h"

using kvm::SendText;
using kvm::SendToGrid;

// "ACK:" and the longest int, eleven characters with its sign, fill the 16 bytes exactly with the
// closing zero.
void Ack(UDPSocket* sock, const std::string& ip) {
    char buf[16];
    snprintf(buf, sizeof buf, "ACK:%d", Records().local_kvm.kvm_id);
    SendText(sock, ip, KVM_PORT, buf);
}

// The pointer to the other screens of the grid; the screen that moved it
// has it already (its own "MOUSE:" would come back after what moved it
// since, and put it back).
void ShareMouse(UDPSocket* sock, int x, int y, int flags) {
    char buf[50] = {0};
    snprintf(buf, sizeof buf, "MOUSE:%d,%d,%d", x, y, flags);
    SendToGrid(sock, KVM_PORT, buf, false);
}

// The lock state and the selected user travel together, as in "LockState=1,3". The final false
// leaves this screen out, as in ShareMouse, so the caller's own state must already be set.
void LockScreen(UDPSocket* sock) {
    char buf[32];
    snprintf(buf, sizeof buf, "LockState=%d,%d", ConsoleState().lock_state.load(), ConsoleState().sel_user.load());
    SendToGrid(sock, KVM_PORT, buf, false);
}

void EnterMode3(UDPSocket* sock) { SendToGrid(sock, KVM_PORT, "ENTERMODE3", true); }

// The push count is added only where mouse_here is set: with push_num 3 the text is "QUITMODE3:3",
// elsewhere the bare word. This screen gets the message too.
void QuitMode3(UDPSocket* sock) {
    char buf[20];
    if (ConsoleState().mouse_here != 0)
        snprintf(buf, sizeof buf, "QUITMODE3:%d", Records().push_num.load());
    else
        snprintf(buf, sizeof buf, "QUITMODE3");
    SendToGrid(sock, KVM_PORT, buf, true);
}

// Puts the state back to that of a desk without the OSD. Clearing kvm_osd_mode also ends the
// preview receivers, whose Running() tests it. The bare "QUITMODE3" goes to the other screens
// only, since this one resets its own fields here.
void EndKVMMode(UDPSocket* sock) {
    kvm::ResetPreviews();
    ConsoleState().kvm_dest_ip = ConsoleState().local_ip.get();
    ConsoleState().kvm_osd_mode = 0;
    ConsoleState().show_size = 0;
    SendToGrid(sock, KVM_PORT, "QUITMODE3", false);
    kvm::ForEachSetCell([&](int, int, const std::string& ip) { kvm::SendQuitHidsender(sock, ip); });
    ConsoleState().direct_mode3 = 0;
    // Any nonzero value falls back to 1, while 0 stays 0, so the pointer's presence survives
    // leaving the mode.
    if (ConsoleState().mouse_here != 0) ConsoleState().mouse_here = 1;
    ConsoleState().ui_mode = -1;
}

// Ends the calls with the listed desks, then switches audio multicast off on the whole grid, this
// screen included.
void HangupAll(UDPSocket* sock) {
    for (int k = 0; k < Records().local_kvm.kvm_count && k < KVM_MAX_KVMS; ++k) {
        int idx = Records().local_kvm.kvm_list[k];
        if (idx < 0 || idx >= KVM_MAX_KVMS) continue;
        KVM& K = Records().kvms[idx];
        // Only states 1 and 3 have somebody to tell: 3 sends "HANGUP", 1 sends "ABORD". With user
        // 2 and kvm_id 5, state 3 gives "CALL:HANGUP,2,5" to each filled cell of that desk.
        if (K.call_state == 1 || K.call_state == 3) {
            char buf[100];
            snprintf(buf, sizeof buf, "CALL:%s,%d,%d", K.call_state == 3 ? "HANGUP" : "ABORD", ConsoleState().sel_user.load(),
                     Records().local_kvm.kvm_id);
            for (int r = 0; r < K.rows && r < KVM_GRID_ROWS; ++r)
                for (int c = 0; c < K.columns && c < KVM_GRID_COLS; ++c)
                    if (!K.ip[r][c].unset()) SendText(sock, K.ip[r][c].get(), KVM_PORT, buf);
        }
        // Outside the test above, so a desk in another state is reset as well, without a message.
        K.call_state = 0;
        K.call_timer = 0;
    }
    SendToGrid(sock, PELOX_PORT,
               "{\"Type\":\"System\",\"Function\":\"setVencMuticast\",\"Value\":{\"name\":\"audio\",\"mcast_enable\":0}}",
               true);
    SetAudios(sock, -1);
}

// Claims the redraw request: true means that this call set update_ui. If a request is still
// pending, it looks again after each of at most 11 pauses of 0.1 s, so a caller can be held for
// about 1.1 s before it gets false.
bool set_ui_true() {
    if (SharedDisplay().is_finishthd) return false;
    if (ConsoleState().update_ui == 0) {
        ConsoleState().update_ui = 1;
        return true;
    }
    for (int i = 0; i < 11; ++i) {
        usleep(100000);
        printf("wait update_ui false\n");
        // Looked at again after each pause, so that no redraw is requested once shutdown has
        // begun.
        if (SharedDisplay().is_finishthd) return false;
        if (ConsoleState().update_ui == 0) {
            ConsoleState().update_ui = 1;
            return true;
        }
    }
    printf("wait update_ui error\n");
    return false;
}

namespace kvm {

// One link answer of hidbridge: "connect|source|-|holder-user|level".
void LinkAnswer(UDPSocket* sock, const std::string& text, const std::string& from) {
    // The answers come from the hidbridge of a source node.
    if (!FromSourceNode(from)) {
        Refuse("link answer", from);
        return;
    }
    // The test of the first letter is needed because "disconnect|" contains "connect|" too and
    // would pass the search. While the desk is locked, answers change nothing.
    if (text.empty() || ConsoleState().lock_state != 0 || text.find("connect|") == std::string::npos || text[0] == 'd') return;
    std::vector<std::string> f = Split(text, "|");
    if (f.size() < 5) return;
    // The fourth field is split at its first dash: "A-3" gives holder "A" and user 3. Without a
    // dash the whole field is read as the user number.
    std::string holder = Before(f[3], '-');
    size_t dash = f[3].find('-');
    int holder_user = atoi(dash == std::string::npos ? f[3].c_str() : f[3].c_str() + dash + 1);
    bool in_grid = false;
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c)
            if (Records().local_kvm.ip[r][c] == holder) in_grid = true;
    // True when the cell waiting for a link is this screen's own. It is taken now because link_row
    // and link_col are cleared further down.
    bool own_cell_link = Records().local_kvm.link_row == Records().local_kvm.pos_y && Records().local_kvm.link_col == Records().local_kvm.pos_x;
    std::string me = ConsoleState().local_ip.get();

    // The link went to this desk and this user. Only the screen that holds it notes the source;
    // the others forget theirs, so one screen of the grid owns the connection.
    if (in_grid && holder_user == ConsoleState().sel_user) {
        if (holder == me) {
            Records().local_kvm.connected_ip = f[1];
            printf("Connect OK.\n");
        } else {
            Records().local_kvm.connected_ip.clear();
        }
        Records().local_kvm.apply_user = -1;
        Records().local_kvm.apply_source = -1;
        Records().local_kvm.apply_timer = 0;
        // Must come before apply_type is zeroed, as a nonzero value is what shows that an
        // application was open.
        if (ConsoleState().apply_type != 0 && holder == me && own_cell_link) QuitMode3(sock);
        Records().local_kvm.link_row = -1;
        Records().local_kvm.link_col = -1;
        Records().local_kvm.apply_ip.clear();
        ConsoleState().apply_type = 0;
        return;
    }
    // A higher own level ends the handling here: level 2 against an answer of 1 stops, equal
    // levels go on.
    if (Records().local_kvm.level > Num(f[4])) return;
    // The source this screen was linked to is now held outside the desk. The holder is kept in the
    // apply fields and mode 3 is entered on the whole grid.
    if (Records().local_kvm.connected_ip == f[1] && !in_grid) {
        printf("Is occupied!\n");
        Records().local_kvm.connected_ip.clear();
        Records().local_kvm.apply_user = holder_user;
        Records().local_kvm.apply_ip = holder;
        Records().local_kvm.apply_source = 0;
        Records().local_kvm.apply_timer = 1800;
        ConsoleState().apply_type = 1;
        EnterMode3(sock);
        return;
    }
    std::string target = OwnTarget();
    // The wanted source is held by somebody else: the holder gets "APPLY:" with the user, this
    // screen's address and the signal index. apply_type 2 bars this branch.
    if (ConsoleState().apply_type != 2 && own_cell_link && f[1] == Before(target, '-')) {
        int j = SignalById(target);
        // A target that is not in the signal table leaves the apply fields untouched and sends
        // nothing.
        if (j < 0) return;
        char buf[50] = {0};
        snprintf(buf, sizeof buf, "APPLY:%d,%s,%d", ConsoleState().sel_user.load(), me.c_str(), j);
        SendText(sock, holder, KVM_PORT, buf);
        Records().local_kvm.apply_user = holder_user;
        Records().local_kvm.apply_ip = holder;
        Records().local_kvm.apply_source = j;
        Records().local_kvm.apply_timer = 1800;
        ConsoleState().apply_type = 3;
        EnterMode3(sock);
    }
}

}  // namespace kvm

void* recvRight(void*) {
    UDPSocket* sock = new UDPSocket();
    if (sock->CreateUDPServer(KVM_RIGHT_PORT, false, true) < 0)
        KVM_LOG(ELOG_LVL_ERROR, "link answer port %d cannot be bound", KVM_RIGHT_PORT);
    // One byte more than RecvFrom may fill, so the text ends in a zero even at 4096 bytes. Being
    // static, the buffer serves one running thread at a time.
    static char buf[4097];
    while (!SharedDisplay().is_finishthd) {
        memset(buf, 0, sizeof buf);
        int n = sock->RecvFrom(buf, 4096);
        if (n <= 0) {
            if (n < 0) usleep(100000);  // a socket that is not bound fails at once
            continue;
        }
        sockaddr_in from = sock->GetClientSockaddr();
        char addr[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        // The text is cut at the first zero byte within the n received. Replies go out through
        // this same socket.
        kvm::LinkAnswer(sock, std::string(buf, strnlen(buf, n)), addr);
    }
    delete sock;
    return nullptr;
}
