// The display thread's own state and the steps of its pass, shared by the
// display's units and its tests.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "elog.h"
#include "hi_lowlatency.h"

class CommandMap;
class CommandMap_Pelox;
class SoftwareConfig;
class UDPSocket;

#define LOW_TAG "LOW"
#define LOW_LOG(level, ...) elog_output(level, LOW_TAG, "hi_lowlatency.cpp", __func__, __LINE__, __VA_ARGS__)
#define LOW_A(...) LOW_LOG(ELOG_LVL_ASSERT, __VA_ARGS__)
#define LOW_E(...) LOW_LOG(ELOG_LVL_ERROR, __VA_ARGS__)
#define LOW_W(...) LOW_LOG(ELOG_LVL_WARN, __VA_ARGS__)
#define LOW_I(...) LOW_LOG(ELOG_LVL_INFO, __VA_ARGS__)
#define LOW_D(...) LOW_LOG(ELOG_LVL_DEBUG, __VA_ARGS__)

// Guards what the display thread and the distribution threads hand each
// other: the per-channel window tables with vpss_update, the visible pieces
// (out_cuts, cuts_num), dma_offset and the picture rings stVpssFrmInfo. The
// display holds it while it publishes a layout and while it takes and
// copies the windows' pictures; a distribution thread while it takes its
// tables and empties its windows' rings, and while it widens their pieces.
extern pthread_mutex_t l_displock;

// A display thread ends (the distribution threads started by the display
// thread were counted when they were started).
void DisplayThreadEnded();

// The scrolling subtitle.
struct SubTitle {
    bool bReady = false;  // loaded at least once
    bool bSaved = false;  // frame 4 holds a strip for the locked output
    bool bEnable = false;
    bool bMove = false;
    int s32TitleAllowed = 0;  // kEnTitleOSD
    int s32WallId = 0;
    int s32StepsPerSec = 30;
    int s32Step = 0;          // pixels per step
    int s32Cycle = 0;         // seconds for one pass over the wall
    int s32ExtraWidth = 0;    // columns added to reach 64
    int s32ExtraHeight = 0;   // rows added to reach 128
    int s32WallLength = 0;
    int s32PosX = 0;
    int s32PosY = 0;
    int s32Height = 0;
    int s32TextWidth = 0;
    int s32FontSize = 0;
    uint32_t u32FontColor = 0;
    uint32_t u32BandColor = 0;
    int s32Transparent = 0;
    int s32TextStart = 0;
    int s32Offset = 0;
    std::string strDirection;
    std::string strText;
    std::string strSync;  // "[wall id]MakeZero"
};

// Reloads the subtitle record and its text picture (./osd1.yuv); the band
// frame gets the band colour over w x h.
void UploadSubtitleParams(SubTitle* pstTitle, hiSIZE_S stBand);
// Fills the record from the settings as UploadSubtitleParams does, without
// touching frames (display set-up).
void InitSubtitleParams(SubTitle* pstTitle);

// The display thread's private state.
struct DisplayCtx {
    std::shared_ptr<CommandMap> cmd;
    std::shared_ptr<CommandMap_Pelox> pelox;
    std::shared_ptr<SoftwareConfig> cfg;
    hiSIZE_S vo{1920, 1080};  // output size W x H

    // Layering.
    int prevCount = -1;

    // Slot bookkeeping: chosen slot of this frame and displayed slot of the
    // previous frame per window position and decoder channel (-1 none).
    int chosen[kDispWndMax][kDispVdecMax];
    int shown[kDispWndMax][kDispVdecMax];
    int vdecDelay[kDispVdecMax];
    int textColour = 1;  // of the per-piece buffer text
    int expected = 0;    // expected slot of the last choice

    // Frame sync.
    uint32_t m1 = 1, m2 = 1;
    int32_t tickDelta = 0;
    int32_t swing = 0, prevSwing = 0;
    uint32_t unchanged = 0;
    bool locked = false;
    bool everLocked = false;
    void* shm = nullptr;  // frame-sync shared memory, null when not attached

    // Statistics and texts.
    std::string ownIp;
    int syncCntDown = 0;
    int lastStats = 0;
    int prevFrameId = 0;
    int prevDebugLevel = -1;
    int ethColour = 0;

    SubTitle title;
    UDPSocket* titleSock = nullptr;
    UDPSocket* kvmSock = nullptr;

    // What the composition and the output hold (see NoteComposeWrite): the
    // count after the last copy into the output, and after the last
    // composition with its pieces and what each of them shows.
    struct PieceShown {
        int32_t layer = 0, channel = 0, format = 0;
        hiRECT_S crop{}, dest{};
        int kind = 0;  // 0 nothing copied, 1 the no-signal colour, 2 a window's picture
        uint32_t phys = 0;
        uint64_t pts = 0;
        int32_t x = 0, y = 0;  // where in the picture
        bool operator==(const PieceShown& o) const;
    };
    bool refreshed = false;
    unsigned refreshedAt = 0;
    bool composed = false;
    unsigned composedAt = 0;
    std::vector<PieceShown> shownLast, shownNow;

    DisplayCtx();
};

// Notes a write into the composition or the output when it goes out of scope
// (every return of a step that may write them).
struct ComposeWriteScope {
    ComposeWriteScope() = default;
    ComposeWriteScope(const ComposeWriteScope&) = delete;
    ComposeWriteScope& operator=(const ComposeWriteScope&) = delete;
    ~ComposeWriteScope() { NoteComposeWrite(); }
};

// ---- Steps (each in the unit of its area) ----
// Window refresh (pass step 1): takes the table when a windows-changed flag
// is up and is_newcmd is set; returns whether a table was taken.
bool WindowRefresh(DisplayCtx& c);
// Zeroes the per-channel window tables, vpss_update, dma_offset and vpss_index.
void ClearChannelTables();
// Layering part of the refresh: takes l_wndinfomap into in_layers, cuts and
// publishes; full and channel-change results.
void TakeLayout(DisplayCtx& c, bool& full, bool& chn);
// Background redraw from the base-map settings (clears isUpdateBasemap).
void RedrawBackground(DisplayCtx& c);
// Background into the composition (or, in console mode, into the output).
void CopyBackground(DisplayCtx& c);
// Output refresh (pass step 4).
void RefreshOutput(DisplayCtx& c);
// Window pictures and pieces (pass step 8).
void ComposeWindows(DisplayCtx& c);
// Slot choice for window p and channel ch; the chosen slot or -1.
int SelectSlot(DisplayCtx& c, int p, int ch);
// Flat-colour screen (pass step 12).
void FlatColour(DisplayCtx& c);

// Frame pacing.
void ProgramVoThreshold(const DisplayCtx& c);
void InitFrameSync(DisplayCtx& c, bool master);
void ReleaseFrameSync(DisplayCtx& c);
void UpdateFrameSync(DisplayCtx& c);  // pass step 6
uint32_t ReadVoFrameRate();

// Frame pool set-up (set-up step 9).
void InitFramePool(DisplayCtx& c);

// Subtitles.
void SubtitleBand(DisplayCtx& c);    // pass step 7
void SubtitleScroll(DisplayCtx& c);  // pass step 10

// Statistics text (pass step 11) and the per-piece buffer text.
void StatisticsText(DisplayCtx& c);
void PieceBufferText(DisplayCtx& c, int ch, int p, int expected, int slot);
