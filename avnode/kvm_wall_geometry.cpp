// Wall geometry used by the wall requests and replies: a wall rectangle on
// the OSD, a window's place inside its multi-window source, and the tidying
// of a wall's window list. Weak: the OSD drawing unit carries the same
// routines, and its definitions take precedence when it is linked.
#include "hi35xx_comm_fun.h"
#include "kvm.h"

namespace {

unsigned Even(unsigned v) { return (v + 1) & ~1u; }
int Even(int v) { return (v + 1) & ~1; }
unsigned Four(unsigned v) { return (v + 2) & ~3u; }
int Four(int v) { return (v + 2) & ~3; }

void RemoveWindow(Panel& P, int i) {
    for (int j = i; j + 1 < P.window_count; ++j) {
        P.window_source[j] = P.window_source[j + 1];
        P.window_url[j] = P.window_url[j + 1];
        P.window_rect[j] = P.window_rect[j + 1];
        P.window_osd_rect[j] = P.window_osd_rect[j + 1];
        P.window_multi[j] = P.window_multi[j + 1];
    }
    --P.window_count;
}

}  // namespace

__attribute__((weak)) hiRECT_S GetWindowRect(int panel, hiRECT_S rect) {
    const Panel& P = panels[panel];
    unsigned W = static_cast<unsigned>(P.width), H = static_cast<unsigned>(P.height);
    const hiRECT_S& o = P.osd_rect;
    auto scale = [](unsigned v, unsigned num, unsigned den) { return den ? v * num / den : 0u; };
    hiRECT_S r{o.s32X + static_cast<int>(scale(static_cast<unsigned>(rect.s32X), o.u32Width, W)),
               o.s32Y + static_cast<int>(scale(static_cast<unsigned>(rect.s32Y), o.u32Height, H)),
               scale(rect.u32Width, o.u32Width, W), scale(rect.u32Height, o.u32Height, H)};
    r = RectAndRect(r, o);
    return hiRECT_S{Even(r.s32X), Even(r.s32Y), Even(r.u32Width), Even(r.u32Height)};
}

__attribute__((weak)) int GetMultiWindowPos(int panel, int multi, int window) {
    const Panel& P = panels[panel];
    const MultiSignal& m = multi_signals[multi];
    if (m.rows < 1) return -1;
    int p = -1;
    for (int r = 0; r < m.rows && r < KVM_GRID_ROWS && p < 0; ++r)
        for (int k = 0; k < m.columns && k < KVM_GRID_COLS && p < 0; ++k) {
            int s = m.cell[r][k];
            if (s < 0 || s >= KVM_MAX_SIGNALS) continue;
            if (P.window_source[window] == in_signals[s].id) p = r * m.columns + k;
        }
    if (p < 0 || p > window) return -1;
    if (window - p + m.columns * m.rows > P.window_count) return -1;
    return p;
}

__attribute__((weak)) void CleanPanelWindow(int panel) {
    if (panel < 0 || panel >= panel_num || panel >= KVM_MAX_PANELS) return;
    Panel& P = panels[panel];
    hiRECT_S wall{0, 0, static_cast<unsigned>(P.width), static_cast<unsigned>(P.height)};
    for (int i = P.window_count - 1; i >= 0 && P.window_count > 0; --i) {
        hiRECT_S r = RectAndRect(P.window_rect[i], wall);
        r = hiRECT_S{Four(r.s32X), Four(r.s32Y), Four(r.u32Width), Four(r.u32Height)};
        P.window_rect[i] = r;
        const hiRECT_S& o = P.window_osd_rect[i];
        if (o.u32Width == 0 || o.u32Height == 0 || r.u32Width == 0 || r.u32Height == 0) {
            RemoveWindow(P, i);
            continue;
        }
        if (P.window_multi[i] != -1) continue;
        for (int j = i + 1; j < P.window_count; ++j)
            if (P.window_multi[j] == -1 && P.window_rect[j] == r) {
                RemoveWindow(P, i);
                break;
            }
    }
}
