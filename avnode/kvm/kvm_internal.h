// Helpers shared by the console's own units (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "elog.h"
#include "kvm.h"

#define KVM_LOG(level, ...) elog_output(level, "LOW", "kvm", __func__, __LINE__, __VA_ARGS__)

namespace kvm {

// The pieces of a text between occurrences of the separator (as SplitString).
std::vector<std::string> Split(const std::string& s, const std::string& sep);
// The text up to the first occurrence of c (the whole text without one).
std::string Before(const std::string& s, char c);
// Leading decimal number (blanks and a sign allowed, 0 without digits).
int Num(const std::string& s);
// Lines of a configuration text: split at CR LF.
std::vector<std::string> ConfigLines(const std::string& text);

// Sends a text (without its NUL) as one datagram; nothing for a null socket,
// an empty address or "0.0.0.0" (an unset cell).
void SendText(UDPSocket* sock, const std::string& ip, int port, const std::string& text);

// Frame-pool work of the loaders (the display's picture loader and fills).
void LoadListPictures();
void PaintNoSignal();

}  // namespace kvm

// ---------------------------------------------------------------------------
// The desk grid.
namespace kvm {

// A cell within the grid whose address is neither empty nor "0.0.0.0".
bool CellSet(int row, int col);
bool OwnCell(int row, int col);
// Calls f(row, col, address) for every set cell, row by row.
template <typename F>
void ForEachSetCell(F f) {
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c)
            if (CellSet(r, c)) f(r, c, Records().local_kvm.ip[r][c].get());
}
// Sends the text to the port of every set cell (the own cell when with_own).
void SendToGrid(UDPSocket* sock, int port, const std::string& text, bool with_own);
// "PREVIEWQUIT", "OSDQUIT", "KVMQUIT" to the hidsender of that address.
void SendQuitHidsender(UDPSocket* sock, const std::string& ip);
// The own cell's target text, "" when the own position is outside the grid.
std::string OwnTarget();
// The index of the first source with that id, -1 for none.
int SignalById(const std::string& id);
// The sender's address as recorded: the own address for 127.0.0.1.
std::string MasterOf(const std::string& from);

// Senders of the console's messages (the loop-back address stands for the
// own node). The own desk's screens; the nodes of desk k of kvm.txt; any desk
// of kvm.txt (the own desk included); the source nodes (the hosts of the
// sources); the video-wall nodes (any desk, any wall's node, the control
// server); the control and management server (the extender service's
// setting, kASPSvIp).
std::string SenderNode(const std::string& from);
bool FromOwnNode(const std::string& from);
bool FromGrid(const std::string& from);
bool FromDeskOf(int k, const std::string& from);
bool FromAnyDesk(const std::string& from);
bool FromSourceNode(const std::string& from);
bool FromWallNode(const std::string& from);
bool FromManagement(const std::string& from);
// Logs a dropped message of a sender that is not its peer (at most one line
// a second per family and sender, with the count of them dropped since its
// last line); false.
bool Refuse(const char* family, const std::string& from);

// One datagram of the console port, as the console thread hands it on.
struct Datagram {
    const unsigned char* data;
    int len;
    std::string text;  // up to the first NUL
    std::string from;  // sender address
    int port;          // sender port
};

// The console thread's start-up (true when it goes on serving) and its
// handling of one datagram.
bool ConsoleStartUp(UDPSocket* sock);
void ConsoleDispatch(UDPSocket* sock, const Datagram& d);

// The OSD key thread that an accepted OSD start runs (recvKVMOSD).
extern void* (*osd_key_thread)(void*);

// Handlers of the message families, each in its own unit.
void OnKeyFrame(UDPSocket* sock, const Datagram& d);
void OnMouseFrame(UDPSocket* sock, const Datagram& d);
void OnMouseText(UDPSocket* sock, const Datagram& d);
void OnVolume(UDPSocket* sock, const Datagram& d);
void OnDragSignal(UDPSocket* sock, const Datagram& d);
void OnPanelNotice(UDPSocket* sock, const Datagram& d);
void OnSceneNotice(UDPSocket* sock, const Datagram& d);
void OnGetSceneReply(UDPSocket* sock, const Datagram& d);
void OnGetSceneNamesReply(UDPSocket* sock, const Datagram& d);
void OnGetWindowsReply(UDPSocket* sock, const Datagram& d);
void OnRefresh(UDPSocket* sock, const Datagram& d);
void OnUserLogin(UDPSocket* sock, const Datagram& d);
void OnLockState(UDPSocket* sock, const Datagram& d);
void OnUploadFile(UDPSocket* sock, const Datagram& d);
void OnEnterMode3(UDPSocket* sock, const Datagram& d);
void OnQuitMode3(UDPSocket* sock, const Datagram& d);
void OnAst(UDPSocket* sock, const Datagram& d);
void OnPush(UDPSocket* sock, const Datagram& d);
void OnApply(UDPSocket* sock, const Datagram& d);
void OnCall(UDPSocket* sock, const Datagram& d);

// Pointer actions of the pages (press, double press, right press, release
// and drop), each handled by the page it belongs to.
void ClickPress(UDPSocket* sock);        // press in the own cell, by page
void ClickDouble(UDPSocket* sock);       // double press in the own cell, by page
void PanelRightPress(UDPSocket* sock);   // right press on the panel page
void MarkStrokeEnd(UDPSocket* sock);     // release while a mark stroke is drawn
bool DropOnPage(UDPSocket* sock);        // drop on pages 0 and 3; false when it falls through
bool DropOnCell(UDPSocket* sock);        // drop by the pointer's cell; false when no cell takes it
void PanelDrop(UDPSocket* sock);         // drop on the panel page (wall, else cell, else delete)
void MarkLevelFromUser();                // mark_level from the logged-in user's mark right
bool MarkPress(UDPSocket* sock);         // press on the mark bar; true when taken
void PanelPress(UDPSocket* sock);        // press on the panel page
void PanelDoublePress(UDPSocket* sock);  // double press on the panel page
// Wall operations of the panel page: clearing a wall, a new scene's name,
// deleting every listed scene of a wall.
void ClearPanel(UDPSocket* sock, int panel);
std::string NewSceneName();
void DeleteAllScenes(UDPSocket* sock, int panel);
// The user's rights copied into the desk's working lists (mark level
// included), and the OSD selections put back into the range of those lists.
void CopyRights(const User& u);
void ClampSelections();
// Removes pending push i of console K: later pushes move up.
void RemovePushItem(KVM& K, int i);
// Removes received push i: later pushes move up (their frames stay).
void RemoveReceivedPush(int i);

// sel_scene of the selected panel before the last press: kvm.h,
// ConsoleState().saved_sel_scene.

// Preview slots idle and the display's picture-taking switches off (the end
// of the OSD on this screen).
void ResetPreviews();
// A request for a held source / an incoming call is recorded whole.
bool ApplyPending();
bool CallPending();
// Sends the text to every set cell of console k's grid.
void SendToKvm(UDPSocket* sock, int k, const std::string& text);
// The first console whose grid holds the address, -1 for none.
int KvmHolding(const std::string& ip);
// Audio of a call: the own desk plays the stream arriving at its master node;
// the own master node sends its audio to (ip, port), or stops sending.
void CallPlay(UDPSocket* sock);
void CallSendAudio(UDPSocket* sock, const std::string& ip, int port);
void CallStopSend(UDPSocket* sock);
// The own cell shows an extender source.
bool OwnCellAst();

// The pointer is in this node's own cell.
inline bool PointerHere() {
    const PointerCell c = PointerState().cell;
    return c.real_x == Records().local_kvm.pos_x && c.real_y == Records().local_kvm.pos_y;
}

}  // namespace kvm
