// The display thread's own state and the steps of its pass, shared by the
// display's units and its tests.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "elog.h"
#include "hi_lowlatency.h"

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
// Order: l_displock, then the media platform's own locks (the decoder,
// scaler and 2-D engine calls that drain rings and copy pictures), then
// the logger's output lock. l_mutlock (wnd_info.h) is never held with it:
// the display takes its copy of the window table and lets go of l_mutlock
// before it publishes the layout. No settings lock, no source's lock and
// no command lock is taken under it.
extern pthread_mutex_t l_displock;

// A display thread is about to start (counted before it starts, so that a
// stop right after still waits for it), or ends: the distribution threads
// end with DisplayThreadEnded, so whoever starts one counts it first.
void DisplayThreadStarted();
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

    // The two output frames (VFRM_OUTPUT and VFRM_MERGE): the output device
    // shows `front`; a pass composes into `back` and, when it is done, hands
    // it to the device (HI_MPI_VO_SendFrame) and the two change roles. The
    // composition is the picture the pass builds; `back` holds it.
    int front = VFRM_OUTPUT, back = VFRM_MERGE;
    bool present = true;   // the output refresh let this pass's composition go out (no lock frame)
    bool unsent = false;   // the composition holds something the output does not show
    bool rebuild = true;   // the composition is made anew: background where no window lies, every piece
    bool backgroundDue = false;  // a window refresh asked for the background
    bool caughtUp = true;  // this pass brought the composition up to date (CatchUp)
    // By output frame (0, 1): where it may differ from the composition.
    std::vector<hiRECT_S> stale[2];
    // ComposeWrites() when the composition last looked at it, and when the
    // output last got the composition: a change since is a write by others.
    unsigned writesChecked = 0, writesPresented = 0;
    // What the composition holds at each piece (by index of out_cuts), and
    // whether it holds just that (nothing else was drawn over it since).
    struct PieceShown {
        int32_t layer = 0, channel = 0, format = 0;
        hiRECT_S crop{}, dest{};
        int kind = 0;  // 0 nothing copied, 1 the no-signal colour, 2 a window's picture, 3 the background
        uint32_t phys = 0, timeRef = 0;
        uint64_t pts = 0;
        int32_t x = 0, y = 0;  // where in the picture
        bool operator==(const PieceShown& o) const;
    };
    struct PieceHeld {
        PieceShown shown;
        bool clean = false;
    };
    std::vector<PieceHeld> pieces;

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
// Window refresh (pass step 1): takes the table when a "windows changed" of
// the hand-off is up and is_newcmd is set (TakeWindowsChanged); returns
// whether a table was taken.
bool WindowRefresh(DisplayCtx& c);
// Zeroes the per-channel window tables, vpss_update, dma_offset and vpss_index.
void ClearChannelTables();
// Layering part of the refresh: takes l_wndinfomap into in_layers, cuts and
// publishes; full and channel-change results.
void TakeLayout(DisplayCtx& c, bool& full, bool& chn);
// Background redraw from the base-map settings (clears isUpdateBasemap).
void RedrawBackground(DisplayCtx& c);
// Background into the composition where no window lies (at the next
// composition), or, in console mode, at once into the output.
void CopyBackground(DisplayCtx& c);
// The frame being composed and the one the output device shows.
VIDEO_FRAME_INFO_S& Composition(const DisplayCtx& c);
VIDEO_FRAME_INFO_S& ShownFrame(const DisplayCtx& c);
// Notes a write of the display into the composition over r, after it is
// done (the shown frame lacks it; pieces under it hold more than their
// own picture), or into the shown frame itself (the lock path).
void NoteComposed(DisplayCtx& c, hiRECT_S r);
void NoteShownWrite(DisplayCtx& c, hiRECT_S r);
// Hands output frame `frame` to the output device with the visible width;
// the platform's result.
HI_S32 SendOutputFrame(const DisplayCtx& c, int frame);
// Output refresh (pass step 4): whether this pass's composition goes to
// the output, or the lock frame holds the output (gCmdLock counts down).
void RefreshOutput(DisplayCtx& c);
// The band under a transparent subtitle and the windows' pictures and
// pieces (pass steps 7 and 8): the pictures are taken and chosen, the
// composition is brought up to date (what the output shows and this pass
// does not write again, the background where it is due), then the band
// and the pieces that show something new are copied.
void ComposeWindows(DisplayCtx& c);
// The composition to the output device, when the pass let it go out and it
// holds something new (end of the pass).
void PresentOutput(DisplayCtx& c);
// Brings the composition up to date (once a pass, before its first write:
// after a hand-over the frame composed into lacks what the pass before
// wrote), from the shown frame, except where `overwritten` says the pass
// writes anyway. A pass that writes nothing leaves it for a later one.
void CatchUp(DisplayCtx& c, const std::vector<hiRECT_S>& overwritten = {});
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
void SubtitleBand(DisplayCtx& c);    // pass step 7 (in ComposeWindows)
// The band SubtitleBand restores, when it does.
bool SubtitleBandRect(const DisplayCtx& c, hiRECT_S* r);
void SubtitleScroll(DisplayCtx& c);  // pass step 10

// Statistics text (pass step 11) and the per-piece buffer text.
void StatisticsText(DisplayCtx& c);
void PieceBufferText(DisplayCtx& c, int ch, int p, int expected, int slot);
