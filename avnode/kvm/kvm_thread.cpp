// The console thread: start-up of the console, the receive loop on the
// console port 41237 and the dispatch of every datagram to its handler,
// with the handlers of the simple messages (OSD start and quit, operator
// presence, pointer crossings, acknowledgements, heartbeats).
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ast_telnet.h"
#include "board_dev.h"
#include "common.h"
#include "display_console.h"
#include "hi35xx_comm_fun.h"
#include "kvm_compose.h"
#include "kvm_internal.h"
#include "outside_log.h"
#include "singleton.h"
#include "software_config.h"
#include "udpsocket.h"

namespace kvm {

// Checks the configured size and the array's capacity separately, since a configured grid could be
// larger than the array. Only then is the cell's address read.
bool CellSet(int row, int col) {
    if (row < 0 || row >= Records().local_kvm.rows || col < 0 || col >= Records().local_kvm.columns) return false;
    if (row >= KVM_GRID_ROWS || col >= KVM_GRID_COLS) return false;
    return !Records().local_kvm.ip[row][col].unset();
}

bool OwnCell(int row, int col) { return row == Records().local_kvm.pos_y && col == Records().local_kvm.pos_x; }

// Reaches the set cells only. Pass with_own as false for messages that would make this console act
// on its own announcement, as ENTERMODE3 and MKHERE do.
void SendToGrid(UDPSocket* sock, int port, const std::string& text, bool with_own) {
    ForEachSetCell([&](int r, int c, const std::string& ip) {
        if (with_own || !OwnCell(r, c)) SendText(sock, ip, port, text);
    });
}

void SendQuitHidsender(UDPSocket* sock, const std::string& ip) {
    SendText(sock, ip, HIDSENDER_PORT, "PREVIEWQUIT");
    SendText(sock, ip, HIDSENDER_PORT, "OSDQUIT");
    SendText(sock, ip, HIDSENDER_PORT, "KVMQUIT");
}

std::string OwnTarget() {
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    if (r < 0 || r >= KVM_GRID_ROWS || c < 0 || c >= KVM_GRID_COLS) return std::string();
    return Records().local_kvm.target[r][c].get();
}

// Returns the first match, so a duplicate id further down the list is never reached. The index
// holds only until the signal list is loaded anew.
int SignalById(const std::string& id) {
    for (int i = 0; i < Records().in_signal_num && i < KVM_MAX_SIGNALS; ++i)
        if (Records().in_signals[i].id == id) return i;
    return -1;
}

// Processes on this node send from the loopback address. Turning it into the node's own address
// lets the sender checks compare them with the grid like any other node.
std::string MasterOf(const std::string& from) { return from == "127.0.0.1" ? ConsoleState().local_ip.get() : from; }

// OsdStart starts its thread through this pointer, so the function must keep the thread signature
// and may be exchanged without touching the dispatch.
void* (*osd_key_thread)(void*) = recvKVMOSD;

namespace {

void StartSideThread(void* (*fn)(void*), const char* name) {
    // Here 0 from CreateThread means failure. It is only logged; the caller goes on without the
    // thread.
    if (CreateThread(fn, 80, SCHED_FIFO, true, nullptr, name) == 0)
        elog_output(ELOG_LVL_ASSERT, "LOW", "kvm", "recvHotKey", __LINE__, "pthread_create() failed: %s", name);
}

void OpenExtenderSerial() {
    Handles().ast->open_hdmi_port("com1");
    Handles().ast->set_opt(115200, 8, 1, 'N', 3, 10);
}

// Takes at least four seconds in its sleeps and runs on the console thread before the receive
// loop, so datagrams arriving meanwhile are handled only afterwards. The ast object that
// ConsoleStartUp may have created is reused.
void ExtenderOutputPath() {
    if (!Handles().ast) Handles().ast = new ast_telnet();
    sleep(2);
    initSwitch();
    astCmd();
    OpenExtenderSerial();
    std::string me = ConsoleState().local_ip.get();
    Handles().ast->tftp_background(me.c_str(), "kvm_back.jpg");
    sleep(1);
    if (Pipeline().gVoSize.u32Width == 3840 && Pipeline().gVoSize.u32Height == 2160)
        Handles().ast->set_hdmi(1);
    else if (Pipeline().gVoSize.u32Width == 1920 && Pipeline().gVoSize.u32Height == 1080)
        Handles().ast->set_hdmi(0);
    sleep(1);
    astSwitch(false);
    Board().ast_init = 0;
    Handles().ast->mv_file("kvm_back.jpg", "/share/");
    Handles().ast->set_default_picture("kvm_back.jpg");
    // Connects the first extender source of the list and stops there. With no such source nothing
    // is connected, but the receiving thread is still started.
    for (int i = 0; i < Records().in_signal_num; ++i) {
        if (!Records().in_signals[i].is_ast) continue;
        Handles().ast->set_connect_id(Records().in_signals[i].ast_id.c_str());
        Handles().ast->connect_id();
        break;
    }
    StartSideThread(pth_ast_rcv, "pth_ast_rcv");
}

// Releases the keyboard and mouse links, OSD pages and mode 3 of the grid.
void ReleaseGrid(UDPSocket* sock) {
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r) {
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) {
            std::string ip = Records().local_kvm.ip[r][c].get();
            if (CellSet(r, c)) {
                // The own cell is reached through its hidsender, while the other desks' cells get
                // the texts on their console and OSD ports.
                if (OwnCell(r, c)) {
                    SendQuitHidsender(sock, ip);
                } else {
                    SendText(sock, ip, KVM_PORT, "QUITMODE3");
                    SendText(sock, ip, KVM_OSD_PORT, "ESC");
                }
            }
            if (Records().local_kvm.user_count == 0) continue;
            // One release per user of the desk's list, by the user's number.
            for (int s = 0; s < Records().in_signal_num; ++s) {
                std::string host = Before(Records().in_signals[s].id, '-');
                for (int u = 0; u < Records().local_kvm.user_count && u < KVM_MAX_USERS; ++u) {
                    char buf[128];
                    // The messages multiply: for one cell, 10 signals and 3 users make 30
                    // datagrams. The part of the signal id before the dash is the node that gets
                    // them.
                    snprintf(buf, sizeof buf, "disconnect|%s-%d|0", ip.c_str(), Records().local_kvm.user_list[u]);
                    SendText(sock, host, HIDBRIDGE_PORT, buf);
                }
            }
        }
    }
}

}  // namespace

// Returns false when the configuration gives no grid or no desks, and recvHotKey then ends the
// thread. The own address is read first because the steps below send it or compare with it.
// EnterLoginMode comes last, when the lists, the lock state and the layout are ready.
bool ConsoleStartUp(UDPSocket* sock) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    ConsoleState().local_ip = cfg->GetConfig(SoftwareConfig::kEth0Ip);
    Extender().ast_server_ip = cfg->GetConfig(SoftwareConfig::kASPSvIp);
    Extender().ast_server_port = cfg->GetInt(SoftwareConfig::kASPSvPort);
    Extender().gEnableSdvoe = cfg->GetInt(SoftwareConfig::kSdvoeEnable) != 0;

    if (Extender().gEnableSdvoe) {
        if (!Handles().ast) Handles().ast = new ast_telnet();
        OpenExtenderSerial();
    }
    // Until another node reports itself, this node counts as the one with the keyboard and mouse
    // and as the pointer's destination.
    ConsoleState().real_master = ConsoleState().local_ip.get();
    ConsoleState().kvm_dest_ip = ConsoleState().local_ip.get();

    // Centres the login box: a box 600 wide on a screen of 1920 starts at 960 - 300 = 660.
    OsdLayout().login_rect.s32X = static_cast<HI_S32>(OsdLayout().kvm_size.u32Width / 2 - OsdLayout().login_rect.u32Width / 2);
    OsdLayout().login_rect.s32Y = static_cast<HI_S32>(OsdLayout().kvm_size.u32Height / 2 - OsdLayout().login_rect.u32Height / 2);
    HI35xx_SetYUV420FrameRGB(SharedDisplay().stVoFrmInfo[5], {0, 0, OsdLayout().kvm_size.u32Width, OsdLayout().kvm_size.u32Height}, 0);

    GetAllFromConfig();
    GetAstInfo();
    // Can be tested only after GetAllFromConfig has filled the records.
    if (!Records().local_kvm.columns || !Records().local_kvm.rows || Records().kvm_num == 0) return false;

    // Entries 144 high on a pitch of 160 leave gaps of 16, so entry 2 starts at 336.
    for (int i = 0; i < KVM_MAX_PUSH; ++i)
        Records().push_list[i].rect = {0, 16 + 160 * i, static_cast<HI_U32>(2 * OsdLayout().list_w + 20), 144};
    // The box ends exactly at the right edge: with W 1920 and list_w 300 it starts at 1600 and is
    // 320 wide.
    Records().local_kvm.apply_rect = {static_cast<HI_S32>(OsdLayout().kvm_size.u32Width) - 20 - OsdLayout().list_w, 16,
                            static_cast<HI_U32>(OsdLayout().list_w + 20), 144};
    Records().local_kvm.call_rect = {Records().local_kvm.apply_rect.s32X, OsdLayout().list_w + 52, static_cast<HI_U32>(OsdLayout().list_w + 20), 144};

    ConsoleState().sel_user = -1;
    // A desk with an empty user list starts unlocked, as nobody could log in. While the state is
    // not 0, ConsoleDispatch holds back the exchanges between desks and DispatchFrame takes no key
    // frames.
    ConsoleState().lock_state = Records().local_kvm.user_count != 0 ? 1 : 0;

    ReleaseGrid(sock);
    HangupAll(sock);
    LockScreen(sock);
    StartSideThread(recvRight, "recvRight");

    ConsoleState().update_ui = 1;
    char enter[200];
    snprintf(enter, sizeof enter, "EnterOSD,%s", ConsoleState().local_ip.get().c_str());
    if (Extender().gEnableSdvoe) {
        if (Handles().ast) Handles().ast->write_port("A", 1);
        SendText(sock, Extender().ast_server_ip, 51235, enter);
    }
    if (Records().local_kvm.ast_output) ExtenderOutputPath();
    printf("41237 start rcv data\n");
    EnterLoginMode(sock);
    return true;
}

namespace {

// The length test also covers the third byte, which DispatchFrame reads as the frame's kind
// without checking again.
bool StartsFrame(const Datagram& d) { return d.len >= 3 && d.data[0] == 0x57 && d.data[1] == 0xAB; }

bool Has(const std::string& t, const char* k) { return t.find(k) != std::string::npos; }

// The text from the keyword on (as if the keyword stood at its start).
std::string From(const std::string& t, const char* k) { return t.substr(t.find(k)); }

// Opens the OSD on a page chosen from the first letter of the text and from what there is to show.
// The work is done in a thread of its own, so the receive loop goes on while the menu is open.
void OsdStart(UDPSocket* sock, const Datagram& d) {
    if (Records().local_kvm.ast_output && Board().is_in_switch) {
        ForEachSetCell([&](int, int, const std::string& ip) { SendQuitHidsender(sock, ip); });
        return;
    }
    ConsoleState().real_master = MasterOf(d.from);
    // Lets one OSD run at a time. The flag is cleared below before the thread is created, so a
    // second start text that follows at once ends here.
    if (ConsoleState().kvm_osd_mode != 0 || ConsoleState().enter_osd_finish == 0) return;

    // A logged-in user is judged by the copied rights, otherwise by the whole lists. This applies
    // to walls and desks; page 0 looks at the source groups in both cases.
    bool logged = ConsoleState().sel_user != -1;
    int page = -1;
    if (d.text[0] == 'O' && Records().in_group_num > 0) page = 0;
    if (d.text[0] == 'P' && (logged ? Records().local_kvm.panel_count != 0 : Records().panel_num > 0)) page = 1;
    // Page 2 serves KVMSTART and is also the fallback: PREVIEWSTART with no wall to show ends here
    // when there are desks.
    if (page < 0 && (logged ? Records().local_kvm.kvm_count != 0 : Records().kvm_num > 0)) page = 2;

    if (page < 0) {
        // With nothing to show, no thread is started, and the node that asked is told to leave its
        // menu modes.
        SendQuitHidsender(sock, ConsoleState().real_master.get());
    } else {
        ConsoleState().ui_mode = page;
        ConsoleState().sel_item = page;
        ConsoleState().enter_osd_finish = 0;
        SendToGrid(sock, KVM_PORT, "ENTERMODE3", false);
        if (CreateThread(osd_key_thread, 80, SCHED_FIFO, true, nullptr, "kvm-osd-key") == 0)
            elog_output(ELOG_LVL_ASSERT, "LOW", "kvm", "recvHotKey", __LINE__, "pthread_create() failed: recvKVMOSD");
    }
    if (Records().local_kvm.ast_output && Board().is_in_ast) {
        astSwitch(false);
        printf("======osd start %d=====\n", Board().is_in_ast.load());
    }
}

void OsdQuit(UDPSocket* sock) {
    ForEachSetCell([&](int, int, const std::string& ip) {
        SendText(sock, ip, KVM_PORT, "QUITMODE3");
        SendText(sock, ip, KVM_OSD_PORT, "ESC");
    });
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    bool own_ast = r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS && Records().local_kvm.cell_ast[r][c];
    // The extender picture returns only when it is not already shown, this desk has such an output
    // and its own cell is marked for it.
    if (Board().is_in_ast == 0 && Records().local_kvm.ast_output && own_ast) astSwitch(true);
}

void Crossing(UDPSocket* sock, const Datagram& d) {
    ConsoleState().real_master = MasterOf(d.from);
    std::string dest = d.text.size() > 3 ? Before(d.text.substr(3), ',') : std::string();
    ConsoleState().kvm_dest_ip = dest;
    // Each cell is told twice. The repeat does not disturb the pointer, because its position is
    // computed from the cell and not added up. At the destination, the second MOUSEIN finds
    // mouse_here already set and is not handled again.
    for (int pass = 0; pass < 2; ++pass) {
        ForEachSetCell([&](int r, int c, const std::string& ip) {
            if (ip == dest) {
                // The origin of the cell in the coordinates of the whole grid: with screens of
                // 1920 x 1080, row 1 and column 2 give 3840, 1080.
                PointerState().real_global_mouse_x = static_cast<int>(OsdLayout().kvm_size.u32Width) * c;
                PointerState().real_global_mouse_y = static_cast<int>(OsdLayout().kvm_size.u32Height) * r;
                SendText(sock, ip, KVM_PORT, "MOUSEIN");
            } else {
                SendText(sock, ip, KVM_PORT, "MOUSEOUT");
            }
        });
    }
}

void AckReceived(const Datagram& d) {
    std::string t = From(d.text, "ACK:");
    // ACK:3 gives 3, and a text without digits gives 0. FromDeskOf refuses a number outside the
    // desk list, so the check below also guards the index into kvms.
    int n = atoi(t.c_str() + 4);
    // Only desk n itself acknowledges for desk n.
    if (!FromDeskOf(n, d.from)) {
        Refuse("ACK:", d.from);
        return;
    }
    Records().kvms[n].acked = true;
}

// Answers on the port the heartbeat came from, once for each cell that shows a source of the
// sender. Two cells on the same source therefore give two answers.
void Heart(UDPSocket* sock, const Datagram& d) {
    for (int r = 0; r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < KVM_GRID_COLS; ++c)
            if (Records().local_kvm.target[r][c].get().compare(0, d.from.size(), d.from) == 0)
                SendText(sock, d.from, d.port, "ackheart");
}

// Sound follows the pointer to this desk's source only while the console is unlocked. The
// pointer's presence is recorded in any case.
void MouseIn(UDPSocket* sock) {
    if (ConsoleState().lock_state == 0) {
        std::string t = OwnTarget();
        if (!t.empty() && t != "0.0.0.0") {
            int i = SignalById(t);
            if (i >= 0) SetAudios(sock, i);
        }
    }
    ConsoleState().mouse_here = 1;
}

}  // namespace

namespace {

// Each step below handles the datagram when it is of its kind (true: the
// dispatch ends there; the desk exchanges come last). A message taken only from some peers is otherwise
// logged (rate-limited) and dropped.
bool Taken(const std::string& from, bool ok, const char* family) { return ok || Refuse(family, from); }

// Key and pointer frames of the grid.
bool DispatchFrame(UDPSocket* sock, const Datagram& d) {
    const std::string& f = d.from;
    if (StartsFrame(d)) {
        // On a locked console a key frame is not taken here and goes on to the text steps.
        if (d.data[2] == 1 && ConsoleState().lock_state == 0) {
            if (Taken(f, FromGrid(f), "key frame")) OnKeyFrame(sock, d);
            return true;
        }
        // Mouse frames are taken on a locked console too, but only at their exact length of 7
        // bytes. Other lengths are treated as text.
        if (d.data[2] == 2 && d.len == 7) {
            if (Taken(f, FromGrid(f), "mouse frame")) OnMouseFrame(sock, d);
            return true;
        }
    }
    return false;
}

// The console texts: menu start and quit, crossings, acknowledgements,
// heartbeats, the pointer, volume and dragged signals.
bool DispatchConsoleText(UDPSocket* sock, const Datagram& d) {
    const std::string& f = d.from;
    const std::string& t = d.text;
    if (t == "PREVIEWSTART" || t == "OSDSTART" || t == "KVMSTART") {
        if (Taken(f, FromGrid(f), "OSD start")) OsdStart(sock, d);
        return true;
    }
    if (t == "OSDQUIT") {
        if (Taken(f, FromGrid(f), "OSD quit")) OsdQuit(sock);
        return true;
    }
    // EnterLoginMode on another desk sends this once it has found its input device, and that node
    // then becomes the master here.
    if (t == "MKHERE") {
        if (Taken(f, FromGrid(f), "MKHERE")) ConsoleState().real_master = MasterOf(f);
        return true;
    }
    if (Has(t, "TO:")) {
        if (Taken(f, FromGrid(f), "TO:")) Crossing(sock, d);
        return true;
    }
    if (Has(t, "ACK:")) {
        AckReceived(d);
        return true;
    }
    if (t == "heart") {
        Heart(sock, d);
        return true;
    }
    // A repeated MOUSEIN fails the second condition and falls through. The later MOUSE: test does
    // not catch it either, as it includes the colon.
    if (Has(t, "MOUSEIN") && ConsoleState().mouse_here == 0) {
        if (Taken(f, FromGrid(f), "MOUSEIN")) MouseIn(sock);
        return true;
    }
    if (t == "MOUSEOUT") {
        if (Taken(f, FromGrid(f), "MOUSEOUT")) ConsoleState().mouse_here = 0;
        return true;
    }
    if (Has(t, "MOUSE:")) {
        if (Taken(f, FromGrid(f), "MOUSE:")) OnMouseText(sock, d);
        return true;
    }
    if (Has(t, "Volume=")) {
        if (Taken(f, FromGrid(f), "Volume=")) OnVolume(sock, d);
        return true;
    }
    if (Has(t, "DragSignal=")) {
        if (Taken(f, FromGrid(f), "DragSignal=")) OnDragSignal(sock, d);
        return true;
    }
    return false;
}

// Notices of the own node and the replies of the wall's nodes.
bool DispatchWallText(UDPSocket* sock, const Datagram& d) {
    const std::string& f = d.from;
    const std::string& t = d.text;
    // Notices count only while the wall page is open. At other times the text is not consumed and
    // runs on through the tests below.
    if (Has(t, "Panel:") && ConsoleState().ui_mode == 1) {
        if (Taken(f, FromOwnNode(f), "Panel:")) OnPanelNotice(sock, d);
        return true;
    }
    if (Has(t, "Scene:") && ConsoleState().ui_mode == 1) {
        if (Taken(f, FromOwnNode(f), "Scene:")) OnSceneNotice(sock, d);
        return true;
    }
    // The semicolon belongs to the keyword: without it this test would also catch the
    // GetSceneNames replies handled next.
    if (Has(t, "GetScene;")) {
        if (Taken(f, FromWallNode(f), "GetScene reply")) OnGetSceneReply(sock, d);
        return true;
    }
    if (Has(t, "GetSceneNames;")) {
        if (Taken(f, FromWallNode(f), "GetSceneNames reply")) OnGetSceneNamesReply(sock, d);
        return true;
    }
    if (Has(t, "GetWindows;")) {
        if (Taken(f, FromWallNode(f), "GetWindows reply")) OnGetWindowsReply(sock, d);
        return true;
    }
    return false;
}

// Commands of the grid and the management, and the input size of a source.
bool DispatchGridText(UDPSocket* sock, const Datagram& d) {
    const std::string& f = d.from;
    const std::string& t = d.text;
    if (Has(t, "Refresh,")) {
        if (Taken(f, FromGrid(f), "Refresh,")) OnRefresh(sock, d);
        return true;
    }
    if (Has(t, "UserLogin=")) {
        OnUserLogin(sock, d);  // checks the console it names
        return true;
    }
    if (Has(t, "LockState=")) {
        if (Taken(f, FromGrid(f), "LockState=")) OnLockState(sock, d);
        return true;
    }
    if (t == "UploadFile") {
        if (Taken(f, FromGrid(f) || FromManagement(f), "UploadFile")) OnUploadFile(sock, d);
        return true;
    }
    if (t == "ENTERMODE3") {
        if (Taken(f, FromGrid(f), "ENTERMODE3")) OnEnterMode3(sock, d);
        return true;
    }
    if (Has(t, "QUITMODE3")) {
        if (Taken(f, FromGrid(f), "QUITMODE3")) OnQuitMode3(sock, d);
        return true;
    }
    if (Has(t, "AST:") && Records().local_kvm.ast_output) {
        if (Taken(f, FromGrid(f), "AST:")) OnAst(sock, d);
        return true;
    }
    // Both sizes must be in the same text, and the sender must be the node named before the dash
    // in a listed signal's id.
    if (Has(t, "kChn0_VI_W") && Has(t, "kChn0_VI_H")) {
        if (Taken(f, FromSourceNode(f), "input size")) fun_kChn0_VI_WH(t, f);
        return true;
    }
    return false;
}

// Exchanges between desks: each handler checks the desk the message names.
void DispatchDeskText(UDPSocket* sock, const Datagram& d) {
    const std::string& f = d.from;
    const std::string& t = d.text;
    if (Has(t, "PUSH:")) {
        if (Taken(f, FromAnyDesk(f), "PUSH:")) OnPush(sock, d);
        return;
    }
    if (Has(t, "APPLY:")) {
        if (Taken(f, FromAnyDesk(f), "APPLY:")) OnApply(sock, d);
        return;
    }
    // Boards marked by recvHotKey still exchange pushes and applications but ignore calls.
    if (Board().is_31a) return;
    if (Has(t, "CALL:")) {
        if (Taken(f, FromAnyDesk(f), "CALL:")) OnCall(sock, d);
        return;
    }
}

}  // namespace

// Binary frames are tried before the text is searched for keywords. The text groups then run in a
// fixed order, and the first that returns true ends the dispatch, even if it refused the sender.
// Keep this order when adding a keyword, since most tests look for it anywhere in the text.
void ConsoleDispatch(UDPSocket* sock, const Datagram& d) {
    if (DispatchFrame(sock, d)) return;
    const std::string& t = d.text;
    // The trace of every text but the pointer's, whoever sent it: once a
    // period per sender (a flood must not flood the console), its bytes
    // escaped (a text cannot end the line or steer the terminal).
    if (!Has(t, "MOUSE:")) OutsidePrintf("console text", d.from, "%s from %s", EscapeOutside(t).c_str(), d.from.c_str());
    if (DispatchConsoleText(sock, d) || DispatchWallText(sock, d) || DispatchGridText(sock, d)) return;
    // Only the desk exchanges are stopped by the lock. The groups above must still work, among
    // them the login and the unlocking.
    if (ConsoleState().lock_state != 0) return;
    DispatchDeskText(sock, d);
}

}  // namespace kvm

// Runs only at the two output sizes listed, then waits while kvm_hold is set. All handlers run on
// this thread, so a handler that blocks delays every later datagram.
void* recvHotKey(void*) {
    bool size_ok = (Pipeline().gVoSize.u32Width == 1920 && Pipeline().gVoSize.u32Height == 1080) ||
                   (Pipeline().gVoSize.u32Width == 3840 && Pipeline().gVoSize.u32Height == 2160);
    if (!size_ok) {
        printf("---return recvHotKey---\n");
        return nullptr;
    }
    while (!SharedDisplay().is_finishthd && SharedDisplay().kvm_hold) usleep(20000);

    std::string board;
    ReadHardwareInfo(board, 0);
    if (board == "BRD-08" || board == "BRD-39") Board().is_31a = 1;

    UDPSocket* sock = new UDPSocket();
    // Bound before ConsoleStartUp, so that the OSDSTART this console sends itself at the end of
    // start-up waits in the socket until the loop reads it. A failed bind is logged and start-up
    // continues.
    bool bound = sock->CreateUDPServer(KVM_PORT, false, true) >= 0;
    if (!bound) KVM_LOG(ELOG_LVL_ERROR, "console port %d cannot be bound", KVM_PORT);

    if (!kvm::ConsoleStartUp(sock)) {
        delete sock;
        return nullptr;
    }

    // One static buffer serves every call of this function, so no two threads may run it at once.
    static unsigned char buf[4096];
    while (!SharedDisplay().is_finishthd) {
        memset(buf, 0, sizeof buf);
        int n = sock->RecvFrom(buf, sizeof buf);
        if (n <= 0) {
            // Without a bound port every receive fails at once: do not spin.
            if (n < 0) usleep(100000);
            continue;
        }
        sockaddr_in from = sock->GetClientSockaddr();
        char addr[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        // The text ends at the first zero byte or at n, whichever comes first. A sender's closing
        // zero thus does not spoil the exact comparisons, and a full buffer without a zero is not
        // read past its end.
        kvm::Datagram d{buf, n, std::string(reinterpret_cast<char*>(buf), strnlen(reinterpret_cast<char*>(buf), n)),
                        addr, ntohs(from.sin_port)};
        kvm::ConsoleDispatch(sock, d);
    }
    delete Handles().ast;
    Handles().ast = nullptr;
    delete sock;
    return nullptr;
}

namespace {

// Whether the board's input device list (/proc/bus/input/devices, read
// through the board's device layer as hidsender reads it) names a device
// with handlers: a keyboard or a mouse plugged into this console.
bool InputDeviceListed(bool* opened) {
    *opened = false;
    const int fd = board_open("/proc/bus/input/devices", O_RDONLY);
    // opened stays false here, which lets EnterLoginMode tell a list that cannot be read from one
    // without a device.
    if (fd < 0) return false;
    *opened = true;
    // The pieces are joined before the search, since the keyword could be split between two reads.
    // The limit is tested before each read, so the text can exceed 65536 by less than one buffer.
    std::string text;
    char buf[2048];
    ssize_t n;
    while (text.size() < 65536 && (n = board_read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    board_close(fd);
    return text.find("Handlers") != std::string::npos;
}

}  // namespace

// Tries up to three times, a second apart, to find an input device and then opens the OSD on this
// desk. Returns 1 when the start texts were sent and 0 when no device was found.
int EnterLoginMode(UDPSocket* sock) {
    int failed = 0;
    bool found = false;
    for (; failed < 3; ++failed) {
        bool opened = false;
        if (InputDeviceListed(&opened)) {
            found = true;
            break;
        }
        if (!opened) {
            elog_output(ELOG_LVL_ERROR, "LOW", "kvm", "EnterLoginMode", __LINE__, "Open input device error");
            sleep(1);
            continue;
        }
        elog_output(ELOG_LVL_ERROR, "LOW", "kvm", "EnterLoginMode", __LINE__, "not get mk device");
        sleep(1);
    }
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    bool own_ok = r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS;
    // Set before the result is looked at, so the own cell counts as present even without a
    // keyboard or mouse.
    if (own_ok) Records().local_kvm.here[r][c] = true;
    if (!found) return 0;
    Records().local_kvm.has_input = true;
    // Keeps the whole wait near five seconds: a device found on the third try has already cost
    // two, and three remain.
    sleep(5 - failed);

    std::string me = ConsoleState().local_ip.get();
    char mto[16];
    // The column goes first here, the reverse of the row and column order used for the arrays.
    snprintf(mto, sizeof mto, "MTO:%d,%d", Records().local_kvm.pos_x, Records().local_kvm.pos_y);
    kvm::SendText(sock, me, HIDSENDER_PORT, mto);
    kvm::SendText(sock, me, HIDSENDER_PORT, "OSDSTART");
    // This copy reaches the console's own receive loop, where OsdStart opens the menu. The MKHERE
    // that follows makes the other desks take this node as master.
    kvm::SendText(sock, me, KVM_PORT, "OSDSTART");
    kvm::SendToGrid(sock, KVM_PORT, "MKHERE", false);
    return 1;
}

// The console's pointer thread of the virtual-mouse display: not part of this
// console; it ends at once.
void* rectVrMouse(void*) { return nullptr; }
