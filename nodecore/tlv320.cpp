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

// The code of a sample rate; null when it has none.
const RateCode* FindRateCode(HI_U32 rate) {
    const RateCode* rc = nullptr;
    for (const RateCode& r : kRates) {
        if (r.rate == rate)
            rc = &r;
    }
    return rc;
}

// The codec's role in a work mode: the master bit, the transfer mode and
// the PCM data offset (request 53, only for the modes of a transfer mode
// 1; -1 none).
struct Tlv320Role {
    uint32_t master = 1, trans = 0;
    int offset = -1;
};

// False for a work mode without a role (the defaults then hold).
bool RoleOfWorkMode(HI_S32 mode, Tlv320Role* role) {
    switch (mode) {
    case 0:
        role->master = 0;
        break;
    case 1:
        break;
    case 2:
        role->trans = 1;
        role->offset = 1;
        break;
    case 3:
        role->trans = 1;
        role->offset = 0;
        break;
    case 4:
        role->master = 0;
        role->trans = 1;
        role->offset = 1;
        break;
    case 5:
        role->master = 0;
        role->trans = 1;
        role->offset = 0;
        break;
    default:
        return false;
    }
    return true;
}

// The opened codec device and the control record its requests carry.
struct Tlv320Device {
    int fd;
    Tlv320Ctrl c;
    int Req(unsigned long request) { return board_ioctl(fd, request, c.w); }
};

// Requests 36, 52, 34 and 33: the clock and the transfer mode. The text of
// the first checked request that fails; null when none did.
const char* SetUpClock(Tlv320Device& d, const TLV320_SETUP_S& s, const RateCode& rc, const Tlv320Role& role) {
    d.c.Master(role.master);
    d.c.Family441(rc.family441);
    d.c.RateCode(rc.code);
    d.c.w[2] = s.u32SampleRate;
    d.Req(36);
    d.c.TransMode(role.trans);
    if (d.Req(52) != 0)
        return "set tlv320aic31 trans_mode err";
    if (d.Req(34) != 0)
        return "ioctl err1";
    if (d.Req(33) != 0)
        return "ioctl err2";
    return nullptr;
}

// Requests 37 to 40, 53 and 35: the switches of the data path, the PCM
// data offset and the data length.
void SetUpDataPath(Tlv320Device& d, const TLV320_SETUP_S& s, const Tlv320Role& role) {
    d.c.SwitchA(0);
    d.c.Level(0);
    d.Req(37);
    d.Req(38);
    d.c.SwitchB(1);
    d.Req(39);
    if (s.s32WorkMode > 1)
        d.c.SwitchB(0);
    d.Req(40);
    if (role.offset >= 0) {
        d.c.w[1] = static_cast<uint32_t>(role.offset) & 0xFF;
        d.Req(53);
    }
    d.c.DataLength(0);
    d.Req(35);
}

// Requests 22 to 17: the loop, input and output levels of the set-up.
void SetUpLevels(Tlv320Device& d, const TLV320_SETUP_S& s) {
    d.c.SwitchA(1);
    d.c.Level(0);
    d.Req(22);
    d.Req(25);
    d.c.SwitchA(1);
    d.c.SwitchB(1);
    d.c.Level(s.u32LoopLevel);
    d.Req(23);
    d.Req(32);
    d.c.SwitchA(0);
    d.c.SwitchB(1);
    d.c.Level(s.u32InputLevel);
    d.Req(48);
    d.Req(49);
    d.c.Level(s.u32LeftOutLevel);
    d.Req(0);
    d.Req(1);
    d.c.Level(s.u32RightOutLevel);
    d.c.SwitchB(1);
    d.Req(s.aulRightOutRequests[0]);
    d.Req(s.aulRightOutRequests[1]);
    d.c.SwitchA(1);
    d.c.Level(9);
    d.c.SwitchB(1);
    d.Req(8);
    d.Req(17);
}

}  // namespace

// The console lines are printed here, so that they carry this function's
// name.
HI_S32 HI35xx_Tlv320_Setup(const TLV320_SETUP_S& s, uint32_t* pu32Master) {
    const RateCode* rc = FindRateCode(s.u32SampleRate);
    if (!rc) {
        HI35XX_PRT("SAMPLE_Tlv320_CfgAudio(), not support enSample:%d\n", s.u32SampleRate);
        return HI_FAILURE;
    }
    Tlv320Role role;
    if (!RoleOfWorkMode(s.s32WorkMode, &role))
        HI35XX_PRT("SAMPLE_Tlv320_CfgAudio(), not support workmode:%d\n\n", s.s32WorkMode);
    if (pu32Master)
        *pu32Master = role.master;
    if (!s.pszPath)
        return HI_FAILURE;
    const int fd = board_open(s.pszPath, O_RDWR);
    if (fd < 0) {
        HI35XX_PRT("can't open tlv320,%s\n", s.pszPath);
        return HI_FAILURE;
    }
    Tlv320Device d{fd, Tlv320Ctrl()};
    auto fail = [&](const char* text) {
        HI35XX_PRT("%s\n", text);
        board_close(fd);
        return HI_FAILURE;
    };

    d.c.Chip(s.u32Chip);
    if (d.Req(51) != 0) {
        if (s.enResetNote == TLV320_RESET_NOTE_FUNC_LINE)
            printf("[Func]:%s [Line]:%d [Info]:%s\n", __FUNCTION__, __LINE__, "tlv320aic31 reset failed");
        else
            HI35XX_PRT("[Info]:%s\n", "tlv320aic31 reset failed");
    }
    if (const char* text = SetUpClock(d, s, *rc, role))
        return fail(text);
    SetUpDataPath(d, s, role);
    SetUpLevels(d, s);
    board_close(fd);
    return HI_SUCCESS;
}
