// The panel page of the OSD by pointer: the user's panel list, windows
// selected, moved, resized, brought forward, sent back and deleted, sources
// dropped into a wall, the wall buttons (clear, scenes, whole wall, dock
// layouts, free layout) and the scene list.
#include <algorithm>

#include "hi35xx_comm_fun.h"
#include "kvm_internal.h"

namespace kvm {

namespace {

// A button takes 39 pixels of each 50-pixel slot, so an 11-pixel gap between neighbours answers to
// no press.
constexpr int kButtonW = 39;
constexpr int kButtonPitch = 50;
constexpr int kSceneRowH = 32;

int ScreenW() { return static_cast<int>(OsdLayout().kvm_size.u32Width); }
int Right(const hiRECT_S& r) { return r.s32X + static_cast<int>(r.u32Width); }
int Bottom(const hiRECT_S& r) { return r.s32Y + static_cast<int>(r.u32Height); }

// Checks sel_panel against both the record count and the array size, so callers only need a null
// test. It is worked out anew on each call and follows a change of sel_panel at once.
Panel* Selected() { return ConsoleState().sel_panel >= 0 && ConsoleState().sel_panel < Records().panel_num && ConsoleState().sel_panel < KVM_MAX_PANELS ? &Records().panels[ConsoleState().sel_panel] : nullptr; }

// A camera id ("...-IPCn") compares by its address with "-0" appended.
std::string IpcForm(const std::string& id) {
    return id.find("IPC") != std::string::npos ? Before(id, '-') + "-0" : id;
}

// Both ids go through IpcForm, so camera ids that reduce to the same form count as one source and
// the first matching signal wins. Returns -1 when no listed signal matches.
int SourceOfWindow(const Panel& P, int w) {
    std::string id = IpcForm(P.window_source[w].get());
    for (int i = 0; i < Records().in_signal_num && i < KVM_MAX_SIGNALS; ++i)
        if (IpcForm(Records().in_signals[i].id) == id) return i;
    return -1;
}

// The windows of w's multi-window group: first index and size (w alone for
// a single source or a group that does not fit).
void GroupOf(const Panel& P, int w, int& first, int& size) {
    // Set before any test, so each early return leaves the caller with the single window w.
    first = w;
    size = 1;
    int m = P.window_multi[w];
    if (m < 0 || m >= Records().multi_signal_num) return;
    // Looks the position up through sel_panel rather than P, so P must be the selected panel. With
    // w = 7 at position 2 of a 2 x 2 group, first becomes 5 and size 4.
    int pos = GetMultiWindowPos(ConsoleState().sel_panel, m, w);
    if (pos < 0) return;
    first = w - pos;
    size = Records().multi_signals[m].columns * Records().multi_signals[m].rows;
}

// Moves windows [first, first + size) to the given place; the others keep their order.
void MoveBlock(Panel& P, int first, int size, bool to_end) {
    int n = P.window_count;
    // One rotation serves all the parallel arrays. With five windows, first = 1 and size = 2,
    // to_end gives the order 0 3 4 1 2, otherwise 1 2 0 3 4. For to_end, first + size must not
    // exceed window_count.
    auto move = [&](auto* a) {
        if (to_end)
            std::rotate(a + first, a + first + size, a + n);
        else
            std::rotate(a, a + first, a + first + size);
    };
    // An index means the same window in all of these arrays, so each must turn by the same amount;
    // a new per-window array has to be added here too.
    move(P.window_source);
    move(P.window_url);
    move(P.window_osd_rect);
    move(P.window_rect);
    move(P.window_multi);
}

// The value of dock is 0 for the whole wall, 1 to dock_count for a dock layout and 100 for the
// free layout; the drop and drag code branches on the same numbers.
void ViewChosen(UDPSocket* sock, Panel& P, int dock) {
    P.dock_sel = dock;
    ConsoleState().sel_item = 1;
    SetPreview(sock);
    ConsoleState().update_ui = 1;
}

// Returns true only when the press is used up; on false PanelPress goes on to the picture, the
// buttons and the scene list. A user with a single panel has no list to open.
bool PanelListPress(UDPSocket* sock) {
    if (Records().local_kvm.panel_count <= 1) return false;
    int x = PointerState().mouse_x, y = PointerState().mouse_y, L = OsdLayout().list_w, P = OsdLayout().preview_h;
    if (x <= ScreenW() - L) return false;
    if (y > P && y <= P + 23) {
        ConsoleState().panel_list_on = !ConsoleState().panel_list_on;
        ConsoleState().sel_item = 1;
        ConsoleState().update_ui = 1;
        return true;
    }
    if (!ConsoleState().panel_list_on) return false;
    for (int i = 0; i < Records().local_kvm.panel_count && i < KVM_MAX_PANELS; ++i) {
        // Rows repeat every 24 pixels below the header strip and take 23 of them. With P = 200,
        // row 0 covers y 225 to 247 and row 1 covers 249 to 271.
        if (!(y > P + 24 + 24 * i && y <= P + 47 + 24 * i)) continue;
        if (i == Records().local_kvm.panel_pos) return false;
        Records().local_kvm.panel_pos = i;
        // panel_pos counts within the user's own list, while sel_panel indexes Records().panels;
        // panel_list translates one into the other.
        ConsoleState().sel_panel = Records().local_kvm.panel_list[i];
        // Must follow the change of sel_panel, because Selected() reads it. The last window is the
        // topmost one; a panel without windows gives -1.
        ConsoleState().sel_window = Selected() ? Selected()->window_count - 1 : -1;
        ConsoleState().sel_item = 1;
        ConsoleState().panel_list_on = 0;
        ConsoleState().scene_on = 0;
        SetPreview(sock);
        ConsoleState().update_ui = 1;
        return true;
    }
    return false;
}

void PicturePress(UDPSocket* sock, Panel& P) {
    int x = PointerState().mouse_x, y = PointerState().mouse_y;
    const hiRECT_S& o = P.osd_rect;
    int before = ConsoleState().sel_window;
    bool started = false;
    int hit = -1;
    // Later windows lie above earlier ones, so the search runs from the end and the first hit is
    // the one the user sees.
    for (int w = P.window_count - 1; w >= 0 && hit < 0; --w)
        if (PtInRect(P.window_osd_rect[w], x, y)) hit = w;
    if (hit >= 0) {
        ConsoleState().sel_window = ConsoleState().del_window = hit;
        // A window whose source is not in the signal list can be selected but starts no drag,
        // since everything below depends on s.
        int s = SourceOfWindow(P, hit);
        if (s >= 0) {
            ConsoleState().sel_input = s;
            ConsoleState().sel_multi = P.window_multi[hit];
            PointerState().move_flg = 0;
            PointerState().resize_flg = 0;
            PointerState().mouse_drag = 1;
            // Moving and resizing need right 8 and the free layout (100). In other layouts the
            // press only selects the window and its source.
            if ((P.rights & 8) && P.dock_sel == 100) {
                hiRECT_S r = P.window_osd_rect[hit];
                int first = hit, size = 1;
                GroupOf(P, hit, first, size);
                if (size > 1) {
                    const MultiSignal& m = Records().multi_signals[P.window_multi[hit]];
                    // A group is handled as one rectangle: its first window's place, widened by
                    // the column count and heightened by the row count.
                    r = P.window_osd_rect[first];
                    r.u32Width *= static_cast<unsigned>(m.columns);
                    r.u32Height *= static_cast<unsigned>(m.rows);
                }
                int dw = static_cast<int>(o.u32Width), dh = static_cast<int>(o.u32Height);
                if (dw > 0 && dh > 0) {
                    // Where the window was grabbed, converted from screen to wall pixels. On a
                    // wall 3840 wide shown 960 wide, a press 30 pixels right of the window's left
                    // edge gives 120.
                    PointerState().move_bk_x = P.width * (x - r.s32X) / dw;
                    PointerState().move_bk_y = P.height * (y - r.s32Y) / dh;
                }
                // Edges are bits: 1 left, 2 right, 4 top, 8 bottom, so a corner is a sum such as 5
                // for top left or 10 for bottom right. At 50 pixels or less the 24-pixel edge
                // zones would leave almost nothing to grab for a move, so small windows can only
                // be moved.
                if (r.u32Width > 50 && r.u32Height > 50) {
                    if (x <= r.s32X + 24)
                        PointerState().resize_flg = 1;
                    else if (x >= Right(r) - 24)
                        PointerState().resize_flg = 2;
                    if (y <= r.s32Y + 24)
                        PointerState().resize_flg += 4;
                    else if (y >= Bottom(r) - 24)
                        PointerState().resize_flg += 8;
                }
                PointerState().move_flg = PointerState().resize_flg == 0;
                PointerState().window_moved = 0;
                started = true;
            }
        }
    } else {
        // A press beside all windows falls back to the topmost one, or to -1 when there are none.
        ConsoleState().sel_window = P.window_count - 1;
    }
    // Pressing the window already selected sends nothing again unless it starts a move or resize.
    if (ConsoleState().sel_window != before || started) {
        SetPreview(sock);
        SetPanelAudio(sock, ConsoleState().sel_panel, ConsoleState().sel_window);
        ConsoleState().update_ui = 1;
    }
    // Puts the focus on the wall. DropIntoWall refuses to add a source in this state, while
    // DeleteFocusedWindow requires it.
    ConsoleState().sel_item = 1;
}

bool ButtonPress(UDPSocket* sock, Panel& P) {
    int x = PointerState().mouse_x, y = PointerState().mouse_y;
    const hiRECT_S& o = P.osd_rect;
    if (!(y > Bottom(o) + 4 && y <= Bottom(o) + 43)) return false;
    // The clear button hangs on the right edge and is tested first, so it wins where a narrow
    // picture makes it overlap the others.
    if ((P.rights & 16) && x >= Right(o) - kButtonW && x < Right(o)) {
        ClearPanel(sock, ConsoleState().sel_panel);
        return true;
    }
    // Buttons are packed from the left, and one the user has no right to takes no slot. With all
    // rights and two dock layouts the offsets are 0 scenes, 50 whole wall, 100 and 150 docks, 200
    // free layout.
    int bx = o.s32X;
    auto at = [&](int b) { return x > b && x <= b + kButtonW; };
    if (P.rights & 1) {
        if (at(bx)) {
            ConsoleState().scene_on = !ConsoleState().scene_on;
            if (ConsoleState().scene_on) {
                ConsoleState().group_list_on = 0;
                GetSceneNames(sock, ConsoleState().sel_panel);
            }
            ConsoleState().update_ui = 1;
            return true;
        }
        bx += kButtonPitch;
    }
    if (P.rights & 2) {
        if (at(bx)) return ViewChosen(sock, P, 0), true;
        bx += kButtonPitch;
    }
    if (P.rights & 4) {
        // bx moves on with every dock button, which leaves it at the slot of the free layout
        // button tested next.
        for (int n = 1; n <= P.dock_count; ++n, bx += kButtonPitch)
            if (at(bx)) return ViewChosen(sock, P, n), true;
    }
    if ((P.rights & 8) && at(bx)) return ViewChosen(sock, P, 100), true;
    return false;
}

// Rows filled on the current page: 10 scenes, 4 rows and a start of 8 give 2. The lower bound of 0
// covers a start beyond the end of the list.
int VisibleScenes(const Panel& P) { return std::max(0, std::min(P.scene_rows, P.scene_count - P.scene_start)); }

// The scene row under the pointer, -1 for none.
int SceneRowAt(const Panel& P, int y) {
    int dy = P.osd_rect.s32Y;
    for (int i = 0; i < VisibleScenes(P); ++i)
        if (y > dy + kSceneRowH * i && y <= dy + kSceneRowH * i + 31) return i;
    return -1;
}

bool InSceneList(const Panel& P, int x, int y) {
    const hiRECT_S& o = P.osd_rect;
    // The list lies left of the picture and shares its height, so the two areas never claim the
    // same press.
    return (P.rights & 1) && ConsoleState().scene_on && x > o.s32X - OsdLayout().list_w && x < o.s32X && y > o.s32Y && y < Bottom(o);
}

void SceneListPress(UDPSocket* sock, Panel& P) {
    int x = PointerState().mouse_x, y = PointerState().mouse_y;
    const hiRECT_S& o = P.osd_rect;
    int dx = o.s32X, L = OsdLayout().list_w;
    // The tests below compare with the saved selection, not with what sel_scene holds on entry.
    P.sel_scene = ConsoleState().saved_sel_scene;
    if (y < Bottom(o) - 31) {
        int i = SceneRowAt(P, y);
        if (i < 0) return;
        int q = P.scene_start + i;
        if (q < 0 || q >= KVM_MAX_SCENES) return;
        // Deleting takes two presses: the first selects the row and fetches the scene, the next
        // deletes it if it lands in the rightmost 31 pixels. Elsewhere on a selected row nothing
        // happens.
        if (q == P.sel_scene) {
            if (x >= dx - 31) {
                DeleteScene(sock, ConsoleState().sel_panel, P.scenes[q].name.get());
                P.sel_scene = -1;
            }
            return;
        }
        P.sel_scene = q;
        GetScene(sock, ConsoleState().sel_panel, P.scenes[q].name.get());
        ConsoleState().update_ui = 1;
        return;
    }
    // The bottom strip holds 32-pixel buttons from the left: page back, page on, edit name, save
    // new; delete all sits at the right end. With dx = 300 and L = 200 they end at x 131, 163, 195
    // and 227, and delete all starts at 269.
    if (x <= dx - L + 31) {
        if (P.scene_start != 0) {
            P.scene_start = std::max(0, P.scene_start - P.scene_rows);
            ConsoleState().update_ui = 1;
        }
    } else if (x <= dx - L + 63) {
        // Pages on only if a further scene exists: 10 scenes in 4 rows go from 0 to 4 to 8 and
        // stop there.
        if (P.scene_start + P.scene_rows < P.scene_count) {
            P.scene_start += P.scene_rows;
            ConsoleState().update_ui = 1;
        }
    } else if (x <= dx - L + 95) {
        // The name can be edited only while the selected scene is on the visible page.
        if (P.sel_scene >= P.scene_start && P.sel_scene < P.scene_start + VisibleScenes(P)) {
            ConsoleState().scene_name_edit = 1;
            ConsoleState().update_ui = 1;
        }
    } else if (x <= dx - L + 127) {
        if (P.scene_count <= KVM_MAX_SCENES - 1) SaveScene(sock, ConsoleState().sel_panel, NewSceneName(), "New Scene");
    } else if (x >= dx - 31) {
        DeleteAllScenes(sock, ConsoleState().sel_panel);
    }
}

// ---- drops ----

std::string DropUrl(const InSignal& s, const hiRECT_S& r) {
    // Takes the main stream only when both sides exceed the limit, so exactly 960 x 540 still uses
    // sub_url. The rectangle is in wall pixels, not screen pixels.
    return r.u32Width > 960 && r.u32Height > 540 ? s.url : s.sub_url;
}

void AddWindow(Panel& P, const hiRECT_S& rect, const std::string& id, const std::string& url, int multi,
               bool whole_wall) {
    // On a full panel the window is silently left out. Otherwise it goes to the end of the arrays,
    // on top of the rest.
    if (P.window_count >= KVM_MAX_WINDOWS) return;
    int i = P.window_count;
    P.window_rect[i] = rect;
    P.window_osd_rect[i] = whole_wall ? P.osd_rect : GetWindowRect(ConsoleState().sel_panel, rect);
    P.window_source[i] = id;
    P.window_url[i] = url;
    P.window_multi[i] = multi;
    P.window_count = i + 1;
}

// Splits length `len` into n parts: each ends at the rounded share, each
// size rounded down to a multiple of 4.
std::vector<std::pair<int, int>> Spans(unsigned len, int n) {
    std::vector<std::pair<int, int>> v;
    double step = static_cast<double>(len) / n;
    int at = 0;
    for (int k = 0; k < n; ++k) {
        // What rounding cuts off passes to the next part, because each part starts where the last
        // one ended. A length of 1000 in 3 parts gives sizes 332, 332 and 336.
        int size = (static_cast<int>((k + 1) * step + 0.5) - at) & ~3;
        v.emplace_back(at, size);
        at += size;
    }
    return v;
}

void AddMultiWindows(Panel& P, const hiRECT_S& T) {
    const MultiSignal& m = Records().multi_signals[ConsoleState().sel_multi];
    // Keeps Spans from dividing by zero.
    if (m.columns <= 0 || m.rows <= 0) return;
    auto rows = Spans(T.u32Height, m.rows), cols = Spans(T.u32Width, m.columns);
    for (int k = 0; k < m.rows && k < KVM_GRID_ROWS; ++k)
        for (int j = 0; j < m.columns && j < KVM_GRID_COLS; ++j) {
            hiRECT_S r{T.s32X + cols[j].first, T.s32Y + rows[k].first, static_cast<unsigned>(cols[j].second),
                       static_cast<unsigned>(rows[k].second)};
            // Cells are added row by row, and one without a valid signal still gets a window,
            // because GroupOf expects columns * rows windows in a row.
            int s = m.cell[k][j];
            if (s >= 0 && s < Records().in_signal_num)
                AddWindow(P, r, Records().in_signals[s].id, DropUrl(Records().in_signals[s], r), ConsoleState().sel_multi, false);
            else
                AddWindow(P, r, "10.10.10.10-0",
                          P.dock_sel == 0 ? "udp://224.168.10.10:10000" : "udp://224.168.10.10:30000", ConsoleState().sel_multi,
                          false);
        }
}

// The target of a drop in wall pixels; false when the pointer is on no cell.
bool DropTarget(const Panel& P, hiRECT_S& T) {
    const hiRECT_S& o = P.osd_rect;
    unsigned pw = static_cast<unsigned>(P.width), ph = static_cast<unsigned>(P.height);
    // A picture of zero size must not cause a division by zero below.
    unsigned dw = o.u32Width ? o.u32Width : 1, dh = o.u32Height ? o.u32Height : 1;
    int x = PointerState().mouse_x, y = PointerState().mouse_y;
    if (P.dock_sel == 0) {
        T = hiRECT_S{0, 0, pw, ph};
        return true;
    }
    if (P.dock_sel == 100) {
        int w = static_cast<int>(OsdLayout().drag_rect.u32Width), h = static_cast<int>(OsdLayout().drag_rect.u32Height);
        // Centres the dragged rectangle on the pointer and pushes it back inside the picture. With
        // the picture at x 100, 960 wide, a 240-wide rectangle and the pointer at 120, left
        // becomes 100; on a 3840-wide wall that is position 0, width 960.
        int left = std::max(o.s32X, std::min(x - w / 2, Right(o) - w));
        int top = std::max(o.s32Y, std::min(y - h / 2, Bottom(o) - h));
        hiRECT_S r = RectAndRect(hiRECT_S{left, top, OsdLayout().drag_rect.u32Width, OsdLayout().drag_rect.u32Height}, o);
        T = hiRECT_S{static_cast<int>(static_cast<unsigned>(r.s32X - o.s32X) * pw / dw),
                     static_cast<int>(static_cast<unsigned>(r.s32Y - o.s32Y) * ph / dh), r.u32Width * pw / dw,
                     r.u32Height * ph / dh};
        return true;
    }
    // Dock cells are stored in wall pixels, so the pointer is converted first. Where cells of the
    // chosen layout overlap, the higher index wins.
    int wx = (x - o.s32X) * P.width / static_cast<int>(dw), wy = (y - o.s32Y) * P.height / static_cast<int>(dh);
    for (int c = std::min(P.dock_pos_count, KVM_MAX_DOCK_POS) - 1; c >= 0; --c)
        if (P.dock_of_pos[c] == P.dock_sel && PtInRect(P.dock_pos[c], wx, wy)) {
            T = P.dock_pos[c];
            return true;
        }
    return false;
}

bool DropIntoWall(UDPSocket* sock, Panel& P) {
    bool single = ConsoleState().sel_multi == -1 && ConsoleState().sel_input >= 0 && ConsoleState().sel_input < Records().in_signal_num;
    bool multi = ConsoleState().sel_multi >= 0 && ConsoleState().sel_multi < Records().multi_signal_num;
    // Returning false leaves the release to the later handlers in PanelDrop; true ends it, even
    // when no window was added.
    if (!(single || multi) || P.dock_sel == -1 || P.window_count > KVM_MAX_WINDOWS - 1 ||
        !PtInRect(P.osd_rect, PointerState().mouse_x, PointerState().mouse_y) || ConsoleState().sel_item == 1)
        return false;
    // Uses up the drag: another release fails the sel_item test above until something else is
    // selected.
    ConsoleState().sel_item = 1;
    hiRECT_S T{};
    // A drop between the cells of a dock layout adds nothing, and it must not
    // delete the window of an earlier press either.
    if (!DropTarget(P, T)) return true;
    if (multi) {
        AddMultiWindows(P, T);
    } else {
        const InSignal& s = Records().in_signals[ConsoleState().sel_input];
        AddWindow(P, T, s.id, DropUrl(s, T), -1, P.dock_sel == 0);
    }
    SetWindows(sock, ConsoleState().sel_panel);
    return true;
}

void DeleteFocusedWindow(UDPSocket* sock, Panel& P) {
    if (!(ConsoleState().sel_item == 1 && ConsoleState().sel_window >= 0 && ConsoleState().sel_window < P.window_count)) return;
    if (ConsoleState().del_window < 0 || ConsoleState().del_window >= P.window_count) return;
    int first = ConsoleState().del_window, size = 1;
    GroupOf(P, ConsoleState().del_window, first, size);
    // Width 0 marks a window as deleted, and a group goes as a whole. The arrays and window_count
    // are not closed up here before SetWindows is called.
    for (int w = first; w < first + size && w < P.window_count; ++w) P.window_rect[w].u32Width = 0;
    SetWindows(sock, ConsoleState().sel_panel);
    ConsoleState().del_window = ConsoleState().sel_window = -1;
}

}  // namespace

void PanelPress(UDPSocket* sock) {
    // Comes before Selected() because it may switch the panel.
    if (PanelListPress(sock)) return;
    Panel* P = Selected();
    if (!P) return;
    if (PtInRect(P->osd_rect, PointerState().mouse_x, PointerState().mouse_y)) return PicturePress(sock, *P);
    if (ButtonPress(sock, *P)) return;
    if (InSceneList(*P, PointerState().mouse_x, PointerState().mouse_y)) SceneListPress(sock, *P);
}

void PanelDoublePress(UDPSocket* sock) {
    Panel* P = Selected();
    if (!P) return;
    if (ConsoleState().sel_window >= 0 && ConsoleState().sel_window < P->window_count && PtInRect(P->window_osd_rect[ConsoleState().sel_window], PointerState().mouse_x, PointerState().mouse_y)) {
        int first = ConsoleState().sel_window, size = 1;
        GroupOf(*P, ConsoleState().sel_window, first, size);
        // Brings the window or its whole group to the top and keeps the selection on the same
        // window: of 6 windows, with a group of 2 at 1 and window 2 selected, the offset is 1 and
        // the new index 5.
        if (first + size < P->window_count) {
            int offset = ConsoleState().sel_window - first;
            MoveBlock(*P, first, size, true);
            ConsoleState().sel_window = P->window_count - size + offset;
        }
        SetWindows(sock, ConsoleState().sel_panel);
        ConsoleState().update_ui = 1;
        return;
    }
    if (!InSceneList(*P, PointerState().mouse_x, PointerState().mouse_y)) return;
    int i = SceneRowAt(*P, PointerState().mouse_y);
    if (i < 0) return;
    int q = P->scene_start + i;
    if (q < 0 || q >= KVM_MAX_SCENES) return;
    P->sel_scene = q;
    CallScene(sock, ConsoleState().sel_panel, P->scenes[q].name.get());
    ConsoleState().update_ui = 1;
}

void PanelRightPress(UDPSocket* sock) {
    Panel* P = Selected();
    // Window 0 is already at the very back, so there is nothing to send back.
    if (!P || ConsoleState().sel_window < 1 || ConsoleState().sel_window >= P->window_count) return;
    if (!PtInRect(P->window_osd_rect[ConsoleState().sel_window], PointerState().mouse_x, PointerState().mouse_y)) return;
    int first = ConsoleState().sel_window, size = 1;
    GroupOf(*P, ConsoleState().sel_window, first, size);
    if (first > 0) {
        MoveBlock(*P, first, size, false);
        // The block now starts at 0, so the selected window's index is its offset within the
        // group.
        ConsoleState().sel_window -= first;
    }
    SetWindows(sock, ConsoleState().sel_panel);
    ConsoleState().update_ui = 1;
}

void PanelDrop(UDPSocket* sock) {
    Panel* P = PointerHere() ? Selected() : nullptr;
    // The end of a move or resize must be caught first, or the same release could go on to the
    // drop and delete steps.
    if (P && (PointerState().move_flg || PointerState().resize_flg) && ConsoleState().sel_window >= 0 && P->dock_sel == 100) {
        SetWindows(sock, ConsoleState().sel_panel);
        return;
    }
    if (P && DropIntoWall(sock, *P)) return;
    if (DropOnCell(sock)) return;
    // Deletion comes last, only when neither the wall nor a cell took the release.
    if (P) DeleteFocusedWindow(sock, *P);
}

}  // namespace kvm
