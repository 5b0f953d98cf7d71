// The display of avnode: the thread LowLatencyShow that composes all
// windows into the output frame at every vertical sync, the window layering
// (LayerToCut), the frame composition, the frame pacing with the frame-sync
// state, the scrolling subtitles, the on-screen text and pictures, and the
// decoded-picture distribution threads (GetVdecSendVpss) that feed the
// window scalers.
//
// The display state below is process-wide, one instance (Display()).
// Apart from l_wndinfomap (guarded by l_mutlock, wnd_info.h) the hand-over
// between the display and its distribution threads takes l_displock, and
// each value has one writer at a time (the display publishes the
// per-channel window tables and only then raises vpss_update; a
// distribution thread copies its tables and then clears its flag). The settings globals and the values shared with the command
// handlers that already live in global.h (gSignalPri, gCmdLock, gFrameID,
// gDebugLevel, gb_master, gbBk_on, gRecvPackNum, gStreamFrameRate,
// gdVdecPicNum, gSyncCompensation, gbEnKvmMode, gIsShowVrMouse) are used
// from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder_channels.h"  // vdec_win_num, filled by the window refresh
#include "display_console.h"
#include "global.h"
#include "mpp.h"
#include "wnd_info.h"

class UDPSocket;

// ---- Fixed sizes (the others: display_console.h) -----------------------------------
constexpr int kDispCutsMax = 128;     // visible pieces
constexpr int kDispPoolMax = 256;     // records of vpss_attach_pool
constexpr uint64_t kEmptySlotPts = 0xFFFFFFFFull;  // time stamp of an empty ring slot

// ---- Records -------------------------------------------------------------------------
// Copy format of a visible piece (first word of its record).
typedef enum hiCUT_FORMAT_S {
    CUT_FORMAT_PLAIN = 0,  // plain copy
    CUT_FORMAT_RIGHT = 1,  // narrower than 32 pixels, within 32 pixels of the right edge
    CUT_FORMAT_LEFT = 2,   // narrower than 32 pixels, within 32 pixels of the left edge
    CUT_FORMAT_WIDE = 3,   // widened to 32 pixels over a neighbour piece
} CUT_FORMAT_S;

// A buffer pool attached to a scaler group; at the index of its pool id,
// pool id -1: free.
struct VPSS_ATTACH_POOL_S {
    int32_t s32Pool;
    int32_t s32Grp;
    uint32_t u32Size;
};

// ---- Display state -----------------------------------------------------------------
// The display's process-wide values (with the part the console shares,
// display_console.h): one instance, Display(). Unless a comment names a
// lock, a value is written by the display thread alone; those other threads
// write too are SharedValue.
struct DisplayState : DisplayShared {
    WND_INFO_S bk_in_layers[kDispWndMax + 1];  // the list of the previous refresh
    WND_INFO_S out_cuts[kDispCutsMax];         // visible pieces (l_displock)
    int cuts_num = 0;                          // (l_displock)
    // The per-channel window tables (l_displock): shown windows' positions,
    // crops (1920 x 1080 reference) and destinations per decoder channel;
    // their counts are vdec_win_num (the sources').
    int vdec_vpss_map[kDispVdecMax][kDispWndMax] = {};
    hiRECT_S vpss_crop[kDispVdecMax][kDispWndMax] = {};
    hiRECT_S vpss_size[kDispVdecMax][kDispWndMax] = {};
    uint8_t vpss_update[kDispVdecMax] = {};         // display: 1, distribution: 0 (l_displock)
    hiPOINT_S dma_offset[kDispWndMax + 1] = {};     // start of the wanted part in a scaled picture (l_displock)
    VPSS_ATTACH_POOL_S vpss_attach_pool[kDispPoolMax] = {};
    // 0 after a picture, -1 after a wait without one (distribution threads).
    SharedValue<int> l_vdecFrame[kDispVdecMax] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                   -1, -1, -1, -1, -1, -1, -1, -1};
    // One-second waits without a picture, up to 11 (the no-signal picture),
    // which the source's silence of 1.5 s or its restart sets at once.
    SharedValue<int> vdec_show_wait[kDispVdecMax];
    SharedValue<uint32_t> u32VoDevFrameRate{60};    // output frame rate, 30 or 60
    SharedValue<bool> isUpdateBasemap{true};        // a new background is to be drawn (command maps)
    bool last_bk_on = false;                        // gbBk_on of the previous pass
};

// The display's one state.
inline DisplayState& Display() {
    static DisplayState state;
    return state;
}


// ---- Display thread ----------------------------------------------------------------
// Thread function (argument unused), started detached at SCHED_FIFO 80. The
// result is 1 after a normal stop, -1 when the output could not be sized.
void* LowLatencyShow(void* arg);
// The thread's body with its result.
int LowLatencyShowRun();
// The display thread and its distribution threads still running; waits
// (at most ms) until none runs, false when some still does. Teardown of the
// media platform waits for them: they work on its frames.
int DisplayThreadsRunning();
bool WaitDisplayThreads(int ms);

// ---- Window layering ----------------------------------------------------------------
// Cuts the windows into disjoint visible pieces (lower windows' pieces
// first); rounds the windows' destinations to even in place and removes
// hidden windows (count shrinks). Returns the number of pieces.
int LayerToCut(WND_INFO_S* pstLayers, int& s32Num, WND_INFO_S* pstCuts, hiRECT_S stArea, bool bNarrowRule);

// ---- Frame composition ---------------------------------------------------------------
// Copies one piece r of src to (point) of dst by its copy format; formats 1
// and 2 go through the scratch frame so the columns around a narrow piece
// keep their content.
void FrameDmaCopy(VIDEO_FRAME_INFO_S stDst, VIDEO_FRAME_INFO_S stSrc, int s32OutWidth, hiPOINT_S stPoint,
                  hiRECT_S stRect, CUT_FORMAT_S enFormat, HI_BOOL bQuery, HI_BOOL bBlock);

// ---- Frame pacing ------------------------------------------------------------------
// "/dev/interrupt<n>" read-only; -1 for n above 15 or when it does not open.
int OpenVSInterruptFile(int s32Num);
// New lock state from the previous one, the unchanged-swing count and the
// swing sum; writes /tmp/sync ("1"/"0") on a change.
bool SynStateDetect(bool bLocked, uint32_t u32Unchanged, int32_t s32Swing);

// ---- Decoded-picture distribution -----------------------------------------------------
// Thread function: the decoder channel in the pointer value.
void* GetVdecSendVpss(void* arg);
// Sets up scaler group s32Grp for one window: pool, crop (source pixels),
// output size (size.w x size.h). 0, or -1 when the platform refused the
// crop or the size.
int SetVPSSWindow(int s32Grp, hiRECT_S stCrop, hiRECT_S stSize, unsigned u32WidthEdge, unsigned u32HeightEdge);

// ---- On-screen text and pictures ----------------------------------------------------
int LoadYUV420Image(const char* pszPath, hiSIZE_S stSize, VIDEO_FRAME_INDEX_E enIndex);
int ShowBootLogo(const char* pszPath, hiSIZE_S stSize);

// The count of writes into the display's frames by others
// (NoteComposeWrite, display_console.h).
unsigned ComposeWrites();
