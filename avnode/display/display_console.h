// What the KVM console takes of the display: the frame pool, the picture
// ring of each window with its next slot, the shown windows, the
// console's picture-taking switches, the vertical-sync device and its last
// record, the stop flag and the console's wait for the first layout; the
// drawing services it calls. The display's own state (hi_lowlatency.h)
// extends this part; both are the one instance of the display's values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mpp.h"
#include "shared_value.h"
#include "wnd_info.h"

// ---- Fixed sizes -------------------------------------------------------------------
constexpr int kDispVdecMax = 16;      // decoder channels the display serves
constexpr int kDispWndMax = 32;       // window positions (scaler groups 10 .. 41)
constexpr int kDispRingSlots = 6;     // scaled pictures kept per window
constexpr int kWndVpssGrpBase = 10;   // scaler group of window position 0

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

// A value that threads share: SharedValue (shared_value.h), an atomic that
// copies, so that a state holding some can be reset whole (`= {}`).

// ---- The part of the display's state the console shares -----------------------------
// The display thread writes it (the console's compositor runs on that
// thread); the values other threads also use are SharedValue.
struct DisplayShared {
    WND_INFO_S in_layers[kDispWndMax + 1];  // shown windows, lowest first
    int layer_num = 0;                      // entries of in_layers (at most 32)
    VIDEO_FRAME_INFO_S stVpssFrmInfo[kDispWndMax][kDispRingSlots] = {};  // picture ring per window
    int vpss_index[kDispWndMax] = {};                                    // next slot of each picture ring
    VIDEO_FRAME_INFO_S stVoFrmInfo[VFRM_BUTT] = {};                      // display frame pool
    SharedValue<int> get_vpss[kDispWndMax];  // the console's picture-taking switches
    KoData kodata = {};                      // last record of the interrupt device
    int irqfd = -1;                          // /dev/interrupt0, -1 when it did not open
    SharedValue<bool> kvm_hold{true};        // the console waits until the first layout
    SharedValue<int> is_finishthd{0};        // stop all display threads (signal handler)
};

// The console's view of the display's one state.
DisplayShared& SharedDisplay();

// ---- Drawing services -----------------------------------------------------------------
int ShowString(VIDEO_FRAME_INFO_S* pstFrame, const std::string& text, hiPOINT_S stPoint, int s32Color);
int ShowSmallString(VIDEO_FRAME_INFO_S* pstFrame, VIDEO_FRAME_INFO_S* pstFont, const std::string& text,
                    hiPOINT_S stPoint, int s32Color, int s32Align);
int ShowWait(VIDEO_FRAME_INFO_S* pstFrame, hiRECT_S stRect, int s32Step);
int ShowJpegImageFromFile(const char* pszPath, VIDEO_FRAME_INDEX_E enIndex, hiRECT_S stRect, int& s32Remembered);

// Writes into the display's frames by others than the display's own pass
// (the console, the console's no-signal picture, a picture loaded into a
// frame) are counted, each noted after it is done: the display then makes
// its composition anew instead of relying on what its frames held.
void NoteComposeWrite();
