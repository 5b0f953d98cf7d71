// yuv2png WIDTH HEIGHT IN.yuv OUT.png [STRIDE]
// Converts a raw semi-planar YUV 4:2:0 picture (luma rows, then rows of V/U
// pairs, both STRIDE bytes apart; STRIDE defaults to WIDTH) into a PNG.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "mpp_sim.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s WIDTH HEIGHT IN.yuv OUT.png [STRIDE]\n", argv[0]);
        return 2;
    }
    const long w = strtol(argv[1], nullptr, 10), h = strtol(argv[2], nullptr, 10);
    const long stride = argc == 6 ? strtol(argv[5], nullptr, 10) : w;
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || stride < w || stride > 65536) {
        fprintf(stderr, "yuv2png: bad size\n");
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t luma = static_cast<size_t>(stride) * h;
    const size_t need = luma + static_cast<size_t>(stride) * ((h + 1) / 2);
    if (data.size() < need) {
        fprintf(stderr, "yuv2png: %s holds %zu bytes, %zu needed\n", argv[3], data.size(), need);
        return 1;
    }
    if (!mpp::sim::WritePng(data.data(), data.data() + luma, static_cast<uint32_t>(stride), static_cast<uint32_t>(w),
                            static_cast<uint32_t>(h), argv[4])) {
        fprintf(stderr, "yuv2png: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
