// The OSD page of each console frame (live windows under the translucent
// overlays, thumbnails, offers with count-downs and their expiry, volume
// bar, collaboration border, dragged source, cursor) and the marking canvas
// of the console page. Steps of the frame procedure in kvm_compose.cpp;
// display thread only.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "hi35xx_comm_fun.h"
#include "kvm_compose.h"
#include "kvm_compose_internal.h"
#include "udpsocket.h"

namespace kvmc {

namespace {

constexpr int kBlendPct = 85;
constexpr int kPreviewSlots = 10;
// Number of frames for which a slot keeps its last thumbnail when no further picture arrives.
// After that the spinner takes its place.
constexpr int kFresh = 50;

bool PointerHere() { return ConsoleState().mouse_here != 0; }

bool HasListPanel() { return Records().local_kvm.group_count > 0; }

// Draws rectangles onto the composition canvas from a base picture seen
// through a clip: the background over the whole screen, or one window's
// picture over the window's rectangle (the picture read at the matching
// offset).
struct Base {
    const VIDEO_FRAME_INFO_S* pic;
    Box clip;
    // Subtracted from canvas positions to get picture positions. For a window at x = 960, canvas
    // column 1000 reads picture column 40. The background has 0, 0.
    int ox, oy;  // canvas position of the picture's top-left corner

    void Refresh(const Box& r) const {
        // Cutting to the clip lets callers pass screen-wide rectangles for every window: each
        // window paints only its own share of them.
        const Box c = Cut(r, clip);
        Copy(Pool(kFrmComp), *pic, c.x, c.y, c.x - ox, c.y - oy, c.w, c.h);
    }
    // 85 % box layer over the base.
    void Overlay(const Box& r) const {
        const Box c = Cut(r, clip);
        Blend(Pool(kFrmComp), Pool(kFrmBox), *pic, c.x, c.y, c.x, c.y, c.x - ox, c.y - oy, c.w, c.h, kBlendPct);
    }
};

// 85 % box layer over what the composition canvas holds already.
void OverlayInPlace(const Box& r, const Box& clip) {
    // Here the canvas is both source and target, so the spinner drawn before stays visible beneath
    // the box. Since the result is written back, a second call on the same area would lay the box
    // layer over it twice.
    const Box c = Cut(r, clip);
    Blend(Pool(kFrmComp), Pool(kFrmBox), Pool(kFrmComp), c.x, c.y, c.x, c.y, c.x, c.y, c.w, c.h, kBlendPct);
}

// Label box with a count-down "%ds..." in the box layer.
void CountLabel(int bx, int by, int tx, int ty, int frames) {
    // The text goes into the box layer, not onto the canvas, so this must run before the overlay
    // of the same box. The fill removes the previous digits.
    Fill(Pool(kFrmBox), bx, by, 100, 24, Rgb(OsdLayout().bk_clr));
    char text[32];
    // 60 frames count as a second and the + 1 avoids a zero: 1740 gives 30, 59 and below give 1.
    std::snprintf(text, sizeof text, "%ds...", frames / 60 + 1);
    ShowSmallString(&Pool(kFrmBox), &Pool(kFrmSheet), text, hiPOINT_S{tx, ty}, 0, 0);
}

// Three fields together mark a waiting request. Expiry clears all three, and DrawApplyDialog tests
// the same ones.
bool ApplyPending() {
    return Records().local_kvm.apply_user != -1 && !ConsoleText(Records().local_kvm.apply_ip).empty() && Records().local_kvm.apply_source != -1;
}

bool CallPending() { return Records().local_kvm.call_user != -1 && !ConsoleText(Records().local_kvm.call_ip).empty(); }

// The record count is limited to the array size here, so loops over push_list can rely on it.
int PushCount() { return std::clamp(Records().push_num.load(), 0, KVM_MAX_PUSH); }

// The two list panel rectangles that are blended and the two that show the
// base, on the console page with the pointer here.
void ListPanelRects(Box blend[2], Box plain[2]) {
    const int W = ConsoleW();
    const int H = ConsoleH();
    int L = OsdLayout().preview_h + 24;
    if (ConsoleState().group_list_on) L += 24 * Records().local_kvm.group_count;
    blend[0] = Box{0, 0, OsdLayout().list_w, L};
    blend[1] = Box{OsdLayout().list_w, 0, W - OsdLayout().list_w, OsdLayout().preview_h};
    plain[0] = Box{0, L, OsdLayout().list_w, H - L};
    plain[1] = Box{OsdLayout().list_w, OsdLayout().preview_h, W - OsdLayout().list_w, H - OsdLayout().preview_h};
}

// Offer boxes of the collaboration page over a base.
void OfferBoxes(const Base& base, bool pushes) {
    const int W = ConsoleW();
    const int H = ConsoleH();
    // The first entry's box sets the width of the offer column even when pushes is false, so it
    // must be valid without any offers.
    const Box first = BoxOf(Records().push_list[0].rect);
    const int xr = first.x + first.w;
    int y0 = 0;
    if (pushes) {
        // Works downwards: the gap of 16 rows, then the box itself, with y0 as the top of what
        // remains. If pushes is false, y0 stays 0 and the whole column shows the base.
        for (int k = 0; k < PushCount(); ++k) {
            const Box b = BoxOf(Records().push_list[k].rect);
            base.Refresh(Box{0, y0, xr, 16});
            CountLabel(b.x + OsdLayout().list_w + 20, b.y + 104, b.x + OsdLayout().list_w + 26, b.y + 104, Records().push_list[k].timer);
            base.Overlay(b);
            y0 += 16 + b.h;
        }
    }
    const Box a = BoxOf(Records().local_kvm.apply_rect);
    base.Refresh(Box{0, y0, xr, H - y0});
    base.Refresh(Box{xr, 0, W - a.w - xr, H});
    // The right column works the same way with y1. An apply box at row 16 with 150 rows moves y1
    // to 166; a call box at row 182 then gets the 16 rows between them refreshed. With neither
    // pending, the column is base from top to bottom.
    int y1 = 0;
    if (ApplyPending()) {
        base.Refresh(Box{a.x, 0, a.w, 16});
        CountLabel(a.x + 10, a.y + 104, a.x + 16, a.y + 104, Records().local_kvm.apply_timer);
        base.Overlay(a);
        y1 = a.y + a.h;
    }
    if (CallPending()) {
        const Box c = BoxOf(Records().local_kvm.call_rect);
        base.Refresh(Box{c.x, y1, c.w, c.y - y1});
        CountLabel(c.x + 10, c.y + 104, c.x + 16, c.y + 104, Records().local_kvm.call_timer);
        base.Overlay(c);
        y1 = c.y + c.h;
    }
    base.Refresh(Box{a.x, y1, a.w, H - y1});
}

// These are the pages on which BaseLayer paints over the thumbnail slots. Elsewhere there is
// nothing to rescue.
bool ThumbnailsSaved(int page) { return page == 3 || (page == 0 && HasListPanel()); }

// The OSD frame is the scratch area here. That works because ComposePage saves and restores before
// OsdCanvas writes the frame anew.
void SaveThumbnails(bool restore) {
    for (int j = 0; j < 9; ++j) {
        const JpegInfo& s = Records().jpeg_info[j];
        // Slots without a source or without a recent picture are skipped in both directions;
        // Thumbnails draws the spinner for them if needed.
        if (s.signal == -1 || s.wait_frames <= 0) continue;
        const Box r = BoxOf(s.rect);
        if (restore)
            Copy(Pool(kFrmComp), Pool(kFrmOsd), r.x, r.y, r.x, r.y, r.w, r.h);
        else
            Copy(Pool(kFrmOsd), Pool(kFrmComp), r.x, r.y, r.x, r.y, r.w, r.h);
    }
}

void BaseLayer(int page) {
    const int W = ConsoleW();
    const int H = ConsoleH();
    const bool here = PointerHere();
    const Box screen{0, 0, W, H};
    Box blend[2];
    Box plain[2];
    ListPanelRects(blend, plain);
    // With no live windows the background picture is the base, and the function ends here without
    // the mark button.
    if (SharedDisplay().layer_num == 0) {
        const Base back{&Pool(kFrmBack), screen, 0, 0};
        if (!here || (page == 0 && !HasListPanel())) {
            Copy(Pool(kFrmComp), Pool(kFrmBack), 0, 0, 0, 0, W, H);
        } else if (page == 0) {
            for (const Box& b : blend) back.Overlay(b);
            for (const Box& b : plain) back.Refresh(b);
        } else {
            OfferBoxes(back, true);
        }
        return;
    }
    const int n = std::min(SharedDisplay().layer_num, kDispWndMax);
    for (int i = 0; i < n; ++i) {
        const Box win = BoxOf(SharedDisplay().in_layers[i].stDest);
        // A copy, so the replacement below affects this function alone and not the frame's
        // recorded choice.
        Choice c = g_frame.choice[i];
        // On a redrawn frame a window without a new picture takes the last one from its ring
        // again, provided the slot still holds one. Otherwise its former choice stands: a waiting
        // window gets the spinner, and any other kind draws nothing.
        if (c.kind != Choice::kNew && g_frame.redrawn) {
            const int newest = (SharedDisplay().vpss_index[i] + 5) % kDispRingSlots;
            if (HoldsPicture(i, newest)) c = Choice{Choice::kNew, newest};
        }
        if (c.kind == Choice::kNew) {
            const Base pic{&SharedDisplay().stVpssFrmInfo[i][c.slot], win, win.x, win.y};
            if (page == 0 && here && HasListPanel()) {
                for (const Box& b : blend) pic.Overlay(b);
                for (const Box& b : plain) pic.Refresh(b);
            } else if (page == 3) {
                // Without the pointer the incoming offers are left out, while the apply and call
                // boxes are still drawn.
                OfferBoxes(pic, here);
            } else {
                pic.Refresh(win);
            }
        } else if (c.kind == Choice::kWait) {
            // There is no picture to blend with, so the spinner is drawn first and the boxes are
            // laid over the canvas as it then stands.
            Spin(kFrmComp, win);
            if (page == 0 && here) {
                for (const Box& b : blend) OverlayInPlace(b, win);
            } else if (page == 3) {
                if (here) {
                    for (int k = 0; k < PushCount(); ++k) {
                        const Box b = BoxOf(Records().push_list[k].rect);
                        CountLabel(b.x + OsdLayout().list_w + 20, b.y + b.h / 2 + 34, b.x + OsdLayout().list_w + 25, b.y + b.h / 2 + 34,
                                   Records().push_list[k].timer);
                        OverlayInPlace(b, win);
                    }
                }
                if (ApplyPending()) OverlayInPlace(BoxOf(Records().local_kvm.apply_rect), win);
                if (CallPending()) OverlayInPlace(BoxOf(Records().local_kvm.call_rect), win);
            }
        }
    }
    // Comes after the windows, which would otherwise cover this piece in the bottom left corner.
    if (page == 0 && here && Records().local_kvm.mark_level != 0 && Records().local_kvm.mark_state == 0)
        Copy(Pool(kFrmComp), Pool(kFrmSheet), 0, H - 32, W - 64, H - 114, 32, 32);
}

// Picture area of the drag box in the box layer.
Box DragPictureArea() {
    const int H = ConsoleH();
    const int w = static_cast<int>(OsdLayout().drag_rect.u32Width);
    const int h = static_cast<int>(OsdLayout().drag_rect.u32Height);
    return Box{2, H + 20 - h, w - 4, h - 26};
}

// A selected multi-window source rules out a match, so no single source's picture gets into its
// sprite.
bool SelectedSourceIs(int source) { return source == ConsoleState().sel_input && ConsoleState().sel_multi == -1; }

void ScaleInto(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& pic, const Box& r) {
    Scale(dst, pic, r.x, r.y, r.w, r.h, 0, 0, static_cast<int>(pic.stVFrame.u32Width),
          static_cast<int>(pic.stVFrame.u32Height));
}

// A list slot beyond the group's members shows a multi-window source: the
// slot in the cornflower fill, the picture in its first cell with a source.
void MultiSlot(const VIDEO_FRAME_INFO_S& pic, const Box& r, int m) {
    // Filled before the checks, so an entry out of range still shows as a plain coloured slot.
    Fill(Pool(kFrmComp), r.x, r.y, r.w, r.h, Rgb(100, 149, 237));
    const SignalGroup& g = Records().in_groups[ConsoleState().sel_group];
    const int ms = g.multi_list[m];
    if (ms < 0 || ms >= KVM_MAX_MULTI) return;
    const MultiSignal& mw = Records().multi_signals[ms];
    const int cols = std::clamp(mw.columns, 1, 4);
    const int rows = std::clamp(mw.rows, 1, 2);
    // Cell sizes are rounded down to multiples of 4. A slot 200 wide with 3 columns has cells of
    // 64, at a step of 62 and with pictures 60 wide: the first covers columns 2 to 61, the next
    // starts at 64, and 2 pixels of fill stay between them.
    const int cw = (r.w / cols) & ~3;
    const int ch = (r.h / rows) & ~3;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            if (mw.cell[row][col] == -1) continue;
            ScaleInto(Pool(kFrmComp), pic, Box{r.x + 2 + col * (cw - 2), r.y + 2 + row * (ch - 2), cw - 4, ch - 4});
            // A slot has a single decoder picture, so the first cell with a source takes it and
            // the others keep the fill.
            return;
        }
    }
}

void Thumbnails(int page) {
    const bool here = PointerHere();
    const bool group_ok = ConsoleState().sel_group >= 0 && ConsoleState().sel_group < KVM_MAX_GROUPS;
    for (int j = 0; j < kPreviewSlots; ++j) {
        JpegInfo& s = Records().jpeg_info[j];
        // The preview decoders use the channels that follow the first gVdecChnMax ones, one for
        // each slot.
        const int chn = Settings().gVdecChnMax + j;
        // The slots show on page 3 always and on other pages with the pointer here, except slot 9,
        // which page 3 hides. Hidden slots still have their decoder emptied, and can still feed
        // the drag picture.
        const bool list_shown = (page == 3 || here) && !(j == 9 && page == 3);
        const bool active = s.state > 0 && s.signal != -1;
        const Box r = BoxOf(s.rect);
        VIDEO_FRAME_INFO_S pic;
        if (HI_MPI_VDEC_GetImage(chn, &pic, 0) == 0) {
            s.wait_frames = kFresh;
            if (active) {
                if (list_shown) {
                    const int member = j + ConsoleState().sel_signal_start;
                    const int members = group_ok ? Records().in_groups[ConsoleState().sel_group].signal_count : 0;
                    // Slots 8 and 9 do not belong to the scrolled list and skip the group test.
                    // For the others, slot plus scroll position is the member number: with 5
                    // single sources and a start of 2, slot 3 is member 5, the first multi-window
                    // source.
                    if ((group_ok && member < members) || j == 8 || j == 9) {
                        ScaleInto(Pool(kFrmComp), pic, r);
                    } else if (group_ok && member - members < Records().in_groups[ConsoleState().sel_group].multi_count) {
                        MultiSlot(pic, r, member - members);
                    }
                }
                // The same decoded picture also feeds the drag sprite in the box layer, so this
                // must happen before the picture is released.
                if (SelectedSourceIs(s.signal)) ScaleInto(Pool(kFrmBox), pic, DragPictureArea());
            }
            // Gives the picture back and then empties the queue, so the next frame starts from a
            // newly decoded picture. Each picture obtained is released exactly once.
            HI_MPI_VDEC_ReleaseImage(chn, &pic);
            while (HI_MPI_VDEC_GetImage(chn, &pic, 0) == 0) HI_MPI_VDEC_ReleaseImage(chn, &pic);
            continue;
        }
        // No picture this time: the old thumbnail stays while the count runs down, and only after
        // that may the spinner replace it.
        if (s.wait_frames > 0) {
            --s.wait_frames;
            continue;
        }
        if (!active) continue;
        if (list_shown)
            Spin(kFrmComp, r);
        if (SelectedSourceIs(s.signal)) {
            const Box d = DragPictureArea();
            Spin(kFrmBox, d);
        }
    }
}

void OsdCanvas(int page) {
    const int W = ConsoleW();
    const int H = ConsoleH();
    if (!PointerHere()) {
        Copy(Pool(kFrmOsd), Pool(kFrmComp), 0, 0, 0, 0, W, H);
    } else if (page == 0) {
        Fill(Pool(kFrmComp), W - 40, H - 110, 32, 102, Rgb(0, 0, 64));
        // The bar grows upwards from H - 8 by 2 pixels a step: a value of -10 gives 80 pixels,
        // starting at H - 88. Values above 950 draw a grey bar of the height that the value less
        // 1000 would have, so 990 also gives 80. From 101 to 950 there is no bar.
        const int v = PointerState().ao_volume;
        if (v >= -50 && v <= 100)
            Fill(Pool(kFrmComp), W - 40, H - 8 - 2 * (v + 50), 32, 2 * (v + 50), Rgb(255, 128, 0));
        else if (v > 100 && v - 950 > 0)
            Fill(Pool(kFrmComp), W - 40, H - 8 - 2 * (v - 950), 32, 2 * (v - 950), Rgb(64, 64, 64));
        Copy(Pool(kFrmOsd), Pool(kFrmComp), 0, 0, 0, 0, W, H);
    } else if (page == 3) {
        const HI_U32 green = Rgb(0, 255, 0);
        // The side bars are 32 wide, but the picture copied afterwards from (2, 2) covers them up
        // to the outer 2 columns. Copying before filling would leave thick bars over the picture.
        Fill(Pool(kFrmOsd), 0, 0, W, 2, green);
        Fill(Pool(kFrmOsd), 0, 2, 32, H - 4, green);
        Fill(Pool(kFrmOsd), W - 32, 2, 32, H - 4, green);
        Fill(Pool(kFrmOsd), 0, H - 2, W, 2, green);
        Copy(Pool(kFrmOsd), Pool(kFrmComp), 2, 2, 2, 2, W - 4, H - 4);
    } else {
        Copy(Pool(kFrmOsd), Pool(kFrmComp), 0, 0, 0, 0, W, H);
    }
}

void DragAndCursor() {
    const int W = ConsoleW();
    const int H = ConsoleH();
    const int dw = static_cast<int>(OsdLayout().drag_rect.u32Width);
    const int dh = static_cast<int>(OsdLayout().drag_rect.u32Height);
    // The sprite is centred on the pointer in the coordinates of the whole console grid, and its
    // corner is rounded down to even values.
    const int bx = (PointerState().real_global_mouse_x - dw / 2) & ~1;
    const int by = (PointerState().real_global_mouse_y - dh / 2) & ~1;
    const int sx = Records().local_kvm.pos_x * W;
    const int sy = Records().local_kvm.pos_y * H;
    // Each console shows the part of the sprite that falls on its own screen. With screens 1920
    // wide, a sprite 200 wide and the pointer at 1950, the sprite starts at 1850: screen 0 shows
    // its first 70 columns at the right edge, screen 1 the other 130 from source column 70 on.
    const Box vis = Cut(Box{bx, by, dw, dh}, Box{sx, sy, W, H});
    // Returns before the cursor too, so a screen with less than 32 columns of the sprite's box
    // draws neither.
    if (vis.w < 32 || vis.h <= 0) return;
    // A source or multi-window number past the current records does not count as a selection, and
    // the sprite is then not drawn.
    const bool selected = (ConsoleState().sel_input >= 0 && ConsoleState().sel_input < Records().in_signal_num) || (ConsoleState().sel_multi >= 0 && ConsoleState().sel_multi < Records().multi_signal_num);
    if (PointerState().mouse_drag == 20 && selected)
        Copy(Pool(kFrmOsd), Pool(kFrmBox), vis.x - sx, vis.y - sy, std::max(0, sx - bx),
             H - 4 - dh + std::max(0, sy - by), vis.w, vis.h);
    // The pointer shows on the screen it is on, up to its edges (the screen
    // holding more than half of the sprite's box was taken for it: none at
    // the first two columns and rows of a screen).
    if (PointerState().real_global_mouse_x / W == Records().local_kvm.pos_x && PointerState().real_global_mouse_y / H == Records().local_kvm.pos_y)
        DrawMouse(Pool(kFrmOsd), static_cast<unsigned>(PointerState().mouse_x), static_cast<unsigned>(PointerState().mouse_y));
}

// Removes push offer k of a neighbouring console: the later offers move up,
// the freed last place is emptied.
void RemovePeerPush(KVM& peer, int k) {
    // Four offers are the most this function handles. With a count of zero or less, nothing
    // changes.
    const int count = std::min(peer.push_count, 4);
    for (int p = k; p + 1 < count; ++p) {
        peer.push_timer[p] = peer.push_timer[p + 1];
        peer.push_source[p] = peer.push_source[p + 1];
        peer.push_state[p] = peer.push_state[p + 1];
    }
    if (count > 0) {
        peer.push_source[count - 1] = -1;
        peer.push_state[count - 1] = 0;
        peer.push_timer[count - 1] = 0;
        peer.push_count = count - 1;
    }
}

// Removes incoming push offer k: every field of each later offer but its box
// moves up one place.
void RemovePushOffer(int k) {
    const int count = PushCount();
    for (int p = k; p + 1 < count; ++p) {
        // The assignment copies the whole entry, including the rectangle. A box belongs to its
        // place on the screen and not to the offer, so it is saved and put back.
        const hiRECT_S keep = Records().push_list[p].rect;
        Records().push_list[p] = Records().push_list[p + 1];
        Records().push_list[p].rect = keep;
    }
    if (count > 0) {
        Records().push_list[count - 1].source = -1;
        Records().push_num = count - 1;
    }
}

// Runs down the time limits after the frame is drawn. Page 2 looks at calls and offers to other
// consoles, page 3 at what this console has received; on other pages nothing expires here.
void Expiry(UDPSocket* sock, int page) {
    if (page == 2) {
        bool changed = false;
        const int count = std::min(Records().local_kvm.kvm_count, KVM_MAX_KVMS);
        for (int k = 0; k < count; ++k) {
            const int idx = Records().local_kvm.kvm_list[k];
            if (idx < 0 || idx >= KVM_MAX_KVMS) continue;
            KVM& peer = Records().kvms[idx];
            // A call to a console that has not acknowledged ends as soon as its timer is below
            // 1740. An acknowledged one lasts until the timer reaches zero.
            if (peer.call_state == 1 && ((peer.call_timer < 1740 && !peer.acked) || peer.call_timer <= 0)) {
                peer.call_state = 0;
                peer.call_timer = 0;
                changed = true;
            }
            for (int p = 0; p < std::min(peer.push_count, 4); ++p) {
                // Only offers in state 3 with a timer below 1740 are considered. If the console
                // has acknowledged, the offer changes to state 1 at zero; if not, it is removed at
                // once.
                if (peer.push_state[p] != 3 || peer.push_timer[p] >= 1740) continue;
                if (peer.acked) {
                    if (peer.push_timer[p] <= 0) {
                        peer.push_state[p] = 1;
                        changed = true;
                    }
                } else {
                    RemovePeerPush(peer, p);
                    changed = true;
                    // the offer moved into place p waits for the next frame
                }
            }
        }
        // One request to redraw covers every change found in the loops.
        if (changed) ConsoleState().update_ui = 1;
        return;
    }
    if (page != 3) return;
    if (PointerHere()) {
        // Incoming offers count down only while the pointer is on this console, whereas the apply
        // and call timers below run in either case.
        for (int k = 0; k < PushCount(); ++k) {
            PushItem& item = Records().push_list[k];
            if (item.timer <= 0) {
                RemovePushOffer(k);
                QuitMode3(sock);
                // the offer moved into place k waits for the next frame
                continue;
            }
            // Without live windows, a redraw is requested whenever the shown second is about to
            // change: a timer of 120 reads 3 seconds, and 119, after the decrement, reads 2.
            if (SharedDisplay().layer_num == 0 && item.timer % 60 == 0) ConsoleState().update_ui = 1;
            --item.timer;
        }
    }
    if (ApplyPending()) {
        if (Records().local_kvm.apply_timer <= 0) {
            // Clears the fields that ApplyPending tests, so the request is gone before QuitMode3
            // is called.
            Records().local_kvm.apply_user = -1;
            Records().local_kvm.apply_source = -1;
            SetConsoleText(Records().local_kvm.apply_ip, "");
            QuitMode3(sock);
        } else {
            if (SharedDisplay().layer_num == 0 && Records().local_kvm.apply_timer % 60 == 0) ConsoleState().update_ui = 1;
            --Records().local_kvm.apply_timer;
        }
    }
    if (CallPending()) {
        if (Records().local_kvm.call_timer <= 0) {
            Records().local_kvm.call_user = -1;
            SetConsoleText(Records().local_kvm.call_ip, "");
            QuitMode3(sock);
        } else {
            if (SharedDisplay().layer_num == 0 && Records().local_kvm.call_timer % 60 == 0) ConsoleState().update_ui = 1;
            --Records().local_kvm.call_timer;
        }
    }
}

// The encoder node of this screen's position: the position's source id up
// to its first '-'.
std::string MarkTarget() {
    // Position limits match a grid of two rows and four columns, so an odd position cannot read
    // outside target.
    const int row = std::clamp(Records().local_kvm.pos_y, 0, 1);
    const int col = std::clamp(Records().local_kvm.pos_x, 0, 3);
    const std::string id = ConsoleText(Records().local_kvm.target[row][col]);
    // Without a '-' the search yields npos and substr returns the whole text; "node-3" gives
    // "node".
    return id.substr(0, id.find('-'));
}

}  // namespace

// Builds one frame in a fixed order. The thumbnails are rescued around the base layer, new ones
// are drawn over it, and the finished canvas goes to the OSD frame. Sprite and cursor are added
// there and not to the composition canvas, so they leave no trace in the next frame. Expiry comes
// last, after the current timers have been shown.
void ComposePage(UDPSocket* sock) {
    const int page = ConsoleState().ui_mode;
    const bool save = ThumbnailsSaved(page);
    if (save) SaveThumbnails(false);
    if (page == 0 || page == 3) BaseLayer(page);
    if (save) SaveThumbnails(true);
    Thumbnails(page);
    if (page == 1) {
        if (FollowPointer()) ConsoleState().update_ui = 1;  // the page is drawn again around the window
        DraggedWindowFrame();
    }
    OsdCanvas(page);
    DragAndCursor();
    Expiry(sock, page);
}

// Draws straight into the OSD frame, without the composition canvas. The live picture comes first,
// then the tool palette, then the frame or pointer message, with the cursor on top.
void MarkCanvas(UDPSocket* sock) {
    const int W = ConsoleW();
    const int H = ConsoleH();
    const int n = std::min(SharedDisplay().layer_num, kDispWndMax);
    for (int i = 0; i < n; ++i) {
        const Box win = BoxOf(SharedDisplay().in_layers[i].stDest);
        const Choice& c = g_frame.choice[i];
        if (c.kind == Choice::kWait)
            Spin(kFrmOsd, win);
        else if (c.kind == Choice::kNew)
            Copy(Pool(kFrmOsd), SharedDisplay().stVpssFrmInfo[i][c.slot], win.x, win.y, 0, 0, W, H);
    }
    LocalKVM& k = Records().local_kvm;
    if (k.mark_state == 1) {
        // The palette's base piece must come first, because the pieces after it are laid over
        // parts of it.
        Copy(Pool(kFrmOsd), Pool(kFrmSheet), 0, H - 268, W - 64, H - 350, 64, 268);
        Copy(Pool(kFrmOsd), Pool(kFrmSheet), 0, H - 32, W - 128, H - 114, 32, 32);
        Copy(Pool(kFrmOsd), Pool(kFrmSheet), 0, H - 64, W - 128 + 64 * (k.mark_on ? 1 : 0), H - 146, 32, 32);
        // Source and target move by the same 32 rows per index, so the marked form of an entry
        // falls exactly on its plain one. Width index 2 lands at row H - 192. The colours work
        // alike in the column to the right.
        Copy(Pool(kFrmOsd), Pool(kFrmSheet), 0, H - 256 + 32 * k.mark_width_index, W - 128,
             H - 338 + 32 * k.mark_width_index, 32, 32);
        Copy(Pool(kFrmOsd), Pool(kFrmSheet), 32, H - 256 + 32 * k.mark_color_index, W - 96,
             H - 338 + 32 * k.mark_color_index, 32, 32);
    }
    // This page shows no thumbnails, but their decoders go on delivering; the pictures of all ten
    // slots are dropped here.
    DiscardPreviews(kPreviewSlots);
    // From here on the code concerns the pointer, so a console whose screen it is not on has
    // finished.
    if (PointerState().real_global_mouse_x / W != k.pos_x || PointerState().real_global_mouse_y / H != k.pos_y) return;
    const int mx = PointerState().mouse_x;
    const int my = PointerState().mouse_y;
    // Acts only when the pointer is away from the stored point. Without the frame tool that is the
    // last position sent, so a resting pointer sends nothing.
    if (k.mark_state == 2 && (mx != k.frame_x || my != k.frame_y)) {
        if (!k.frame_tool) {
            char text[100];
            std::snprintf(text, sizeof text, "{ToPt;%d;%d,%d}", k.mark_level, mx & ~1, my & ~1);
            const std::string ip = MarkTarget();
            in_addr addr{};
            // Only a real node address: "0.0.0.0" is no source, and a text
            // that is no address must not become a broadcast.
            if (sock && inet_pton(AF_INET, ip.c_str(), &addr) == 1 && addr.s_addr != 0)
                sock->SendTo(ip.c_str(), kMarkPort, text, static_cast<long>(std::strlen(text)));
            k.frame_x = mx;
            k.frame_y = my;
        } else {
            // With the frame tool the stored point stays put as one corner, and the pointer,
            // shifted by 8, is the opposite one. Minimum and absolute difference let the frame be
            // drawn in any direction: a corner at 300 and a pointer at 100 give x = 108 and a
            // width of 192.
            const int x = std::min(k.frame_x, mx + 8) & ~1;
            const int y = std::min(k.frame_y, my + 8) & ~1;
            const int w = std::abs(k.frame_x - mx - 8) & ~1;
            const int h = std::abs(k.frame_y - my - 8) & ~1;
            // Rounding to even values can reduce a side to 0, and such a frame is not drawn.
            if (w > 0 && h > 0)
                HI35xx_VGS_Rect(Pool(kFrmOsd), x, y, static_cast<HI_U32>(w), static_cast<HI_U32>(h),
                                static_cast<HI_U32>(k.mark_width), static_cast<HI_U32>(k.mark_color));
        }
    }
    DrawMouse(Pool(kFrmOsd), static_cast<unsigned>(mx), static_cast<unsigned>(my));
}

}  // namespace kvmc
