// HimppMaster: set-up and teardown of capnode's capture pipeline.
#include "himpp_master.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cap_log.h"
#include "pipeline.h"
#include "common.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "mpp_common.h"
#include "singleton.h"
#include "software_config.h"

namespace capnode {

namespace {

// The first field is the device number. GetAiDev and GetAoDev also return -1 for an unknown board,
// so a caller that tests for -1 covers a missing connector and a missing board alike.
constexpr HimppMaster::AUDIO_DEV_ATTR_S kNone = {-1, 6, 0, 0};
constexpr HI_U32 kUserPicW = 1920, kUserPicH = 1080;
constexpr HI_U32 kUserPicColour = 0x009632;
// 2,073,600 bytes, the largest bg.jpg that LoadUserPic accepts.
constexpr size_t kJpegBufSize = 1920 * 1080;

// Compares the text, since == on two C strings would compare only their addresses.
bool Is(const char* board) {
    return std::strcmp(hw_info_, board) == 0;
}

}  // namespace

// The board picks the directory and the mode picks the file: "BRD-29" with mode 2 gives
// /home/processor/bg.jpg, "BRD-40" with mode 1 gives /home/input/picture.yuv. Any other mode gives
// an empty path, which LoadUserPic does not try to open.
std::string UserPicPath(const char* board, int mode) {
    const bool processor =
        std::strcmp(board, "BRD-29") == 0 || std::strcmp(board, "BRD-30") == 0 || std::strcmp(board, "BRD-31") == 0;
    const std::string dir = processor ? "/home/processor/" : "/home/input/";
    if (mode == 1)
        return dir + "picture.yuv";
    if (mode == 2)
        return dir + "bg.jpg";
    return "";
}

namespace {

// The audio connectors of each board.
using BoardAudioTable = std::map<std::string, HimppMaster::AIO_DEV_ATTR_S>;
// Boards with the same wiring share one row, and the loop at the end spreads the rows into one map
// entry per board name. Each attr holds the ai and ao entries that GetAiDev and GetAoDev index by
// connector. A new board needs its name in a row here, otherwise both lookups return -1 for it.
BoardAudioTable BoardAudio() {
    BoardAudioTable table;
    struct Row {
        std::vector<const char*> boards;
        HimppMaster::AIO_DEV_ATTR_S attr;
    };
    const Row rows[] = {
        {{"BRD-40", "BRD-41", "BRD-42", "BRD-44"},
         {{{0, 1, 0, 0}, {2, 1, 0, 0}, kNone}, {{2, 0, 0, 0}, {0, 1, 0, 0}, kNone}}},
        {{"BRD-43", "BRD-13"}, {{{0, 1, 1, 0}, {2, 0, 1, 0}, kNone}, {{2, 0, 0, 0}, {0, 0, 0, 0}, kNone}}},
        {{"BRD-12"}, {{{2, 0, 1, 0}, {2, 0, 1, 0}, kNone}, {{2, 0, 0, 0}, {0, 0, 0, 0}, kNone}}},
        {{"BRD-14"}, {{{2, 0, 1, 0}, {2, 0, 1, 0}, {0, 1, 1, 0}}, {{2, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}}}},
        {{"BRD-26", "BRD-27", "BRD-03"}, {{{0, 1, 0, 0}, {1, 1, 0, 0}, kNone}, {{1, 0, 0, 0}, {0, 0, 0, 0}, kNone}}},
        {{"BRD-08", "BRD-39"}, {{{0, 1, 1, 0}, {2, 0, 1, 0}, kNone}, {{2, 0, 0, 0}, {0, 0, 0, 1}, kNone}}},
        {{"BRD-18", "BRD-54"}, {{{0, 0, 1, 1}, {0, 0, 1, 1}, kNone}, {{1, 0, 0, 0}, {0, 0, 0, 0}, kNone}}},
        {{"BRD-16"}, {{{0, 1, 0, 0}, {1, 0, 0, 0}, kNone}, {{1, 0, 0, 0}, {0, 1, 0, 0}, kNone}}},
        {{"BRD-49"}, {{{1, 1, 0, 0}, {0, 1, 1, 1}, kNone}, {{1, 0, 0, 0}, {0, 1, 0, 0}, kNone}}},
        {{"BRD-31"}, {{{1, 1, 0, 0}, {0, 1, 0, 0}, kNone}, {kNone, kNone, kNone}}},
        {{"BRD-29", "BRD-30"}, {{{0, 1, 0, 0}, {1, 1, 0, 0}, kNone}, {kNone, kNone, kNone}}},
        {{"BRD-05", "BRD-06"}, {{{0, 0, 0, 0}, kNone, kNone}, {{0, 0, 0, 0}, kNone, kNone}}},
        {{"BRD-21"}, {{{-1, 0, 0, 1}, {0, 0, 0, 1}, kNone}, {{-1, 0, 0, 0}, {0, 0, 0, 1}, kNone}}},
    };
    // Plain assignment means that a board named in two rows would silently take the later one, so
    // keep each name in a single row.
    for (const Row& r : rows)
        for (const char* b : r.boards)
            table[b] = r.attr;
    return table;
}

}  // namespace

HimppMaster::HimppMaster() : board_audio_(BoardAudio()) {}

// Does nothing more if Release was already called by hand, because the released_ flag lets the
// teardown run once per bring-up.
HimppMaster::~HimppMaster() {
    Release();
}

int HimppMaster::InitHimpp() {
    // Brought up again after a release (a test runs the pipeline again in
    // one process): the release clears the board table and runs again.
    board_audio_ = BoardAudio();
    // Arms Release again. If the flag stayed true from an earlier release, the next Release would
    // return without stopping anything.
    released_ = false;
    // Must come before the block size is worked out below, and before VpssModuleInit and
    // VencModuleInit, which read the same maximum size. Other boards keep the values the members
    // already have.
    if (Is("BRD-31")) {
        blk_cnt_ = 64;
        max_w_ = 1920;
        max_h_ = 1080;
    }
    printf("max width %d,height %d\n", max_w_, max_h_);
    SIZE_S size = {max_w_, max_h_};
    // Blocks are sized for 4:2:2, which takes 2 bytes per pixel against 1.5 for the 4:2:0 format
    // that VpssModuleInit sets, so one block size serves both.
    const HI_S32 blk = HI35xx_COMM_SYS_CalcPicVbBlkSize(&size, PIXEL_FORMAT_YUV_SEMIPLANAR_422, 16, 0);
    printf("kelm blksize %d, BlkCnt %d\n", blk, blk_cnt_);
    VB_CONF_S conf;
    // Zeroing leaves the other common pools with no blocks; only pool 0 is filled in.
    std::memset(&conf, 0, sizeof conf);
    conf.u32MaxPoolCnt = 128;
    conf.astCommPool[0].u32BlkSize = static_cast<HI_U32>(blk);
    conf.astCommPool[0].u32BlkCnt = blk_cnt_;
    const HI_S32 s32Ret = SAMPLE_COMM_SYS_Init(&conf);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("system init failed with %d!\n", s32Ret);
        if (std::system("reboot") != 0)
            CAPNODE_PRT("reboot could not be run\n");
    }
    // ReleaseOnce reads this flag: on an object that was never brought up, teardown does not
    // report the frame depth error and skips its one second wait.
    himpp_up_ = true;
    SIZE_S pool = {max_w_, max_h_};
    const HI_S32 r = HI35xx_VB_PoolInit(pool, 7);
    if (r != HI_SUCCESS)
        CAPNODE_PRT("HI35xx_VB_PoolInit err:0x%x\n", r);
    return 1;
}

// Call after InitHimpp, which may change the maximum size for the board. Like the other int set-up
// methods it returns 1 on success, while the Destroy methods return 0 on success.
int HimppMaster::VpssModuleInit() {
    VPSS_GRP_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    attr.u32MaxW = max_w_;
    attr.u32MaxH = max_h_;
    attr.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    SIZE_S size = {max_w_, max_h_};
    const HI_S32 s32Ret = HI35xx_COMM_VPSS_Start(vpss_grp_cnt_, &size, vpss_chn_cnt_, &attr);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("Start Vpss failed %d\n", s32Ret);
        return 0;
    }
    return 1;
}

// Records the capture rectangle and the input size from viParam before starting the device, so the
// members hold the new sizes even when the start fails and 0 is returned.
int HimppMaster::ViModuleInit(RECT_S stCapRect, HI_S32 s32ScanMode, HI_S32 s32FrmRate) {
    cap_w_ = stCapRect.u32Width;
    cap_h_ = stCapRect.u32Height;
    in_w_ = static_cast<HI_U32>(viParam.u32ViWidth);
    in_h_ = static_cast<HI_U32>(viParam.u32ViHeight);
    if (HI35xx_COMM_VI_Start(vi_dev_, vi_chn_, stCapRect, s32ScanMode, s32FrmRate) != HI_SUCCESS) {
        CAPNODE_PRT("start vi failed\n");
        return 0;
    }
    Hi_SetReg(0x130D0310, 0xFF000008);
    Hi_SetReg(0x130D0314, 0xFF000000);
    Hi_SetReg(0x130D1310, 0xFF000008);
    Hi_SetReg(0x130D1314, 0xFF000000);
    // Lets up to 4 captured frames be held for reading by the program. ReleaseOnce sets the depth
    // back to 0 before it stops the channel. A failure here is only logged, and capture goes on.
    const HI_S32 s32Ret = HI_MPI_VI_SetFrameDepth(vi_chn_, 4);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("set max depth err:0x%x\n", s32Ret);
    return 1;
}

// Starts one encoder per active stream, with entry i of each array belonging to stream i. stSize
// must have all three entries because they are all copied, while the other arrays are read only up
// to StreamCount(). Each encoder takes the maximum picture size as its source and its own stSize
// as the output.
int HimppMaster::VencModuleInit(const SIZE_S stSize[3], const HI_S32* payload, const HI_S32* rcmode,
                                const HI_S32* profile, const HI_S32* gop, const HI_S32* bitrate, HI_S32 inrate,
                                const HI_S32* dstrate, const HI_S32* minqp, const HI_S32* maxqp,
                                const HI_S32* miniqp, const HI_S32* iqp, const HI_S32* pqp, const HI_S32* stattime,
                                const HI_S32* /*miniprop*/, const HI_S32* /*maxiprop*/) {
    for (int i = 0; i < 3; ++i)
        stream_size_[i] = stSize[i];
    in_rate_ = inrate;
    const int count = StreamCount();
    // Turns 0 when at least one stream fails, so a result of 0 does not mean that no encoder is
    // running.
    int ok = 1;
    for (int i = 0; i < count; ++i) {
        printf("i=%d,w=%d,h=%d\n", i, stSize[i].u32Width, stSize[i].u32Height);
        VENC_START_S s;
        s.chn = venc_chn_[i];
        s.payload = payload[i];
        s.srcW = max_w_;
        s.srcH = max_h_;
        s.picW = stSize[i].u32Width;
        s.picH = stSize[i].u32Height;
        s.rcMode = rcmode[i];
        s.profile = profile[i];
        s.gop = gop[i];
        s.bitRate = bitrate[i];
        s.frmRate = inrate;
        s.targetRate = dstrate[i];
        s.minQp = minqp[i];
        s.maxQp = maxqp[i];
        s.minIQp = miniqp[i];
        s.iQp = iqp[i];
        s.pQp = pqp[i];
        s.statTime = stattime[i];
        // A stream the encoder refuses does not keep the others from starting.
        if (HI35xx_COMM_VENC_Start(s) != HI_SUCCESS) {
            CAPNODE_PRT("Start Vencchn[%d] failed!\n", venc_chn_[i]);
            CAPNODE_LOG(ELOG_LVL_ERROR, "encoder channel %d refused its settings", venc_chn_[i]);
            ok = 0;
        }
    }
    return ok;
}

// Fills all three sizes, even for streams that are not active, because VencModuleInit copies three
// whatever the stream count is.
int HimppMaster::VencModuleInitFromParam() {
    const VI_PARAM_S& p = viParam;
    SIZE_S size[3];
    for (int i = 0; i < 3; ++i)
        size[i] = {static_cast<HI_U32>(StreamW(i)), static_cast<HI_U32>(StreamH(i))};
    return VencModuleInit(size, p.s32PayLoad, p.s32RcMode, p.s32Profile, p.s32Gop, p.s32BitRate, p.u32ViFrmRate,
                          p.s32DstFrmRate, p.s32MinQp, p.s32MaxQp, p.s32MinIQp, p.s32IQp, p.s32PQp, p.s32StatTime,
                          p.s32MinIProp, p.s32MaxIProp);
}

// Prepares the decoder that LoadUserPic needs for a JPEG background, so it has to run before
// SetUserPic in mode 2. The buffer pool is set up before the decoder starts. The start call takes
// a count of 1, and LoadUserPic sends to channel 0; chn appears only in the log text.
int HimppMaster::VdecModuleInit(HI_S32 chn) {
    VB_CONF_S conf;
    SIZE_S size = {kUserPicW, kUserPicH};
    SAMPLE_COMM_VDEC_ModCommPoolConf(&conf, PT_JPEG, &size, 1);
    HI_S32 s32Ret = SAMPLE_COMM_VDEC_InitModCommVb(&conf);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("init mod common vb fail for %#x!\n", s32Ret);
    VDEC_CHN_ATTR_S attr;
    // Frame mode means that each send carries one whole picture, which is how LoadUserPic passes
    // the file.
    HI35xx_COMM_VDEC_ChnAttr(&attr, PT_JPEG, &size, VIDEO_MODE_FRAME);
    s32Ret = SAMPLE_COMM_VDEC_Start(1, &attr);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("SAMPLE_COMM_VDEC_Start(chn:%d，JPEG) failed\n!", chn);
    return 1;
}

// Describes block 5 as a 1920x1080 picture whose stride equals its width. LoadUserPic relies on
// that when it finds row n at n * 1920 with no padding between rows.
void HimppMaster::BuildUserFrame() {
    FrameInBlock(&user_frame_, l_stVbMem[5], kUserPicW, kUserPicH, kUserPicW);
}

// The no-signal picture from the board's file (again: ReSetUserPic).
int HimppMaster::LoadUserPic(bool again) {
    BuildUserFrame();
    VI_USERPIC_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    attr.bPub = HI_TRUE;
    attr.enUsrPicMode = VI_USERPIC_MODE_PIC;
    // The frame description is copied before any pixel is loaded. That works because it holds the
    // addresses of the block, and the code below writes the pixels into that same block.
    attr.unUsrPic.stUsrPicFrm = user_frame_;

    // Mode 0 is a plain colour, 1 a raw YUV file and 2 a JPEG. Any other mode, or a file that
    // cannot be opened, leaves fp null and falls back to the colour.
    const int mode = viParam.s32BGMode;
    const std::string path = UserPicPath(hw_info_, mode);
    bool colour = mode == 0;
    FILE* fp = nullptr;
    if (!colour) {
        if (mode == 1 || mode == 2)
            fp = std::fopen(path.c_str(), "rb");
        if (!fp) {
            CAPNODE_PRT("open user pic error\n");
            colour = true;
        }
    }
    uint8_t* luma = static_cast<uint8_t*>(user_frame_.stVFrame.pVirAddr[0]);
    if (fp && !luma) {
        colour = true;  // the picture block is not mapped
    } else if (fp && mode == 2) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kJpegBufSize]);
        const size_t len = std::fread(buf.get(), 1, kJpegBufSize, fp);
        // One more read tells a file that just fits from one that is too long: at exactly
        // 2,073,600 bytes it meets the end and the file is accepted, at 2,073,601 it gets a byte
        // and the file is refused.
        const bool more = std::fgetc(fp) != EOF;
        if (more) {
            CAPNODE_PRT("%s is larger than %zu bytes: not loaded\n", path.c_str(), kJpegBufSize);
        } else if (len >= 4 && buf[0] == 0xFF && buf[1] == 0xD8 && buf[len - 2] == 0xFF && buf[len - 1] == 0xD9) {
            // Only data that begins with FF D8 and ends with FF D9, the JPEG start and end
            // markers, gets here, so a truncated file or one with trailing bytes is not sent. The
            // length is tested first so that len - 2 cannot wrap round on an empty file.
            printf("Load Jpeg %zu\n", len);
            VDEC_STREAM_S stream;
            std::memset(&stream, 0, sizeof stream);
            stream.pu8Addr = buf.get();
            stream.u32Len = static_cast<HI_U32>(len);
            stream.bEndOfFrame = HI_TRUE;
            if (HI_MPI_VDEC_SendStream(0, &stream, -1) == HI_SUCCESS) {
                printf("HI_MPI_VDEC_SendStream ok\n");
                // A picture that does not decode must not hold up the start.
                const HI_S32 s32Ret = HI_MPI_VDEC_GetImage(0, &info_, 2000);
                if (s32Ret != HI_SUCCESS) {
                    CAPNODE_PRT("HI_MPI_VDEC_GetImage failed with %#x!\n", s32Ret);
                } else {
                    // The decoded picture lies in the decoder's own buffer, so it is copied into
                    // the user frame before the image is released below. The copy takes the
                    // decoded width and height, not the fixed 1920x1080.
                    Hi35xx_IVE_DmaCopy(&user_frame_, &info_, 0, 0, 0, 0,
                                       static_cast<HI_S32>(info_.stVFrame.u32Width),
                                       static_cast<HI_S32>(info_.stVFrame.u32Height), HI_TRUE, HI_TRUE);
                    // Reached only after a successful GetImage, so each image obtained is given
                    // back exactly once.
                    HI_MPI_VDEC_ReleaseImage(0, &info_);
                }
            }
        }
    } else if (fp && mode == 1) {
        // The raw file has no header: 1080 rows of 1920 luma bytes, then 540 rows of 1920 chroma
        // bytes, 3,110,400 bytes in all. A short row ends its loop.
        for (HI_U32 row = 0; row < kUserPicH; ++row)
            if (std::fread(luma + row * kUserPicW, 1, kUserPicW, fp) != kUserPicW)
                break;
        // Chroma starts right after the luma, at byte 2,073,600 of the block.
        uint8_t* chroma = luma + kUserPicW * kUserPicH;
        for (HI_U32 row = 0; row < kUserPicH / 2; ++row)
            if (std::fread(chroma + row * kUserPicW, 1, kUserPicW, fp) != kUserPicW)
                break;
    }
    if (fp)
        std::fclose(fp);
    // The mode tells the driver which member of unUsrPic to read, so the two are changed together.
    // The colour replaces the frame stored there earlier.
    if (colour) {
        attr.enUsrPicMode = VI_USERPIC_MODE_BGC;
        attr.unUsrPic.u32BgColor = kUserPicColour;
    }
    const HI_S32 s32Ret = HI_MPI_VI_SetUserPic(vi_chn_, &attr);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_VI_SetUserPic failed with 0x%x!\n", s32Ret);
    if (again)
        CAPNODE_PRT("ReSetUserPic\n");
    return 1;
}

int HimppMaster::SetUserPic() {
    return LoadUserPic(false);
}

// Reads the file again, so a changed picture or mode takes effect; compared with SetUserPic it
// only adds a log line.
int HimppMaster::ReSetUserPic() {
    return LoadUserPic(true);
}

// Shows the picture that LoadUserPic handed to the channel, so SetUserPic has to come first. A
// failure is logged and the result is still 1.
int HimppMaster::EnableUserPic() {
    const HI_S32 s32Ret = HI_MPI_VI_EnableUserPic(vi_chn_);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_VI_EnableUserPic chn%d failed with 0x%x!\n", vi_chn_, s32Ret);
    return 1;
}

int HimppMaster::DisableUserPic() {
    const HI_S32 s32Ret = HI_MPI_VI_DisableUserPic(vi_chn_);
    if (s32Ret != HI_SUCCESS)
        CAPNODE_PRT("HI_MPI_VI_DisableUserPic chn%d failed with 0x%x!\n", vi_chn_, s32Ret);
    return 1;
}

// Connects the consumers to the VPSS outputs: stream 1 to group 0 channel 0, stream 2 to group 0
// channel 2, the display to group 0 channel 1 and snapshots to group 1 channel 0. Stream 0 is not
// bound here. A failed bind is logged and the rest are still tried.
int HimppMaster::BindPreViewSys() {
    const int count = StreamCount();
    if (count > 1 && SAMPLE_COMM_VENC_BindVpss(venc_chn_[1], 0, 0) != HI_SUCCESS)
        CAPNODE_PRT("Vencminor bind Vpss failed!\n");
    if (count > 2 && SAMPLE_COMM_VENC_BindVpss(venc_chn_[2], 0, 2) != HI_SUCCESS)
        CAPNODE_PRT("Vencminor bind Vpss failed!\n");
    if (HI35xx_COMM_VO_BindVpss(0, 1, vo_layer_, vo_chn_) != HI_SUCCESS)
        CAPNODE_PRT("Vo bind Vpss failed!\n");
    if (viParam.s32SnapEnable == 1 && SAMPLE_COMM_VENC_BindVpss(snap_chn_, 1, 0) != HI_SUCCESS)
        CAPNODE_PRT("Vencsnap bind Vpss failed!\n");
    return 1;
}

// Brings the output up in dependency order: device, video layer, colour settings, HDMI, then the
// channel. It returns false at the first step that fails and does not undo the steps before it.
bool HimppMaster::VoModeuleInit() {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    const std::string model_text = cfg->GetConfig(SoftwareConfig::kVoOutputModel);
    // Any text other than exactly "HDMI" or "AUTO", including an unset value, gives DVI.
    HI_U32 model = OUTPUT_MODEL_DVI;
    if (model_text == "HDMI")
        model = OUTPUT_MODEL_HDMI;
    else if (model_text == "AUTO")
        model = OUTPUT_MODEL_AUTO;
    gbForceOutput = str2int(cfg->GetConfig(SoftwareConfig::kForceOutput));

    VO_PUB_ATTR_S pub;
    std::memset(&pub, 0, sizeof pub);
    pub.u32BgColor = 0x009632;
    pub.enIntfType = VO_INTF_HDMI;
    // With the value 1 the output timing follows the input's size and frame rate, and an input
    // without a matching timing fails the whole set-up. Otherwise the output is fixed at 1080p60.
    if (viParam.s32OutSameIn == 1) {
        if (HI35xx_COMM_VO_GetWH(&pub.enIntfSync, static_cast<HI_U32>(viParam.u32ViWidth),
                                 static_cast<HI_U32>(viParam.u32ViHeight),
                                 static_cast<HI_U32>(viParam.u32ViFrmRate)) != HI_SUCCESS) {
            CAPNODE_PRT("Start HI35xx_COMM_VO_GetWH failed!\n");
            return false;
        }
        printf("**** stVoPubAttr.enIntfSync %d ****\n", pub.enIntfSync);
    } else {
        pub.enIntfSync = VO_OUTPUT_1080P60;
    }
    if (SAMPLE_COMM_VO_StartDev(vo_dev_, &pub) != HI_SUCCESS) {
        CAPNODE_PRT("Start SAMPLE_COMM_VO_StartDev failed!\n");
        return false;
    }
    HI_U32 w = 0, h = 0, frm = 0;
    // The size is taken back from the chosen timing, so the layer fills the screen whichever
    // branch was used; for 1080p60 that is 1920, 1080 and 60.
    if (SAMPLE_COMM_VO_GetWH(pub.enIntfSync, &w, &h, &frm) != HI_SUCCESS) {
        CAPNODE_PRT("Start SAMPLE_COMM_VO_GetWH failed!\n");
        return false;
    }
    VO_VIDEO_LAYER_ATTR_S layer;
    std::memset(&layer, 0, sizeof layer);
    layer.stDispRect = {0, 0, w, h};
    layer.stImageSize = {w, h};
    layer.u32DispFrmRt = frm;
    layer.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    if (SAMPLE_COMM_VO_StartLayer(vo_layer_, &layer) != HI_SUCCESS) {
        CAPNODE_PRT("Start SAMPLE_COMM_VO_StartLayer failed!\n");
        return false;
    }
    VO_CSC_S csc;
    // Read first, then changed and written back, so that the fields not set below keep the
    // driver's values. The HDMI parameters further down are handled the same way.
    if (HI_MPI_VO_GetVideoLayerCSC(vo_layer_, &csc) != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VO_GetVideoLayerCSC failed!\n");
        return false;
    }
    csc.u32Luma = static_cast<HI_U32>(str2int(cfg->GetConfig(SoftwareConfig::kLuma)));
    csc.u32Contrast = static_cast<HI_U32>(str2int(cfg->GetConfig(SoftwareConfig::kContrast)));
    csc.u32Hue = static_cast<HI_U32>(str2int(cfg->GetConfig(SoftwareConfig::kHue)));
    csc.u32Satuature = static_cast<HI_U32>(str2int(cfg->GetConfig(SoftwareConfig::kSaturation)));
    if (HI_MPI_VO_SetVideoLayerCSC(vo_layer_, &csc) != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VO_SetVideoLayerCSC failed!\n");
        return false;
    }
    VO_HDMI_PARAM_S hdmi;
    if (HI_MPI_VO_GetHdmiParam(vo_dev_, &hdmi) != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VO_GetHdmiParam failed!\n");
        return false;
    }
    hdmi.stHdmiCsc.u32Luma = 49;
    if (HI_MPI_VO_SetHdmiParam(vo_dev_, &hdmi) != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VO_SetHdmiParam failed!\n");
        return false;
    }
    // Must get the same timing as the device started above, since both describe one signal. The
    // audio input's sample rate is passed too, because HDMI carries the sound.
    if (HI35xx_COMM_HdmiInit(pub.enIntfSync, model, static_cast<HI_U32>(viParam.s32AiSampleRate)) != HI_SUCCESS) {
        CAPNODE_PRT("Start HI35xx_COMM_HdmiInit failed!\n");
        return false;
    }
    if (HI35xx_COMM_VO_StartChn(vo_layer_, vo_chn_) != HI_SUCCESS) {
        CAPNODE_PRT("Start SAMPLE_COMM_VO_StartChn failed!\n");
        return false;
    }
    return true;
}

int HimppMaster::StopViModule() {
    HI35xx_COMM_VI_Stop(vi_dev_, vi_chn_);
    return 1;
}

// Stops streams first up to but not including end, cut to the range 0 to 3: (1, 5) stops streams 1
// and 2, and (2, 2) stops none. A failed stop is logged, the loop goes on and the result is 0
// either way.
int HimppMaster::VencModuleDestroy(int first, int end) {
    for (int i = std::max(first, 0); i < std::min(end, 3); ++i) {
        const HI_S32 s32Ret = SAMPLE_COMM_VENC_Stop(venc_chn_[i]);
        if (s32Ret != HI_SUCCESS)
            CAPNODE_PRT("SAMPLE_COMM_VENC_Stop failed with 0x%x!\n", s32Ret);
    }
    CAPNODE_PRT("himpp venc module destroy succeed!\n");
    return 0;
}

// Returns 0 on success and 1 on failure, the reverse of VpssModuleInit.
int HimppMaster::VpssModuleDestroy() {
    if (SAMPLE_COMM_VPSS_Stop(vpss_grp_cnt_, vpss_chn_cnt_) != HI_SUCCESS) {
        CAPNODE_PRT("SAMPLE_COMM_VPSS_Stop failed!\n");
        return 1;
    }
    CAPNODE_PRT("vpss module destroy succeed!\n");
    return 0;
}

// Takes the output down from the channel to the layer, the device and then HDMI. The first failure
// returns 1 and skips the later steps.
int HimppMaster::VoModuleDestroy() {
    if (HI35xx_COMM_VO_StopChn(vo_layer_, vo_chn_) != HI_SUCCESS) {
        CAPNODE_PRT("HI35xx_COMM_VO_StopChn failed!\n");
        return 1;
    }
    if (SAMPLE_COMM_VO_StopLayer(vo_layer_) != HI_SUCCESS) {
        CAPNODE_PRT("SAMPLE_COMM_VO_StopLayer failed!\n");
        return 1;
    }
    if (SAMPLE_COMM_VO_StopDev(vo_dev_) != HI_SUCCESS) {
        CAPNODE_PRT("SAMPLE_COMM_VO_StopDev failed!\n");
        return 1;
    }
    if (SAMPLE_COMM_VO_HdmiStop() != HI_SUCCESS) {
        CAPNODE_PRT("SAMPLE_COMM_VO_HdmiStop failed!\n");
        return 1;
    }
    CAPNODE_PRT("vo module destroy succeed!\n");
    return 0;
}

// Sets dev to -1 before anything else, so attr carries the failure as well; its other fields are
// left as they were. The result is also -1 for a connector the board lacks, and for every call
// after a release, when the table is empty.
HI_S32 HimppMaster::GetAiDev(AUDIO_DEV_E dev, AUDIO_DEV_ATTR_S* attr) {
    attr->dev = -1;
    auto it = board_audio_.find(hw_info_);
    if (it == board_audio_.end() || dev < 0 || dev >= AUDIO_DEV_BUTT)
        return -1;
    *attr = it->second.ai[dev];
    return attr->dev;
}

HI_S32 HimppMaster::GetAoDev(AUDIO_DEV_E dev, AUDIO_DEV_ATTR_S* attr) {
    attr->dev = -1;
    auto it = board_audio_.find(hw_info_);
    if (it == board_audio_.end() || dev < 0 || dev >= AUDIO_DEV_BUTT)
        return -1;
    *attr = it->second.ao[dev];
    return attr->dev;
}

// The exchange is atomic, so of two callers only one sees false and runs the teardown. The other
// returns at once and may do so before the teardown has finished.
void HimppMaster::Release() {
    if (!released_.exchange(true))
        ReleaseOnce();
}

// Stops the consumers before their sources: audio, encoders and snapshots, then VPSS, display and
// decoder, and capture last. Memory pools and the system go down after everything that uses them.
// Results are not used to stop early, so one failing module does not keep the rest running.
void HimppMaster::ReleaseOnce() {
    {
        AudioModuleDestroy();
        // The AAC object may not exist, hence the null test; it is closed only after the audio
        // module has been taken down.
        if (g_audio_aac)
            g_audio_aac->Close();
        HI_S32 s32Ret = HI_MPI_VI_SetFrameDepth(vi_chn_, 0);
        if (s32Ret != HI_SUCCESS && himpp_up_)
            CAPNODE_PRT("HI_MPI_VI_SetFrameDepth failed, err:0x%x!\n", s32Ret);
        // Uses the current stream count, which should still be the one the encoders were started
        // with, or some would be missed.
        VencModuleDestroy(0, StreamCount());
        if (viParam.s32SnapEnable == 1)
            SnapModuleDestroy();
        VpssModuleDestroy();
        VoModuleDestroy();
        SAMPLE_COMM_VDEC_Stop(1);
        StopViModule();
        CAPNODE_PRT("~~~~~~~~~~~~HimppMaster exit\n");
        HI35xx_VB_PoolDestroy();
        if (himpp_up_)
            sleep(1);
        SAMPLE_COMM_SYS_Exit();
        // From here GetAiDev and GetAoDev find no board until InitHimpp fills the table again.
        board_audio_.clear();
    }
}

}  // namespace capnode
