// Decoded-picture distribution: one thread per decoder channel takes every
// decoded picture and sends it to the scaler group of each window showing
// the channel; window scalers are set up (pool, crop, output size) whenever
// the window set or the picture size changes. A cropped window is set up so
// that its scaled picture comes out at a multiple of 4 pixels: the crop
// grows by an edge found by a search and the composer is told where the
// wanted part lies (dma_offset, widened pieces).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "himpp_master.h"
#include "signalsource.h"

namespace {

struct WindowEntry {
    int32_t s32Pos;
    hiRECT_S stCrop;
    hiRECT_S stDest;
};

inline uint32_t EvenDown(double v) { return static_cast<uint32_t>(v) & ~1u; }

// The smallest crop of a picture that a window's scaler takes, and the
// narrowest picture it makes: the copy engine reads rows of 32 columns.
constexpr uint32_t kMinCrop = 2;
constexpr uint32_t kMinScaledWidth = 32;

VIDEO_FRAME_INFO_S& Ring(int p, int s) { return Display().stVpssFrmInfo[p][s]; }

// Gives back every picture waiting on a scaler group's channel 0.
void DrainGroup(int p) {
    VIDEO_FRAME_INFO_S& f = Ring(p, 0);
    for (int i = 0; i < 64 && HI_MPI_VPSS_GetChnFrame(kWndVpssGrpBase + p, 0, &f, 0) == HI_SUCCESS; ++i)
        HI_MPI_VPSS_ReleaseChnFrame(kWndVpssGrpBase + p, 0, &f);
}

void DrainDecoder(int ch) {
    VIDEO_FRAME_INFO_S f;
    for (int i = 0; i < 64 && HI_MPI_VDEC_GetImage(ch, &f, 0) == HI_SUCCESS; ++i)
        HI_MPI_VDEC_ReleaseImage(ch, &f);
}

// Empties the picture rings of a channel's windows (l_displock held): the
// composer has nothing of before to show.
void EmptyRings(const WindowEntry* windows, int count) {
    for (int k = 0; k < count; ++k) {
        const int p = windows[k].s32Pos;
        if (p < 0 || p >= kDispWndMax)
            continue;
        DrainGroup(p);
        for (int s = 0; s < kDispRingSlots; ++s) {
            HI_MPI_VPSS_ReleaseChnFrame(kWndVpssGrpBase + p, 0, &Ring(p, s));
            Ring(p, s).stVFrame.u64pts = kEmptySlotPts;
        }
    }
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long one wait for a decoded picture lasts: the silence of a source
// is seen within this of its kSilenceMs.
constexpr int kPictureWaitMs = 250;
// vdec_show_wait of a channel whose source went silent: the composer shows
// the no-signal picture.
constexpr int kSilentWait = 11;

// Distance from v to the nearest multiple of 4.
double Err4(double v) {
    const double r = std::fmod(v, 4.0);
    return std::min(r, 4.0 - r);
}

// Set-up of one cropped window (reference crop R, destination D, picture
// W x H) and the widening of its pieces; the report goes to stdout.
void SetUpCroppedWindow(int ch, int p, const hiRECT_S& R, const hiRECT_S& D, uint32_t W, uint32_t H) {
    uint32_t x = (static_cast<uint32_t>(R.s32X) * W + 960) / 1920;
    uint32_t w = (R.u32Width * W + 960) / 1920;
    uint32_t y = (static_cast<uint32_t>(R.s32Y) * H + 540) / 1080;
    uint32_t h = (R.u32Height * H + 540) / 1080;
    const hiRECT_S origin{static_cast<int32_t>(x), static_cast<int32_t>(y), w, h};
    x &= ~1u;
    y &= ~1u;
    if (x + w > W)
        w = x < W ? W - x : 0;
    if (y + h > H)
        h = y < H ? H - y : 0;
    // A crop of a reference pixel or two, or one at the picture's far edge,
    // is still the smallest crop the scaler takes, inside the picture.
    if (w < kMinCrop && W >= kMinCrop) {
        w = kMinCrop;
        x = std::min(x, W - kMinCrop) & ~1u;
    }
    if (h < kMinCrop && H >= kMinCrop) {
        h = kMinCrop;
        y = std::min(y, H - kMinCrop) & ~1u;
    }
    const double sx = w ? static_cast<double>(D.u32Width) / w : 0.0;
    const double sy = h ? static_cast<double>(D.u32Height) / h : 0.0;
    const hiRECT_S align{static_cast<int32_t>(x), static_cast<int32_t>(y), w, h};

    const uint32_t wA = (w + 3) & ~3u, hA = (h + 3) & ~3u;
    uint32_t eW = wA - w, eH = hA - h;
    double bestW = 4.0, bestH = 4.0;
    bool doneW = false, doneH = false;
    const double limW = std::min(1936.0, std::max(D.u32Width + 256.0, 256.0 + 64.0 * sx));
    const double limH = std::min(1096.0, std::max(D.u32Height + 256.0, 256.0 + 64.0 * sy));
    for (uint32_t k = 1; k <= 2000 && !(doneW && doneH); ++k) {
        const uint32_t tw = wA + 4 * k, th = hA + 4 * k;
        const double sw = tw * sx, sh = th * sy;
        if (!doneW && sw >= 64 && sw < limW && tw >= 64 && tw <= W) {
            if (bestW <= 0.01) {
                doneW = true;
            } else if (Err4(sw) < bestW) {
                bestW = Err4(sw);
                eW = tw - w;
            }
        }
        if (!doneH && sh >= 64 && sh < limH && th >= 64 && th <= H) {
            if (bestH <= 0.01) {
                doneH = true;
            } else if (Err4(sh) < bestH) {
                bestH = Err4(sh);
                eH = th - h;
            }
        }
    }

    hiPOINT_S off{0, 0};
    if (x + w + eW > W) {
        const uint32_t o = x + w + eW - W;
        if (x >= o) {
            x -= o;
            off.s32X = static_cast<int32_t>(EvenDown(o * sx + 0.5));
        } else {
            eW = eW > o ? eW - o : 0;
        }
    }
    if (y + h + eH > H) {
        const uint32_t o = y + h + eH - H;
        if (y >= o) {
            y -= o;
            off.s32Y = static_cast<int32_t>(EvenDown(o * sy + 0.5));
        } else {
            eH = eH > o ? eH - o : 0;
        }
    }
    const hiRECT_S crop{static_cast<int32_t>(x), static_cast<int32_t>(y), w + eW, h + eH};
    const hiRECT_S dest{D.s32X, D.s32Y, EvenDown(D.u32Width + eW * sx + 0.5), EvenDown(D.u32Height + eH * sy + 0.5)};

    std::ostringstream rep;
    rep << "VdChn[" << ch << "] (" << W << " x " << H << ") ==============\n";
    rep << "VdChn[" << ch << "] [Origin] size: " << D << " | crop: " << origin << "\n";
    rep << "VdChn[" << ch << "] [Align ] size: " << D << " | crop: " << align << "\n";
    rep << "VdChn[" << ch << "] [Answer] size: " << dest << " | crop: " << crop << "\n";
    rep << "VdChn[" << ch << "] scale: {" << sx << ", " << sy << "}, crop_edge_added: {" << eW << ", " << eH
        << "}, dma_offset: " << off << "\n";

    pthread_mutex_lock(&l_displock);
    Display().dma_offset[p] = off;
    const int32_t destRight = dest.s32X + static_cast<int32_t>(dest.u32Width);
    const int32_t destBottom = dest.s32Y + static_cast<int32_t>(dest.u32Height);
    for (int i = 0; i < Display().cuts_num; ++i) {
        hiRECT_S& r = Display().out_cuts[i].stDest;
        if (Display().out_cuts[i].s32Layer != p + 1)
            continue;
        const hiRECT_S before = r;
        bool wider = false, taller = false;
        if (R.s32X + static_cast<int32_t>(R.u32Width) < 1920) {
            const int32_t room = destRight - (r.s32X + off.s32X + static_cast<int32_t>(r.u32Width));
            const int32_t add = std::min(4, std::max(0, room));
            r.u32Width += static_cast<uint32_t>(add);
            wider = add > 0;
        }
        if (R.s32Y + static_cast<int32_t>(R.u32Height) < 1080) {
            const int32_t room = destBottom - (r.s32Y + off.s32Y + static_cast<int32_t>(r.u32Height));
            const int32_t add = std::min(4, std::max(0, room));
            r.u32Height += static_cast<uint32_t>(add);
            taller = add > 0;
        }
        if (wider || taller)
            rep << "Layer[" << p << "] Cut[" << i << "]:" << before << " >>" << (wider ? " W + 4 " : "")
                << (taller ? " H + 4 " : "") << ">> " << r << "\n";
    }
    pthread_mutex_unlock(&l_displock);
    std::cout << rep.str() << std::flush;
    SetVPSSWindow(kWndVpssGrpBase + p, crop, dest, eW, eH);
}

}  // namespace

int SetVPSSWindow(int s32Grp, hiRECT_S stCrop, hiRECT_S stSize, unsigned u32WidthEdge, unsigned u32HeightEdge) {
    // A window narrower than a copy gets a picture as wide as one; it shows
    // the picture's left part.
    const uint32_t w2 = std::max((stSize.u32Width + 1) & ~1u, kMinScaledWidth), h2 = (stSize.u32Height + 1) & ~1u;
    uint32_t blk = std::max((w2 + u32WidthEdge) * (h2 + u32HeightEdge), 2 * w2 * h2);
    blk = (blk + 15) & ~15u;
    RECT_S crop{(stCrop.s32X + 1) & ~1, (stCrop.s32Y + 1) & ~1, (stCrop.u32Width + 2) & ~3u,
                (stCrop.u32Height + 2) & ~3u};

    int keep = -1;
    for (int i = 0; i < kDispPoolMax; ++i) {
        VPSS_ATTACH_POOL_S& rec = Display().vpss_attach_pool[i];
        if (rec.s32Pool == -1 || rec.s32Grp != s32Grp)
            continue;
        if (keep >= 0 || rec.u32Size != blk) {
            HI_S32 ret = HI_MPI_VPSS_DetachVbPool(s32Grp, 0);
            if (ret != HI_SUCCESS)
                LOW_E("Detach Pool[%d], VPSS[%d] Failed with 0x%x!", rec.s32Pool, s32Grp, ret);
            HI_MPI_VPSS_ResetGrp(s32Grp);
            ret = HI_MPI_VB_DestroyPool(static_cast<VB_POOL>(rec.s32Pool));
            if (ret == HI_SUCCESS) {
                LOW_I("Destroy Pool[%d], VPSS[%d] Succeed. Size: %d", rec.s32Pool, s32Grp, rec.u32Size);
                rec.s32Pool = -1;
                rec.u32Size = 0;
            } else {
                LOW_E("Destroy Pool[%d], VPSS[%d] Failed with 0x%x! Size: %d", rec.s32Pool, s32Grp, ret, rec.u32Size);
            }
        } else {
            keep = i;
        }
    }
    VB_POOL pool = keep >= 0 ? static_cast<VB_POOL>(Display().vpss_attach_pool[keep].s32Pool) : VB_INVALID_POOLID;
    if (keep < 0) {
        pool = HI_MPI_VB_CreatePool(blk, static_cast<HI_U32>(PlatformState().vpss_depth), nullptr);
        if (pool == VB_INVALID_POOLID)
            LOW_A("HI_MPI_VB_CreatePool failed for VPSS[%d]", s32Grp);
    }
    if (pool != VB_INVALID_POOLID) {
        if (HI_MPI_VPSS_AttachVbPool(s32Grp, 0, pool) == HI_SUCCESS) {
            if (pool < static_cast<VB_POOL>(kDispPoolMax))
                Display().vpss_attach_pool[pool] = VPSS_ATTACH_POOL_S{static_cast<int32_t>(pool), s32Grp, blk};
            LOW_I("Attach Pool[%d], VPSS[%d] Succeed. Size: %d", pool, s32Grp, blk);
        } else {
            LOW_A("Attach Pool[%d], VPSS[%d] Failed!", pool, s32Grp);
        }
    }
    VPSS_CROP_INFO_S ci;
    memset(&ci, 0, sizeof ci);
    ci.bEnable = HI_TRUE;
    ci.enCropCoordinate = VPSS_CROP_ABS_COOR;
    ci.stCropRect = crop;
    HI_S32 ret = HI_MPI_VPSS_SetGrpCrop(s32Grp, &ci);
    if (ret != HI_SUCCESS) {
        LOW_E("Set VPSS crop error: %x, (%d, %d, %d, %d)", ret, crop.s32X, crop.s32Y, crop.u32Width, crop.u32Height);
        return -1;
    }
    VPSS_CHN_MODE_S mode;
    memset(&mode, 0, sizeof mode);
    ret = HI_MPI_VPSS_GetChnMode(s32Grp, 0, &mode);
    if (ret == HI_SUCCESS) {
        mode.u32Width = w2;
        mode.u32Height = h2;
        ret = HI_MPI_VPSS_SetChnMode(s32Grp, 0, &mode);
    }
    if (ret != HI_SUCCESS) {
        LOW_E("Set VPSS size error: %x, %dx%d", ret, w2, h2);
        return -1;
    }
    std::cout << "Pool[" << static_cast<int>(pool) << "] VPSS[" << s32Grp
              << "] size: " << hiRECT_S{stSize.s32X, stSize.s32Y, w2, h2} << " | crop: " << crop << std::endl;
    return 0;
}

void* GetVdecSendVpss(void* arg) {
    struct Ended {
        ~Ended() { DisplayThreadEnded(); }
    } ended;
    const int ch = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (ch < 0 || ch >= kDispVdecMax)
        return nullptr;
    WindowEntry windows[kDispWndMax];
    int count = 0;
    hiSIZE_S accepted{0, 0};
    int changes = 0;
    bool configured = true;
    VIDEO_FRAME_INFO_S& pic = stVdecFrmInfo[ch];
    // A source silent for kSilenceMs shows the no-signal picture, not its
    // last picture frozen (which reads as a live one); a source that starts
    // again (vdec_restarts) shows nothing of before either.
    int64_t lastPicture = SteadyMs();
    int64_t waited = 0;  // ms of waits without a picture, for vdec_show_wait's seconds
    bool silent = false;
    unsigned restarts = vdec_restarts[ch].load();
    while (!Display().is_finishthd) {
        pthread_mutex_lock(&l_displock);
        if (Display().vpss_update[ch]) {
            count = std::min(std::max(vdec_win_num[ch].load(), 0), kDispWndMax);
            for (int k = 0; k < count; ++k)
                windows[k] = WindowEntry{Display().vdec_vpss_map[ch][k], Display().vpss_crop[ch][k], Display().vpss_size[ch][k]};
            Display().vpss_update[ch] = 0;
            DrainDecoder(ch);
            EmptyRings(windows, count);
            configured = false;
        }
        if (vdec_restarts[ch].load() != restarts) {
            restarts = vdec_restarts[ch].load();
            DrainDecoder(ch);
            EmptyRings(windows, count);
            Display().vdec_show_wait[ch] = kSilentWait;
        }
        pthread_mutex_unlock(&l_displock);

        if (HI_MPI_VDEC_GetImage(ch, &pic, kPictureWaitMs) != HI_SUCCESS) {
            memset(&pic, 0, sizeof pic);
            Display().l_vdecFrame[ch] = -1;
            waited += kPictureWaitMs;
            if (waited >= 1000) {
                waited -= 1000;
                if (Display().vdec_show_wait[ch] < kSilentWait)
                    ++Display().vdec_show_wait[ch];
            }
            if (!silent && SteadyMs() - lastPicture >= SignalSource::kSilenceMs) {
                silent = true;
                pthread_mutex_lock(&l_displock);
                EmptyRings(windows, count);
                Display().vdec_show_wait[ch] = kSilentWait;
                pthread_mutex_unlock(&l_displock);
            }
            continue;
        }
        lastPicture = SteadyMs();
        waited = 0;
        silent = false;
        const uint32_t W = pic.stVFrame.u32Width, H = pic.stVFrame.u32Height;
        pic.stVFrame.u64pts &= 0xFFFF;
        Pipeline().gRecvPackNum += 65536;
        Display().l_vdecFrame[ch] = 0;
        Display().vdec_show_wait[ch] = 0;
        if (vdec_win_num[ch] <= 0) {
            HI_MPI_VDEC_ReleaseImage(ch, &pic);
            memset(&pic, 0, sizeof pic);
            continue;
        }
        if (W != accepted.u32Width || H != accepted.u32Height) {
            if (changes <= 2 && !(accepted.u32Width == 0 && accepted.u32Height == 0)) {
                ++changes;
            } else {
                accepted = hiSIZE_S{W, H};
                changes = 1;
                configured = false;
            }
            Pipeline().gdVdecPicNum[ch] = static_cast<double>(W) * static_cast<double>(H) / 1920 / 1080;
        }
        if (!configured) {
            for (int k = 0; k < count; ++k) {
                const int p = windows[k].s32Pos;
                if (p < 0 || p >= kDispWndMax)
                    continue;
                const hiRECT_S& R = windows[k].stCrop;
                if (R.u32Width == 1920 && R.u32Height == 1080) {
                    pthread_mutex_lock(&l_displock);
                    Display().dma_offset[p] = hiPOINT_S{0, 0};
                    pthread_mutex_unlock(&l_displock);
                    SetVPSSWindow(kWndVpssGrpBase + p, hiRECT_S{0, 0, W, H}, windows[k].stDest, 16, 16);
                } else {
                    SetUpCroppedWindow(ch, p, R, windows[k].stDest, W, H);
                }
            }
        }
        for (int k = 0; k < count; ++k) {
            const int p = windows[k].s32Pos;
            if (p < 0 || p >= kDispWndMax)
                continue;
            if (Display().u32VoDevFrameRate == 30 && Pipeline().gStreamFrameRate[ch] > 30 &&
                (pic.stVFrame.u64pts & 1) != static_cast<uint64_t>(Settings().gSyncCompensation & 1))
                continue;
            HI_MPI_VPSS_SendFrame(kWndVpssGrpBase + p, &pic, 0);
        }
        configured = true;
        HI_MPI_VDEC_ReleaseImage(ch, &pic);
        memset(&pic, 0, sizeof pic);
    }
    return nullptr;
}
