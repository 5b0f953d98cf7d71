// OSD clicks on the source page, the console page and the companion page:
// the group list and preview strip, the console grid, the console list
// with its push and call buttons, the received pushes and the request and
// call dialogs, double presses and drops.
#include <unistd.h>

#include <cstdio>

#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvm {

// Sends the text to every set cell of console k's grid.
void SendToKvm(UDPSocket* sock, int k, const std::string& text) {
    // An index out of range is dropped here, so a caller may pass the -1 of KvmHolding straight
    // in, as ApplyAbord does.
    if (k < 0 || k >= KVM_MAX_KVMS) return;
    const KVM& K = Records().kvms[k];
    // The desk's own rows and columns bound the walk, capped at the 2 by 4 cells the address array
    // holds.
    for (int r = 0; r < K.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < K.columns && c < KVM_GRID_COLS; ++c)
            if (!K.ip[r][c].unset()) SendText(sock, K.ip[r][c].get(), KVM_PORT, text);
}

// The first console whose grid holds the address, -1 for none.
int KvmHolding(const std::string& ip) {
    // Compares all 2 by 4 cells of each loaded desk, whatever rows and columns the desk gives, so
    // the lowest index wins when two desks hold the same address.
    for (int k = 0; k < Records().kvm_num && k < KVM_MAX_KVMS; ++k)
        for (int r = 0; r < KVM_GRID_ROWS; ++r)
            for (int c = 0; c < KVM_GRID_COLS; ++c)
                if (Records().kvms[k].ip[r][c] == ip) return k;
    return -1;
}

namespace {

// Cast to signed because callers subtract margins from it and compare the result with signed
// pointer positions.
int W() { return static_cast<int>(OsdLayout().kvm_size.u32Width); }

// Null when nothing is selected. The bound is the table's capacity, not in_group_num, so callers
// must not take a non-null result as proof that the group was loaded.
const SignalGroup* SelectedGroup() { return ConsoleState().sel_group >= 0 && ConsoleState().sel_group < KVM_MAX_GROUPS ? &Records().in_groups[ConsoleState().sel_group] : nullptr; }

// Positions in a group run through the single sources first and the multi-window sources after
// them: 2 sources and 1 multi-window source give 3 positions, 0 to 2. No group counts as empty.
int GroupItems(const SignalGroup* g) { return g ? g->signal_count + g->multi_count : 0; }

// Selects the item at position n of the selected group.
void SelectItem(int n) {
    // Leaves at most one of sel_input and sel_multi set, which the drag and double press code
    // relies on to tell the two kinds apart. With 2 sources and 1 multi-window source, position 1
    // gives signal_list[1], position 2 gives multi_list[0], and position 3 leaves both at -1.
    ConsoleState().sel_signal = n;
    const SignalGroup* g = SelectedGroup();
    if (!g) return;
    if (n < g->signal_count) {
        ConsoleState().sel_input = g->signal_list[n];
        ConsoleState().sel_multi = -1;
    } else {
        ConsoleState().sel_input = -1;
        ConsoleState().sel_multi = n - g->signal_count < g->multi_count ? g->multi_list[n - g->signal_count] : -1;
    }
}

// The int parameters convert a SharedValue such as sel_user on the way in; a direct snprintf call
// needs .load() for it, since variadic arguments are not converted to int.
void Fmt(char* buf, size_t n, const char* f, int a, int b) { snprintf(buf, n, f, a, b); }

// Returns true once the press is used up, so that ClickPress does not offer it to the grid or the
// page below. The areas are tried in order: the group list's header, its open rows, the two step
// arrows, then the thumbnails.
bool StripPress(UDPSocket* sock) {
    int x = PointerState().mouse_x, y = PointerState().mouse_y, L = OsdLayout().list_w, P = OsdLayout().preview_h;
    if (Records().local_kvm.group_count > 1) {
        if (x < L && y > P && y <= P + 23) {
            ConsoleState().group_list_on = !ConsoleState().group_list_on;
            // The group list and the scene list are not left open together: opening this one
            // closes the other.
            if (ConsoleState().group_list_on) ConsoleState().scene_on = 0;
            ConsoleState().update_ui = 1;
            ConsoleState().sel_item = 0;
            return true;
        }
        if (ConsoleState().group_list_on) {
            for (int i = 0; i < Records().local_kvm.group_count && i < KVM_MAX_GROUPS; ++i) {
                // Rows follow the header at a pitch of 24 pixels. With a strip height of 128, row
                // 0 takes y 153 to 175 and row 1 takes 177 to 199; the line at 176 belongs to
                // neither.
                if (!(x < L && y > P + 24 + 24 * i && y <= P + 47 + 24 * i)) continue;
                Records().local_kvm.group_pos = i;
                ConsoleState().sel_group = Records().local_kvm.group_list[i];
                printf("sel group:%d\n", ConsoleState().sel_group.load());
                // The new group starts at its first page; a start kept from a longer group could
                // lie past this one's end.
                ConsoleState().sel_signal_start = 0;
                if (GroupItems(SelectedGroup()) > 0) {
                    SelectItem(0);
                } else {
                    // An empty group has nothing to select, so the selection of the previous group
                    // must not stay behind.
                    ConsoleState().sel_input = ConsoleState().sel_multi = -1;
                }
                ConsoleState().group_list_on = 0;
                ConsoleState().sel_item = 0;
                SetPreview(sock);
                ConsoleState().update_ui = 1;
                return true;
            }
        }
    }
    // Without a valid place in the desk's group list the arrows and thumbnails take no press. This
    // also covers a desk with no groups.
    if (Records().local_kvm.group_pos < 0 || Records().local_kvm.group_pos >= Records().local_kvm.group_count) return false;
    const SignalGroup* g = SelectedGroup();
    int total = GroupItems(g);
    // The arrows react in a band of 39 pixels around the middle of the strip: y 45 to 83 for a
    // height of 128.
    bool band = y >= P / 2 - 19 && y <= P / 2 + 19;
    bool stepped = false;
    if (band && x <= 19 && ConsoleState().sel_signal_start > 0) {
        // Both arrows keep the start position from before the step in sel_start, so it must be
        // stored before sel_signal_start changes.
        ConsoleState().sel_start = ConsoleState().sel_signal_start;
        // Steps back by a page of 8 and stops at 0: a start of 12 becomes 4, a start of 5 becomes
        // 0.
        ConsoleState().sel_signal_start = ConsoleState().sel_signal_start <= 8 ? 0 : ConsoleState().sel_signal_start - 8;
        stepped = true;
    } else if (band && x >= W() - 19 && ConsoleState().sel_signal_start < total - 8) {
        ConsoleState().sel_start = ConsoleState().sel_signal_start;
        // The condition above keeps the new start below the total. With 10 items the start goes
        // from 0 to 8, showing the last two, and then 8 < 2 fails, so there is no further step.
        ConsoleState().sel_signal_start += 8;
        stepped = true;
    }
    if (stepped) {
        // A step also selects the first item of the new page, so the selection does not stay on an
        // item that has left the strip.
        SelectItem(ConsoleState().sel_signal_start);
        ConsoleState().group_list_on = 0;
        ConsoleState().sel_item = 0;
        SetPreview(sock);
        ConsoleState().update_ui = 1;
        return true;
    }
    for (int i = 0; i < 8; ++i) {
        int n = ConsoleState().sel_signal_start + i;
        // Positions past the end of the group have no item, so the rectangle of such a slot must
        // not take the press.
        if (n >= total || !PtInRect(Records().jpeg_info[i].rect, x, y)) continue;
        SelectItem(n);
        ConsoleState().group_list_on = 0;
        ConsoleState().sel_item = 0;
        // A single source can be dragged on each page that shows the strip, a multi-window source
        // just on the wall page (ui_mode 1).
        if (ConsoleState().sel_multi == -1 || ConsoleState().ui_mode == 1) PointerState().mouse_drag = 1;
        ConsoleState().update_ui = 1;
        return true;
    }
    return false;
}

// Makes the pressed cell the current one and picks up the source it shows. It reports nothing
// back, so the page's own press handler sees the same press afterwards.
void GridPress(UDPSocket* sock) {
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) {
            // The rectangles lie in one flat array of four to a row: row 1, column 2 is entry 6.
            if (!PtInRect(OsdLayout().kvm_rect[r * 4 + c], PointerState().mouse_x, PointerState().mouse_y)) continue;
            Records().local_kvm.cell_x = c;
            Records().local_kvm.cell_y = r;
            ConsoleState().sel_item = 2;
            // The cell's target text is looked up among the sources. If none matches, the cell
            // stays chosen but the selected source is untouched and no drag starts.
            int s = SignalById(Records().local_kvm.target[r][c].get());
            if (s >= 0) {
                ConsoleState().sel_input = s;
                ConsoleState().sel_multi = -1;
                PointerState().mouse_drag = 1;
                SetPreview(sock);
                ConsoleState().update_ui = 1;
            }
            return;
        }
}

}  // namespace

// An offer is spread over three parallel arrays, which must move together. Removing entry 1 of 3
// moves entry 2 down, resets slot 2 to -1, 0, 0 and leaves a count of 2. The index is not checked
// against the count, so the caller must pass an existing entry.
void RemovePushItem(KVM& K, int i) {
    for (int p = i; p + 1 < K.push_count; ++p) {
        K.push_source[p] = K.push_source[p + 1];
        K.push_state[p] = K.push_state[p + 1];
        K.push_timer[p] = K.push_timer[p + 1];
    }
    if (K.push_count > 0) {
        int last = --K.push_count;
        K.push_source[last] = -1;
        K.push_state[last] = 0;
        K.push_timer[last] = 0;
    }
}

namespace {

void SendPush(UDPSocket* sock, int k, int source) {
    char buf[50];
    // The fields are the user, this desk's number, the source and the flags of the receiving
    // desk's record as they stand now, so a flag toggled later reaches that desk only with another
    // PUSH.
    snprintf(buf, sizeof buf, "PUSH:%d,%d,%d,%d", ConsoleState().sel_user.load(), Records().local_kvm.kvm_id, source, Records().kvms[k].push_flags);
    SendToKvm(sock, k, buf);
}

// Up to four desks are listed at a time, each row with two option boxes, a call button and up to
// four push offers. Positions are worked out from the list width, strip height and row height, so
// they must agree with those DropOnConsoleList uses.
void ConsolePagePress(UDPSocket* sock) {
    int x = PointerState().mouse_x, y = PointerState().mouse_y, L = OsdLayout().list_w, P = OsdLayout().preview_h, K = OsdLayout().kvm_h;
    int count = Records().local_kvm.kvm_count;
    // A page forward needs at least one desk beyond the four shown: with 6 desks the start goes
    // from 0 to 4, and then 4 + 4 < 6 fails.
    if (ConsoleState().sel_kvm_start + 4 < count && x >= W() - 31 && y > P && y <= P + 23) {
        ConsoleState().sel_kvm_start += 4;
        ConsoleState().update_ui = 1;
        return;
    }
    if (ConsoleState().sel_kvm_start != 0 && x >= W() - 63 && x < W() - 32 && y > P && y <= P + 23) {
        // Back by four, not below 0, so a start that is not a multiple of four still ends at the
        // first desk.
        ConsoleState().sel_kvm_start = ConsoleState().sel_kvm_start <= 4 ? 0 : ConsoleState().sel_kvm_start - 4;
        ConsoleState().update_ui = 1;
        return;
    }
    // Width of the option column: what is left after the fixed parts and four offer columns of L +
    // 34 each, rounded down to a multiple of 4. For a width of 1920 and L = 220 that is 1920 - 498
    // - 220 - 1016 = 186, so 184.
    int wc = (W() - 498 - L - 4 * (L + 34)) / 4 * 4;
    // Zero or negative when the start is at or past the end of the list; the loop then does not
    // run.
    int n = std::min(4, count - ConsoleState().sel_kvm_start);
    for (int j = 0; j < n; ++j) {
        int li = ConsoleState().sel_kvm_start + j;
        if (li < 0 || li >= KVM_MAX_KVMS) continue;
        int k = Records().local_kvm.kvm_list[li];
        if (k < 0 || k >= KVM_MAX_KVMS) continue;
        KVM& kv = Records().kvms[k];
        // Rows are K + 4 pixels apart: with K = 180 the third row (j = 2) lies 368 pixels below
        // the first.
        int o = j * (K + 4);
        bool opt_x = x > L + 434 && x < L + 434 + wc;
        if (opt_x && y > P + 66 + o && y < P + 90 + o) {
            // The toggle stays local and sends nothing; SendPush carries it along with the next
            // offer. Bits 1 and 2 are independent, and AcceptPush acts on them at the receiving
            // desk.
            kv.push_flags ^= 1;
            ConsoleState().update_ui = 1;
            return;
        }
        if (opt_x && y > P + 98 + o && y < P + 122 + o) {
            kv.push_flags ^= 2;
            ConsoleState().update_ui = 1;
            return;
        }
        if (opt_x && y > P + 170 + o && y < P + 202 + o && Board().is_31a == 0) {
            char buf[100];
            // One button serves the whole call: from state 0 or 2 it starts a call (state 1), from
            // 1 it withdraws the request, and from 3, a call in progress, it hangs up. The last
            // two go back to 0.
            if (kv.call_state == 0 || kv.call_state == 2) {
                // Runs before the new state and timer are written, so that they describe the call
                // started here and not one being ended.
                HangupAll(sock);
                kv.acked = false;
                kv.call_state = 1;
                kv.call_timer = 1800;
                snprintf(buf, sizeof buf, "CALL:%d,%d,%s", ConsoleState().sel_user.load(), Records().local_kvm.kvm_id, ConsoleState().real_master.get().c_str());
                SendToKvm(sock, k, buf);
            } else if (kv.call_state == 1) {
                kv.call_state = kv.call_timer = 0;
                Fmt(buf, sizeof buf, "CALL:ABORD,%d,%d", ConsoleState().sel_user, Records().local_kvm.kvm_id);
                SendToKvm(sock, k, buf);
            } else if (kv.call_state == 3) {
                kv.call_state = kv.call_timer = 0;
                Fmt(buf, sizeof buf, "CALL:HANGUP,%d,%d", ConsoleState().sel_user, Records().local_kvm.kvm_id);
                SendToKvm(sock, k, buf);
                // Needed just in this branch: state 3 is the one in which a call has been
                // accepted; a request still waiting is ended by its message alone.
                CallStopSend(sock);
            }
            ConsoleState().update_ui = 1;
            return;
        }
        for (int i = 0; i < kv.push_count && i < KVM_MAX_PUSH_OFFERS; ++i) {
            // Right edge of offer i's close box. With wc = 184 and L = 220 it is 1092 for the
            // first offer and 254 more for each further one, so the first box takes x 1061 to
            // 1091.
            int X = wc + 2 * L + 468 + i * (L + 34);
            if (x > X - 32 && x < X && y > P + 50 + o && y < P + 74 + o) {
                // State 3 marks an offer that has been sent and awaits its answer. The other desk
                // is told of the removal in that state only; otherwise the entry just goes from
                // the list here.
                if (kv.push_state[i] == 3) {
                    char buf[50];
                    Fmt(buf, sizeof buf, "PUSH:ABORD,%d,%d", Records().local_kvm.kvm_id, kv.push_source[i]);
                    SendToKvm(sock, k, buf);
                }
                // The later offers move down one place, so the loop must not go on with its old
                // index; the press ends here.
                RemovePushItem(kv, i);
                ConsoleState().update_ui = 1;
                return;
            }
            // Despite its name this is a horizontal position, the right edge of the button that
            // sends the offer again: 906 for the first offer with the widths above.
            int Y = wc + L + 502 + i * (L + 34);
            if ((kv.push_state[i] == 1 || kv.push_state[i] == 2) && x > Y - 60 && x < Y && y > P + 114 + o &&
                y < P + 146 + o) {
                kv.acked = false;
                // Sending again restarts the wait from the full 1800 and puts the offer back into
                // state 3, which hides this button until the state changes.
                kv.push_timer[i] = 1800;
                kv.push_state[i] = 3;
                SendPush(sock, k, kv.push_source[i]);
                ConsoleState().update_ui = 1;
                return;
            }
        }
    }
}

// Takes the received push i as the accepted push and removes it.
void AcceptPush(UDPSocket* sock, int i, bool connect_own) {
    // A reference into the list: its fields must be read before RemoveReceivedPush at the end,
    // which moves the next push into this slot. What is needed later is copied to the desk's
    // record first.
    PushItem& p = Records().push_list[i];
    Records().local_kvm.push_ip = p.from_ip;
    Records().local_kvm.push_user = p.from_user;
    Records().local_kvm.push_kvm = p.from_kvm;
    Records().local_kvm.push_flags = p.flags;
    // The accepted source shows in the own cell: a switch there ends the push.
    Records().local_kvm.push_col = Records().local_kvm.pos_x;
    Records().local_kvm.push_row = Records().local_kvm.pos_y;
    int source = p.source;
    char buf[50];
    Fmt(buf, sizeof buf, "PUSH:ACCEPT,%d,%d", Records().local_kvm.kvm_id, source);
    SendText(sock, p.from_ip.get(), KVM_PORT, buf);
    // Blocks the calling thread for 20 ms between the answer to the sender and the connection made
    // here.
    usleep(20000);
    // The double press asks for the connection; a drop passes false, as DropOnPage has already
    // connected the source by then.
    if (connect_own) ConnectInToKVM(sock, source, Records().local_kvm.pos_y, Records().local_kvm.pos_x, false);
    // With bit 1 of the flags clear a second request, code -4, follows for the own cell. After a
    // drop this happens only if the pointer is on this screen.
    if (!(Records().local_kvm.push_flags & 1) && (connect_own || PointerHere()))
        ConnectInToKVM(sock, -4, Records().local_kvm.pos_y, Records().local_kvm.pos_x, false);
    // Bit 2 lets this desk mark the pushed picture at its own level; without it the level is 0,
    // and ClickPress then skips MarkPress.
    Records().local_kvm.mark_level = (Records().local_kvm.push_flags & 2) ? Records().local_kvm.level : 0;
    RemoveReceivedPush(i);
}

// Tests just the left and lower limits of the corner box, so the caller must first know that the
// pointer is inside the dialog.
bool DialogClose(const hiRECT_S& r) {
    return PointerState().mouse_x >= r.s32X + static_cast<int>(r.u32Width) - 31 && PointerState().mouse_y <= r.s32Y + 23;
}
// The button is placed from the dialog's right edge: for a dialog at x 100 with width 320 it takes
// x 351 to 409, and y from 101 to 131 below the top.
bool DialogButton(const hiRECT_S& r) {
    int right = r.s32X + static_cast<int>(r.u32Width);
    return PointerState().mouse_x >= right - 69 && PointerState().mouse_x < right - 10 && PointerState().mouse_y > r.s32Y + 100 && PointerState().mouse_y <= r.s32Y + 131;
}

// Any message to the requester must go out before this, since it wipes the address. The link cell
// is not touched here; callers reset it where their case needs it.
void ClearApply() {
    Records().local_kvm.apply_user = Records().local_kvm.apply_source = -1;
    Records().local_kvm.apply_ip.clear();
    Records().local_kvm.apply_timer = 0;
}

void ApplyAbord(UDPSocket* sock, const std::string& me) {
    char buf[50];
    snprintf(buf, sizeof buf, "APPLY:ABORD,%d,%s", ConsoleState().sel_user.load(), me.c_str());
    // Goes to every set screen of the desk that holds the requester's address, not to that address
    // alone. If no desk holds it, nothing is sent.
    SendToKvm(sock, KvmHolding(Records().local_kvm.apply_ip.get()), buf);
}

// Tries the received pushes first, then the request dialog, then the call dialog. A press inside
// the request dialog that misses both its controls still goes on to the call dialog.
void CompanionPress(UDPSocket* sock) {
    std::string me = Records().local_kvm.ip[Records().local_kvm.pos_y][Records().local_kvm.pos_x].get();
    for (int i = 0; i < Records().push_num && i < KVM_MAX_PUSH; ++i) {
        PushItem& p = Records().push_list[i];
        if (PtInRect(Records().jpeg_info[i].rect, PointerState().mouse_x, PointerState().mouse_y)) {
            ConsoleState().sel_item = 0;
            ConsoleState().sel_multi = -1;
            // The drag carries the source, not the push's place in the list; on release DropOnPage
            // finds the push again by this number.
            ConsoleState().sel_input = p.source;
            PointerState().mouse_drag = 1;
            return;
        }
        const hiRECT_S& r = p.rect;
        int right = r.s32X + static_cast<int>(r.u32Width);
        // The close box works for a push whose level is not above this desk's own; a push of a
        // higher level cannot be cancelled here.
        if (p.level <= Records().local_kvm.level && PointerState().mouse_x >= right - 31 && PointerState().mouse_x < right && PointerState().mouse_y > r.s32Y &&
            PointerState().mouse_y <= r.s32Y + 23) {
            char buf[50];
            Fmt(buf, sizeof buf, "PUSH:CANCEL,%d,%d", Records().local_kvm.kvm_id, p.source);
            // Sent before the removal, because p names a slot that RemoveReceivedPush fills with
            // the next push.
            SendText(sock, p.from_ip.get(), KVM_PORT, buf);
            RemoveReceivedPush(i);
            QuitMode3(sock);
            return;
        }
    }
    // True when the linked cell is this very screen; for request kind 3 the withdrawal is sent
    // just from there.
    bool own_link = Records().local_kvm.link_col == Records().local_kvm.pos_x && Records().local_kvm.link_row == Records().local_kvm.pos_y;
    if (Records().local_kvm.apply_user != -1 && !Records().local_kvm.apply_ip.empty() && Records().local_kvm.apply_source != -1 &&
        PtInRect(Records().local_kvm.apply_rect, PointerState().mouse_x, PointerState().mouse_y)) {
        const hiRECT_S& r = Records().local_kvm.apply_rect;
        char buf[50];
        if (DialogClose(r)) {
            // The requester gets a refusal for kind 0 unless the request came from this screen
            // itself, which needs no message.
            if (ConsoleState().apply_type == 0 && Records().local_kvm.apply_ip != me) {
                snprintf(buf, sizeof buf, "APPLY:CANCEL,%d,%s", ConsoleState().sel_user.load(), me.c_str());
                SendText(sock, Records().local_kvm.apply_ip.get(), KVM_PORT, buf);
            } else if (ConsoleState().apply_type == 3 && own_link) {
                ApplyAbord(sock, me);
            }
            ClearApply();
            Records().local_kvm.link_col = Records().local_kvm.link_row = -1;
            QuitMode3(sock);
            return;
        }
        if (DialogButton(r)) {
            if (ConsoleState().apply_type == 0 && Records().local_kvm.apply_ip != me) {
                // The own cell is dealt with before the acceptance goes out, so the requester
                // hears of it after the request for this cell was made.
                ConnectInToKVM(sock, -4, Records().local_kvm.pos_y, Records().local_kvm.pos_x, false);
                snprintf(buf, sizeof buf, "APPLY:ACCEPT,%d,%s", ConsoleState().sel_user.load(), me.c_str());
                SendText(sock, Records().local_kvm.apply_ip.get(), KVM_PORT, buf);
            } else if (ConsoleState().apply_type == 2 && Records().local_kvm.link_col >= 0 && Records().local_kvm.link_row >= 0) {
                ConnectInToKVM(sock, -6, Records().local_kvm.link_row, Records().local_kvm.link_col, false);
            } else if (ConsoleState().apply_type == 3 && own_link) {
                ApplyAbord(sock, me);
                Records().local_kvm.link_col = Records().local_kvm.link_row = -1;
            }
            ClearApply();
            QuitMode3(sock);
            return;
        }
    }
    if (Records().local_kvm.call_user != -1 && !Records().local_kvm.call_ip.empty() && PtInRect(Records().local_kvm.call_rect, PointerState().mouse_x, PointerState().mouse_y)) {
        const hiRECT_S& r = Records().local_kvm.call_rect;
        // The close box wins over the button, and a press elsewhere in the dialog changes nothing.
        bool close = DialogClose(r), button = !close && DialogButton(r);
        if (!close && !button) return;
        // Copied out because the record is cleared at the end of this branch.
        std::string call_ip = Records().local_kvm.call_ip.get();
        if (close) {
            // A refusal is sent only while the call is still signalled and unanswered; the audio
            // is put back and sending stopped in either case.
            if (ConsoleState().call_type == 1) {
                char buf[100];
                Fmt(buf, sizeof buf, "CALL:CANCEL,%d,%d", ConsoleState().sel_user, Records().local_kvm.kvm_id);
                SendText(sock, call_ip, KVM_PORT, buf);
            }
            SetAudios(sock, -1);
            CallStopSend(sock);
        } else if (ConsoleState().call_type == 1 && Records().local_kvm.kvm_count > 0) {
            // The listed desks are all reset first and the caller is set to 3 afterwards. The
            // other order would wipe the caller's state when it is in the list too.
            for (int i = 0; i < Records().local_kvm.kvm_count && i < KVM_MAX_KVMS; ++i) {
                int k = Records().local_kvm.kvm_list[i];
                if (k >= 0 && k < KVM_MAX_KVMS) Records().kvms[k].call_state = Records().kvms[k].call_timer = 0;
            }
            int k = KvmHolding(call_ip);
            if (k >= 0) {
                Records().kvms[k].call_state = 3;
                std::string master = ConsoleState().real_master.get();
                char buf[200];
                snprintf(buf, sizeof buf, "CALL:ACCEPT,%d,%d,%s", ConsoleState().sel_user.load(), Records().local_kvm.kvm_id, master.c_str());
                SendText(sock, call_ip, KVM_PORT, buf);
                CallPlay(sock);
                // The last argument is 20000 plus the desk's index, so it differs from desk to
                // desk: desk 1 gives 20001.
                CallSendAudio(sock, Records().local_kvm.call_mcast_ip.get(), k + 20000);
            }
        }
        Records().local_kvm.call_user = -1;
        Records().local_kvm.call_ip.clear();
        Records().local_kvm.call_timer = 0;
        ConsoleState().call_type = 0;
        QuitMode3(sock);
    }
}

void ClearPushRecordAt(int row, int col) {
    // Nothing happens for other cells: the push ends only when the cell AcceptPush recorded is
    // taken over. The mark level came from that push, so it has to be set anew.
    if (col == Records().local_kvm.push_col && row == Records().local_kvm.push_row) {
        Records().local_kvm.push_user = -1;
        MarkLevelFromUser();
    }
}

// Returns true when the drop hit a desk's row, even if nothing could be sent, so that DropOnCell
// does not go on to the grid cells.
bool DropOnConsoleList(UDPSocket* sock) {
    int L = OsdLayout().list_w, P = OsdLayout().preview_h, K = OsdLayout().kvm_h;
    int n = std::min(4, Records().local_kvm.kvm_count - ConsoleState().sel_kvm_start);
    for (int j = 0; j < n; ++j) {
        int o = j * (K + 4);
        // With L = 220, a strip of 128 and rows of 180, the second row takes x 253 to 651 and y
        // 363 to 541.
        if (!(PointerState().mouse_x > L + 32 && PointerState().mouse_x <= L + 431 && PointerState().mouse_y > P + 50 + o && PointerState().mouse_y < P + 50 + o + K)) continue;
        int li = ConsoleState().sel_kvm_start + j;
        int k = li >= 0 && li < KVM_MAX_KVMS ? Records().local_kvm.kvm_list[li] : -1;
        if (k < 0 || k >= KVM_MAX_KVMS) return true;
        KVM& kv = Records().kvms[k];
        bool send = false;
        // A source already offered to this desk is renewed in its place instead of taking up a
        // second slot.
        for (int i = 0; i < kv.push_count && i < KVM_MAX_PUSH_OFFERS; ++i)
            if (kv.push_source[i] == ConsoleState().sel_input) {
                kv.push_state[i] = 3;
                kv.push_timer[i] = 1800;
                send = true;
            }
        // A desk holds at most four offers; a fifth source is ignored and no message goes out.
        if (!send && kv.push_count < KVM_MAX_PUSH_OFFERS) {
            int i = kv.push_count++;
            kv.push_source[i] = ConsoleState().sel_input;
            kv.push_state[i] = 3;
            kv.push_timer[i] = 1800;
            send = true;
        }
        if (send) {
            ConsoleState().update_ui = 1;
            SendPush(sock, k, ConsoleState().sel_input);
        }
        return true;
    }
    return false;
}

}  // namespace

// Closes the gap in the list: removing push 0 of 3 moves 1 and 2 down and leaves a count of 2. An
// index outside the list is ignored.
void RemoveReceivedPush(int i) {
    int count = Records().push_num < KVM_MAX_PUSH ? Records().push_num.load() : KVM_MAX_PUSH;
    if (i < 0 || i >= count) return;
    for (int p = i; p + 1 < count; ++p) {
        // The rectangle belongs to the place on the screen, not to the push, so it stays with the
        // slot while the rest moves down.
        hiRECT_S keep = Records().push_list[p].rect;
        Records().push_list[p] = Records().push_list[p + 1];
        Records().push_list[p].rect = keep;
    }
    Records().push_list[count - 1].source = -1;
    Records().push_num = count - 1;
}

// Each handler that can use up the press is asked in turn, and the order decides overlaps: marking
// first on the source page, then the strip, then what lies below it.
void ClickPress(UDPSocket* sock) {
    if (ConsoleState().ui_mode == 3) return CompanionPress(sock);
    if (ConsoleState().ui_mode < 0 || ConsoleState().ui_mode > 2) return;
    if (ConsoleState().ui_mode == 0 && Records().local_kvm.mark_level != 0 && MarkPress(sock)) return;
    if (StripPress(sock)) return;
    // Pages 1 and 2 both show the desk's grid. It is served before the page's own handler, which
    // then runs whether or not a cell was hit.
    if (ConsoleState().ui_mode == 1 || ConsoleState().ui_mode == 2) GridPress(sock);
    if (ConsoleState().ui_mode == 1) PanelPress(sock);
    if (ConsoleState().ui_mode == 2) ConsolePagePress(sock);
}

// A double press connects at once what a drag would: a received push on the companion page, or an
// item of the strip on the source page. The wall page has its own handler.
void ClickDouble(UDPSocket* sock) {
    if (ConsoleState().ui_mode == 1) return PanelDoublePress(sock);
    if (ConsoleState().ui_mode == 3) {
        for (int i = 0; i < Records().push_num && i < KVM_MAX_PUSH; ++i) {
            if (!PtInRect(Records().jpeg_info[i].rect, PointerState().mouse_x, PointerState().mouse_y)) continue;
            ConsoleState().sel_item = 0;
            ConsoleState().sel_multi = -1;
            ConsoleState().sel_input = Records().push_list[i].source;
            AcceptPush(sock, i, true);
            QuitMode3(sock);
            return;
        }
        return;
    }
    if (ConsoleState().ui_mode != 0 || ConsoleState().sel_group == -1) return;
    int total = GroupItems(SelectedGroup());
    for (int i = 0; i < 8; ++i) {
        int n = ConsoleState().sel_signal_start + i;
        if (n >= total || !PtInRect(Records().jpeg_info[i].rect, PointerState().mouse_x, PointerState().mouse_y)) continue;
        // Sets sel_input or sel_multi for this item, which the branch below then reads.
        SelectItem(n);
        int row = Records().local_kvm.pos_y, col = Records().local_kvm.pos_x;
        if (ConsoleState().sel_multi == -1) {
            ConsoleState().update_ui = 1;
            ConsoleState().sel_item = 0;
            ConsoleState().group_list_on = 0;
            ConnectInToKVM(sock, ConsoleState().sel_input, row, col, false);
        } else {
            const MultiSignal& m = Records().multi_signals[ConsoleState().sel_multi];
            // A multi-window source that needs more rows or columns than this desk has is not
            // connected, and the OSD stays open.
            if (m.rows > Records().local_kvm.rows || m.columns > Records().local_kvm.columns) return;
            ConsoleState().update_ui = 1;
            ConsoleState().sel_item = 0;
            ConsoleState().group_list_on = 0;
            // Multi-window sources share the code range with single ones by an offset of 10000:
            // number 3 is passed as 10003.
            if (ConsoleState().sel_multi < Records().multi_signal_num) ConnectInToKVM(sock, 10000 + ConsoleState().sel_multi, row, col, false);
        }
        ConsoleState().lock_state = 0;
        EndKVMMode(sock);
        if (Records().local_kvm.ast_output && Records().local_kvm.cell_ast[row][col]) astSwitch(true);
        std::string own = Records().local_kvm.ip[row][col].get();
        if (!own.empty() && own != "0.0.0.0") {
            // If the own screen's address is itself the id of a source, the audio is set to that
            // source; the first match is enough.
            for (int s = 0; s < Records().in_signal_num; ++s)
                if (Records().in_signals[s].id == own) {
                    SetAudios(sock, s);
                    break;
                }
        }
        return;
    }
}

bool DropOnPage(UDPSocket* sock) {
    // Without a valid single source this drop is not handled and false is returned; a dragged
    // multi-window source ends up here, as SelectItem sets sel_input to -1 for it.
    if (ConsoleState().sel_input < 0 || ConsoleState().sel_input >= Records().in_signal_num) return false;
    bool here = ConsoleState().mouse_here && PointerHere();
    // Released while still over the strip: the drag is dropped without connecting anything, but it
    // counts as handled.
    if (ConsoleState().ui_mode == 0 && here && PointerState().mouse_y <= OsdLayout().preview_h) return true;
    if (ConsoleState().ui_mode == 3 && here) {
        // Likewise, a push let go over a push's own rectangle stays in the list unaccepted.
        for (int i = 0; i < Records().push_num && i < KVM_MAX_PUSH; ++i)
            if (PtInRect(Records().push_list[i].rect, PointerState().mouse_x, PointerState().mouse_y)) return true;
    }
    const PointerCell cell = PointerState().cell;
    // Must come before AcceptPush below, which records the own cell for the new push; afterwards
    // it could clear that fresh record.
    ClearPushRecordAt(cell.real_y, cell.real_x);
    if (PointerHere() && ConsoleState().sel_multi == -1)
        ConnectInToKVM(sock, ConsoleState().sel_input, Records().local_kvm.pos_y, Records().local_kvm.pos_x, false);
    if (ConsoleState().ui_mode == 3 && ConsoleState().mouse_here) {
        for (int i = 0; i < Records().push_num && i < KVM_MAX_PUSH; ++i)
            if (Records().push_list[i].source == ConsoleState().sel_input) {
                // False because the source was connected above if the pointer is here. The loop
                // ends after it, since the list has moved.
                AcceptPush(sock, i, false);
                break;
            }
        QuitMode3(sock);
    }
    return true;
}

bool DropOnCell(UDPSocket* sock) {
    if (!PointerHere()) return false;
    // The desk list gets the drop first; a grid cell is tried only if no row was hit.
    if (ConsoleState().ui_mode == 2 && DropOnConsoleList(sock)) return true;
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) {
            // Unlike PtInRect, the test below leaves out the edges, so a drop exactly on a border
            // hits no cell.
            const hiRECT_S& k = OsdLayout().kvm_rect[r * 4 + c];
            if (!(PointerState().mouse_x > k.s32X && PointerState().mouse_x < k.s32X + static_cast<int>(k.u32Width) && PointerState().mouse_y > k.s32Y &&
                  PointerState().mouse_y < k.s32Y + static_cast<int>(k.u32Height)))
                continue;
            if (c == Records().local_kvm.push_col && r == Records().local_kvm.push_row) Records().local_kvm.push_user = -1;
            ConnectInToKVM(sock, ConsoleState().sel_input, r, c, false);
            SetPreview(sock);
            ConsoleState().update_ui = 1;
            return true;
        }
    return false;
}

}  // namespace kvm

bool PtInRect(const hiRECT_S& rect, int x, int y) {
    // Both edges count: x 0 with width 100 takes 0 to 100. A rectangle of size 0 therefore still
    // takes its one corner point. The casts keep the sums signed, so rectangles with negative
    // positions compare correctly.
    return x >= rect.s32X && x <= rect.s32X + static_cast<int>(rect.u32Width) && y >= rect.s32Y &&
           y <= rect.s32Y + static_cast<int>(rect.u32Height);
}
