// Entry into KVM mode for the user logged in at this console: the user's
// rights become the working lists, the OSD selections are put back into the
// range of those lists, the console tiles and the video walls are laid out,
// the walls are asked for their windows and the OSD is requested.
#include <algorithm>
#include <iterator>

#include "kvm_internal.h"

namespace kvm {

namespace {

constexpr int kRightWhole = 2;  // dock_sel 0: the whole wall
constexpr int kRightDock = 4;   // dock_sel 1 .. dock_count: one dock layout
constexpr int kRightSplit = 8;  // dock_sel 100

int Even(int v) { return v & ~1; }

void LayOutTiles(int W, int H) {
    for (int r = 0; r < local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int k = 0; k < local_kvm.columns && k < KVM_GRID_COLS; ++k)
            kvm_rect[r * KVM_GRID_COLS + k] = {W / 2 - (220 * local_kvm.columns) / 2 + 220 * k,
                                               H - 144 * local_kvm.rows - 20 + 144 * r, 216, 140};
}

// A list position kept in 0 .. count - 1 (-1 and the entry for an empty list).
int ListEntry(int& pos, int count, const int* list, int capacity) {
    if (count <= 0) {
        pos = -1;
        return -1;
    }
    if (pos < 0 || pos >= count) pos = 0;
    return pos < capacity ? list[pos] : -1;
}

// Position of wall p in the user's wall list, -1 when not there.
int UserWallPos(int p) {
    for (int i = 0; i < local_kvm.panel_count && i < KVM_MAX_PANELS; ++i)
        if (local_kvm.panel_list[i] == p) return i;
    return -1;
}

void LayOutWall(int p, int W, unsigned A, unsigned B) {
    Panel& w = panels[p];
    unsigned pw = static_cast<unsigned>(w.width), ph = static_cast<unsigned>(w.height);
    unsigned fw, fh;
    if (B * pw <= A * ph) {
        fh = B;
        fw = B * pw / ph;
    } else {
        fw = A;
        fh = A * ph / pw;
    }
    int x = W / 2 - static_cast<int>(fw) / 2;
    int y = preview_h + 50 + static_cast<int>(B) / 2 - static_cast<int>(fh) / 2;
    w.osd_rect = {Even(x), Even(y), fw & ~1u, fh & ~1u};

    // A wall of no rows or columns gets no dock positions (nothing to divide by).
    if (w.dock_count == 0) {
        w.dock_pos_count = 0;
        for (int r = 0; r < w.rows && w.columns > 0; ++r)
            for (int k = 0; k < w.columns; ++k) {
                if (w.dock_pos_count >= KVM_MAX_DOCK_POS) break;
                int cw = w.width / w.columns, ch = w.height / w.rows;
                int i = w.dock_pos_count++;
                w.dock_pos[i] = {Even(k * w.width / w.columns), Even(r * w.height / w.rows),
                                 static_cast<HI_U32>(Even(cw)), static_cast<HI_U32>(Even(ch))};
                w.dock_of_pos[i] = 1;
            }
        w.dock_count = 1;
    }

    int i = UserWallPos(p);
    if (i >= 0) {
        w.rights = local_kvm.panel_mode[i];
        bool allowed = true;
        if (w.dock_sel == 0) allowed = w.rights & kRightWhole;
        else if (w.dock_sel >= 1 && w.dock_sel <= w.dock_count) allowed = w.rights & kRightDock;
        else if (w.dock_sel == 100) allowed = w.rights & kRightSplit;
        if (!allowed) w.dock_sel = -1;
    }
    w.window_count = 0;
    w.scene_count = 0;
    w.scene_start = 0;
    w.scene_rows = (static_cast<int>(fh & ~1u) - 32) / 32;
}

void RemoveWall(int p) {
    for (int q = p; q + 1 < panel_num && q + 1 < KVM_MAX_PANELS; ++q) panels[q] = panels[q + 1];
    --panel_num;
}

}  // namespace

void CopyRights(const User& u) {
    local_kvm.level = u.level;
    if (local_kvm.push_user == -1)
        local_kvm.mark_level = u.mark ? u.level : 0;
    else
        local_kvm.mark_level = (local_kvm.push_flags & 2) ? u.level : 0;
    local_kvm.group_count = u.group_count;
    std::copy(std::begin(u.group_list), std::end(u.group_list), local_kvm.group_list);
    local_kvm.panel_count = u.panel_count;
    std::copy(std::begin(u.panel_list), std::end(u.panel_list), local_kvm.panel_list);
    std::copy(std::begin(u.panel_mode), std::end(u.panel_mode), local_kvm.panel_mode);
    local_kvm.kvm_count = u.kvm_count;
    std::copy(std::begin(u.kvm_list), std::end(u.kvm_list), local_kvm.kvm_list);
}

void ClampSelections() {
    if (in_group_num == 0) local_kvm.group_count = 0;
    sel_group = ListEntry(local_kvm.group_pos, local_kvm.group_count, local_kvm.group_list, KVM_MAX_GROUPS);

    if (in_signal_num == 0)
        sel_input = -1;
    else if (sel_input >= in_signal_num)
        sel_input = 0;
    if (multi_signal_num == 0)
        sel_multi = -1;
    else if (sel_multi >= multi_signal_num)
        sel_multi = 0;

    if (sel_group >= 0 && sel_group < KVM_MAX_GROUPS) {
        const SignalGroup& g = in_groups[sel_group];
        if (sel_signal >= g.signal_count + g.multi_count) {
            sel_signal = 0;
            if (g.signal_count > 0) {
                sel_input = g.signal_list[0];
                sel_multi = -1;
            } else {
                sel_input = 0;
                sel_multi = g.multi_list[0];
            }
        }
    }
    sel_signal_start = 0;

    if (panel_num == 0) {
        if (ui_mode == 1) {
            ui_mode = 2;
            sel_item = 2;
        }
        local_kvm.panel_count = 0;
    }
    sel_panel = ListEntry(local_kvm.panel_pos, local_kvm.panel_count, local_kvm.panel_list, KVM_MAX_PANELS);

    if (kvm_num == 0) local_kvm.kvm_count = 0;
    if (local_kvm.kvm_count == 0) {
        if (sel_kvm_start > 0) sel_kvm_start = 0;
    } else if (local_kvm.kvm_count / 4 * 4 < sel_kvm_start) {
        sel_kvm_start = 0;
    }
    sel_kvm = ListEntry(local_kvm.kvm_pos, local_kvm.kvm_count, local_kvm.kvm_list, KVM_MAX_KVMS);

    if (user_num == 0) local_kvm.user_count = 0;
}

}  // namespace kvm

void StartKVMMode(UDPSocket* sock) {
    using namespace kvm;
    if (sel_user >= 0 && sel_user < user_num && sel_user < KVM_MAX_USERS) {
        int W = static_cast<int>(kvm_size.u32Width), H = static_cast<int>(kvm_size.u32Height);
        CopyRights(users[sel_user]);
        LayOutTiles(W, H);
        ClampSelections();
        for (int k = 0; k < kvm_num && k < KVM_MAX_KVMS; ++k) {
            kvms[k].call_timer = 0;
            if (kvms[k].call_state == 2) kvms[k].call_state = 0;
        }

        unsigned A = static_cast<unsigned>(W - 2 * (list_w + 32));
        unsigned B = static_cast<unsigned>(kvm_rect[0].s32Y - preview_h - 100);
        for (int p = (panel_num < KVM_MAX_PANELS ? panel_num : KVM_MAX_PANELS) - 1; p >= 0; --p) {
            if (panels[p].width == 0 || panels[p].height == 0) {
                RemoveWall(p);
                if (panel_num == 0) break;
                continue;
            }
            LayOutWall(p, W, A, B);
        }
        for (int i = 0; i < local_kvm.panel_count && i < KVM_MAX_PANELS; ++i) {
            int p = local_kvm.panel_list[i];
            if (p >= 0 && p < KVM_MAX_PANELS) GetWindows(sock, p, panels[p].ip.get());
        }
        kvm_h = (static_cast<int>(B) / 4 - 4) / 4 * 4;
        local_kvm.cell_x = local_kvm.pos_x;
        local_kvm.cell_y = local_kvm.pos_y;
    }
    kvm_osd_mode = 1;
    SetPreview(sock);
    update_ui = 1;
}
