// Entry into KVM mode for the user logged in at this console: the user's
// rights become the working lists, the OSD selections are put back into the
// range of those lists, the console tiles and the video walls are laid out,
// the walls are asked for their windows and the OSD is requested.
#include <algorithm>
#include <iterator>

#include "kvm_internal.h"

namespace kvm {

namespace {

// These are bits of one mask per wall, tested in LayOutWall against the selected dock: rights of 6
// allow the whole wall and the single docks but refuse the split.
constexpr int kRightWhole = 2;  // dock_sel 0: the whole wall
constexpr int kRightDock = 4;   // dock_sel 1 .. dock_count: one dock layout
constexpr int kRightSplit = 8;  // dock_sel 100

// Rounds down to an even number, for negative values too: 7 becomes 6 and -3 becomes -4.
int Even(int v) { return v & ~1; }

// Tiles of 216 x 140 stand on a pitch of 220 x 144, centred as a block near the lower edge. On
// 1920 x 1080 with 2 rows of 3, the first tile is at 630, 772. The index steps by KVM_GRID_COLS
// per row, not by the configured columns, so a cell's tile index does not depend on the desk's
// size.
void LayOutTiles(int W, int H) {
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int k = 0; k < Records().local_kvm.columns && k < KVM_GRID_COLS; ++k)
            OsdLayout().kvm_rect[r * KVM_GRID_COLS + k] = {W / 2 - (220 * Records().local_kvm.columns) / 2 + 220 * k,
                                               H - 144 * Records().local_kvm.rows - 20 + 144 * r, 216, 140};
}

// A list position kept in 0 .. count - 1 (-1 and the entry for an empty list).
int ListEntry(int& pos, int count, const int* list, int capacity) {
    if (count <= 0) {
        pos = -1;
        return -1;
    }
    if (pos < 0 || pos >= count) pos = 0;
    // The position is kept against count, but the list is read only below its capacity, so a count
    // larger than the array gives -1 and not a read past its end.
    return pos < capacity ? list[pos] : -1;
}

// Position of wall p in the user's wall list, -1 when not there.
int UserWallPos(int p) {
    for (int i = 0; i < Records().local_kvm.panel_count && i < KVM_MAX_PANELS; ++i)
        if (Records().local_kvm.panel_list[i] == p) return i;
    return -1;
}

// Fits wall p into a box of A x B, keeping its proportions, and resets what the OSD holds about
// it. The width and height must not be 0, since both are used as divisors; StartKVMMode removes
// such walls first.
void LayOutWall(int p, int W, unsigned A, unsigned B) {
    Panel& w = Records().panels[p];
    unsigned pw = static_cast<unsigned>(w.width), ph = static_cast<unsigned>(w.height);
    unsigned fw, fh;
    // Compares the two proportions by cross-multiplying, which avoids rounding. A wall of 3840 x
    // 1080 in a box of 1200 x 600 gives 2304000 against 1296000, so the width is the limit: fw is
    // 1200 and fh is 337, stored as 336.
    if (B * pw <= A * ph) {
        fh = B;
        fw = B * pw / ph;
    } else {
        fw = A;
        fh = A * ph / pw;
    }
    int x = W / 2 - static_cast<int>(fw) / 2;
    int y = OsdLayout().preview_h + 50 + static_cast<int>(B) / 2 - static_cast<int>(fh) / 2;
    w.osd_rect = {Even(x), Even(y), fw & ~1u, fh & ~1u};

    // A wall of no rows or columns gets no dock positions (nothing to divide by).
    if (w.dock_count == 0) {
        // Builds a default layout of one dock position per screen of the wall. dock_count becomes
        // 1 afterwards, so a later entry into KVM mode keeps the layout and does not build it
        // again.
        w.dock_pos_count = 0;
        for (int r = 0; r < w.rows && w.columns > 0; ++r)
            for (int k = 0; k < w.columns; ++k) {
                if (w.dock_pos_count >= KVM_MAX_DOCK_POS) break;
                int cw = w.width / w.columns, ch = w.height / w.rows;
                int i = w.dock_pos_count++;
                // Multiplying before dividing keeps the rounding error from growing with k. With a
                // width of 1000 and 3 columns the positions are 0, 332 and 666, each 332 wide.
                w.dock_pos[i] = {Even(k * w.width / w.columns), Even(r * w.height / w.rows),
                                 static_cast<HI_U32>(Even(cw)), static_cast<HI_U32>(Even(ch))};
                w.dock_of_pos[i] = 1;
            }
        w.dock_count = 1;
    }

    int i = UserWallPos(p);
    // A wall outside the user's list keeps its former rights and dock_sel. For a listed wall, a
    // selection the user may not use becomes -1; values that are none of the three kinds pass
    // unchanged.
    if (i >= 0) {
        w.rights = Records().local_kvm.panel_mode[i];
        bool allowed = true;
        if (w.dock_sel == 0) allowed = w.rights & kRightWhole;
        else if (w.dock_sel >= 1 && w.dock_sel <= w.dock_count) allowed = w.rights & kRightDock;
        else if (w.dock_sel == 100) allowed = w.rights & kRightSplit;
        if (!allowed) w.dock_sel = -1;
    }
    w.window_count = 0;
    w.scene_count = 0;
    w.scene_start = 0;
    // Lines of 32 pixels that fit after one line's height is set aside: a drawn height of 336
    // gives 9.
    w.scene_rows = (static_cast<int>(fh & ~1u) - 32) / 32;
}

// Closes the gap by moving the later walls down one place, so the walls behind p change their
// index.
void RemoveWall(int p) {
    for (int q = p; q + 1 < Records().panel_num && q + 1 < KVM_MAX_PANELS; ++q) Records().panels[q] = Records().panels[q + 1];
    --Records().panel_num;
}

}  // namespace

void CopyRights(const User& u) {
    Records().local_kvm.level = u.level;
    // Without a push user the user's own mark decides whether the level is taken over. During a
    // push, bit 2 of push_flags decides instead.
    if (Records().local_kvm.push_user == -1)
        Records().local_kvm.mark_level = u.mark ? u.level : 0;
    else
        Records().local_kvm.mark_level = (Records().local_kvm.push_flags & 2) ? u.level : 0;
    Records().local_kvm.group_count = u.group_count;
    std::copy(std::begin(u.group_list), std::end(u.group_list), Records().local_kvm.group_list);
    Records().local_kvm.panel_count = u.panel_count;
    std::copy(std::begin(u.panel_list), std::end(u.panel_list), Records().local_kvm.panel_list);
    std::copy(std::begin(u.panel_mode), std::end(u.panel_mode), Records().local_kvm.panel_mode);
    Records().local_kvm.kvm_count = u.kvm_count;
    std::copy(std::begin(u.kvm_list), std::end(u.kvm_list), Records().local_kvm.kvm_list);
}

void ClampSelections() {
    if (Records().in_group_num == 0) Records().local_kvm.group_count = 0;
    ConsoleState().sel_group = ListEntry(Records().local_kvm.group_pos, Records().local_kvm.group_count, Records().local_kvm.group_list, KVM_MAX_GROUPS);

    if (Records().in_signal_num == 0)
        ConsoleState().sel_input = -1;
    else if (ConsoleState().sel_input >= Records().in_signal_num)
        ConsoleState().sel_input = 0;
    if (Records().multi_signal_num == 0)
        ConsoleState().sel_multi = -1;
    else if (ConsoleState().sel_multi >= Records().multi_signal_num)
        ConsoleState().sel_multi = 0;

    if (ConsoleState().sel_group >= 0 && ConsoleState().sel_group < KVM_MAX_GROUPS) {
        const SignalGroup& g = Records().in_groups[ConsoleState().sel_group];
        // sel_signal counts through the group's signals first and then its multis: 5 signals and 2
        // multis make positions 0 to 6, and 7 goes back to 0.
        if (ConsoleState().sel_signal >= g.signal_count + g.multi_count) {
            ConsoleState().sel_signal = 0;
            if (g.signal_count > 0) {
                ConsoleState().sel_input = g.signal_list[0];
                ConsoleState().sel_multi = -1;
            } else {
                ConsoleState().sel_input = 0;
                ConsoleState().sel_multi = g.multi_list[0];
            }
        }
    }
    ConsoleState().sel_signal_start = 0;

    if (Records().panel_num == 0) {
        // Page 1 is the wall page. With no wall left the OSD moves to page 2, the desks.
        if (ConsoleState().ui_mode == 1) {
            ConsoleState().ui_mode = 2;
            ConsoleState().sel_item = 2;
        }
        Records().local_kvm.panel_count = 0;
    }
    ConsoleState().sel_panel = ListEntry(Records().local_kvm.panel_pos, Records().local_kvm.panel_count, Records().local_kvm.panel_list, KVM_MAX_PANELS);

    if (Records().kvm_num == 0) Records().local_kvm.kvm_count = 0;
    if (Records().local_kvm.kvm_count == 0) {
        if (ConsoleState().sel_kvm_start > 0) ConsoleState().sel_kvm_start = 0;
    } else if (Records().local_kvm.kvm_count / 4 * 4 < ConsoleState().sel_kvm_start) {
        ConsoleState().sel_kvm_start = 0;
    }
    ConsoleState().sel_kvm = ListEntry(Records().local_kvm.kvm_pos, Records().local_kvm.kvm_count, Records().local_kvm.kvm_list, KVM_MAX_KVMS);

    if (Records().user_num == 0) Records().local_kvm.user_count = 0;
}

}  // namespace kvm

void StartKVMMode(UDPSocket* sock) {
    using namespace kvm;
    // With no valid user the lists and layouts stay as they are, yet the mode, the preview and the
    // redraw below are still set.
    if (ConsoleState().sel_user >= 0 && ConsoleState().sel_user < Records().user_num && ConsoleState().sel_user < KVM_MAX_USERS) {
        int W = static_cast<int>(OsdLayout().kvm_size.u32Width), H = static_cast<int>(OsdLayout().kvm_size.u32Height);
        CopyRights(Records().users[ConsoleState().sel_user]);
        LayOutTiles(W, H);
        ClampSelections();
        for (int k = 0; k < Records().kvm_num && k < KVM_MAX_KVMS; ++k) {
            Records().kvms[k].call_timer = 0;
            if (Records().kvms[k].call_state == 2) Records().kvms[k].call_state = 0;
        }

        unsigned A = static_cast<unsigned>(W - 2 * (OsdLayout().list_w + 32));
        // Reads the first tile, so LayOutTiles must have run. Of the 100 pixels taken off,
        // LayOutWall leaves 50 between the preview and the box.
        unsigned B = static_cast<unsigned>(OsdLayout().kvm_rect[0].s32Y - OsdLayout().preview_h - 100);
        // Runs from the last wall to the first: RemoveWall then shifts only walls that were
        // already laid out, and none is skipped.
        for (int p = (Records().panel_num < KVM_MAX_PANELS ? Records().panel_num.load() : KVM_MAX_PANELS) - 1; p >= 0; --p) {
            if (Records().panels[p].width == 0 || Records().panels[p].height == 0) {
                RemoveWall(p);
                if (Records().panel_num == 0) break;
                continue;
            }
            LayOutWall(p, W, A, B);
        }
        // The requests follow the layout because LayOutWall sets window_count to 0.
        for (int i = 0; i < Records().local_kvm.panel_count && i < KVM_MAX_PANELS; ++i) {
            int p = Records().local_kvm.panel_list[i];
            if (p >= 0 && p < KVM_MAX_PANELS) GetWindows(sock, p, Records().panels[p].ip.get());
        }
        // A quarter of the box less 4, rounded down to a multiple of 4: 600 gives 146 and then
        // 144.
        OsdLayout().kvm_h = (static_cast<int>(B) / 4 - 4) / 4 * 4;
        Records().local_kvm.cell_x = Records().local_kvm.pos_x;
        Records().local_kvm.cell_y = Records().local_kvm.pos_y;
    }
    ConsoleState().kvm_osd_mode = 1;
    SetPreview(sock);
    ConsoleState().update_ui = 1;
}
