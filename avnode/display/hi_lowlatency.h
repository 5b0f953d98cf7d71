// The display of avnode: the thread LowLatencyShow that composes all
// windows into the output frame at every vertical sync, the window layering
// (LayerToCut), the frame composition, the frame pacing with the frame-sync
// state, the scrolling subtitles, the on-screen text and pictures, and the
// decoded-picture distribution threads (GetVdecSendVpss) that feed the
// window scalers.
//
// The display state below is process-wide. Apart from l_wndinfomap (guarded
// by l_mutlock, wnd_info.h) it is plain memory shared without locks; the
// hand-overs are ordered so that each value has one writer at a time (the
// display publishes the per-channel window tables and only then raises
// vpss_update; a distribution thread copies its tables and then clears its
// flag). The settings globals and the values shared with the command
// handlers that already live in global.h (gSignalPri, gCmdLock, gFrameID,
// gDebugLevel, gb_master, gbBk_on, gRecvPackNum, gStreamFrameRate,
// gdVdecPicNum, gSyncCompensation, gbEnKvmMode, gIsShowVrMouse) are used
// from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "global.h"
#include "mpp.h"
#include "wnd_info.h"

class UDPSocket;

// ---- Fixed sizes -------------------------------------------------------------------
constexpr int kDispVdecMax = 16;      // decoder channels the display serves
constexpr int kDispWndMax = 32;       // window positions (scaler groups 10 .. 41)
constexpr int kDispRingSlots = 6;     // scaled pictures kept per window
constexpr int kDispCutsMax = 128;     // visible pieces
constexpr int kDispPoolMax = 256;     // records of vpss_attach_pool
constexpr int kWndVpssGrpBase = 10;   // scaler group of window position 0
constexpr uint64_t kEmptySlotPts = 0xFFFFFFFFull;  // time stamp of an empty ring slot

// ---- Records -------------------------------------------------------------------------
// Copy format of a visible piece (first word of its record).
typedef enum hiCUT_FORMAT_S {
    CUT_FORMAT_PLAIN = 0,  // plain copy
    CUT_FORMAT_RIGHT = 1,  // narrower than 32 pixels, within 32 pixels of the right edge
    CUT_FORMAT_LEFT = 2,   // narrower than 32 pixels, within 32 pixels of the left edge
    CUT_FORMAT_WIDE = 3,   // widened to 32 pixels over a neighbour piece
} CUT_FORMAT_S;

// Roles of the display frame pool stVoFrmInfo.
typedef enum hiVIDEO_FRAME_INDEX_E {
    // The two output frames: the output device shows one while the display
    // composes the next picture into the other, which it then hands over
    // (HI_MPI_VO_SendFrame). In console mode frame 0 is the console's output
    // and frame 1 its canvas.
    VFRM_OUTPUT = 0,
    VFRM_MERGE = 1,
    VFRM_BACKGROUND = 2,  // background (base map)
    VFRM_NOSIGNAL = 3,    // the no-signal colour
    VFRM_TITLE_LOCK = 4,  // subtitle strip while the output is locked
    VFRM_SCRATCH = 5,     // scratch of the narrow-piece copies
    VFRM_TITLE_TEXT = 6,  // subtitle text picture (OSD size)
    VFRM_TITLE_MASK = 7,  // subtitle mask (OSD size)
    VFRM_KVM_OSD = 8,     // the console's (OSD size)
    VFRM_TITLE_BAND = 9,  // subtitle band (OSD size)
    VFRM_GLYPHS = 10,     // glyph strip and wait pictures, 1920 x 1080
    VFRM_KVM_SMALL = 11,  // the console's, 720 x 576
    VFRM_BUTT = 12,
} VIDEO_FRAME_INDEX_E;

// One read of an interrupt device /dev/interrupt<n>.
struct KoData {
    uint32_t frame_num;  // the driver's frame counter
    int32_t sec;
    int32_t usec;
};
static_assert(sizeof(KoData) == 12, "KoData is 12 bytes");
static_assert(offsetof(KoData, sec) == 4 && offsetof(KoData, usec) == 8, "KoData: counter, seconds, microseconds");

// The frame-sync daemon's lock record: first 16 bytes of the System V
// shared memory 0x123 (32 bytes).
struct TransMit {
    int32_t clock_swing_sum;  // slave's accumulated clock correction
    int32_t tick_delta;       // frame offset to the master
    uint32_t m1;              // divisor of the frame counter
    uint32_t m2;              // multiplier
};
static_assert(sizeof(TransMit) == 16, "TransMit is 16 bytes");
static_assert(offsetof(TransMit, tick_delta) == 4 && offsetof(TransMit, m1) == 8 && offsetof(TransMit, m2) == 12,
              "TransMit: four 32-bit words");
constexpr int kFrameSyncShmKey = 0x123;
constexpr int kFrameSyncShmSize = 32;

// A buffer pool attached to a scaler group; at the index of its pool id,
// pool id -1: free.
struct VPSS_ATTACH_POOL_S {
    int32_t s32Pool;
    int32_t s32Grp;
    uint32_t u32Size;
};

// ---- Display state -----------------------------------------------------------------
extern WND_INFO_S in_layers[kDispWndMax + 1];     // shown windows, lowest first
extern WND_INFO_S bk_in_layers[kDispWndMax + 1];  // the list of the previous refresh
extern int layer_num;                             // entries of in_layers (at most 32)
extern WND_INFO_S out_cuts[kDispCutsMax];         // visible pieces
extern int cuts_num;
extern int vdec_win_num[kDispVdecMax];                  // shown windows per decoder channel
extern int vdec_vpss_map[kDispVdecMax][kDispWndMax];    // their window positions
extern hiRECT_S vpss_crop[kDispVdecMax][kDispWndMax];   // their crops (1920 x 1080 reference)
extern hiRECT_S vpss_size[kDispVdecMax][kDispWndMax];   // their destinations
extern uint8_t vpss_update[kDispVdecMax];               // display: 1, distribution: 0
extern int vpss_index[kDispWndMax];                     // next slot of each picture ring
extern hiPOINT_S dma_offset[kDispWndMax + 1];           // start of the wanted part in a scaled picture
extern VPSS_ATTACH_POOL_S vpss_attach_pool[kDispPoolMax];
extern VIDEO_FRAME_INFO_S stVpssFrmInfo[kDispWndMax][kDispRingSlots];  // picture ring per window
extern VIDEO_FRAME_INFO_S stVoFrmInfo[VFRM_BUTT];                      // display frame pool
extern int get_vpss[kDispWndMax];       // the console's picture-taking switches
extern KoData kodata;                   // last record of the interrupt device
extern int irqfd;                       // /dev/interrupt0, -1 when it did not open
extern int l_vdecFrame[kDispVdecMax];   // 0 after a picture, -1 after a wait without one
extern int vdec_show_wait[kDispVdecMax];  // one-second waits without a picture (up to 11)
extern uint32_t u32VoDevFrameRate;      // output frame rate, 30 or 60
extern bool isUpdateBasemap;            // a new background is to be drawn
extern bool last_bk_on;                 // gbBk_on of the previous pass
extern bool kvm_hold;                   // the console waits until the first layout
extern int is_finishthd;                // stop all display threads (signal handler)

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
int ShowString(VIDEO_FRAME_INFO_S* pstFrame, const std::string& text, hiPOINT_S stPoint, int s32Color);
int ShowSmallString(VIDEO_FRAME_INFO_S* pstFrame, VIDEO_FRAME_INFO_S* pstFont, const std::string& text,
                    hiPOINT_S stPoint, int s32Color, int s32Align);
int ShowWait(VIDEO_FRAME_INFO_S* pstFrame, hiRECT_S stRect, int s32Step);
int LoadYUV420Image(const char* pszPath, hiSIZE_S stSize, VIDEO_FRAME_INDEX_E enIndex);
int ShowJpegImageFromFile(const char* pszPath, VIDEO_FRAME_INDEX_E enIndex, hiRECT_S stRect, int& s32Remembered);
int ShowBootLogo(const char* pszPath, hiSIZE_S stSize);

// Writes into the display's frames by others than the display's own pass
// (the console, the console's no-signal picture, a picture loaded into a
// frame) are counted, each noted after it is done: the display then makes
// its composition anew instead of relying on what its frames held.
void NoteComposeWrite();
unsigned ComposeWrites();
