// The tone judge the audio tests hear with: breaks where a listener hears
// one, and the pitch measured from the drift alone, whatever steps the
// breaks leave in the phase.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tone_check.h"

namespace {

constexpr double kRate = 48000;
constexpr size_t kFrame = 1024;

std::vector<int16_t> Tone(double f, double seconds) {
    std::vector<int16_t> s(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(2500 * std::sin(2 * 3.14159265358979323846 * f * double(i) / kRate));
    return s;
}

struct Damage {
    const char* name;
    double frequency;            // of the tone played
    std::vector<double> lost;    // a frame taken out at each of these seconds
    std::vector<double> silent;  // a frame period of silence put in at each
    size_t breaks;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class ToneCheck : public testing::TestWithParam<Damage> {};

TEST_P(ToneCheck, CountsBreaksAndMeasuresThePitchFromTheDriftAlone) {
    const Damage& d = GetParam();
    std::vector<int16_t> s = Tone(d.frequency, 60);
    // From the last damage back, so the seconds stay those of the tone.
    for (auto it = d.lost.rbegin(); it != d.lost.rend(); ++it)
        s.erase(s.begin() + static_cast<long>(*it * kRate), s.begin() + static_cast<long>(*it * kRate + kFrame));
    for (auto it = d.silent.rbegin(); it != d.silent.rend(); ++it)
        s.insert(s.begin() + static_cast<long>(*it * kRate), kFrame, 0);
    const avtest::ToneJudgement j = avtest::JudgeTone(s.data(), s.size(), 1000, kRate);
    EXPECT_EQ(j.breaks.size(), d.breaks);
    EXPECT_NEAR(j.amplitude, 2500, 25);
    // 1 ppm: the steps of the breaks move the measure by nothing near it
    // (a frame period of silence alone moved a fit over the steps by up to
    // 20 ppm), and a rate 850 ppm off is measured as it is.
    EXPECT_NEAR(j.frequency, d.frequency, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, ToneCheck,
    testing::Values(Damage{"Whole", 1000, {}, {}, 0}, Damage{"RateOff850ppm", 1000.85, {}, {}, 0},
                    Damage{"OneFrameLost", 1000, {20.3}, {}, 1}, Damage{"OneFramePeriodSilent", 1000, {}, {15.1}, 1},
                    Damage{"FourFramesLostMidMinute", 1000, {24.1, 27.2, 30.3, 33.4}, {}, 4},
                    Damage{"RateOffAndBroken", 1000.85, {30.0}, {10.0}, 2}),
    [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace
