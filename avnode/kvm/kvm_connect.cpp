// Connecting the desk's cells to sources: the windows and sound of the
// cells' output nodes, the extender flags, the key maps of hidsender, the
// links of hidbridge on the source nodes and the users of the sources, and
// the Refresh of every cell's target table.
#include <unistd.h>

#include <cstdio>

#include "common.h"
#include "global.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace {

using kvm::SendText;

// Applies a source choice to the desk by changing the target table and sending text commands over
// UDP. ConnectInToKVM picks the action from its code; placing a source updates the table and the
// windows first, then LinkRefresh rebuilds the keyboard and pointer links from that table and
// Refresh sends it to the cells. The release paths leave the targets in place, so a later call can
// show the same sources again. Nothing here waits for an answer.
constexpr int kUserPort = 41310;

bool Set(const std::string& s) { return !s.empty() && s != "0.0.0.0"; }

// Arguments beyond those the format uses are ignored, so callers with one value pass "" as the
// second. The result is cut at 127 characters.
std::string Fmt128(const char* f, const std::string& a, const std::string& b) {
    char buf[128];
    snprintf(buf, sizeof buf, f, a.c_str(), b.c_str());
    return buf;
}

std::string Ip(int r, int c) { return Records().local_kvm.ip[r][c].get(); }
std::string Target(int r, int c) { return Records().local_kvm.target[r][c].get(); }

// Goes row by row. A return inside f ends only the current cell, not the walk.
template <typename F>
void EachCell(F f) {
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) f(r, c);
}

// Covers the whole output from 0,0. k is used as an index unchecked, so callers must pass a loaded
// source.
void Window(UDPSocket* sock, const std::string& ip, int k) {
    char buf[128];
    snprintf(buf, sizeof buf, "{SetWindows;100;%s,%s,0,0,%u,%u}", Records().in_signals[k].id.c_str(), Records().in_signals[k].url.c_str(),
             Pipeline().gVoSize.u32Width, Pipeline().gVoSize.u32Height);
    SendText(sock, ip, PELOX_PORT, buf);
}

void NoWindow(UDPSocket* sock, const std::string& ip) { SendText(sock, ip, PELOX_PORT, "{SetWindows;100}"); }

// The extender flag of a cell for source k (only on an extender output).
void ExtenderFlag(UDPSocket* sock, int r, int c, int k) {
    if (!Records().local_kvm.ast_output) return;
    const InSignal& s = Records().in_signals[k];
    if (!s.is_ast) {
        Records().local_kvm.cell_ast[r][c] = false;
    } else if (Set(s.ast_id)) {
        SendText(sock, Ip(r, c), KVM_PORT, Fmt128("AST:%s", s.ast_id, ""));
        Records().local_kvm.cell_ast[r][c] = true;
    }
}

// The "cell-user" name has the same form as in the connect message of LinkRefresh, so both name
// the same link as long as sel_user has not changed in between.
std::string Release(const std::string& cell) {
    char buf[128];
    snprintf(buf, sizeof buf, "disconnect|%s-%d|0", cell.c_str(), ConsoleState().sel_user.load());
    return buf;
}

void ReleaseAtHost(UDPSocket* sock, const std::string& cell, const std::string& target) {
    std::string host = kvm::Before(target, '-');
    SendText(sock, host, HIDBRIDGE_PORT, Release(cell));
    SendText(sock, host, kUserPort, "RU:host_ip,0.0.0.0");
}

void LinkRefresh(UDPSocket* sock) {
    // Goes to the control group rather than to one host, because the table may already hold new
    // targets and no longer tells which host a cell was linked to. It must come before the
    // connects below, or it would undo them.
    EachCell([&](int r, int c) {
        if (!Set(Ip(r, c))) return;
        SendText(sock, CONTROL_GROUP, HIDBRIDGE_PORT, Release(Ip(r, c)));
        if (Set(Target(r, c))) SendText(sock, kvm::Before(Target(r, c), '-'), kUserPort, "RU:host_ip,0.0.0.0");
    });
    EachCell([&](int r, int c) {
        if (!Set(Ip(r, c))) return;
        EachCell([&](int tr, int tc) {
            std::string t = Target(tr, tc);
            SendText(sock, Ip(r, c), HIDSENDER_PORT,
                     Fmt128("details&%s#0,0,%s", Ip(tr, tc), Set(t) ? kvm::Before(t, '-') : std::string("0.0.0.0")));
        });
    });
    EachCell([&](int r, int c) {
        if (!Set(Ip(r, c)) || !Set(Target(r, c))) return;
        std::string host = kvm::Before(Target(r, c), '-');
        char buf[128];
        snprintf(buf, sizeof buf, "connect|%s-%d|%s|%d", Ip(r, c).c_str(), ConsoleState().sel_user.load(), ConsoleState().real_master.get().c_str(),
                 Records().local_kvm.level);
        SendText(sock, host, HIDBRIDGE_PORT, buf);
        // Overwritten by each connected cell, so the last one in row order remains.
        Records().local_kvm.link_col = c;
        Records().local_kvm.link_row = r;
        SendText(sock, host, kUserPort, Fmt128("RU:host_ip,%s", Ip(r, c), ""));
    });
}

void Refresh(UDPSocket* sock) {
    std::string text = "Refresh";
    EachCell([&](int r, int c) { text += "," + Target(r, c); });
    if (text.size() > 127) text.resize(127);
    EachCell([&](int r, int c) {
        if (Set(Ip(r, c))) SendText(sock, Ip(r, c), KVM_PORT, text);
    });
}

void PutSource(UDPSocket* sock, int k, int row, int col, bool hotkey) {
    const std::string id = Records().in_signals[k].id;
    EachCell([&](int r, int c) {
        if (r == row && c == col) {
            // Recorded even if the cell has no address; only the messages are left out then.
            Records().local_kvm.target[r][c] = id;
            if (!Set(Ip(r, c))) return;
            Window(sock, Ip(r, c), k);
            if (hotkey) {
                if (ConsoleState().sel_user >= 0 && ConsoleState().sel_user < Records().user_num && ConsoleState().sel_user < KVM_MAX_USERS)
                    SaveSelfSences(sock, Records().users[ConsoleState().sel_user].name);
                if (Board().is_in_ast) {
                    printf("hot key\n");
                    usleep(50000);
                    if (CreateThread(pth_delay_switch, 80, SCHED_FIFO, true, nullptr, "kvm-delay-sw") == 0)
                        KVM_LOG(ELOG_LVL_ASSERT, "pthread_create() failed: pth_delay_switch");
                }
            }
            ExtenderFlag(sock, r, c, k);
        } else if (Records().local_kvm.target[r][c] == id) {
            // The source was shown in another cell, which is cleared, so a source placed this way
            // moves instead of appearing twice.
            Records().local_kvm.target[r][c] = "0.0.0.0";
            if (!Set(Ip(r, c))) return;
            NoWindow(sock, Ip(r, c));
            if (Records().local_kvm.ast_output) SendText(sock, Ip(r, c), KVM_PORT, "AST:0");
        }
    });
    SetAudios(sock, k);
}

void PutMulti(UDPSocket* sock, int m, int row, int col) {
    const MultiSignal& ms = Records().multi_signals[m];
    // row and col are the top left corner of the layout; whatever reaches past the desk is cut
    // off.
    for (int y = row; y < row + ms.rows && y < Records().local_kvm.rows && y < KVM_GRID_ROWS; ++y)
        for (int x = col; x < col + ms.columns && x < Records().local_kvm.columns && x < KVM_GRID_COLS; ++x) {
            int i = ms.cell[y - row][x - col];
            if (i < 0 || i >= Records().in_signal_num) continue;
            Records().local_kvm.target[y][x] = Records().in_signals[i].id;
            Window(sock, Ip(y, x), i);
            ExtenderFlag(sock, y, x, i);
        }
    // The sound comes from the first valid source in the layout, and the return keeps it to that
    // one.
    for (int r = 0; r < ms.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < ms.columns && c < KVM_GRID_COLS; ++c) {
            int i = ms.cell[r][c];
            if (i != -1 && i >= 0 && i < Records().in_signal_num) return SetAudios(sock, i);
        }
}

// Sends windows and extender flags again from the unchanged table. Sound is set only while
// mouse_here is nonzero, from this node's own target.
void ShowAgain(UDPSocket* sock) {
    EachCell([&](int r, int c) {
        if (!Set(Ip(r, c))) return;
        int k = kvm::SignalById(Target(r, c));
        if (k < 0) return;
        Window(sock, Ip(r, c), k);
        ExtenderFlag(sock, r, c, k);
    });
    if (ConsoleState().mouse_here != 0) {
        int k = kvm::SignalById(kvm::OwnTarget());
        if (k >= 0) SetAudios(sock, k);
    }
}

// Takes down windows, sound, key maps and links but keeps the targets, which is what lets code -5
// bring everything back.
void ReleaseAll(UDPSocket* sock) {
    EachCell([&](int r, int c) {
        std::string s = Ip(r, c);
        if (!Set(s)) return;
        NoWindow(sock, s);
        SendText(sock, s, KVM_PORT, "AST:0");
        EachCell([&](int tr, int tc) {
            if (Set(Target(tr, tc))) SendText(sock, s, HIDSENDER_PORT, Fmt128("details&%s#0,0,0.0.0.0", Ip(tr, tc), ""));
        });
        if (Set(Target(r, c))) ReleaseAtHost(sock, s, Target(r, c));
    });
    SetAudios(sock, -1);
}

void ReleaseCell(UDPSocket* sock, int code, int row, int col) {
    bool inside = row >= 0 && row < KVM_GRID_ROWS && col >= 0 && col < KVM_GRID_COLS;
    if (inside && Set(Ip(row, col))) {
        std::string s = Ip(row, col);
        // Code -3 also takes away the window and the sound; -4 drops only the keyboard and pointer
        // links and leaves the picture.
        if (code == -3) {
            NoWindow(sock, s);
            SendText(sock, s, KVM_PORT, "AST:0");
        }
        if (Set(Target(row, col))) ReleaseAtHost(sock, s, Target(row, col));
        SendText(sock, s, HIDSENDER_PORT, Fmt128("details&%s#0,0,0.0.0.0", s, ""));
    }
    if (code == -3) SetAudios(sock, -1);
    Refresh(sock);
}

}  // namespace

// Codes from 0 are source indexes and codes from 10000 are multi-window sources, so 10002 means
// multi_signals[2]. A code that fits no branch changes no target but still has the links and the
// table sent again.
void ConnectInToKVM(UDPSocket* sock, int code, int row, int col, bool hotkey) {
    bool cell_ok = row >= 0 && row < KVM_GRID_ROWS && col >= 0 && col < KVM_GRID_COLS;
    if (code >= 0 && code < Records().in_signal_num && code < KVM_MAX_SIGNALS && cell_ok) {
        PutSource(sock, code, row, col, hotkey);
    } else if (code >= 10000 && code - 10000 < Records().multi_signal_num && code - 10000 < KVM_MAX_MULTI && cell_ok) {
        PutMulti(sock, code - 10000, row, col);
    } else if (code == -1) {
        // The release codes return before LinkRefresh, which would otherwise connect the cells
        // again from the targets still in the table.
        ReleaseAll(sock);
        usleep(20000);
        return;
    } else if (code == -3 || code == -4) {
        ReleaseCell(sock, code, row, col);
        usleep(20000);
        return;
    } else if (code == -5) {
        ShowAgain(sock);
    }
    LinkRefresh(sock);
    Refresh(sock);
    usleep(20000);
}

// An index outside the loaded sources, such as -1, sends the command without a source, which the
// release paths use to end the sound.
void SetAudios(UDPSocket* sock, int source) {
    char buf[200];
    if (source >= 0 && source < Records().in_signal_num && source < KVM_MAX_SIGNALS)
        snprintf(buf, sizeof buf, "{SetAudios;100;0|%s}", Records().in_signals[source].url.c_str());
    else
        snprintf(buf, sizeof buf, "{SetAudios;100}");
    kvm::SendToGrid(sock, PELOX_PORT, buf, true);
}

void* pth_delay_switch(void*) {
    if (Board().is_in_ast) {
        astSwitch(false);
        usleep(100000);
        // cell_ast is read after the pause because PutSource updates it only after starting this
        // thread. The extender is switched back on only if this node's own cell then shows an
        // extender source.
        int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
        if (r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS && Records().local_kvm.cell_ast[r][c]) astSwitch(true);
    }
    return nullptr;
}
