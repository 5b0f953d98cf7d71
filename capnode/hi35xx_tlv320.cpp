// Set-up of the TLV320AIC31 audio codec through its board driver: one
// control record, reused for the whole sequence of requests.
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "board_dev.h"
#include "cap_log.h"
#include "global.h"
#include "hi35xx_comm_fun.h"

namespace capnode {

namespace {

// The control record: bits of word 0, the interface-mode byte (the fifth
// byte), the sample rate in Hz as word 2.
struct Aic31Ctrl {
    uint32_t bits = 0;
    uint8_t if_mode = 0;
    uint8_t pad[3] = {0, 0, 0};
    uint32_t sample_rate = 0;

    void Set(int shift, int width, uint32_t v) {
        const uint32_t mask = ((1u << width) - 1) << shift;
        bits = (bits & ~mask) | ((v << shift) & mask);
    }
    void Chip(uint32_t v) { Set(0, 3, v); }
    void Route(uint32_t v) { Set(5, 1, v); }
    void Power(uint32_t v) { Set(6, 1, v); }
    void Level(uint32_t v) { Set(7, 7, v); }
    void SampleCode(uint32_t v) { Set(14, 4, v); }
    void Family44k(uint32_t v) { Set(18, 1, v); }
    void DataLength(uint32_t v) { Set(19, 2, v); }
    void Master(uint32_t v) { Set(21, 1, v); }
    void TransferMode(uint32_t v) { Set(24, 2, v); }
};
static_assert(sizeof(Aic31Ctrl) == 12, "the control record is 12 bytes");

bool RateCode(HI_S32 rate, uint32_t* code, uint32_t* family) {
    static const int kRates[][3] = {{8000, 10, 0}, {11025, 6, 1}, {12000, 6, 0}, {16000, 4, 0}, {22050, 2, 1},
                                    {24000, 2, 0}, {32000, 1, 0}, {44100, 0, 1}, {48000, 0, 0}};
    for (const auto& r : kRates)
        if (r[0] == rate) {
            *code = static_cast<uint32_t>(r[1]);
            *family = static_cast<uint32_t>(r[2]);
            return true;
        }
    return false;
}

void ModeBits(HI_S32 mode, uint32_t* master, uint32_t* transfer) {
    switch (mode) {
    case 0:
        *master = 0, *transfer = 0;
        break;
    case 1:
        *master = 1, *transfer = 0;
        break;
    case 2:
    case 3:
        *master = 1, *transfer = 1;
        break;
    case 4:
    case 5:
        *master = 0, *transfer = 1;
        break;
    default:
        CAPNODE_PRT("SAMPLE_Tlv320_CfgAudio(), not support workmode:%d\n\n", mode);
        *master = 1, *transfer = 0;
        break;
    }
}

int Ioctl(int fd, unsigned long request, Aic31Ctrl& c) {
    return board_ioctl(fd, request, &c);
}

// Steps 1 to 17, common to both codecs; false when a checked step failed
// (its text printed).
bool CommonSteps(int fd, Aic31Ctrl& c, HI_S32 mode, HI_S32 rate, HI_S32 chip, uint32_t master, uint32_t transfer,
                 uint32_t code, uint32_t family) {
    c.Chip(static_cast<uint32_t>(chip));
    if (Ioctl(fd, 51, c) != 0)
        printf("[Func]:%s [Line]:%d [Info]:%s\n", __FUNCTION__, __LINE__, "tlv320aic31 reset failed");
    c.sample_rate = static_cast<uint32_t>(rate);
    c.Master(master);
    c.Family44k(family);
    c.SampleCode(code);
    Ioctl(fd, 36, c);
    c.TransferMode(transfer);
    if (Ioctl(fd, 52, c) != 0) {
        CAPNODE_PRT("set tlv320aic31 trans_mode err\n");
        return false;
    }
    if (Ioctl(fd, 34, c) != 0) {
        CAPNODE_PRT("ioctl err1\n");
        return false;
    }
    if (Ioctl(fd, 33, c) != 0) {
        CAPNODE_PRT("ioctl err2\n");
        return false;
    }
    c.Route(0);
    c.Level(0);
    Ioctl(fd, 37, c);
    Ioctl(fd, 38, c);
    c.Power(1);
    Ioctl(fd, 39, c);
    if (mode > 1)
        c.Power(0);
    Ioctl(fd, 40, c);
    if (mode == 2 || mode == 4 || mode == 3 || mode == 5) {
        c.if_mode = (mode == 2 || mode == 4) ? 1 : 0;
        Ioctl(fd, 53, c);
    }
    c.DataLength(0);
    Ioctl(fd, 35, c);
    c.Route(1);
    c.Level(0);
    Ioctl(fd, 22, c);
    Ioctl(fd, 25, c);
    c.Route(1);
    c.Power(1);
    c.Level(8);
    Ioctl(fd, 23, c);
    Ioctl(fd, 32, c);
    c.Route(0);
    c.Power(1);
    c.Level(static_cast<uint32_t>(viParam.s32AiVolume));
    Ioctl(fd, 48, c);
    Ioctl(fd, 49, c);
    return true;
}

void OutputSteps(int fd, Aic31Ctrl& c) {
    c.Route(1);
    c.Level(9);
    c.Power(1);
    Ioctl(fd, 8, c);
    Ioctl(fd, 17, c);
}

HI_S32 Configure(const char* path, bool second, HI_S32 mode, HI_S32 rate, HI_S32 chip) {
    uint32_t code = 0, family = 0;
    if (!RateCode(rate, &code, &family)) {
        CAPNODE_PRT("SAMPLE_Tlv320_CfgAudio(), not support enSample:%d\n", rate);
        return HI_FAILURE;
    }
    uint32_t master = 0, transfer = 0;
    ModeBits(mode, &master, &transfer);
    const int fd = board_open(path, O_RDWR);
    if (fd < 0) {
        CAPNODE_PRT("can't open tlv320,%s\n", path);
        return HI_FAILURE;
    }
    Aic31Ctrl c;
    if (!CommonSteps(fd, c, mode, rate, chip, master, transfer, code, family)) {
        board_close(fd);
        return HI_FAILURE;
    }
    if (!second) {
        c.Level(audio_set == 0 ? 15 : 0);
        Ioctl(fd, 0, c);
        Ioctl(fd, 1, c);
        c.Level(audio_set == 1 ? 15 : 0);
        c.Power(1);
        Ioctl(fd, 3, c);
        Ioctl(fd, 2, c);
    } else {
        c.Level(0);
        Ioctl(fd, 0, c);
        Ioctl(fd, 1, c);
        c.Level(15);
        c.Power(1);
        Ioctl(fd, 80, c);
        Ioctl(fd, 3, c);
    }
    OutputSteps(fd, c);
    board_close(fd);
    printf(second ? "Set aic31b ok: bMaster = %d, enWorkmode = %d, enSamplerate = %d\n"
                  : "Set aic31 ok: bMaster = %d, enWorkmode = %d, enSamplerate = %d\n",
           master, mode, rate);
    return HI_SUCCESS;
}

}  // namespace

HI_S32 HI35xx_Tlv320_CfgAudio(HI_S32 s32WorkMode, HI_S32 s32SampleRate, HI_S32 s32ChipNum) {
    return Configure("/dev/tlv320aic31", false, s32WorkMode, s32SampleRate, s32ChipNum);
}

HI_S32 HI35xx_Tlv320_CfgAudio_b(HI_S32 s32WorkMode, HI_S32 s32SampleRate) {
    return Configure("/dev/tlv320aic31b", true, s32WorkMode, s32SampleRate, 0);
}

}  // namespace capnode
