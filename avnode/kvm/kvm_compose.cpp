// Per-frame console compositing: the display thread calls LowLatencyKvmMode
// once per pass while KVM mode is on. Each call waits for the vertical sync
// and turns the console state into that frame of the output: window
// pictures, lock screen with login box, OSD canvas and page, marking canvas,
// the shared-pointer screen states and the per-frame count-downs.
//
// Runs on the display thread only; the console state is shared with the
// console threads without a lock (single-word stores). All pixel work goes
// through the DMA, IVE and VGS engines.
#include "kvm_compose.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "board_dev.h"
#include "display_console.h"
#include "elog.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "kvm.h"
#include "kvm_compose_internal.h"
#include "mpp.h"
#include "singleton.h"
#include "udpsocket.h"

namespace kvmc {

// ---- small helpers over the engines ----

HI_U32 Rgb(HI_U8 r, HI_U8 g, HI_U8 b) {
    // Red ends up in the lowest byte and blue in the third, so Rgb(0, 0, 64) gives 0x400000 and
    // Rgb(0, 255, 255) gives 0xFFFF00.
    return static_cast<HI_U32>(r) | static_cast<HI_U32>(g) << 8 | static_cast<HI_U32>(b) << 16;
}

HI_U32 Rgb(const COLOR_RGB_S& c) { return Rgb(c.r, c.g, c.b); }

VIDEO_FRAME_INFO_S& Pool(int slot) { return SharedDisplay().stVoFrmInfo[slot]; }

void Fill(const VIDEO_FRAME_INFO_S& f, int x, int y, int w, int h, HI_U32 rgb) {
    // Clipping can leave an empty or negative size. It must be dropped before the cast, since -4
    // would become a huge unsigned width. The other drawing helpers keep the same rule, so callers
    // may pass such sizes.
    if (w <= 0 || h <= 0) return;
    RECT_S r{x, y, static_cast<HI_U32>(w), static_cast<HI_U32>(h)};
    HI35xx_SetYUV420FrameRGB(f, r, rgb);
}

void Copy(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, int dx, int dy, int sx, int sy, int w, int h) {
    if (w <= 0 || h <= 0) return;
    HI35xx_IVE_DmaCopy(dst, src, dx, dy, sx, sy, static_cast<HI_U32>(w), static_cast<HI_U32>(h), HI_TRUE, HI_TRUE);
}

// dst = pct % of src1 + the rest of src2.
void Blend(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& s1, const VIDEO_FRAME_INFO_S& s2, int dx, int dy,
           int s1x, int s1y, int s2x, int s2y, int w, int h, int pct) {
    if (w <= 0 || h <= 0) return;
    HI35xx_IVE_Add(dst, s1, s2, dx, dy, s1x, s1y, s2x, s2y, static_cast<HI_U32>(w), static_cast<HI_U32>(h), HI_TRUE,
                   HI_TRUE, static_cast<HI_U32>(pct));
}

void Scale(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, int dx, int dy, int dw, int dh, int sx, int sy,
           int sw, int sh) {
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    HI35xx_VGS_Scale(dst, src, dx, dy, static_cast<HI_U32>(dw), static_cast<HI_U32>(dh), sx, sy,
                     static_cast<HI_U32>(sw), static_cast<HI_U32>(sh));
}

// Intersection of two boxes, with right and bottom edges exclusive: boxes that only touch have no
// overlap. An empty result has zero width and height, which the drawing helpers ignore.
Box Cut(const Box& a, const Box& b) {
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w);
    const int y1 = std::min(a.y + a.h, b.y + b.h);
    if (x1 <= x0 || y1 <= y0) return Box{x0, y0, 0, 0};
    return Box{x0, y0, x1 - x0, y1 - y0};
}

Box BoxOf(const hiRECT_S& r) {
    return Box{r.s32X, r.s32Y, static_cast<int>(r.u32Width), static_cast<int>(r.u32Height)};
}

void Spin(int slot, const Box& b) {
    if (b.w <= 0 || b.h <= 0) return;
    // wait_p grows by one per completed frame, so dividing by 10 holds each animation step for ten
    // frames.
    ShowWait(&Pool(slot), hiRECT_S{b.x, b.y, static_cast<HI_U32>(b.w), static_cast<HI_U32>(b.h)}, Compositor().wait_p / 10);
}

int ConsoleW() { return static_cast<int>(OsdLayout().kvm_size.u32Width); }
int ConsoleH() { return static_cast<int>(OsdLayout().kvm_size.u32Height); }
int OutW() { return static_cast<int>(Pipeline().gVoSize.u32Width); }
int OutH() { return static_cast<int>(Pipeline().gVoSize.u32Height); }

bool MultiScreen() { return Records().local_kvm.columns * Records().local_kvm.rows > 1; }

// ---- the window picture rings ----

FrameState g_frame;
// Whether a ring slot holds a picture of the scaler that must be given back.
static bool s_held[kDispWndMax][kDispRingSlots];

void ReleaseSlot(int i, int slot) {
    // The flag makes a second release harmless: a picture goes back to the scaler once, and a slot
    // that was never filled is left alone.
    if (!s_held[i][slot]) return;
    HI_MPI_VPSS_ReleaseChnFrame(kWndVpssGrpBase + i, 0, &SharedDisplay().stVpssFrmInfo[i][slot]);
    s_held[i][slot] = false;
}

// Gives every held picture back and forgets the backlog. vpss_index may stay where it is, because
// slots are found relative to it.
void ResetRings() {
    for (int i = 0; i < kDispWndMax; ++i) {
        for (int s = 0; s < kDispRingSlots; ++s) ReleaseSlot(i, s);
        Compositor().vpss_get_num[i] = 0;
    }
    Compositor().wait_p = 0;
}

bool HoldsPicture(int i, int slot) { return s_held[i][slot]; }

// Drains scaler group 10 + i into the ring. False when the scaler delivered
// a picture of the wrong size: it is resized and the frame ends.
static bool DrainWindow(int i) {
    const WND_INFO_S& w = SharedDisplay().in_layers[i];
    hiSIZE_S need;
    // With the OSD on and is_new_mode clear, the scaler must deliver the full console size;
    // otherwise it delivers the size of the window on the output.
    if (ConsoleState().kvm_osd_mode != 0 && !Compositor().is_new_mode) {
        need = OsdLayout().kvm_size;
    } else {
        need.u32Width = w.stDest.u32Width;
        need.u32Height = w.stDest.u32Height;
    }
    // A window the scaler cannot serve shows nothing; its pictures go back
    // at once and the frame goes on (ending it would stop every count-down).
    auto give_back = [i]() {
        VIDEO_FRAME_INFO_S pic;
        while (!SharedDisplay().is_finishthd && HI_MPI_VPSS_GetChnFrame(kWndVpssGrpBase + i, 0, &pic, 0) == 0)
            HI_MPI_VPSS_ReleaseChnFrame(kWndVpssGrpBase + i, 0, &pic);
        return true;
    };
    if (need.u32Width == 0 || need.u32Height == 0) return give_back();  // no area
    while (!SharedDisplay().is_finishthd) {
        const int slot = SharedDisplay().vpss_index[i];
        VIDEO_FRAME_INFO_S pic;
        std::memset(&pic, 0, sizeof pic);
        // The timeout of 0 makes this a poll: the loop takes whatever is ready and ends at the
        // first failed get, without holding up the frame.
        if (HI_MPI_VPSS_GetChnFrame(kWndVpssGrpBase + i, 0, &pic, 0) != 0) break;
        if (pic.stVFrame.u32Width != need.u32Width || pic.stVFrame.u32Height != need.u32Height) {
            // The wrongly sized picture goes back before the new size is requested. If the request
            // is accepted, false ends the pass before drawing and count-downs; if it is refused,
            // the window is drained and the pass goes on.
            HI_MPI_VPSS_ReleaseChnFrame(kWndVpssGrpBase + i, 0, &pic);
            int refused = Singleton<HimppMaster>::getInstance()->SetScaleSize(kWndVpssGrpBase + i, 0, need);
            elog_output(ELOG_LVL_DEBUG, "LOW", __FILE__, __func__, __LINE__, "set Vpss size %d, %d%s",
                        static_cast<int>(need.u32Width), static_cast<int>(need.u32Height),
                        refused ? " refused" : "");
            if (refused) return give_back();
            return false;
        }
        // The slot about to receive first gives back what it still holds.
        ReleaseSlot(i, slot);
        SharedDisplay().stVpssFrmInfo[i][slot] = pic;
        s_held[i][slot] = true;
        // vpss_index names the next slot to write, so the newest picture lies one step behind it.
        // ChooseWindowPicture relies on this.
        SharedDisplay().vpss_index[i] = (slot + 1) % kDispRingSlots;
        ++Compositor().vpss_get_num[i];
        // EndOfFrame takes one off per pass. While this is above zero, a window with nothing new
        // keeps its last picture; at zero it changes to the wait animation.
        SharedDisplay().get_vpss[i] = 120;
    }
    return true;
}

// The picture window i shows in this frame: the newest of a backlog of three
// or more, otherwise the oldest not yet shown. Pictures that can no longer be
// shown go back to the scaler.
static Choice ChooseWindowPicture(int i) {
    Choice c;
    const int idx = SharedDisplay().vpss_index[i];
    int n = Compositor().vpss_get_num[i];
    if (n <= 0) {
        // kKeep makes the drawing code skip the window, so what the output frame already holds
        // stays visible.
        c.kind = SharedDisplay().get_vpss[i] > 0 ? Choice::kKeep : Choice::kWait;
        return c;
    }
    int slot;
    if (n >= 3) {
        // In a ring of six slots, five steps forward are one step back, which is the newest
        // picture. A change of kDispRingSlots must change this 5 as well. Setting n to 0 drops the
        // older backlog and so keeps the delay short.
        slot = (idx + 5) % kDispRingSlots;
        n = 0;
    } else {
        // Steps back by the backlog to the oldest unshown picture. With six slots, idx 1 and n 2,
        // this is (1 + 6 - 2) % 6 = 5; slot 0 stays pending and n becomes 1.
        slot = (idx + kDispRingSlots - n) % kDispRingSlots;
        n -= 1;
    }
    Compositor().vpss_get_num[i] = n;
    // Keep the shown picture and the n newer ones not yet shown.
    for (int s = 0; s < kDispRingSlots; ++s) {
        const int age = (slot - s + kDispRingSlots) % kDispRingSlots;  // 0: shown, >0 older
        // Distance forward from the shown slot. With slot 5 shown, n 1 and six slots, slot 0 is 1
        // ahead and is kept, while slot 4 is 5 ahead and is released.
        const int ahead = (s - slot + kDispRingSlots) % kDispRingSlots;
        const bool keep = age == 0 || (ahead >= 1 && ahead <= n);
        if (!keep) ReleaseSlot(i, s);
    }
    c.kind = Choice::kNew;
    c.slot = slot;
    return c;
}

// The window rectangle cut to the output screen, inset by 2 pixels unless
// the console drives an extender receiver.
static Box ClippedToScreen(const Box& win) {
    const Box screen = Records().local_kvm.ast_output ? Box{0, 0, OutW(), OutH()} : Box{2, 2, OutW() - 4, OutH() - 4};
    return Cut(win, screen);
}

static void PlainVideo(int i, const Choice& c) {
    const Box win = BoxOf(SharedDisplay().in_layers[i].stDest);
    // In state 3 on a multi-screen console, the outer 2 pixels hold the frame drawn by
    // PointerScreens, so video must not cover them.
    const bool inset = ConsoleState().mouse_here == 3 && MultiScreen() && !Records().local_kvm.ast_output;
    const Box area = inset ? Cut(win, Box{2, 2, OutW() - 4, OutH() - 4}) : win;
    if (c.kind == Choice::kWait) {
        Spin(kFrmOut, area);
    } else if (c.kind == Choice::kNew) {
        // The source offset equals the part cut off at the left and top, so the picture is cropped
        // and not shifted: a window at x 0 cut to x 2 is read from column 2.
        Copy(Pool(kFrmOut), SharedDisplay().stVpssFrmInfo[i][c.slot], area.x, area.y, area.x - win.x, area.y - win.y, area.w, area.h);
    }
}

// ---- lock screen ----

static void LockScreenFrame() {
    const int W = ConsoleW();
    const int H = ConsoleH();
    // The page shown is the one composed in the previous pass. The first pass after locking only
    // composes and sets state 2; later passes show the finished page, then compose the next one.
    if (ConsoleState().lock_state == 2) {
        Scale(Pool(kFrmOut), Pool(kFrmOsd), 0, 0, OutW(), OutH(), 0, 0, W, H);
        // Read again because a console thread may have cleared the lock during the scaling;
        // storing 2 unconditionally would lock the screen again.
        if (ConsoleState().lock_state != 0) ConsoleState().lock_state = 2;
    } else {
        ConsoleState().lock_state = 2;
    }
    Copy(Pool(kFrmOsd), Pool(kFrmBack), 0, 0, 0, 0, W, H);
    if (ConsoleState().kvm_osd_mode == 0 || ConsoleState().ui_mode == 3) return;

    const Box r = BoxOf(OsdLayout().login_rect);
    Fill(Pool(kFrmBox), r.x, r.y, r.w, r.h, Rgb(0, 0, 64));
    const int err = ConsoleState().error_flg ? 1 : 0;
    // error_flg selects the source strip, row 0 when clear and row 24 when set. The strips are
    // list_w wide, sit at the right edge of the sheet and are centred in the box.
    Copy(Pool(kFrmBox), Pool(kFrmSheet), W / 2 - OsdLayout().list_w / 2, r.y + 30, W - OsdLayout().list_w, 24 * err, OsdLayout().list_w, 24);
    // Mixes 75 % box with 25 % background. The input fields are drawn after this, straight into
    // the page, so they stay opaque.
    Blend(Pool(kFrmOsd), Pool(kFrmBox), Pool(kFrmBack), r.x, r.y, r.x, r.y, r.x, r.y, r.w, r.h, 75);

    const bool naming = ConsoleState().type_name != 0;
    const std::string name = ConsoleText(ConsoleState().user_name).substr(0, kLoginTextMax);
    // Only the length of the password is used for drawing, cut to the same limit as the name.
    const std::string stars(std::min(ConsoleText(ConsoleState().user_password).size(), kLoginTextMax), '*');
    // type_name tells which field has the input: the name field when it is set, the password field
    // otherwise. That field gets the selection colour and the other text style.
    Fill(Pool(kFrmOsd), W / 2 - 100, r.y + 74, 200, 32, Rgb(naming ? OsdLayout().sel_clr : OsdLayout().bk_clr));
    ShowSmallString(&Pool(kFrmOsd), &Pool(kFrmSheet), name, hiPOINT_S{W / 2, r.y + 76}, naming ? 1 : 0, 1);
    Fill(Pool(kFrmOsd), W / 2 - 100, r.y + 126, 200, 32, Rgb(naming ? OsdLayout().bk_clr : OsdLayout().sel_clr));
    ShowSmallString(&Pool(kFrmOsd), &Pool(kFrmSheet), stars, hiPOINT_S{W / 2, r.y + 128}, naming ? 0 : 1, 1);
}

// ---- shared-pointer screen states (no OSD) ----

static void PointerScreens() {
    // Entering a screen takes several passes: state 1 builds the page in kFrmOsd, state 2 copies
    // it to the output, and state 3 then updates the output directly. With windows present, state
    // 1 lasts until one of them has a new picture.
    const bool multi = MultiScreen();
    const int w = OutW();
    const int h = OutH();
    if (ConsoleState().mouse_here == 1 && multi) {
        if (Records().local_kvm.ast_output) {
            Copy(Pool(kFrmOsd), Pool(kFrmBack), 0, 0, 0, 0, w, h);
        } else {
            const HI_U32 green = Rgb(0, 255, 0);
            Fill(Pool(kFrmOsd), 0, 0, w, 2, green);
            // The side bars are 32 pixels wide, but the background copied below covers all except
            // the outer 2 pixels, leaving a thin green frame.
            Fill(Pool(kFrmOsd), 0, 2, 32, h - 4, green);
            Fill(Pool(kFrmOsd), w - 32, 2, 32, h - 4, green);
            Fill(Pool(kFrmOsd), 0, h - 2, w, 2, green);
            Copy(Pool(kFrmOsd), Pool(kFrmBack), 2, 2, 2, 2, w - 4, h - 4);
        }
        printf("-------- mouse_here 1set vo bg-------\n");
    }
    if (ConsoleState().mouse_here == 2 && multi) {
        // Shows the page built in an earlier pass in one copy, so its construction is never
        // visible on the output.
        Copy(Pool(kFrmOut), Pool(kFrmOsd), 0, 0, 0, 0, w, h);
        ConsoleState().mouse_here = 3;
    }
    if (SharedDisplay().layer_num == 0) {
        // Without windows there is no picture to wait for, so the page, already built above, can
        // be shown in the next pass.
        if (ConsoleState().mouse_here == 1) ConsoleState().mouse_here = 2;
        const int mh = ConsoleState().mouse_here;
        if (mh == 0 || !multi) {
            Scale(Pool(kFrmOut), Pool(kFrmBack), 0, 0, w, h, 0, 0, ConsoleW(), ConsoleH());
        } else if (mh == 3 && !Records().local_kvm.ast_output) {
            Scale(Pool(kFrmOut), Pool(kFrmBack), 2, 2, w - 4, h - 4, 2, 2, ConsoleW() - 4, ConsoleH() - 4);
        }
        return;
    }
    // With no fade running and no page under construction, the pictures were already drawn by
    // PlainVideo or are left as they are.
    if (PointerState().glTran == 0 && !(multi && (ConsoleState().mouse_here == 1 || ConsoleState().mouse_here == 2))) return;
    const int n = std::min(SharedDisplay().layer_num, kDispWndMax);
    for (int i = 0; i < n; ++i) {
        const Choice& c = g_frame.choice[i];
        const Box win = BoxOf(SharedDisplay().in_layers[i].stDest);
        const Box clip = ClippedToScreen(win);
        const int mh = ConsoleState().mouse_here;
        // Used below as the percentage of the old content. It falls by one per pass: above 84 the
        // old image stands untouched, at 84 the new picture gets 16 %, and its share then grows.
        const int tran = PointerState().glTran;
        if (c.kind == Choice::kWait) {
            if (mh == 1 && multi)
                Spin(kFrmOut, clip);
            continue;
        }
        if (c.kind != Choice::kNew) continue;
        const VIDEO_FRAME_INFO_S& pic = SharedDisplay().stVpssFrmInfo[i][c.slot];
        if (mh == 0 || !multi) {
            if (tran <= 84)
                Blend(Pool(kFrmOut), Pool(kFrmOut), pic, win.x, win.y, win.x, win.y, 0, 0, win.w, win.h, tran);
        } else if (mh == 1) {
            if (tran == 0)
                Copy(Pool(kFrmOsd), pic, clip.x, clip.y, clip.x - win.x, clip.y - win.y, clip.w, clip.h);
            else if (tran <= 84)
                Blend(Pool(kFrmOsd), Pool(kFrmOsd), pic, clip.x, clip.y, clip.x, clip.y, clip.x - win.x,
                      clip.y - win.y, clip.w, clip.h, tran);
            ConsoleState().mouse_here = 2;
        } else if (mh == 3) {
            if (tran <= 84)
                Blend(Pool(kFrmOut), Pool(kFrmOut), pic, clip.x, clip.y, clip.x, clip.y, clip.x - win.x,
                      clip.y - win.y, clip.w, clip.h, tran);
        }
    }
}

// ---- OSD display ----

static void OsdFrame(UDPSocket* sock) {
    bool redraw_step = true;
    // Shows the page finished earlier. When a redraw is pending this is skipped, and the output
    // keeps its last image for this pass.
    if (ConsoleState().kvm_osd_mode == 2 && !ConsoleState().update_ui) {
        Scale(Pool(kFrmOut), Pool(kFrmOsd), 0, 0, OutW(), OutH(), 0, 0, ConsoleW(), ConsoleH());
        // A console thread may have closed the OSD during the scaling. Setting mode 2 below would
        // then open it again.
        if (ConsoleState().kvm_osd_mode == 0) redraw_step = false;
    }
    g_frame.redrawn = false;
    if (redraw_step) {
        ConsoleState().kvm_osd_mode = 2;
        if (ConsoleState().update_ui) {
            DrawOSD();
            ConsoleState().update_ui = 0;
            // True only in a pass that ran DrawOSD; it is cleared above at the start of each OSD
            // frame.
            g_frame.redrawn = true;
        }
    }
    if (ConsoleState().ui_mode == 0 && Records().local_kvm.mark_state != 0 && Records().local_kvm.mark_level != 0 && SharedDisplay().layer_num > 0)
        MarkCanvas(sock);
    else
        ComposePage(sock);
}

// ---- end of frame ----

static void CountDown(int& v, bool shown) {
    if (v <= 0) return;
    // Tested before the decrement, so a timer started at 120 asks for a redraw at 120 and at 60.
    // The request is served by OsdFrame in the next pass.
    if (shown && v % 60 == 0) ConsoleState().update_ui = 1;
    --v;
}

// Empties the decoder channels from gVdecChnMax upwards without waiting, so that pictures nobody
// took do not stay in the decoder.
void DiscardPreviews(int count) {
    for (int j = 0; j < count; ++j) {
        VIDEO_FRAME_INFO_S pic;
        while (HI_MPI_VDEC_GetImage(Settings().gVdecChnMax + j, &pic, 0) == 0) HI_MPI_VDEC_ReleaseImage(Settings().gVdecChnMax + j, &pic);
    }
}

// All timers here count completed passes, not time. A pass that ends early in DrainWindow does not
// reach them.
static void EndOfFrame() {
    ++Compositor().wait_p;
    if (PointerState().mouse_delay > 0) --PointerState().mouse_delay;
    if (PointerState().glTran > 0) --PointerState().glTran;
    const bool shown = ConsoleState().kvm_osd_mode != 0 && ConsoleState().ui_mode == 2;
    const int count = std::min(Records().local_kvm.kvm_count, KVM_MAX_KVMS);
    for (int k = 0; k < count; ++k) {
        const int idx = Records().local_kvm.kvm_list[k];
        // kvm_list entries index the peer table, so values outside it are skipped before the
        // access.
        if (idx < 0 || idx >= KVM_MAX_KVMS) continue;
        KVM& peer = Records().kvms[idx];
        CountDown(peer.call_timer, shown);
        const int pushes = std::min(peer.push_count, 4);
        for (int p = 0; p < pushes; ++p) CountDown(peer.push_timer[p], shown);
    }
    DiscardPreviews(9);
    for (int i = 0; i < kDispWndMax; ++i)
        if (SharedDisplay().get_vpss[i] > 0) --SharedDisplay().get_vpss[i];
    ++Board().delay_num;
    // The equality clears is_delay once, as the count passes 150. A flag set later stays until
    // delay_num starts again from a lower value.
    if (Board().delay_num == 150) Board().is_delay = 0;
}

}  // namespace kvmc

using namespace kvmc;

void LowLatencyKvmMode(UDPSocket* sock, void* frameSync) {
    // 1. vertical sync
    if (SharedDisplay().irqfd >= 0) board_read(SharedDisplay().irqfd, &SharedDisplay().kodata, sizeof SharedDisplay().kodata);

    // 2. frame slot, as the display computes it outside KVM mode
    uint32_t m1 = 1;
    uint32_t m2 = 1;
    int32_t delta = 0;
    // The master, or a call without sync data, keeps the neutral values 1, 1 and 0, so its frame
    // number follows the local vertical sync alone.
    if (!Pipeline().gb_master && frameSync) {
        TransMit t;
        std::memcpy(&t, frameSync, sizeof t);
        // A zero divisor would crash the division below, and a zero multiplier would pin the slot
        // at 0; both are replaced by 1.
        m1 = t.m1 ? t.m1 : 1;
        m2 = t.m2 ? t.m2 : 1;
        delta = t.tick_delta;
    }
    // Gives a slot from 0 to 59. With frame_num 125, m1 2, delta 7 and m2 1 it is (62 + 7 + 60) %
    // 60 = 9. The added 60 does not change the remainder but offsets a small negative delta.
    Pipeline().gFrameID = static_cast<int>(m2 * (SharedDisplay().kodata.frame_num / m1 + static_cast<uint32_t>(delta) + 60u) % 60u);

    // 3. window pictures
    const int windows = std::min(SharedDisplay().layer_num, kDispWndMax);
    // True when nothing has to be mixed with or laid over the video, so each picture can go
    // straight to the output. Otherwise the mode step below decides what to do with the choices.
    const bool plain = !Pipeline().gbBk_on && ConsoleState().lock_state == 0 && ConsoleState().kvm_osd_mode == 0 && PointerState().glTran == 0 &&
                       !((ConsoleState().mouse_here == 1 || ConsoleState().mouse_here == 2) && MultiScreen());
    // Clears all windows, not only the active ones, so no choice of the previous pass can point to
    // a slot released since.
    for (int i = 0; i < kDispWndMax; ++i) g_frame.choice[i] = Choice{};
    for (int i = 0; i < windows && !SharedDisplay().is_finishthd; ++i) {
        // All windows are drained before the mode step, because PointerScreens reads their choices
        // from g_frame.
        if (!DrainWindow(i)) return;
        g_frame.choice[i] = ChooseWindowPicture(i);
        if (plain) PlainVideo(i, g_frame.choice[i]);
    }

    // 4. mode
    if (Pipeline().gbBk_on) {
        // The plain colour takes precedence over the lock screen, which in turn takes precedence
        // over the OSD and the pointer screens.
        Fill(Pool(kFrmOut), 0, 0, OutW(), OutH(), Rgb(0, 255, 255));
    } else if (ConsoleState().lock_state != 0) {
        LockScreenFrame();
    } else if (ConsoleState().kvm_osd_mode == 0) {
        PointerScreens();
    } else {
        OsdFrame(sock);
    }

    // 5. end of frame
    EndOfFrame();
}
