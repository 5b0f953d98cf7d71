// Drawing primitives and layout geometry of the console's OSD: the pointer,
// the cell grid of a multi-window source, wall windows mapped onto the OSD,
// the position of a window inside a multi-window block and the tidying of a
// wall's window list.
#include <cstdint>
#include <string>

#include "hi35xx_comm_fun.h"
#include "kvm.h"

namespace {

// Pointer patterns, one text per row: 'B' black outline, 'W' white inside,
// anything else leaves the pixel as it is.
const char* const kArrow[16] = {
    "BB",
    "BWB",
    "BWWB",
    "BWWWB",
    "BWWWWB",
    "BWWWWWB",
    "BWWWWWWB",
    "BWWWWWWWB",
    "BWWWWWWWWB",
    "BWWWWWWWWWB",
    "BWWWWWWWWWWB",
    "BWWWWBBBBBBB",
    "BWWWB",
    "BWWB",
    "BWB",
    "BB",
};

// DrawMouse reads exactly 16 rows from either pattern and ends each row at its terminator, so rows
// may differ in length but none may be missing.
const char* const kCross[16] = {
    "      BBBB",
    "      BWWB",
    "      BWWB",
    "      BWWB",
    "      BWWB",
    "      BWWB",
    "BBBBBBBWWBBBBBBB",
    "BWWWWWWWWWWWWWWB",
    "BWWWWWWWWWWWWWWB",
    "BBBBBBBWWBBBBBBB",
    "      BWWB",
    "      BWWB",
    "      BWWB",
    "      BWWB",
    "      BWWB",
    "      BBBB",
};

unsigned Even(unsigned v) { return v & ~1u; }

void FillRect(const hiVIDEO_FRAME_INFO_S& f, unsigned x, unsigned y, unsigned w, unsigned h, COLOR_RGB_S c) {
    // Red goes into the lowest byte: r = 1, g = 2, b = 3 gives 0x030201.
    const HI_U32 rgb = static_cast<HI_U32>(c.r) | static_cast<HI_U32>(c.g) << 8 | static_cast<HI_U32>(c.b) << 16;
    HI35xx_SetYUV420FrameRGB(f, hiRECT_S{static_cast<HI_S32>(x), static_cast<HI_S32>(y), w, h}, rgb);
}

// Removes window i of the wall: later windows move one place down.
void RemoveWindow(Panel& p, int i) {
    // The five arrays describe one window per index and must move together. For the last window
    // the loop does nothing and only the count drops.
    for (int j = i; j + 1 < p.window_count; ++j) {
        p.window_source[j] = p.window_source[j + 1];
        p.window_url[j] = p.window_url[j + 1];
        p.window_rect[j] = p.window_rect[j + 1];
        p.window_osd_rect[j] = p.window_osd_rect[j + 1];
        p.window_multi[j] = p.window_multi[j + 1];
    }
    --p.window_count;
}

// Rounds to the nearest multiple of 4, with halves going up: 5 becomes 4 and 6 becomes 8. A size
// of 1 becomes 0, which makes CleanPanelWindow remove the window.
unsigned Align4(unsigned v) { return (v + 2) & ~3u; }

}  // namespace

// Only the luma plane is written, so the colour information of the picture below stays. The
// pattern's top-left corner is placed at x, y, and parts beyond the right or bottom edge are cut
// off.
void DrawMouse(const hiVIDEO_FRAME_INFO_S& frame, unsigned x, unsigned y) {
    auto* luma = static_cast<uint8_t*>(frame.stVFrame.pVirAddr[0]);
    if (!luma) return;
    const unsigned stride = frame.stVFrame.u32Stride[0];
    const unsigned width = frame.stVFrame.u32Width;
    const char* const* pattern = Records().local_kvm.frame_tool ? kCross : kArrow;
    for (unsigned r = 0; r < 16; ++r) {
        if (y + r >= OsdLayout().kvm_size.u32Height || y + r >= frame.stVFrame.u32Height) break;
        // Rows are stride bytes apart, which may be more than the visible width.
        uint8_t* row = luma + static_cast<size_t>(y + r) * stride;
        for (unsigned c = 0; pattern[r][c]; ++c) {
            if (x + c >= width) break;
            if (pattern[r][c] == 'B') row[x + c] = 0;
            if (pattern[r][c] == 'W') row[x + c] = 255;
        }
    }
}

void DrawMulti(const hiVIDEO_FRAME_INFO_S& frame, hiRECT_S rect, int columns, int rows, unsigned gap,
               COLOR_RGB_S cell_clr, COLOR_RGB_S box_clr, bool fill) {
    if (columns < 1 || rows < 1) return;
    const unsigned cols = static_cast<unsigned>(columns);
    const unsigned rws = static_cast<unsigned>(rows);
    unsigned bw = rect.u32Width;
    unsigned bh = rect.u32Height;
    if (!fill) {
        // Without fill, the block keeps 16:9 cells and shrinks in one direction. Cross-multiplying
        // avoids fractions: 800x600 with 2x2 cells compares 2304000 with 1728000, so the height
        // becomes 1728000 / 3840 = 450.
        if (1920u * rect.u32Height * cols > 1080u * rect.u32Width * rws) {
            bh = (1080u * rect.u32Width * rws) / (1920u * cols);
        } else {
            bw = (1920u * rect.u32Height * cols) / (1080u * rws);
        }
    }
    // A rectangle narrower or lower than the gaps has no room for cells
    // (the unsigned sizes would wrap): only the box is drawn.
    const bool room = bw > gap * (cols + 1) && bh > gap * (rws + 1);
    const unsigned cw = room ? Even((bw - gap * (cols + 1)) / cols) : 0;
    const unsigned ch = room ? Even((bh - gap * (rws + 1)) / rws) : 0;
    const unsigned cx = static_cast<unsigned>(rect.s32X) + rect.u32Width / 2;
    const unsigned cy = static_cast<unsigned>(rect.s32Y) + rect.u32Height / 2;
    FillRect(frame, Even(cx - bw / 2), Even(cy - bh / 2), Even(bw), Even(bh), box_clr);
    // Rounding cells down to even sizes can make the grid smaller than the box, so it is centred
    // separately. For a box of 800x450 with 2x2 cells and gap 4, cells are 394x218 and the grid is
    // 448 high.
    const unsigned ix = Even(cx - (cols * cw + gap * (cols + 1)) / 2);
    const unsigned iy = Even(cy - (rws * ch + gap * (rws + 1)) / 2);
    if (!room) return;
    for (unsigned r = 0; r < rws; ++r)
        for (unsigned k = 0; k < cols; ++k)
            FillRect(frame, ix + gap + k * (cw + gap), iy + gap + r * (ch + gap), cw, ch, cell_clr);
}

// Maps a rectangle in wall coordinates to the wall's place on the OSD. The caller must pass a
// valid panel index.
hiRECT_S GetWindowRect(int panel, hiRECT_S rect) {
    const Panel& p = Records().panels[panel];
    const unsigned W = static_cast<unsigned>(p.width);
    const unsigned H = static_cast<unsigned>(p.height);
    const hiRECT_S& o = p.osd_rect;
    // Multiplies before dividing to keep precision; a wall size of 0 gives 0 instead of a division
    // by zero. On a wall 3840 wide drawn 960 wide at x = 100, a window at 1920 lands at 480 + 100
    // = 580.
    auto scale = [](unsigned v, unsigned num, unsigned den) { return den ? (v * num) / den : 0u; };
    hiRECT_S r;
    r.s32X = o.s32X + static_cast<HI_S32>(scale(static_cast<unsigned>(rect.s32X), o.u32Width, W));
    r.s32Y = o.s32Y + static_cast<HI_S32>(scale(static_cast<unsigned>(rect.s32Y), o.u32Height, H));
    r.u32Width = scale(rect.u32Width, o.u32Width, W);
    r.u32Height = scale(rect.u32Height, o.u32Height, H);
    r = RectAndRect(r, o);
    // Odd values go up to the next even one (101 becomes 102). This comes after RectAndRect, so an
    // edge can end slightly beyond its result.
    r.s32X = (r.s32X + 1) & ~1;
    r.s32Y = (r.s32Y + 1) & ~1;
    r.u32Width = (r.u32Width + 1) & ~1u;
    r.u32Height = (r.u32Height + 1) & ~1u;
    return r;
}

// Returns the cell position, counted row by row, that the window's source has in the multi-window
// signal, or -1 if there is none or the block would not fit in the window list.
int GetMultiWindowPos(int panel, int multi, int window) {
    const Panel& p = Records().panels[panel];
    const MultiSignal& m = Records().multi_signals[multi];
    if (m.rows < 1) return -1;
    const std::string source = p.window_source[window].get();
    int pos = -1;
    for (int r = 0; r < m.rows && r < KVM_GRID_ROWS && pos < 0; ++r) {
        for (int k = 0; k < m.columns && k < KVM_GRID_COLS; ++k) {
            const int s = m.cell[r][k];
            if (s < 0 || s >= KVM_MAX_SIGNALS) continue;
            // The first matching cell wins when a source appears more than once.
            if (Records().in_signals[s].id == source) {
                pos = r * m.columns + k;
                break;
            }
        }
    }
    // The block would start at window - pos, which must not be negative. Window 5 at position 1 of
    // a 2x2 signal starts at 4 and needs at least 8 windows. The sources of the other windows are
    // not compared.
    if (pos < 0 || pos > window) return -1;
    if ((window - pos) + m.columns * m.rows > p.window_count) return -1;
    return pos;
}

void CleanPanelWindow(int panel) {
    if (panel < 0 || panel >= Records().panel_num) return;
    Panel& p = Records().panels[panel];
    const hiRECT_S wall{0, 0, static_cast<HI_U32>(p.width), static_cast<HI_U32>(p.height)};
    // Goes from the last window to the first, because RemoveWindow moves only later entries, which
    // have already been handled.
    for (int i = p.window_count - 1; i >= 0 && p.window_count > 0; --i) {
        if (i >= p.window_count) continue;
        hiRECT_S r = RectAndRect(p.window_rect[i], wall);
        r.s32X = static_cast<HI_S32>(Align4(static_cast<unsigned>(r.s32X)));
        r.s32Y = static_cast<HI_S32>(Align4(static_cast<unsigned>(r.s32Y)));
        r.u32Width = Align4(r.u32Width);
        r.u32Height = Align4(r.u32Height);
        p.window_rect[i] = r;
        const hiRECT_S& osd = p.window_osd_rect[i];
        // Tested after alignment, so a window that rounding reduced to nothing goes too.
        if (osd.u32Width == 0 || osd.u32Height == 0 || r.u32Width == 0 || r.u32Height == 0) {
            RemoveWindow(p, i);
            continue;
        }
        if (p.window_multi[i] != -1) continue;
        // Of two single windows with the same rectangle, the one with the higher index stays.
        // Later windows are already aligned at this point, so equal places compare equal; members
        // of a multi-window block are left out on both sides.
        for (int j = i + 1; j < p.window_count; ++j) {
            if (p.window_multi[j] == -1 && p.window_rect[j] == r) {
                RemoveWindow(p, i);
                break;
            }
        }
    }
}
