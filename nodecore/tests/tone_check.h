// For tests of the audio paths: a pure tone in 16-bit samples judged block
// by block (256 samples): its phase and amplitude in each block against a
// tone of the nominal frequency. A frame played twice or lost, samples cut,
// silence put in: each moves the phase or drops the amplitude from one
// block to the next: a 1000 Hz tone by 0.8 rad for 1024 samples at 48 kHz,
// by 0.5 rad for 100 samples, by 0.28 rad for two samples; the AAC coder's
// noise moves it by up to 0.09 rad.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace avtest {

struct ToneJudgement {
    double amplitude = 0;        // the blocks' median
    double frequency = 0;        // measured from the phase's drift (Hz)
    std::vector<size_t> breaks;  // the first sample of each stretch of blocks where the tone breaks
};

constexpr size_t kToneBlock = 256;

// Phase and amplitude of the tone of frequency f in each whole block of
// s[0, n), sample 0 taken as time 0.
inline void ToneBlocks(const int16_t* s, size_t n, double f, double rate, std::vector<double>* phase,
                       std::vector<double>* amplitude) {
    const double w = 2 * 3.14159265358979323846 * f / rate;
    phase->clear();
    amplitude->clear();
    for (size_t b = 0; b + kToneBlock <= n; b += kToneBlock) {
        double re = 0, im = 0;
        for (size_t i = b; i < b + kToneBlock; ++i) {
            re += s[i] * std::cos(w * double(i));
            im -= s[i] * std::sin(w * double(i));
        }
        phase->push_back(std::atan2(im, re));
        amplitude->push_back(2 * std::sqrt(re * re + im * im) / kToneBlock);
    }
}

// The first sample of the first block where the tone is louder than
// `level`; n when it never is.
inline size_t ToneStart(const int16_t* s, size_t n, double f, double rate, double level) {
    std::vector<double> phase, amplitude;
    ToneBlocks(s, n, f, rate, &phase, &amplitude);
    for (size_t k = 0; k < amplitude.size(); ++k) {
        if (amplitude[k] > level)
            return k * kToneBlock;
    }
    return n;
}

// Judges s[0, n): a block whose phase differs from the one before by more
// than 0.2 rad, or whose amplitude is more than 10% off the median, is a
// break; blocks in a row count once. The frequency is measured from the
// phase's drift between breaks: a break's step (a frame lost or played
// twice, a frame period of silence) is not a drift and leaves it as it is,
// while a rate that is off moves the phase a little every block (850 ppm:
// 0.03 rad a block at 48 kHz), far below a break's 0.2 rad.
inline ToneJudgement JudgeTone(const int16_t* s, size_t n, double f, double rate) {
    constexpr double kPi = 3.14159265358979323846;
    ToneJudgement j;
    std::vector<double> phase, amplitude;
    ToneBlocks(s, n, f, rate, &phase, &amplitude);
    if (phase.size() < 2)
        return j;
    std::vector<double> sorted = amplitude;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    j.amplitude = sorted[sorted.size() / 2];
    auto loud = [&](size_t k) { return std::fabs(amplitude[k] - j.amplitude) <= 0.1 * j.amplitude; };
    bool in_break = false;
    double unwrapped = phase[0];
    double m = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;  // least squares of the unwrapped phase over time
    for (size_t k = 0; k < phase.size(); ++k) {
        double d = 0;
        if (k > 0)
            d = std::remainder(phase[k] - phase[k - 1], 2 * kPi);
        const bool bad = (k > 0 && std::fabs(d) > 0.2) || !loud(k);
        if (bad && !in_break)
            j.breaks.push_back(k * kToneBlock);
        in_break = bad;
        // A block's phase counts where the tone is there; it follows on
        // from the block before only where both are whole and no break
        // lies between them.
        if (!loud(k))
            continue;
        if (k > 0 && !bad && loud(k - 1))
            unwrapped += d;
        const double t = (double(k) + 0.5) * kToneBlock / rate;
        m += 1;
        sx += t;
        sy += unwrapped;
        sxx += t * t;
        sxy += t * unwrapped;
    }
    if (m < 2)
        return j;
    const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);
    j.frequency = f + slope / (2 * kPi);
    return j;
}

}  // namespace avtest
