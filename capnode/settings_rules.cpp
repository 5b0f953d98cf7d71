#include "settings_rules.h"

#include "software_config.h"

namespace capnode {

namespace {

using C = SoftwareConfig;

constexpr int kPayloads[] = {96, 265};  // H.264, H.265
constexpr int kSampleRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

using Row = SettingRuleRow;

constexpr SettingRule Range(int lo, int hi) { return SettingRule::Range(lo, hi); }
template <size_t N>
constexpr SettingRule OneOf(const int (&set)[N]) {
    return SettingRule::OneOf(set);
}

constexpr int kPortMax = 65535;
// The encoders' largest picture; the main stream is further held to the
// capture size by the pipeline, so its own bound is the platform's.
constexpr int kEncMaxW = 1920, kEncMaxH = 1200, kPlatformMax = 4096;

// The rules of one encoder block (chn0 and the USB camera share the field
// order from VENC_W on).
#define CAPNODE_ENCODER_RULES(W, H, maxw, maxh, Type, Gop, Rc, Br, MinQp, MaxQp, MinIQp, IQp, PQp, Dst, Stat) \
    {W, Range(64, maxw)}, {H, Range(64, maxh)}, {Type, OneOf(kPayloads)}, {Gop, Range(1, 65535)},             \
        {Rc, Range(0, 3)}, {Br, Range(1, 1000000)}, {MinQp, Range(0, 51)}, {MaxQp, Range(0, 51)},              \
        {MinIQp, Range(0, 51)}, {IQp, Range(0, 51)}, {PQp, Range(0, 51)}, {Dst, Range(1, 240)},                \
        {Stat, Range(1, 60)}
#define CAPNODE_ENCODER_BLOCK(p, maxw, maxh)                                                                   \
    CAPNODE_ENCODER_RULES(C::p##_VENC_W, C::p##_VENC_H, maxw, maxh, C::p##_VENC_Type, C::p##_Gop, C::p##_RcMode, \
                          C::p##_BitRate, C::p##_MIN_QP, C::p##_MAX_QP, C::p##_MinI_Qp, C::p##_I_QP, C::p##_P_QP, \
                          C::p##_DstFrmRate, C::p##_StatTime)
#define CAPNODE_MCAST_RULES(p) {C::p##_McastPort, Range(0, kPortMax)}, {C::p##_McastNum, Range(0, kMcastNumMax)}

// Keys without a row take any text: names, addresses, switches that the
// readers test against one value, and keys that nothing of this program
// reads back.
const Row kRules[] = {
    {C::kSysTTL, Range(0, 255)},
    {C::kMcastLevel, Range(-1, 255)},
    {C::kRtspPort, Range(1, kPortMax)},
    {C::kAiSampleRate, OneOf(kSampleRates)},
    {C::kHdmi0_Au_McastPort, Range(0, kPortMax)},
    {C::kAnalog_Au_McastPort, Range(0, kPortMax)},
    {C::kI2s_Au_McastPort, Range(0, kPortMax)},
    {C::kChn0_VI_X, Range(0, 65534)},
    {C::kChn0_VI_Y, Range(0, 65534)},
    {C::kChn0_VI_Width, Range(0, 65534)},
    {C::kChn0_VI_Height, Range(0, 65534)},
    {C::kChn0_VI_W, Range(64, kPlatformMax)},
    {C::kChn0_VI_H, Range(64, kPlatformMax)},
    {C::kChn0_SrcFrmRate, Range(1, 240)},
    CAPNODE_MCAST_RULES(kChn0_M),
    CAPNODE_MCAST_RULES(kChn0_S0),
    CAPNODE_MCAST_RULES(kChn0_S1),
    {C::kChn0_A_RBackPort, Range(0, kPortMax)},
    {C::kChn0_A_RBackFreq, Range(0, 3600000)},
    CAPNODE_ENCODER_BLOCK(kChn0_M, kPlatformMax, kPlatformMax),
    CAPNODE_ENCODER_BLOCK(kChn0_S0, kEncMaxW, kEncMaxH),
    CAPNODE_ENCODER_BLOCK(kChn0_S1, kEncMaxW, kEncMaxH),
    {C::kChn0_SnapPort, Range(1, kPortMax)},
    {C::kChn0_SnapLen, Range(1, 65536)},
    {C::kChn0_Snap_Delay, Range(0, 999999)},
    {C::kChn0_Snap_X, Range(0, kEncMaxW - 64)},
    {C::kChn0_Snap_Y, Range(0, kEncMaxH - 64)},
    {C::kChn0_Snap_W, Range(64, kEncMaxW)},
    {C::kChn0_Snap_H, Range(64, kEncMaxH)},
    {C::kChn0_Snap_Quality, Range(1, 99)},
    {C::kChn0_Snap_McastPort, Range(0, kPortMax)},
    {C::kChn0_Snap_McastFreq, Range(1, 240)},
    {C::kChn0_Snap_McastLevel, Range(-1, 255)},
    {C::kLuma, Range(0, 100)},
    {C::kContrast, Range(0, 100)},
    {C::kHue, Range(0, 100)},
    {C::kSaturation, Range(0, 100)},
    {C::kChn0_Osd_X, Range(0, kPlatformMax)},
    {C::kChn0_Osd_Y, Range(0, kPlatformMax)},
    {C::kChn0_Osd_High, Range(0, kPlatformMax)},
    {C::kChn0_Osd_Size, Range(1, kOsdSizeMax)},
    CAPNODE_ENCODER_BLOCK(kUVC_M, kPlatformMax, kPlatformMax),
    CAPNODE_ENCODER_BLOCK(kUVC_S0, kEncMaxW, kEncMaxH),
    {C::kUVC_M_McastPort, Range(0, kPortMax)},
    {C::kUVC_S0_McastPort, Range(0, kPortMax)},
    {C::kUVC_SnapWidth, Range(64, kEncMaxW)},
    {C::kUVC_SnapHeight, Range(64, kEncMaxH)},
    {C::kUVC_SnapQuality, Range(1, 99)},
    {C::kUVC_SnapPackLen, Range(1, 65536)},
    {C::kUVC_SnapMcastPort, Range(0, kPortMax)},
};

#undef CAPNODE_MCAST_RULES
#undef CAPNODE_ENCODER_BLOCK
#undef CAPNODE_ENCODER_RULES

}  // namespace

const SettingRule& RuleOf(int id) {
    static const SettingRules rules(kRules, C::kConfigNum);
    return rules.Of(id);
}

bool SettingAllowed(int id, const std::string& text) { return RuleOf(id).Allows(text); }

bool SettingRange(int id, int* lo, int* hi) { return RuleOf(id).RangeOf(lo, hi); }

}  // namespace capnode
