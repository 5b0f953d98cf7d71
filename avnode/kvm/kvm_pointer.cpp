// The desk pointer: keyboard frames with hot keys, relative mouse frames,
// the shared "MOUSE:" events and the actions that need no hit test (wheel
// scrolling, volume and mute, the start of a drag), with the "Volume=" and
// "DragSignal=" messages that the screens of a desk exchange.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "global.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvm {

namespace {

// The size of one screen, made signed so that differences and negative positions in the callers
// don't wrap around as unsigned.
int Width() { return static_cast<int>(OsdLayout().kvm_size.u32Width); }
int Height() { return static_cast<int>(OsdLayout().kvm_size.u32Height); }

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Hot-key connection of the controlled cell to the source named by the key.
void HotKey(UDPSocket* sock, const Datagram& d) {
    // Noted before the key is decoded, so a frame that names no hot key still changes real_master.
    ConsoleState().real_master = MasterOf(d.from);
    // Frames shorter than 12 bytes are filled up with zeros, so KeyToStr never sees leftovers.
    unsigned char frame[12] = {0};
    for (int i = 0; i < d.len && i < 12; ++i) frame[i] = d.data[i];
    std::string name;
    KeyToStr(frame, name, d.len > 11 ? d.data[11] : 0);
    if (name.empty()) return;

    // Groups and their signals are searched in list order and the first signal with this hot key
    // wins. The return after the match ends the search even when nothing had to be connected.
    for (int g = 0; g < Records().local_kvm.group_count && g < KVM_MAX_GROUPS; ++g) {
        int gi = Records().local_kvm.group_list[g];
        if (gi < 0 || gi >= KVM_MAX_GROUPS) continue;
        const SignalGroup& grp = Records().in_groups[gi];
        for (int k = 0; k < grp.signal_count && k < KVM_MAX_SIGNALS; ++k) {
            int s = grp.signal_list[k];
            if (s < 0 || s >= KVM_MAX_SIGNALS || Records().in_signals[s].hotkey != name) continue;
            // The controlled cell.
            std::string dest = ConsoleState().kvm_dest_ip.get();
            int row = -1, col = -1;
            // The inner break leaves only the column loop; the test of row ends the outer one as
            // well.
            for (int r = 0; r < KVM_GRID_ROWS && row < 0; ++r)
                for (int c = 0; c < KVM_GRID_COLS; ++c)
                    if (Records().local_kvm.ip[r][c] == dest) {
                        row = r;
                        col = c;
                        break;
                    }
            if (row < 0) return;
            // Choosing a source by key for the pushed cell ends the push there, so its user is
            // cleared before the new connection is made.
            if (col == Records().local_kvm.push_col && row == Records().local_kvm.push_row) {
                Records().local_kvm.push_user = -1;
                MarkLevelFromUser();
            }
            // A cell that already has this source is left alone, so repeating the key does not
            // connect it again.
            if (Records().local_kvm.target[row][col] != Records().in_signals[s].id) {
                ConnectInToKVM(sock, s, row, col, true);
                if (Extender().gEnableSdvoe) {
                    std::string text = "Connect";
                    // The text lists every cell of the grid array, empty ones too, as
                    // "Connect,ip|target,ip|target" and so on. It is built after the connection
                    // call and cut at 199 characters, possibly in the middle of a cell.
                    for (int r = 0; r < KVM_GRID_ROWS; ++r)
                        for (int c = 0; c < KVM_GRID_COLS; ++c)
                            text += "," + Records().local_kvm.ip[r][c].get() + "|" + Records().local_kvm.target[r][c].get();
                    if (text.size() > 199) text.resize(199);
                    SendText(sock, Extender().ast_server_ip, 51235, text);
                }
                PointerState().glTran = 100;
            }
            return;
        }
    }
}

// Sent to this screen too, so OnVolume applies the value here in the same way as on the others.
void SendVolume(UDPSocket* sock, int v) {
    char buf[20];
    snprintf(buf, sizeof buf, "Volume=%d", v);
    SendToGrid(sock, KVM_PORT, buf, true);
}

// Selects the item at `sel_signal_start` of the selected group.
void SelectStripItem(UDPSocket* sock) {
    ConsoleState().sel_signal = ConsoleState().sel_signal_start;
    if (ConsoleState().sel_group >= 0 && ConsoleState().sel_group < KVM_MAX_GROUPS) {
        const SignalGroup& g = Records().in_groups[ConsoleState().sel_group];
        // Strip positions count the signals first and the multi-window sources after them: with 10
        // signals, position 12 is multi_list[2]. One of sel_input and sel_multi is set and the
        // other becomes -1; a position past both lists changes neither.
        if (ConsoleState().sel_signal < g.signal_count) {
            ConsoleState().sel_input = g.signal_list[ConsoleState().sel_signal];
            ConsoleState().sel_multi = -1;
        } else if (ConsoleState().sel_signal - g.signal_count < g.multi_count) {
            ConsoleState().sel_input = -1;
            ConsoleState().sel_multi = g.multi_list[ConsoleState().sel_signal - g.signal_count];
        }
    }
    ConsoleState().group_list_on = 0;
    ConsoleState().sel_item = 0;
    SetPreview(sock);
    ConsoleState().update_ui = 1;
}

// Over the preview strip the wheel pages through the sources; elsewhere ui_mode decides: volume in
// 0, panels in 1, the list of desks in 2. Positive w means back or louder.
void Wheel(UDPSocket* sock, int w) {
    if (PointerState().mouse_y < OsdLayout().preview_h && ConsoleState().update_ui == 0) {
        int total = 0;
        if (ConsoleState().sel_group >= 0 && ConsoleState().sel_group < KVM_MAX_GROUPS)
            total = Records().in_groups[ConsoleState().sel_group].signal_count + Records().in_groups[ConsoleState().sel_group].multi_count;
        bool changed = false;
        if (w > 0 && ConsoleState().sel_signal_start > 0) {
            ConsoleState().sel_start = ConsoleState().sel_signal_start;
            // Pages are eight items: 16 goes back to 8, and a start of 5 goes to 0 rather than
            // below it.
            ConsoleState().sel_signal_start = ConsoleState().sel_signal_start <= 8 ? 0 : ConsoleState().sel_signal_start - 8;
            changed = true;
        } else if (w < 0 && ConsoleState().sel_signal_start < total - 8) {
            ConsoleState().sel_start = ConsoleState().sel_signal_start;
            // Allowed only while items remain beyond the eight shown: with 20 items the start goes
            // 0, 8, 16 and stays, since 16 is not below 12.
            ConsoleState().sel_signal_start += 8;
            changed = true;
        }
        if (changed) SelectStripItem(sock);
        return;
    }
    if (ConsoleState().ui_mode == 0) {
        // All screens of the desk get the shared event, so only one with mouse_here set turns it
        // into a volume change.
        if (ConsoleState().mouse_here == 0) return;
        int v = PointerState().ao_volume;
        // A muted volume is stored with 1000 added (see MiddlePress), and turning the wheel
        // unmutes it: 980 becomes -20, and one step up then sends -19.
        if (v > 100) v = Clamp(v - 1000, -49, -1);
        // The range reaches one step beyond -50 to 0 on both sides. A turn past an end is stored
        // as -51 or 1 and not sent, as the check below shows.
        v = Clamp(v + w, -51, 1);
        PointerState().ao_volume = v;
        if (v >= -50 && v <= 0) SendVolume(sock, v);
    } else if (ConsoleState().ui_mode == 1) {
        int pos = Records().local_kvm.panel_pos;
        int next = w < 0 ? pos + 1 : pos - 1;
        // The panel list does not wrap: at its first or last entry the wheel does nothing.
        if (next < 0 || next >= Records().local_kvm.panel_count || next >= KVM_MAX_PANELS) return;
        Records().local_kvm.panel_pos = next;
        ConsoleState().sel_panel = Records().local_kvm.panel_list[next];
        // Selects the last window of the panel; a panel without windows, or a number out of range,
        // gives -1, which means none.
        ConsoleState().sel_window = (ConsoleState().sel_panel >= 0 && ConsoleState().sel_panel < KVM_MAX_PANELS) ? Records().panels[ConsoleState().sel_panel].window_count - 1 : -1;
        ConsoleState().sel_item = 1;
        ConsoleState().scene_on = 0;
        ConsoleState().panel_list_on = 0;
        SetPreview(sock);
        ConsoleState().update_ui = 1;
    } else if (ConsoleState().ui_mode == 2) {
        if (w < 0) {
            // Moves by four while entries remain: with 9 desks the start goes 0, 4, 8 and stops,
            // because 12 is not below 9.
            if (ConsoleState().sel_kvm_start + 4 < Records().local_kvm.kvm_count) {
                ConsoleState().sel_kvm_start += 4;
                ConsoleState().update_ui = 1;
            }
        } else if (ConsoleState().sel_kvm_start != 0) {
            ConsoleState().sel_kvm_start = ConsoleState().sel_kvm_start <= 4 ? 0 : ConsoleState().sel_kvm_start - 4;
            ConsoleState().update_ui = 1;
        }
    }
}

// Mute and unmute keep the level inside the number itself: -20 becomes 980 and the next press
// brings back -20. Receivers take 980 as silence because it lies outside -50 to 0.
void MiddlePress(UDPSocket* sock) {
    if (ConsoleState().mouse_here == 0) return;
    if (PointerState().ao_volume <= 100)
        PointerState().ao_volume += 1000;
    else
        PointerState().ao_volume = Clamp(PointerState().ao_volume - 1000, -100, 0);
    SendVolume(sock, PointerState().ao_volume);
}

// Ends whatever the button had begun: a marking stroke, a drag, or a window move or resize. The
// flags are cleared last because the branches above read them.
void Release(UDPSocket* sock) {
    if (ConsoleState().ui_mode == 0 && Records().local_kvm.mark_state == 2) MarkStrokeEnd(sock);
    if (ConsoleState().ui_mode == 1 && ConsoleState().clear_flg) {
        ConsoleState().update_ui = 1;
        ConsoleState().clear_flg = 0;
    }
    // Only 20 is a real drag; a press with less movement leaves a lower count and drops nothing.
    if (PointerState().mouse_drag == 20) {
        // DropOnPage is tried in modes 0 and 3 only. If it does not take the drop, DropOnCell
        // does; in mode 1 the drop goes to PanelDrop instead.
        bool done = (ConsoleState().ui_mode == 0 || ConsoleState().ui_mode == 3) && DropOnPage(sock);
        if (!done && ConsoleState().ui_mode == 1) PanelDrop(sock);
        else if (!done) DropOnCell(sock);
    } else if (ConsoleState().ui_mode == 1 && (PointerState().move_flg || PointerState().resize_flg) && PointerState().window_moved && ConsoleState().sel_panel >= 0) {
        SetWindows(sock, ConsoleState().sel_panel);  // a short move or resize: the wall takes it too
    }
    if (PointerState().move_flg || PointerState().resize_flg || PointerState().mouse_drag) {
        PointerState().move_flg = 0;
        PointerState().resize_flg = 0;
        PointerState().mouse_drag = 0;
        ConsoleState().update_ui = 1;
    }
}

void Motion(UDPSocket* sock) {
    // Counts motion events: a count started at 1 needs 19 of them to reach 20, so a click with a
    // slight movement does not become a drag. 0 means that nothing is held, and it stays 0.
    if (PointerState().mouse_drag >= 1 && PointerState().mouse_drag <= 19) {
        ++PointerState().mouse_drag;
        // True once per drag, as the outer test no longer lets 20 in. The other screens are then
        // told the source, but only a single one: multi-window sources are not announced.
        if (PointerState().mouse_drag == 20 && ConsoleState().sel_multi == -1) {
            char buf[20];
            snprintf(buf, sizeof buf, "DragSignal=%d", ConsoleState().sel_input.load());
            const PointerCell here = PointerState().cell;
            ForEachSetCell([&](int r, int c, const std::string& ip) {
                // The cell under the pointer is skipped. The receivers set their own count
                // straight to 20 in OnDragSignal.
                if (!(r == here.real_y && c == here.real_x)) SendText(sock, ip, KVM_PORT, buf);
            });
        }
    }
}

void Press(UDPSocket* sock) {
    if (ConsoleState().sel_panel >= 0 && ConsoleState().sel_panel < KVM_MAX_PANELS) {
        Panel& p = Records().panels[ConsoleState().sel_panel];
        // The old scene number has to be saved first, because the next line overwrites it.
        ConsoleState().saved_sel_scene = p.sel_scene;
        p.sel_scene = -1;
    }
    // A press while a scene name is being edited only closes the editor and never reaches
    // ClickPress.
    if (ConsoleState().scene_name_edit) {
        ConsoleState().scene_name_edit = 0;
        ConsoleState().update_ui = 1;
        PointerState().move_flg = 0;
        PointerState().resize_flg = 0;
        return;
    }
    PointerState().move_flg = 0;
    PointerState().resize_flg = 0;
    ClickPress(sock);
}

// The pointer at desk position (x, y) with the event bits: kept, and the
// event handled when the OSD is up.
void PointerEvent(UDPSocket* sock, int x, int y, int bits) {
    // Both sizes are divisors below, so nothing is stored or handled until they are known.
    if (Width() <= 0 || Height() <= 0) return;
    PointerState().real_global_mouse_x = x;
    PointerState().real_global_mouse_y = y;
    PointerState().real_global_mouse_flg = bits;
    // The cell is the desk position divided by the screen size: with screens 1920 wide, x = 2000
    // lies in column 1.
    PointerState().cell = PointerCell{static_cast<int>(static_cast<unsigned>(x) / OsdLayout().kvm_size.u32Width),
                                      static_cast<int>(static_cast<unsigned>(y) / OsdLayout().kvm_size.u32Height)};
    if (PointerHere()) {
        // Position within this screen. For two columns of 1920, x = 2000 gives (2000 + 3840) %
        // 1920 = 80; adding the full desk width first keeps slightly negative positions from
        // giving a negative remainder.
        PointerState().mouse_x = (x + Records().local_kvm.columns * Width()) % Width();
        PointerState().mouse_y = (y + Records().local_kvm.rows * Height()) % Height();
    }
    // The position above is kept even with the OSD down, so it is current when the OSD comes up.
    if (ConsoleState().kvm_osd_mode == 0) return;

    int flags = PointerState().real_global_mouse_flg;
    // Bits 8 to 15 hold the wheel as a signed byte: 0xFF is one step of -1.
    int wheel = static_cast<int8_t>((flags >> 8) & 0xFF);
    if (flags & 0x08)
        MiddlePress(sock);
    else if (wheel != 0)
        Wheel(sock, wheel);

    // Leaves the press, release, double click and right button bits, tested in that order. Release
    // is not tied to PointerHere(), so a drag ends on every screen, while a press elsewhere does
    // not reach Press here.
    flags &= 0x17;
    if ((flags & 0x01) && PointerHere())
        Press(sock);
    else if (flags & 0x02)
        Release(sock);
    else if ((flags & 0x04) && PointerHere())
        ClickDouble(sock);
    else if (flags & 0x10) {
        if (ConsoleState().ui_mode == 1) PanelRightPress(sock);
    } else
        Motion(sock);
}

}  // namespace

void OnKeyFrame(UDPSocket* sock, const Datagram& d) { HotKey(sock, d); }

// Turns a relative frame into an absolute desk event. Byte 3 holds the buttons, 4 and 5 the signed
// movement (0xFE is -2) and 6 the wheel.
void OnMouseFrame(UDPSocket* sock, const Datagram& d) {
    int dx = static_cast<int8_t>(d.data[4]);
    int dy = static_cast<int8_t>(d.data[5]);
    int cols = Records().local_kvm.columns, rows = Records().local_kvm.rows;
    PointerState().real_global_mouse_x += dx;
    PointerState().real_global_mouse_y += dy;
    if (PointerState().real_global_mouse_x < 0) PointerState().real_global_mouse_x = 0;
    // The last valid position is one less than the desk size: two columns of 1920 allow 0 to 3839.
    if (PointerState().real_global_mouse_x >= cols * Width()) PointerState().real_global_mouse_x = cols * Width() - 1;
    if (PointerState().real_global_mouse_y < 0) PointerState().real_global_mouse_y = 0;
    if (PointerState().real_global_mouse_y >= rows * Height()) PointerState().real_global_mouse_y = rows * Height() - 1;

    int bits = (d.data[6] & 0xFF) << 8;
    int key = d.data[3];
    // Button bits are made only when the button byte changes. A button held during movement
    // therefore gives none, and PointerEvent treats the frame as motion.
    if (key != PointerState().mouse_last_key) {
        bool was = PointerState().mouse_last_key & 1, now = key & 1;
        if (was && !now) bits |= 0x02;
        if (!was && now) {
            // A second press counts as a double click when it lies within 20 pixels on both axes
            // and mouse_delay has not run out. It sends 0x04 in place of 0x01 and clears the
            // delay, so a third press starts afresh.
            bool near = std::abs(PointerState().real_global_mouse_x - PointerState().last_mouse_x) <= 20 &&
                        std::abs(PointerState().real_global_mouse_y - PointerState().last_mouse_y) <= 20;
            if (PointerState().mouse_delay != 0 && near) {
                bits |= 0x04;
                PointerState().mouse_delay = 0;
            } else {
                PointerState().last_mouse_x = PointerState().real_global_mouse_x;
                PointerState().last_mouse_y = PointerState().real_global_mouse_y;
                bits |= 0x01;
                PointerState().mouse_delay = 20;
            }
        }
        PointerState().mouse_last_key = key;
        if (key & 4) bits |= 0x08;
        if (key & 2) bits |= 0x10;
    }
    PointerState().real_global_mouse_flg = bits;
    // The other screens get the event; this one takes it at once.
    ShareMouse(sock, PointerState().real_global_mouse_x, PointerState().real_global_mouse_y, bits);
    // Handled directly because ShareMouse leaves this screen out, and only if this screen's own
    // place in the grid is filled.
    if (CellSet(Records().local_kvm.pos_y, Records().local_kvm.pos_x))
        PointerEvent(sock, PointerState().real_global_mouse_x, PointerState().real_global_mouse_y, bits);
}

void OnMouseText(UDPSocket* sock, const Datagram& d) {
    std::string t = d.text.substr(d.text.find("MOUSE:") + 6);
    std::vector<std::string> f = Split(t, ",");
    int v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        // A missing field repeats the last one present: "5,7" gives 5, 7, 7. An empty list gives
        // zeros.
        const std::string& piece = f.empty() ? std::string() : f[std::min<size_t>(i, f.size() - 1)];
        v[i] = atoi(piece.c_str());
    }
    // Within the desk's pointer space (as the mouse frames keep it).
    v[0] = Clamp(v[0], 0, std::max(Records().local_kvm.columns, 1) * Width() - 1);
    v[1] = Clamp(v[1], 0, std::max(Records().local_kvm.rows, 1) * Height() - 1);
    PointerEvent(sock, v[0], v[1], v[2]);
}

void OnVolume(UDPSocket* sock, const Datagram& d) {
    if (ConsoleState().kvm_osd_mode == 0) return;
    std::string t = d.text.substr(d.text.find("Volume="));
    int n = atoi(t.c_str() + 7);
    // The raw number is kept, muted values included, so that wheel and middle button can work out
    // the level from it on any screen.
    PointerState().ao_volume = n;
    printf("ao_volume = %d\n", n);
    char buf[50];
    // Levels from -50 to 0 go to the audio mixer as they are; anything else, such as the muted
    // 980, becomes -100.
    snprintf(buf, sizeof buf, "{SetAoMixWeight;-1:%d}", (n >= -50 && n <= 0) ? n : -100);
    SendText(sock, ConsoleState().local_ip.get(), PELOX_PORT, buf);
}

// Receiving side of the announcement in Motion. Setting the count to 20 at once lets Release on
// this screen carry out the drop without having counted the movement itself.
void OnDragSignal(UDPSocket*, const Datagram& d) {
    if (ConsoleState().kvm_osd_mode == 0 || ConsoleState().ui_mode != 3) return;
    std::string t = d.text.substr(d.text.find("DragSignal="));
    int n = atoi(t.c_str() + 11);
    ConsoleState().sel_multi = -1;
    PointerState().mouse_drag = 20;
    // A repeated announcement of the same source asks for no new redraw.
    if (n != ConsoleState().sel_input) {
        ConsoleState().sel_input = n;
        ConsoleState().update_ui = 1;
    }
    // The last preview slot shows the dragged source; its receiver notices the changed number and
    // tunes to it.
    Records().jpeg_info[KVM_JPEG_SLOTS - 1].signal = ConsoleState().sel_input;
}

}  // namespace kvm
