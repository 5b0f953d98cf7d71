// Screen marks on the source page: the mark bar in the bottom-left corner,
// the presses on it, the strokes, and the mark commands to the node that
// produces the own screen's source (it draws the marks into its video).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvm {

namespace {

constexpr int kMarkPort = 12346;
// Indexed by bar row: LeftColumn reads this table only for rows 0 to 4, while MarkPress reads
// kColours for rows 0 to 7. A change to the number of rows in BarRow must keep both tables in
// step.
constexpr int kWidths[5] = {2, 4, 6, 10, 14};
constexpr int kColours[8] = {0x000000, 0xFFFFFF, 0xFF0000, 0xFFFF00, 0x00FF00, 0x00FFFF, 0x0000FF, 0xFF00FF};

int Even(int v) { return v & ~1; }

void SendMark(UDPSocket* sock, const char* text) { SendText(sock, Before(OwnTarget(), '-'), kMarkPort, text); }

// fmt must contain exactly one %d, which receives the mark level.
void SendLevelOnly(UDPSocket* sock, const char* fmt) {
    char buf[50];
    snprintf(buf, sizeof buf, fmt, Records().local_kvm.mark_level);
    SendMark(sock, buf);
}

// The second number is 0 while mark_on is set and repeats the level otherwise: level 3 gives
// "{StartMark;3,0}" or "{StartMark;3,3}".
void SendStart(UDPSocket* sock) {
    char buf[50];
    if (Records().local_kvm.mark_on)
        snprintf(buf, sizeof buf, "{StartMark;%d,0}", Records().local_kvm.mark_level);
    else
        snprintf(buf, sizeof buf, "{StartMark;%d,%d}", Records().local_kvm.mark_level, Records().local_kvm.mark_level);
    SendMark(sock, buf);
}

// Row 0..7 of the bar under the pointer, -1 for none.
int BarRow(int H) {
    // Rows are 32 pixels apart but 31 high. With H = 1080, row 0 covers y 825 to 855 and row 1
    // starts at 857, so y = 856 belongs to no row.
    for (int i = 0; i < 8; ++i)
        if (PointerState().mouse_y > H - 256 + 32 * i && PointerState().mouse_y <= H - 225 + 32 * i) return i;
    return -1;
}

void LeftColumn(UDPSocket* sock, int row) {
    if (row <= 4) {
        Records().local_kvm.mark_width_index = row;
        Records().local_kvm.mark_width = kWidths[row];
    } else if (row == 5) {
        SendLevelOnly(sock, "{ClearMark;%d}");
    } else if (row == 6) {
        Records().local_kvm.mark_on = !Records().local_kvm.mark_on;
        SendStart(sock);
    } else {
        // Row 7 ends marking: the local state is reset first, then the marks are cleared before
        // the level is ended.
        Records().local_kvm.mark_state = 0;
        Records().local_kvm.mark_on = false;
        Records().local_kvm.frame_tool = false;
        SendLevelOnly(sock, "{ClearMark;%d}");
        SendLevelOnly(sock, "{EndMark;%d}");
    }
}

// State 2 means a stroke is in progress; MarkStrokeEnd ignores a release in another state.
void StartStroke(UDPSocket* sock) {
    Records().local_kvm.mark_state = 2;
    char buf[50];
    snprintf(buf, sizeof buf, "{StartPt;%d;%d,%d,%d,%d}", Records().local_kvm.mark_level, Even(PointerState().mouse_x), Even(PointerState().mouse_y),
             Records().local_kvm.mark_width, Records().local_kvm.mark_color);
    SendMark(sock, buf);
    // The start corner is kept shifted by 8 pixels; MarkStrokeEnd shifts the end point equally and
    // takes the 8 off again for the size.
    Records().local_kvm.frame_x = PointerState().mouse_x + 8;
    Records().local_kvm.frame_y = PointerState().mouse_y + 8;
}

}  // namespace

// Returns true when the press was used up by marking. mark_state is 0 with the bar closed, 1 with
// it open and 2 during a stroke. A mark level of 0 or a missing source turns marking off.
bool MarkPress(UDPSocket* sock) {
    if (Records().local_kvm.mark_level == 0 || OwnTarget().empty() || OwnTarget() == "0.0.0.0") return false;
    int H = static_cast<int>(OsdLayout().kvm_size.u32Height);
    if (Records().local_kvm.mark_state == 0) {
        if (PointerState().mouse_x > 31 || PointerState().mouse_y < H - 31) return false;
        Records().local_kvm.mark_state = 1;
        SendStart(sock);
        return true;
    }
    if (Records().local_kvm.mark_state != 1) return false;
    // The strip just above the bar (y 813 to 823 for H = 1080) closes it without sending a
    // command, so unlike row 7 it leaves mark_on unchanged.
    if (PointerState().mouse_x <= 63 && PointerState().mouse_y >= H - 267 && PointerState().mouse_y <= H - 257) {
        Records().local_kvm.mark_state = 0;
        Records().local_kvm.frame_tool = false;
        return true;
    }
    int row = BarRow(H);
    if (row >= 0 && PointerState().mouse_x >= 1 && PointerState().mouse_x <= 31) {
        LeftColumn(sock, row);
    } else if (row >= 0 && PointerState().mouse_x >= 33 && PointerState().mouse_x <= 63) {
        Records().local_kvm.mark_color_index = row;
        Records().local_kvm.mark_color = kColours[row];
    } else {
        // Presses between the two columns or between rows also land here and start a stroke.
        StartStroke(sock);
    }
    return true;
}

void MarkStrokeEnd(UDPSocket* sock) {
    if (Records().local_kvm.mark_state != 2) return;
    Records().local_kvm.mark_state = 1;
    if (!Records().local_kvm.frame_tool) return;
    int fx = Records().local_kvm.frame_x, fy = Records().local_kvm.frame_y;
    // Press at (100,200), release at (60,260): the stored corner is (108,208), so x = 68, y = 208,
    // w = 40 and h = 60, whichever way the pointer was dragged.
    int x = std::min(fx, PointerState().mouse_x + 8), y = std::min(fy, PointerState().mouse_y + 8);
    int w = std::abs(fx - 8 - PointerState().mouse_x), h = std::abs(fy - 8 - PointerState().mouse_y);
    char buf[100];
    snprintf(buf, sizeof buf, "{ToFrame;%d;%d,%d,%d,%d}", Records().local_kvm.mark_level, Even(x), Even(y), Even(w), Even(h));
    SendMark(sock, buf);
}

// Without a valid selected user, or for one without the mark right, the level becomes 0, which
// makes MarkPress decline each press.
void MarkLevelFromUser() {
    bool valid = ConsoleState().sel_user >= 0 && ConsoleState().sel_user < Records().user_num && ConsoleState().sel_user < KVM_MAX_USERS;
    Records().local_kvm.mark_level = valid && Records().users[ConsoleState().sel_user].mark ? Records().users[ConsoleState().sel_user].level : 0;
}

}  // namespace kvm
