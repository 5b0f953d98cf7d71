#include "settings_rules.h"

#include "software_config.h"

namespace avnode {

namespace {

using C = SoftwareConfig;

using Row = SettingRuleRow;

constexpr SettingRule Range(int lo, int hi) { return SettingRule::Range(lo, hi); }

constexpr int kPortMax = 65535;
constexpr int kFrameRateMax = 255;  // the stream packet carries the rate in one byte
constexpr int kGopMax = 65535;

// Keys without a row take any text: names, addresses, colours, timings by
// name, switches that the readers test against one value, and numbers that
// are stored only.
const Row kRules[] = {
    // Encoder streams: sizes the encoder takes, its rate, GOP and quality.
    {C::kChn0_M_VENC_W, Range(320, 1920)},
    {C::kChn0_M_VENC_H, Range(180, 1080)},
    {C::kChn0_M_DstFrmRate, Range(1, kFrameRateMax)},
    {C::kChn0_M_Gop, Range(1, kGopMax)},
    {C::kChn0_M_StreamQuality, Range(0, 2)},
    {C::kChn0_S0_VENC_W, Range(320, 1920)},
    {C::kChn0_S0_VENC_H, Range(180, 1080)},
    {C::kChn0_S0_DstFrmRate, Range(1, kFrameRateMax)},
    {C::kChn0_S0_Gop, Range(1, kGopMax)},
    {C::kChn0_S0_StreamQuality, Range(0, 2)},
    {C::kSnapGop, Range(1, kGopMax)},
    {C::kSnapPort, Range(1, kPortMax)},
    // Subtitles: wall coordinates and lengths, the scroll cycle in seconds.
    {C::kOSDTotalLength, Range(0, kWallPixelsMax)},
    {C::kOsdPosX, Range(0, kWallPixelsMax)},
    {C::kOsdPosY, Range(0, kWallPixelsMax)},
    {C::kOsdHigh, Range(0, kWallPixelsMax)},
    {C::kOsdMoveCycle, Range(0, 86400)},
    {C::kOsdTextXstart, Range(0, kWallPixelsMax)},
    // The display counts its delay within the 60 frames of a second; each
    // layout holds its picture for the compensation and this many frames.
    {C::kSysSyncCompensation, Range(0, 60)},
    {C::kBaseLockedFrame, Range(0, 120)},
    {C::kSysTTL, Range(0, 255)},
    // The output threshold field has 13 bits.
    {C::kVoTth, Range(0, 0x1FFF)},
    {C::kASPSvPort, Range(1, kPortMax)},
};

}  // namespace

const SettingRule& RuleOf(int id) {
    static const SettingRules rules(kRules, C::kCfgIdNum);
    return rules.Of(id);
}

bool SettingAllowed(int id, const std::string& text) { return RuleOf(id).Allows(text); }

bool SettingRange(int id, int* lo, int* hi) { return RuleOf(id).RangeOf(lo, hi); }

}  // namespace avnode
