// HI35xx helper layer: system and memory configuration, decoder pools,
// scaler and capture wrappers, JPEG file display. The decoder and encoder
// channel wrappers are in nodecore (hi35xx_codec.cpp).
#include "hi35xx_comm_fun.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hi35xx_log.h"

namespace {

// 256 pools at most; the module pools of the decoders.
constexpr HI_U32 kModPoolCount = 256;

// Fills the module, device and channel ids of a channel record. Callers pass records they have not
// cleared and reuse one record for several channels, so all three ids are written on each call.
void Bind(MOD_ID_E mod, HI_S32 dev, HI_S32 chn, MPP_CHN_S* c) {
    c->enModId = mod;
    c->s32DevId = dev;
    c->s32ChnId = chn;
}

}  // namespace

// Clears the whole configuration and fills only common pool 0, with blocks of two bytes per pixel:
// 1920 x 1080 gives 1920 * 1080 * 4 / 2 = 4147200 bytes. Nothing is handed to the platform here;
// the caller applies the filled record.
HI_S32 HI35xx_COMM_SysConf(VB_CONF_S* pstVbConf, HI_U32 u32Width, HI_U32 u32Height, HI_U32 u32BlkCnt) {
    memset(pstVbConf, 0, sizeof *pstVbConf);
    pstVbConf->u32MaxPoolCnt = 1;
    pstVbConf->astCommPool[0].u32BlkSize = (u32Width * u32Height * 4) / 2;
    pstVbConf->astCommPool[0].u32BlkCnt = u32BlkCnt;
    return HI_SUCCESS;
}

// Names every channel of the given counts to the platform, one call each. Two decoders and three
// scaler groups give decoder channels (0,0) and (0,1), then scaler entries (0,0), (1,0) and (2,0)
// as device and channel. A count of zero skips that module. The first failure returns at once,
// with the channels before it already configured.
HI_S32 HI35xx_COMM_SYS_MemConfig(HI_S32 s32VdecChnCnt, HI_S32 s32VpssGrpCnt, HI_S32 s32VencChnCnt, VO_DEV VoDev) {
    MPP_CHN_S chn;
    // Decoder channels (device 0), scaler groups (channel 0), encoder
    // channels (device 0), last the output device: all in the default zone.
    struct Range {
        MOD_ID_E mod;
        HI_S32 count;
    };
    const Range ranges[] = {{HI_ID_VDEC, s32VdecChnCnt}, {HI_ID_VPSS, s32VpssGrpCnt}, {HI_ID_VENC, s32VencChnCnt}};
    for (const Range& r : ranges) {
        for (HI_S32 i = 0; i < r.count; ++i) {
            // The scaler numbers its groups in the device id and keeps the channel at 0, while
            // decoders and encoders count in the channel id, so the loop index goes to a different
            // field.
            if (r.mod == HI_ID_VPSS)
                Bind(r.mod, i, 0, &chn);
            else
                Bind(r.mod, 0, i, &chn);
            if (HI_MPI_SYS_SetMemConf(&chn, nullptr) != HI_SUCCESS) {
                HI35XX_PRT("HI_MPI_SYS_SetMemConf ERR !\n");
                return HI_FAILURE;
            }
        }
    }
    Bind(HI_ID_VO, VoDev, 0, &chn);
    if (HI_MPI_SYS_SetMemConf(&chn, nullptr) != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_SYS_SetMemConf ERR !\n");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Fills a fixed layout that depends on neither payload type nor size. The first two pools take
// 836352 * 66 + 3156480 * 24 = 130954752 bytes in all; the third has a block size but a count of
// 0, so it asks for no memory until the count is raised.
HI_S32 HI35xx_COMM_VDEC_ModCommPoolConf(VB_CONF_S* pstModVbConf, PAYLOAD_TYPE_E enType, const SIZE_S* pstSize) {
    (void)enType;
    (void)pstSize;
    memset(pstModVbConf, 0, sizeof *pstModVbConf);
    pstModVbConf->u32MaxPoolCnt = kModPoolCount;
    pstModVbConf->astCommPool[0].u32BlkSize = 836352;
    pstModVbConf->astCommPool[0].u32BlkCnt = 66;
    pstModVbConf->astCommPool[1].u32BlkSize = 3156480;
    pstModVbConf->astCommPool[1].u32BlkCnt = 24;
    pstModVbConf->astCommPool[2].u32BlkSize = 12585984;
    pstModVbConf->astCommPool[2].u32BlkCnt = 0;
    return HI_SUCCESS;
}

HI_S32 HI35xx_READ_JPEG(const char* pszFile, HI_VOID* pReserved, HI_U32 u32Width, HI_U32 u32Height) {
    (void)pReserved;
    // The channel number is read from the settings on each call, so a changed setting applies from
    // the next picture on.
    return HI35xx_READ_JPEG_ToChn(pszFile, Settings().gVdecChnMax, u32Width, u32Height);
}

// Reads the file into a temporary buffer, cuts out the stretch from the start to the end of the
// image and sends it as one packet. Width and height only size the buffer, so a file longer than
// that is read in part. Success means the decoder accepted the packet, not that the picture has
// been decoded or shown.
HI_S32 HI35xx_READ_JPEG_ToChn(const char* pszFile, VDEC_CHN VdChn, HI_U32 u32Width, HI_U32 u32Height) {
    if (!pszFile)
        return HI_FAILURE;
    FILE* fp = fopen(pszFile, "rb");
    if (!fp) {
        HI35XX_PRT("ERR: Can't open file %s\n", pszFile);
        return HI_FAILURE;
    }
    // The part of the file read is at most one picture buffer.
    const uint64_t want = static_cast<uint64_t>(u32Width) * u32Height * 3 / 2;
    // The size is formed in 64 bits, so a product past 32 bits reaches this range test instead of
    // wrapping at 32. The upper bound also lets the read length fit the signed 32-bit variable
    // below. 1920 x 1080 gives 3110400 bytes; a zero width or height leaves the pointer null and
    // fails.
    HI_U8* pu8Buf = want > 0 && want <= 0x7FFFFFFF ? static_cast<HI_U8*>(malloc(want)) : nullptr;
    if (!pu8Buf) {
        HI35XX_PRT("ERR: Can't alloc %d for pu8BUf\n", static_cast<int>(want));
        fclose(fp);
        return HI_FAILURE;
    }
    const HI_S32 s32ReadLen = static_cast<HI_S32>(fread(pu8Buf, 1, want, fp));
    HI_S32 s32Ret = HI_FAILURE;
    // The loop runs once; its breaks lead every failure after the allocation to the shared free
    // and fclose below, with the result still at failure.
    do {
        if (s32ReadLen <= 0) {
            HI35XX_PRT("Error: Can't read file %s!s32ReadLen: %d\n", pszFile, s32ReadLen);
            break;
        }
        // Start of image: the first FF D8.
        HI_S32 s = 0;
        // The bound keeps the two-byte look-ahead inside the data read. With two bytes or fewer
        // the loop does not run and the test below reports a missing start code.
        while (s < s32ReadLen - 2 && !(pu8Buf[s] == 0xFF && pu8Buf[s + 1] == 0xD8))
            ++s;
        if (s >= s32ReadLen - 2) {
            HI35XX_PRT("ERR: vdchn[JPEG] can not find start code! s32ReadLen %d, s32UsedBytes %d.\n", s32ReadLen,
                       s);
            break;
        }
        // Skip the APPn segments, then look for the end of image.
        HI_S32 p = s + 2;
        // APPn segments can hold a thumbnail with its own end marker, which would cut the picture
        // short if the search below saw it. The big-endian length counts its own two bytes but not
        // the marker, hence the extra 2: FF E0 00 10 advances by 2 + 16 = 18. The bound keeps the
        // length bytes inside the buffer.
        while (p < s32ReadLen - 4 && pu8Buf[p] == 0xFF && (pu8Buf[p + 1] & 0xF0) == 0xE0)
            p += 2 + ((pu8Buf[p + 2] << 8) | pu8Buf[p + 3]);
        // Without an end marker everything read is sent. The same default covers a marker in the
        // very last two bytes, which the loop does not test, and a segment length that carries p
        // past the data.
        HI_S32 end = s32ReadLen;
        for (HI_S32 i = p; i < s32ReadLen - 2; ++i) {
            if (pu8Buf[i] == 0xFF && pu8Buf[i + 1] == 0xD9) {
                // The end is exclusive and keeps the two marker bytes; whatever follows them in
                // the file is dropped.
                end = i + 2;
                break;
            }
        }
        VDEC_STREAM_S stStream;
        memset(&stStream, 0, sizeof stStream);
        stStream.pu8Addr = pu8Buf + s;
        stStream.u32Len = static_cast<HI_U32>(end - s);
        stStream.u64PTS = 0;
        // The packet holds one complete picture, so the frame end is flagged here. The stream end
        // follows in a packet of its own.
        stStream.bEndOfFrame = HI_TRUE;
        stStream.bEndOfStream = HI_FALSE;
        if (HI_MPI_VDEC_SendStream(VdChn, &stStream, 4) != HI_SUCCESS) {
            HI35XX_PRT("ERR: vdchn[JPEG] can not decode the %s!\n", pszFile);
            break;
        }
        // Clearing the record leaves a null address and a zero length, so this packet carries
        // nothing but the end-of-stream flag. Its result does not affect the return value.
        memset(&stStream, 0, sizeof stStream);
        stStream.bEndOfStream = HI_TRUE;
        HI_MPI_VDEC_SendStream(VdChn, &stStream, 0);
        HI35XX_PRT("Show %s ok!\n", pszFile);
        s32Ret = HI_SUCCESS;
    } while (false);
    free(pu8Buf);
    fclose(fp);
    return s32Ret;
}

// Brings each group up in the order create, parameters, channels, start, with the same attributes
// for every group. pstMaxSize is read only when pstGrpAttr is null, and pstChnSize only for groups
// 10 to 41. The first failure returns at once and leaves the groups and channels set up so far as
// they are.
HI_S32 HI35xx_COMM_VPSS_Start(HI_S32 s32GrpCnt, const SIZE_S* pstMaxSize, const SIZE_S* pstChnSize, HI_S32 s32ChnCnt,
                              const VPSS_GRP_ATTR_S* pstGrpAttr) {
    VPSS_GRP_ATTR_S stGrpAttr;
    if (pstGrpAttr) {
        stGrpAttr = *pstGrpAttr;
    } else {
        memset(&stGrpAttr, 0, sizeof stGrpAttr);
        stGrpAttr.u32MaxW = pstMaxSize->u32Width;
        stGrpAttr.u32MaxH = pstMaxSize->u32Height;
        stGrpAttr.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    }
    for (VPSS_GRP g = 0; g < s32GrpCnt; ++g) {
        HI_S32 s32Ret = HI_MPI_VPSS_CreateGrp(g, &stGrpAttr);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_PRT("HI_MPI_VPSS_CreateGrp failed with %#x!\n", s32Ret);
            return HI_FAILURE;
        }
        VPSS_GRP_PARAM_S stParam;
        // The parameters are read back first so that the write below changes the one field and
        // keeps the platform's values for the rest.
        s32Ret = HI_MPI_VPSS_GetGrpParam(g, &stParam);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_PRT("failed with %#x!\n", s32Ret);
            return HI_FAILURE;
        }
        stParam.s32IeStrength = 0;
        s32Ret = HI_MPI_VPSS_SetGrpParam(g, &stParam);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_PRT("failed with %#x!\n", s32Ret);
            return HI_FAILURE;
        }
        for (VPSS_CHN c = 0; c < s32ChnCnt; ++c) {
            VPSS_CHN_ATTR_S stChnAttr;
            memset(&stChnAttr, 0, sizeof stChnAttr);
            stChnAttr.bSpEn = HI_FALSE;
            stChnAttr.bUVInvert = HI_FALSE;
            // The border is disabled; the widths and colour below are filled in but draw nothing
            // while this flag is false.
            stChnAttr.bBorderEn = HI_FALSE;
            stChnAttr.stBorder.u32TopWidth = 2;
            stChnAttr.stBorder.u32BottomWidth = 2;
            stChnAttr.stBorder.u32LeftWidth = 2;
            stChnAttr.stBorder.u32RightWidth = 2;
            stChnAttr.stBorder.u32Color = 0xFFFFFF;
            s32Ret = HI_MPI_VPSS_SetChnAttr(g, c, &stChnAttr);
            if (s32Ret != HI_SUCCESS) {
                HI35XX_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x\n", s32Ret);
                return HI_FAILURE;
            }
            // Only these 32 groups get a fixed output size and a queue depth; the others keep the
            // platform's channel mode and depth. With 12 groups, that means groups 10 and 11.
            if (g >= 10 && g < 42) {  // the window scalers
                VPSS_CHN_MODE_S stMode;
                s32Ret = HI_MPI_VPSS_GetChnMode(g, c, &stMode);
                if (s32Ret != HI_SUCCESS) {
                    HI35XX_PRT("HI_MPI_VPSS_GetChnMode failed with %#x\n", s32Ret);
                    return HI_FAILURE;
                }
                stMode.enChnMode = VPSS_CHN_MODE_USER;
                stMode.u32Width = pstChnSize->u32Width;
                stMode.u32Height = pstChnSize->u32Height;
                stMode.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
                s32Ret = HI_MPI_VPSS_SetChnMode(g, c, &stMode);
                if (s32Ret != HI_SUCCESS) {
                    HI35XX_PRT("HI_MPI_VPSS_SetChnMode failed with %#x\n", s32Ret);
                    return HI_FAILURE;
                }
                // The depth is kept in the shared state so that other code can read the value in
                // force. It stays untouched when no group reaches this range.
                PlatformState().vpss_depth = Settings().gbEnKvmMode ? 3 : 6;
                s32Ret = HI_MPI_VPSS_SetDepth(g, c, static_cast<HI_U32>(PlatformState().vpss_depth));
                if (s32Ret != HI_SUCCESS) {
                    HI35XX_PRT("HI_MPI_VPSS_SetDepthfailed with %#x\n", s32Ret);
                    return HI_FAILURE;
                }
            }
            s32Ret = HI_MPI_VPSS_EnableChn(g, c);
            if (s32Ret != HI_SUCCESS) {
                HI35XX_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", s32Ret);
                return HI_FAILURE;
            }
        }
        s32Ret = HI_MPI_VPSS_StartGrp(g);
        if (s32Ret != HI_SUCCESS) {
            HI35XX_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", s32Ret);
            return HI_FAILURE;
        }
    }
    return HI_SUCCESS;
}

// Writes the component masks into the caller's attributes. Even devices take the top byte and, for
// BT.1120, the next byte as a second component; odd devices take only that next byte. Device 2 in
// BT.1120 mode thus gets FF000000 and 00FF0000, device 1 gets 00FF0000 and 0.
HI_S32 HI35xx_COMM_VI_SetMask(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr) {
    if (ViDev % 2 == 0) {
        pstDevAttr->au32CompMask[0] = 0xFF000000;
        pstDevAttr->au32CompMask[1] = pstDevAttr->enIntfMode == VI_MODE_BT1120_STANDARD ? 0x00FF0000 : 0;
    } else {
        pstDevAttr->au32CompMask[0] = 0x00FF0000;
        pstDevAttr->au32CompMask[1] = 0;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VI_StartDev(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr) {
    // The masks must be in the attributes before they are handed to the platform; any masks the
    // caller had set are overwritten.
    HI35xx_COMM_VI_SetMask(ViDev, pstDevAttr);
    HI_S32 s32Ret = HI_MPI_VI_SetDevAttr(ViDev, pstDevAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VI_SetDevAttr failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VI_EnableDev(ViDev);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VI_EnableDev failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 HI35xx_COMM_VI_StartChn(VI_CHN ViChn, const RECT_S* pstCapRect, VI_SCAN_MODE_E enScanMode) {
    VI_CHN_ATTR_S stChnAttr;
    memset(&stChnAttr, 0, sizeof stChnAttr);
    stChnAttr.stCapRect = *pstCapRect;
    stChnAttr.stDestSize.u32Width = pstCapRect->u32Width - static_cast<HI_U32>(pstCapRect->s32X);
    stChnAttr.stDestSize.u32Height = pstCapRect->u32Height - static_cast<HI_U32>(pstCapRect->s32Y);
    stChnAttr.enCapSel = VI_CAPSEL_BOTH;
    stChnAttr.enScanMode = enScanMode;
    stChnAttr.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    stChnAttr.bMirror = HI_FALSE;
    stChnAttr.bFlip = HI_FALSE;
    // A rate of -1 for both source and target leaves frame-rate control off, so no frames are
    // dropped for rate.
    stChnAttr.s32SrcFrameRate = -1;
    stChnAttr.s32DstFrameRate = -1;
    HI_S32 s32Ret = HI_MPI_VI_SetChnAttr(ViChn, &stChnAttr);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VI_SetChnAttr failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VI_EnableChn(ViChn);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_VI_EnableChn failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// The device is configured and enabled before its channel. If the channel fails, the device stays
// enabled.
HI_S32 HI35xx_COMM_VI_Start(VI_DEV ViDev, VI_CHN ViChn, const RECT_S* pstCapRect, VI_DEV_ATTR_S* pstDevAttr,
                            VI_SCAN_MODE_E enScanMode) {
    if (HI35xx_COMM_VI_StartDev(ViDev, pstDevAttr) != HI_SUCCESS) {
        HI35XX_PRT("HI35xx_COMM_VI_StartDev failed\n");
        return HI_FAILURE;
    }
    if (HI35xx_COMM_VI_StartChn(ViChn, pstCapRect, enScanMode) != HI_SUCCESS) {
        HI35XX_PRT("HI35xx_COMM_VI_StartChn failed\n");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Connects capture as source to a scaler group as destination, after which frames pass between
// them without the program's help. The group goes in the device id, as in the memory
// configuration.
HI_S32 HI35xx_COMM_VI_BindVpss(VI_DEV ViDev, VI_CHN ViChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn) {
    MPP_CHN_S stSrc, stDest;
    Bind(HI_ID_VI, ViDev, ViChn, &stSrc);
    Bind(HI_ID_VPSS, VpssGrp, VpssChn, &stDest);
    const HI_S32 s32Ret = HI_MPI_SYS_Bind(&stSrc, &stDest);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_SYS_Bind failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

// Must be given the same four ids as the binding, since both ends of the link are rebuilt from
// them.
HI_S32 HI35xx_COMM_VI_UnBindVpss(VI_DEV ViDev, VI_CHN ViChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn) {
    MPP_CHN_S stSrc, stDest;
    Bind(HI_ID_VI, ViDev, ViChn, &stSrc);
    Bind(HI_ID_VPSS, VpssGrp, VpssChn, &stDest);
    const HI_S32 s32Ret = HI_MPI_SYS_UnBind(&stSrc, &stDest);
    if (s32Ret != HI_SUCCESS) {
        HI35XX_PRT("HI_MPI_SYS_UnBind failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

