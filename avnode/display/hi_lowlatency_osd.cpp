// On-screen text and pictures: characters copied from the glyph strip in
// frame 10, the small font, the wait animation, raw and JPEG picture files,
// the boot logo, and the statistics text of the display.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"

namespace {

// Size in pixels of one character cell in the glyph strip. ShowString advances by the width, and
// ComposeText computes the noted area from both, so the strip and these values must change
// together.
constexpr int kGlyphW = 32, kGlyphH = 58;
constexpr size_t kJpegMax = 6220800;

// Finds the cell of a printable character. Each colour takes 174 rows, three lines of 58: codes 32
// to 64, 65 to 96, and 97 to 126. For 'b' in colour 2, x is 32 * (98 - 97) = 32 and y is 348 + 116
// = 464. For other codes it returns false and leaves x and y untouched.
bool GlyphCell(char ch, int colour, int& x, int& y) {
    const int code = static_cast<unsigned char>(ch);
    if (code < 32 || code > 126)
        return false;
    const int base = 174 * colour;
    if (code <= '@') {
        x = kGlyphW * (code - 32);
        y = base;
    } else if (code <= '`') {
        x = kGlyphW * (code - 65);
        y = base + 58;
    } else {
        x = kGlyphW * (code - 97);
        y = base + 116;
    }
    return true;
}

bool CopyWait(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, int dx, int dy, int sx, int sy, int w,
              int h) {
    if (HI35xx_IVE_DmaCopy(dst, src, dx, dy, sx, sy, static_cast<HI_U32>(w), static_cast<HI_U32>(h), HI_TRUE,
                           HI_TRUE))
        return true;
    LOW_E("HI35xx_IVE_DmaCopy failed");
    return false;
}

// Discards pictures still queued in the channel. The zero timeout makes it stop at the first empty
// poll, and the limit of 64 bounds the loop if the decoder keeps delivering.
void DrainStill(VDEC_CHN chn) {
    VIDEO_FRAME_INFO_S f;
    for (int i = 0; i < 64 && HI_MPI_VDEC_GetImage(chn, &f, 0) == HI_SUCCESS; ++i)
        HI_MPI_VDEC_ReleaseImage(chn, &f);
}

}  // namespace

// Returns -1 at the first character without a glyph or at a failed copy; the characters before it
// stay in the frame.
int ShowString(VIDEO_FRAME_INFO_S* pstFrame, const std::string& text, hiPOINT_S stPoint, int s32Color) {
    const VIDEO_FRAME_INFO_S& glyphs = Display().stVoFrmInfo[VFRM_GLYPHS];
    for (size_t i = 0; i < text.size(); ++i) {
        int gx = 0, gy = 0;
        if (!GlyphCell(text[i], s32Color, gx, gy))
            return -1;
        if (!CopyWait(*pstFrame, glyphs, stPoint.s32X + kGlyphW * static_cast<int>(i), stPoint.s32Y, gx, gy, kGlyphW,
                      kGlyphH))
            return -1;
    }
    return 0;
}

// Draws with a 12 pixel advance although each copy is 32 wide: the next character covers the
// surplus of the one before. Alignment 1 centres the text on the point, 2 ends it there, and other
// values start it there.
int ShowSmallString(VIDEO_FRAME_INFO_S* pstFrame, VIDEO_FRAME_INFO_S* pstFont, const std::string& text,
                    hiPOINT_S stPoint, int s32Color, int s32Align) {
    const int n = static_cast<int>(text.size());
    int x0 = stPoint.s32X;
    if (s32Align == 1)
        x0 = stPoint.s32X - (12 * n) / 2;
    else if (s32Align == 2)
        x0 = stPoint.s32X - 12 * n;
    // Rounded down to even, since 4:2:0 chroma covers two pixels each way. Five characters centred
    // on 101 start at 101 - 30 = 71, so at 70.
    x0 &= ~1;
    const int y0 = stPoint.s32Y & ~1;
    const VIDEO_FRAME_INFO_S& save = Display().stVoFrmInfo[VFRM_GLYPHS];
    // The last character spills 20 columns past the text, so that background is parked in the
    // glyph frame first. With x0 = 100 and three characters, the last copy covers 124 to 155, and
    // 136 to 167 is saved. Column 1888 lies right of the wait pictures, which end at 1100 + 4 *
    // 186 = 1844.
    if (!CopyWait(save, *pstFrame, 1888, 0, x0 + 12 * n, y0, 32, 28))
        return -1;
    for (int i = 0; i < n; ++i) {
        const int code = static_cast<unsigned char>(text[i]);
        if (code < 32 || code > 126)
            return -1;
        if (!CopyWait(*pstFrame, *pstFont, x0 + 12 * i, y0, 12 * (code - 32), 24 * s32Color, 32, 24))
            return -1;
    }
    // Puts the parked background back over the spill of the last character; it must follow the
    // loop.
    return CopyWait(*pstFrame, save, x0 + 12 * n, y0, 1888, 0, 32, 28) ? 0 : -1;
}

int ShowWait(VIDEO_FRAME_INFO_S* pstFrame, hiRECT_S stRect, int s32Step) {
    HI35xx_SetYUV420FrameRGB(*pstFrame, stRect, 0x000000);
    // Brings any step into 0 to 7, negative ones too: -1 gives 7, which is the fourth picture of
    // the second row, at 1658, 186.
    const int k = ((s32Step % 8) + 8) % 8;
    const int sx = 1100 + 186 * (k % 4), sy = 186 * (k / 4);
    // Centres the 64 by 64 picture in the rectangle, on even coordinates: from 100 with width 200
    // it starts at 200 - 32 = 168.
    const int dx = ((stRect.s32X + static_cast<int>(stRect.u32Width) / 2) - 32) & ~1;
    const int dy = ((stRect.s32Y + static_cast<int>(stRect.u32Height) / 2) - 32) & ~1;
    if (!HI35xx_VGS_Scale(*pstFrame, Display().stVoFrmInfo[VFRM_GLYPHS], dx, dy, 64, 64, sx, sy, 186, 186)) {
        LOW_E("Show Wait HI35xx_VGS_Scale fialed");
        return -1;
    }
    return 0;
}

// Returns 0 only if the file cannot be opened. A file that ends early still gives 1, and the rows
// read up to there stay in the frame.
int LoadYUV420Image(const char* pszPath, hiSIZE_S stSize, VIDEO_FRAME_INDEX_E enIndex) {
    const ComposeWriteScope noted;
    FILE* f = fopen(pszPath, "rb");
    if (!f) {
        LOW_E("fopen file(%s) failed!\n", pszPath);
        return 0;
    }
    const VIDEO_FRAME_S& v = Display().stVoFrmInfo[enIndex].stVFrame;
    const uint32_t stride = v.u32Stride[0];
    // The file's rows are read whole; only what lies inside the frame is kept.
    const uint32_t keepW = std::min(stSize.u32Width, stride);
    std::vector<uint8_t> row(stSize.u32Width);
    // A row outside the frame, or a plane without an address, is still read, so that the file
    // position stays right for what follows. An empty row buffer (width 0) ends the plane at once.
    auto readPlane = [&](uint8_t* base, uint32_t rows, uint32_t frameRows) {
        for (uint32_t r = 0; r < rows; ++r) {
            if (row.empty() || fread(row.data(), 1, row.size(), f) != row.size())
                return false;
            if (base && r < frameRows)
                memcpy(base + static_cast<size_t>(r) * stride, row.data(), keepW);
        }
        return true;
    };
    // The chroma plane has half the rows at the same byte width, because U and V are interleaved.
    // It is read only after a complete luma plane, as it starts right behind it.
    if (readPlane(static_cast<uint8_t*>(v.pVirAddr[0]), stSize.u32Height, v.u32Height) && stSize.u32Height > 1)
        readPlane(static_cast<uint8_t*>(v.pVirAddr[1]), stSize.u32Height / 2, v.u32Height / 2);
    fclose(f);
    return 1;
}

// Returns 0 when the file is missing, unsuitable or the same size as the one last shown. 1 means
// that decoding was tried, not that a picture appeared.
int ShowJpegImageFromFile(const char* pszPath, VIDEO_FRAME_INDEX_E enIndex, hiRECT_S stRect, int& s32Remembered) {
    const ComposeWriteScope noted;
    FILE* f = fopen(pszPath, "rb");
    if (!f)
        return 0;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    // Must come before the allocation: a failed ftell gives -1, which as size_t would be a huge
    // length.
    if (size <= 0 || static_cast<size_t>(size) > kJpegMax) {
        fclose(f);
        return 0;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    const size_t got = fread(data.data(), 1, data.size(), f);
    fclose(f);
    // The start and end markers reject a file that is still being written. The test for at least 4
    // bytes stands before the indexing, which relies on it.
    if (got != data.size() || size == s32Remembered || size < 4 || data[0] != 0xFF || data[1] != 0xD8 ||
        data[data.size() - 2] != 0xFF || data[data.size() - 1] != 0xD9)
        return 0;
    const VDEC_CHN chn = Settings().gVdecChnMax + 9;
    // Old pictures go first, otherwise GetImage below could return one of those instead of this
    // file's.
    DrainStill(chn);
    uint32_t w = 0, h = 0;
    // Looks for the baseline frame header FF C0. Height and width follow at offsets 5 and 7, high
    // byte first: 04 38 is 1080.
    for (size_t i = 0; i + 6 < data.size(); ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xC0 && i + 8 < data.size()) {
            h = (static_cast<uint32_t>(data[i + 5]) << 8) | data[i + 6];
            w = (static_cast<uint32_t>(data[i + 7]) << 8) | data[i + 8];
            break;
        }
    }
    HI35xx_COMM_VDEC_Resize(chn, w, h);
    for (int attempt = 0; attempt < 3; ++attempt) {
        VDEC_STREAM_S st;
        memset(&st, 0, sizeof st);
        st.pu8Addr = data.data();
        st.u32Len = static_cast<HI_U32>(data.size());
        st.bEndOfFrame = HI_TRUE;
        HI_S32 ret = HI_MPI_VDEC_SendStream(chn, &st, -1);
        if (ret != HI_SUCCESS) {
            LOW_E("HI_MPI_VDEC_SendStream error 0x%x", ret);
            continue;
        }
        VIDEO_FRAME_INFO_S pic;
        ret = HI_MPI_VDEC_GetImage(chn, &pic, 500);
        if (ret != HI_SUCCESS) {
            LOW_E("HI_MPI_VDEC_GetImage error 0x%x", ret);
            continue;
        }
        const bool ok = HI35xx_VGS_Scale(Display().stVoFrmInfo[enIndex], pic, stRect.s32X, stRect.s32Y, stRect.u32Width,
                                         stRect.u32Height, 0, 0, pic.stVFrame.u32Width, pic.stVFrame.u32Height);
        // Released whether or not the scaling worked, since the decoder needs its buffer back for
        // the next attempt.
        HI_MPI_VDEC_ReleaseImage(chn, &pic);
        if (ok) {
            LOW_D("Load Jpeg[%s] %d\n", pszPath, static_cast<int>(size));
            // Remembered only after success, so a failed file is tried again at the next call.
            s32Remembered = static_cast<int>(size);
            break;
        }
    }
    DrainStill(chn);
    return 1;
}

int ShowBootLogo(const char* pszPath, hiSIZE_S stSize) {
    const ComposeWriteScope noted;
    if (access(pszPath, R_OK | W_OK) != 0) {
        LOW_W("file(%s) does not exist!", pszPath);
        return 0;
    }
    if (!LoadYUV420Image(pszPath, stSize, VFRM_OUTPUT)) {
        LOW_W("file(%s) open failed!", pszPath);
        return 0;
    }
    // The logo was loaded at its own size into the top left corner of the output frame; here it is
    // stretched to the full output within that frame.
    if (!HI35xx_VGS_Scale(Display().stVoFrmInfo[VFRM_OUTPUT], Display().stVoFrmInfo[VFRM_OUTPUT], 0, 0, Pipeline().gVoSize.u32Width,
                          Pipeline().gVoSize.u32Height, 0, 0, stSize.u32Width, stSize.u32Height))
        LOW_E("HI35xx_VGS_Scale fialed");
    // Waits at most 50 * 100 ms = 5 s for the flag, then returns 1 either way.
    for (int i = 0; i < 50 && !Display().is_finishthd; ++i)
        usleep(100 * 1000);
    return 1;
}

namespace {

// A text of the display into the composition, noted where it lies.
void ComposeText(DisplayCtx& c, const std::string& text, hiPOINT_S at, int colour) {
    CatchUp(c);
    ShowString(&Composition(c), text, at, colour);
    // The area matches ShowString's cells: 14 characters give 448 by 58.
    NoteComposed(c, hiRECT_S{at.s32X, at.s32Y, static_cast<uint32_t>(kGlyphW * text.size()),
                             static_cast<uint32_t>(kGlyphH)});
}

}  // namespace

void StatisticsText(DisplayCtx& c) {
    char text[64];
    if (Pipeline().gDebugLevel == 0) {
        if (!c.everLocked && c.syncCntDown != 0) {
            snprintf(text, sizeof text, "Synchronizing...%ds", c.syncCntDown);
            // Slot 0 comes once in a cycle of 60 slots, so the count falls about once a second at
            // 60 frames per second.
            if (Pipeline().gFrameID == 0)
                --c.syncCntDown;
            ComposeText(c, text, hiPOINT_S{20, 20}, 2);
        }
        return;
    }
    const int colour = Pipeline().gb_master ? 4 : (c.locked ? 3 : 5);
    ComposeText(c, c.ownIp, hiPOINT_S{20, 20}, colour);
    if (Pipeline().gDebugLevel != 2)
        return;
    // The link speed is read only in slot 0, which spares a file read per frame; the colour is
    // kept in between.
    if (Pipeline().gFrameID == 0) {
        const std::string speed = ReadSthFile("/sys/class/net/eth0/speed", true);
        const std::string first = speed.substr(0, speed.find('\n'));
        c.ethColour = first == "10" ? 1 : first == "100" ? 2 : first == "1000" ? 3 : 0;
    }
    // lastStats packs two 16-bit counts: 0x003C003B prints R:059 and G:060.
    snprintf(text, sizeof text, "T:%02d,R:%03d,G:%03d", Pipeline().gFrameID.load(), c.lastStats & 0xFFFF,
             (c.lastStats >> 16) & 0xFFFF);
    ComposeText(c, text, hiPOINT_S{20, 78}, c.ethColour);
}

void PieceBufferText(DisplayCtx& c, int ch, int p, int expected, int slot) {
    const VIDEO_FRAME_INFO_S* ring = Display().stVpssFrmInfo[p];
    auto stamp = [&](int s) { return static_cast<int>(static_cast<uint32_t>(ring[s].stVFrame.u64pts)); };
    // Compares the full 64-bit stamp, whereas stamp() keeps only the low 32 bits.
    auto empty = [&](int s) { return ring[s].stVFrame.u64pts == kEmptySlotPts; };
    const bool trace = ch == 0 && elog_get_filter_lvl() == ELOG_LVL_VERBOSE &&
                       strncmp(elog_get_filter_kw(), "buf", 3) == 0;
    if (Pipeline().gDebugLevel != 2 && !trace)
        return;
    std::string slots;
    char cell[16];
    for (int s = 0; s < kDispRingSlots; ++s) {
        if (empty(s))
            snprintf(cell, sizeof cell, "-- ");
        else
            snprintf(cell, sizeof cell, "%02d ", stamp(s));
        slots += cell;
    }
    // Guards the indexing of the ring: any slot outside it, such as -1, is shown as an X and never
    // counts as a match.
    const bool valid = slot >= 0 && slot < kDispRingSlots;
    const bool match = valid && stamp(slot) == expected;
    if (Pipeline().gDebugLevel == 2) {
        char head[48];
        if (!valid)
            snprintf(head, sizeof head, "%02d-%02d,PTS:-1 X", ch, p);
        else
            snprintf(head, sizeof head, match ? "%02d-%02d,PTS:%02d  " : "%02d-%02d,PTS:%02d X", ch, p,
                     stamp(slot));
        // Channel 0 lands on row 136, just below the two lines of StatisticsText at 20 and 78.
        ComposeText(c, std::string(head) + " | " + slots, hiPOINT_S{20, 58 * (ch + 2) + 20}, match ? 3 : 1);
    }
    if (trace) {
        std::string line;
        char buf[96];
        snprintf(buf, sizeof buf, "[vd:%d | G:%02d | L:%02d %02d] Buf:", 0, Pipeline().gFrameID.load(),
                 static_cast<int>(Display().kodata.frame_num), c.tickDelta);
        line = buf + slots;
        if (!valid)
            line += "dma_using: -1";
        else {
            snprintf(buf, sizeof buf, match ? "(exp:%d)Exp:%02d Use:%02d\n" : "(exp:%d)Exp:%02d Use:%02d X\n",
                     c.vdecDelay[ch], expected, stamp(slot));
            line += buf;
        }
        elog_raw("%s", line.c_str());
    }
}
