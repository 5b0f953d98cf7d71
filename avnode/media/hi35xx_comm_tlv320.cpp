// TLV320AIC31 audio codec set-up through its kernel driver: one fixed
// sequence of control requests, each carrying the same control record
// changed field by field.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board_dev.h"
#include "hi35xx_comm_fun.h"
#include "hi35xx_log.h"

namespace {

// The driver's control record: word 0 bit fields, word 1 the PCM data
// offset flag, word 2 the sample rate in Hz.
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
    void Bits19And20(uint32_t v) { Bits(19, 2, v); }
    void Master(uint32_t v) { Bits(21, 1, v); }
    void TransMode(uint32_t v) { Bits(24, 2, v); }
};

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

HI_S32 HI35xx_Tlv320_CfgAudio(HI_S32 s32WorkMode, HI_U32 u32SampleRate, HI_S32 s32AudioDev, const char* pszPath) {
    const RateCode* rc = nullptr;
    for (const RateCode& r : kRates) {
        if (r.rate == u32SampleRate)
            rc = &r;
    }
    if (!rc) {
        HI35XX_PRT("SAMPLE_Tlv320_CfgAudio(), not support enSample:%d\n", u32SampleRate);
        return HI_FAILURE;
    }
    uint32_t master = 1, trans = 0;
    int offset = -1;  // request 53 not sent
    switch (s32WorkMode) {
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
        HI35XX_PRT("SAMPLE_Tlv320_CfgAudio(), not support workmode:%d\n\n", s32WorkMode);
        break;
    }
    if (!pszPath)
        return HI_FAILURE;
    const int fd = board_open(pszPath, O_RDWR);
    if (fd < 0) {
        HI35XX_PRT("can't open tlv320,%s\n", pszPath);
        return HI_FAILURE;
    }
    Tlv320Ctrl c;
    auto req = [&](unsigned long request) { return board_ioctl(fd, request, c.w); };
    auto fail = [&](const char* text) {
        HI35XX_PRT("%s\n", text);
        board_close(fd);
        return HI_FAILURE;
    };

    c.Chip(0);
    if (req(51) != 0)
        HI35XX_PRT("[Info]:%s\n", "tlv320aic31 reset failed");
    c.Master(master);
    c.Family441(rc->family441);
    c.RateCode(rc->code);
    c.w[2] = u32SampleRate;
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
    if (s32WorkMode > 1)
        c.SwitchB(0);
    req(40);
    if (offset >= 0) {
        c.w[1] = static_cast<uint32_t>(offset) & 0xFF;
        req(53);
    }
    c.Bits19And20(0);
    req(35);
    c.SwitchA(1);
    c.Level(0);
    req(22);
    req(25);
    c.SwitchA(1);
    c.SwitchB(1);
    c.Level(0);
    req(23);
    req(32);
    c.SwitchA(0);
    c.Level(0);
    req(48);
    req(49);
    c.Level(s32AudioDev == 0 ? 15 : 0);
    req(0);
    req(1);
    c.Level((s32AudioDev == 1 || strcmp(pszPath, "/dev/tlv320aic31b") == 0) ? 15 : 0);
    c.SwitchB(1);
    req(80);
    req(3);
    c.SwitchA(1);
    c.Level(9);
    c.SwitchB(1);
    req(8);
    req(17);
    board_close(fd);
    HI35XX_PRT("Set TLV320(%s) OK: bMaster = %d, enWorkmode = %d, enSamplerate = %d\n", pszPath, master, s32WorkMode,
           u32SampleRate);
    return HI_SUCCESS;
}
