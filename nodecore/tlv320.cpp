// The TLV320AIC31 request sequence. The request numbers and the record
// layout are what the codec's driver is given.
#include "tlv320.h"

#include <fcntl.h>

#include <cstdio>

#include "board_dev.h"
#include "hi35xx_log.h"

namespace {

// The driver's control record: word 0 bit fields, word 1 the PCM data
// offset flag (its first byte), word 2 the sample rate in Hz.
struct Tlv320Ctrl {
    uint32_t w[3] = {0, 0, 0};

    void Bits(unsigned shift, unsigned width, uint32_t value) {
        const uint32_t mask = ((1u << width) - 1u) << shift;
        w[0] = (w[0] & ~mask) | ((value << shift) & mask);
    }
    void Chip(uint32_t v) { Bits(0, 3, v); }
    void SwitchA(uint32_t v) { Bits(5, 1, v); }
    void SwitchB(uint32_t v) { Bits(6, 1, v); }
    void Level(uint32_t v) { Bits(7, 7, v); }
    void RateCode(uint32_t v) { Bits(14, 4, v); }
    void Family441(uint32_t v) { Bits(18, 1, v); }
    void DataLength(uint32_t v) { Bits(19, 2, v); }
    void Master(uint32_t v) { Bits(21, 1, v); }
    void TransMode(uint32_t v) { Bits(24, 2, v); }
};
static_assert(sizeof(Tlv320Ctrl) == 12, "the control record is 12 bytes");

struct RateCode {
    HI_U32 rate;
    uint32_t code;
    uint32_t family441;
};

const RateCode kRates[] = {
    {8000, 10, 0},  {11025, 6, 1}, {12000, 6, 0}, {16000, 4, 0}, {22050, 2, 1},
    {24000, 2, 0},  {32000, 1, 0}, {44100, 0, 1}, {48000, 0, 0},
};

}  // namespace

HI_S32 HI35xx_Tlv320_Setup(const TLV320_SETUP_S& s, uint32_t* pu32Master) {
    const RateCode* rc = nullptr;
    for (const RateCode& r : kRates) {
        if (r.rate == s.u32SampleRate)
            rc = &r;
    }
    if (!rc) {
        HI35XX_PRT("SAMPLE_Tlv320_CfgAudio(), not support enSample:%d\n", s.u32SampleRate);
        return HI_FAILURE;
    }
    // Master bit and transfer mode; the PCM data offset (request 53) only
    // for the modes of a transfer mode 1.
    uint32_t master = 1, trans = 0;
    int offset = -1;
    switch (s.s32WorkMode) {
    case 0:
        master = 0;
        break;
    case 1:
        break;
    case 2:
        trans = 1;
        offset = 1;
        break;
    case 3:
        trans = 1;
        offset = 0;
        break;
    case 4:
        master = 0;
        trans = 1;
        offset = 1;
        break;
    case 5:
        master = 0;
        trans = 1;
        offset = 0;
        break;
    default:
        HI35XX_PRT("SAMPLE_Tlv320_CfgAudio(), not support workmode:%d\n\n", s.s32WorkMode);
        break;
    }
    if (pu32Master)
        *pu32Master = master;
    if (!s.pszPath)
        return HI_FAILURE;
    const int fd = board_open(s.pszPath, O_RDWR);
    if (fd < 0) {
        HI35XX_PRT("can't open tlv320,%s\n", s.pszPath);
        return HI_FAILURE;
    }
    Tlv320Ctrl c;
    auto req = [&](unsigned long request) { return board_ioctl(fd, request, c.w); };
    auto fail = [&](const char* text) {
        HI35XX_PRT("%s\n", text);
        board_close(fd);
        return HI_FAILURE;
    };

    c.Chip(s.u32Chip);
    if (req(51) != 0) {
        if (s.enResetNote == TLV320_RESET_NOTE_FUNC_LINE)
            printf("[Func]:%s [Line]:%d [Info]:%s\n", __FUNCTION__, __LINE__, "tlv320aic31 reset failed");
        else
            HI35XX_PRT("[Info]:%s\n", "tlv320aic31 reset failed");
    }
    c.Master(master);
    c.Family441(rc->family441);
    c.RateCode(rc->code);
    c.w[2] = s.u32SampleRate;
    req(36);
    c.TransMode(trans);
    if (req(52) != 0)
        return fail("set tlv320aic31 trans_mode err");
    if (req(34) != 0)
        return fail("ioctl err1");
    if (req(33) != 0)
        return fail("ioctl err2");
    c.SwitchA(0);
    c.Level(0);
    req(37);
    req(38);
    c.SwitchB(1);
    req(39);
    if (s.s32WorkMode > 1)
        c.SwitchB(0);
    req(40);
    if (offset >= 0) {
        c.w[1] = static_cast<uint32_t>(offset) & 0xFF;
        req(53);
    }
    c.DataLength(0);
    req(35);
    c.SwitchA(1);
    c.Level(0);
    req(22);
    req(25);
    c.SwitchA(1);
    c.SwitchB(1);
    c.Level(s.u32LoopLevel);
    req(23);
    req(32);
    c.SwitchA(0);
    c.SwitchB(1);
    c.Level(s.u32InputLevel);
    req(48);
    req(49);
    c.Level(s.u32LeftOutLevel);
    req(0);
    req(1);
    c.Level(s.u32RightOutLevel);
    c.SwitchB(1);
    req(s.aulRightOutRequests[0]);
    req(s.aulRightOutRequests[1]);
    c.SwitchA(1);
    c.Level(9);
    c.SwitchB(1);
    req(8);
    req(17);
    board_close(fd);
    return HI_SUCCESS;
}
