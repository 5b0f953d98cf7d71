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

int Width() { return static_cast<int>(kvm_size.u32Width); }
int Height() { return static_cast<int>(kvm_size.u32Height); }

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Hot-key connection of the controlled cell to the source named by the key.
void HotKey(UDPSocket* sock, const Datagram& d) {
    real_master = MasterOf(d.from);
    unsigned char frame[12] = {0};
    for (int i = 0; i < d.len && i < 12; ++i) frame[i] = d.data[i];
    std::string name;
    KeyToStr(frame, name, d.len > 11 ? d.data[11] : 0);
    if (name.empty()) return;

    for (int g = 0; g < local_kvm.group_count && g < KVM_MAX_GROUPS; ++g) {
        int gi = local_kvm.group_list[g];
        if (gi < 0 || gi >= KVM_MAX_GROUPS) continue;
        const SignalGroup& grp = in_groups[gi];
        for (int k = 0; k < grp.signal_count && k < KVM_MAX_SIGNALS; ++k) {
            int s = grp.signal_list[k];
            if (s < 0 || s >= KVM_MAX_SIGNALS || in_signals[s].hotkey != name) continue;
            // The controlled cell.
            std::string dest = kvm_dest_ip.get();
            int row = -1, col = -1;
            for (int r = 0; r < KVM_GRID_ROWS && row < 0; ++r)
                for (int c = 0; c < KVM_GRID_COLS; ++c)
                    if (local_kvm.ip[r][c] == dest) {
                        row = r;
                        col = c;
                        break;
                    }
            if (row < 0) return;
            if (col == local_kvm.push_col && row == local_kvm.push_row) {
                local_kvm.push_user = -1;
                MarkLevelFromUser();
            }
            if (local_kvm.target[row][col] != in_signals[s].id) {
                ConnectInToKVM(sock, s, row, col, true);
                if (gEnableSdvoe) {
                    std::string text = "Connect";
                    for (int r = 0; r < KVM_GRID_ROWS; ++r)
                        for (int c = 0; c < KVM_GRID_COLS; ++c)
                            text += "," + local_kvm.ip[r][c].get() + "|" + local_kvm.target[r][c].get();
                    if (text.size() > 199) text.resize(199);
                    SendText(sock, ast_server_ip, 51235, text);
                }
                glTran = 100;
            }
            return;
        }
    }
}

void SendVolume(UDPSocket* sock, int v) {
    char buf[20];
    snprintf(buf, sizeof buf, "Volume=%d", v);
    SendToGrid(sock, KVM_PORT, buf, true);
}

// Selects the item at `sel_signal_start` of the selected group.
void SelectStripItem(UDPSocket* sock) {
    sel_signal = sel_signal_start;
    if (sel_group >= 0 && sel_group < KVM_MAX_GROUPS) {
        const SignalGroup& g = in_groups[sel_group];
        if (sel_signal < g.signal_count) {
            sel_input = g.signal_list[sel_signal];
            sel_multi = -1;
        } else if (sel_signal - g.signal_count < g.multi_count) {
            sel_input = -1;
            sel_multi = g.multi_list[sel_signal - g.signal_count];
        }
    }
    group_list_on = 0;
    sel_item = 0;
    SetPreview(sock);
    update_ui = 1;
}

void Wheel(UDPSocket* sock, int w) {
    if (mouse_y < preview_h && update_ui == 0) {
        int total = 0;
        if (sel_group >= 0 && sel_group < KVM_MAX_GROUPS)
            total = in_groups[sel_group].signal_count + in_groups[sel_group].multi_count;
        bool changed = false;
        if (w > 0 && sel_signal_start > 0) {
            sel_start = sel_signal_start;
            sel_signal_start = sel_signal_start <= 8 ? 0 : sel_signal_start - 8;
            changed = true;
        } else if (w < 0 && sel_signal_start < total - 8) {
            sel_start = sel_signal_start;
            sel_signal_start += 8;
            changed = true;
        }
        if (changed) SelectStripItem(sock);
        return;
    }
    if (ui_mode == 0) {
        if (mouse_here == 0) return;
        int v = ao_volume;
        if (v > 100) v = Clamp(v - 1000, -49, -1);
        v = Clamp(v + w, -51, 1);
        ao_volume = v;
        if (v >= -50 && v <= 0) SendVolume(sock, v);
    } else if (ui_mode == 1) {
        int pos = local_kvm.panel_pos;
        int next = w < 0 ? pos + 1 : pos - 1;
        if (next < 0 || next >= local_kvm.panel_count || next >= KVM_MAX_PANELS) return;
        local_kvm.panel_pos = next;
        sel_panel = local_kvm.panel_list[next];
        sel_window = (sel_panel >= 0 && sel_panel < KVM_MAX_PANELS) ? panels[sel_panel].window_count - 1 : -1;
        sel_item = 1;
        scene_on = 0;
        panel_list_on = 0;
        SetPreview(sock);
        update_ui = 1;
    } else if (ui_mode == 2) {
        if (w < 0) {
            if (sel_kvm_start + 4 < local_kvm.kvm_count) {
                sel_kvm_start += 4;
                update_ui = 1;
            }
        } else if (sel_kvm_start != 0) {
            sel_kvm_start = sel_kvm_start <= 4 ? 0 : sel_kvm_start - 4;
            update_ui = 1;
        }
    }
}

void MiddlePress(UDPSocket* sock) {
    if (mouse_here == 0) return;
    if (ao_volume <= 100)
        ao_volume += 1000;
    else
        ao_volume = Clamp(ao_volume - 1000, -100, 0);
    SendVolume(sock, ao_volume);
}

void Release(UDPSocket* sock) {
    if (ui_mode == 0 && local_kvm.mark_state == 2) MarkStrokeEnd(sock);
    if (ui_mode == 1 && clear_flg) {
        update_ui = 1;
        clear_flg = 0;
    }
    if (mouse_drag == 20) {
        bool done = (ui_mode == 0 || ui_mode == 3) && DropOnPage(sock);
        if (!done && ui_mode == 1) PanelDrop(sock);
        else if (!done) DropOnCell(sock);
    } else if (ui_mode == 1 && (move_flg || resize_flg) && window_moved && sel_panel >= 0) {
        SetWindows(sock, sel_panel);  // a short move or resize: the wall takes it too
    }
    if (move_flg || resize_flg || mouse_drag) {
        move_flg = 0;
        resize_flg = 0;
        mouse_drag = 0;
        update_ui = 1;
    }
}

void Motion(UDPSocket* sock) {
    if (mouse_drag >= 1 && mouse_drag <= 19) {
        ++mouse_drag;
        if (mouse_drag == 20 && sel_multi == -1) {
            char buf[20];
            snprintf(buf, sizeof buf, "DragSignal=%d", sel_input);
            ForEachSetCell([&](int r, int c, const std::string& ip) {
                if (!(r == real_y && c == real_x)) SendText(sock, ip, KVM_PORT, buf);
            });
        }
    }
}

void Press(UDPSocket* sock) {
    if (sel_panel >= 0 && sel_panel < KVM_MAX_PANELS) {
        Panel& p = panels[sel_panel];
        saved_sel_scene = p.sel_scene;
        p.sel_scene = -1;
    }
    if (scene_name_edit) {
        scene_name_edit = 0;
        update_ui = 1;
        move_flg = 0;
        resize_flg = 0;
        return;
    }
    move_flg = 0;
    resize_flg = 0;
    ClickPress(sock);
}

}  // namespace

int saved_sel_scene = -1;

void OnKeyFrame(UDPSocket* sock, const Datagram& d) { HotKey(sock, d); }

void OnMouseFrame(UDPSocket* sock, const Datagram& d) {
    int dx = static_cast<int8_t>(d.data[4]);
    int dy = static_cast<int8_t>(d.data[5]);
    int cols = local_kvm.columns, rows = local_kvm.rows;
    real_global_mouse_x += dx;
    real_global_mouse_y += dy;
    if (real_global_mouse_x < 0) real_global_mouse_x = 0;
    if (real_global_mouse_x >= cols * Width()) real_global_mouse_x = cols * Width() - 1;
    if (real_global_mouse_y < 0) real_global_mouse_y = 0;
    if (real_global_mouse_y >= rows * Height()) real_global_mouse_y = rows * Height() - 1;

    int bits = (d.data[6] & 0xFF) << 8;
    int key = d.data[3];
    if (key != mouse_last_key) {
        bool was = mouse_last_key & 1, now = key & 1;
        if (was && !now) bits |= 0x02;
        if (!was && now) {
            bool near = std::abs(real_global_mouse_x - last_mouse_x) <= 20 &&
                        std::abs(real_global_mouse_y - last_mouse_y) <= 20;
            if (mouse_delay != 0 && near) {
                bits |= 0x04;
                mouse_delay = 0;
            } else {
                last_mouse_x = real_global_mouse_x;
                last_mouse_y = real_global_mouse_y;
                bits |= 0x01;
                mouse_delay = 20;
            }
        }
        mouse_last_key = key;
        if (key & 4) bits |= 0x08;
        if (key & 2) bits |= 0x10;
    }
    real_global_mouse_flg = bits;
    ShareMouse(sock, real_global_mouse_x, real_global_mouse_y, bits);
}

void OnMouseText(UDPSocket* sock, const Datagram& d) {
    if (Width() <= 0 || Height() <= 0) return;
    std::string t = d.text.substr(d.text.find("MOUSE:") + 6);
    std::vector<std::string> f = Split(t, ",");
    int v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const std::string& piece = f.empty() ? std::string() : f[std::min<size_t>(i, f.size() - 1)];
        v[i] = atoi(piece.c_str());
    }
    // Within the desk's pointer space (as the mouse frames keep it).
    v[0] = Clamp(v[0], 0, std::max(local_kvm.columns, 1) * Width() - 1);
    v[1] = Clamp(v[1], 0, std::max(local_kvm.rows, 1) * Height() - 1);
    real_global_mouse_x = v[0];
    real_global_mouse_y = v[1];
    real_global_mouse_flg = v[2];
    real_x = static_cast<int>(static_cast<unsigned>(v[0]) / kvm_size.u32Width);
    real_y = static_cast<int>(static_cast<unsigned>(v[1]) / kvm_size.u32Height);
    if (PointerHere()) {
        mouse_x = (v[0] + local_kvm.columns * Width()) % Width();
        mouse_y = (v[1] + local_kvm.rows * Height()) % Height();
    }
    if (kvm_osd_mode == 0) return;

    int flags = real_global_mouse_flg;
    int wheel = static_cast<int8_t>((flags >> 8) & 0xFF);
    if (flags & 0x08)
        MiddlePress(sock);
    else if (wheel != 0)
        Wheel(sock, wheel);

    flags &= 0x17;
    if ((flags & 0x01) && PointerHere())
        Press(sock);
    else if (flags & 0x02)
        Release(sock);
    else if ((flags & 0x04) && PointerHere())
        ClickDouble(sock);
    else if (flags & 0x10) {
        if (ui_mode == 1) PanelRightPress(sock);
    } else
        Motion(sock);
}

void OnVolume(UDPSocket* sock, const Datagram& d) {
    if (kvm_osd_mode == 0) return;
    std::string t = d.text.substr(d.text.find("Volume="));
    int n = atoi(t.c_str() + 7);
    ao_volume = n;
    printf("ao_volume = %d\n", n);
    char buf[50];
    snprintf(buf, sizeof buf, "{SetAoMixWeight;-1:%d}", (n >= -50 && n <= 0) ? n : -100);
    SendText(sock, local_ip.get(), PELOX_PORT, buf);
}

void OnDragSignal(UDPSocket*, const Datagram& d) {
    if (kvm_osd_mode == 0 || ui_mode != 3) return;
    std::string t = d.text.substr(d.text.find("DragSignal="));
    int n = atoi(t.c_str() + 11);
    sel_multi = -1;
    mouse_drag = 20;
    if (n != sel_input) {
        sel_input = n;
        update_ui = 1;
    }
    jpeg_info[KVM_JPEG_SLOTS - 1].signal = sel_input;
}

}  // namespace kvm
