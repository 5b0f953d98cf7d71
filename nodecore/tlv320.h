// The set-up of a TLV320AIC31 audio codec through its kernel driver (a
// character device such as "/dev/tlv320aic31"), shared by both node
// programs: the device is opened, sent one fixed sequence of control
// requests, each carrying the same control record changed field by field,
// and closed again. Each program's HI35xx_Tlv320_CfgAudio names the device
// and the levels that differ between its codecs.
#pragma once

#include <cstdint>

#include "mpp.h"

// How the note of a failed reset is printed: as a console line
// ("[function]-line: [Info]:tlv320aic31 reset failed") or in the
// "[Func]:%s [Line]:%d [Info]:%s" form.
enum TLV320_RESET_NOTE_E { TLV320_RESET_NOTE_PREFIXED = 0, TLV320_RESET_NOTE_FUNC_LINE = 1 };

// One set-up. The levels are those of the record's 7-bit level field for
// the requests named.
struct TLV320_SETUP_S {
    const char* pszPath;            // the codec's device; null: -1
    HI_S32 s32WorkMode;             // 0..5: master bit, transfer mode, PCM offset
    HI_U32 u32SampleRate;           // Hz
    uint32_t u32Chip;               // chip number of the reset request (51)
    uint32_t u32LoopLevel;          // request 23
    uint32_t u32InputLevel;         // requests 48 and 49
    uint32_t u32LeftOutLevel;       // requests 0 and 1
    uint32_t u32RightOutLevel;      // the two requests of aulRightOutRequests
    unsigned long aulRightOutRequests[2];
    TLV320_RESET_NOTE_E enResetNote;
};

// Runs the sequence; 0, or -1 for a rate that has no code (printed before
// the device is opened), a device that cannot be opened or a checked
// request that fails (each printed). *pu32Master: the master bit used.
HI_S32 HI35xx_Tlv320_Setup(const TLV320_SETUP_S& stSetup, uint32_t* pu32Master);
