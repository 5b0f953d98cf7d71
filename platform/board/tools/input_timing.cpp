// input-timing: sends one input-timing report of the HDMI receiver's driver
// to the programs of this board, as the driver does when its input changes.
//
//   input-timing WIDTH HEIGHT RATE [INTERLACED [AUDIO_HZ]]
//
// "input-timing 0 0 0" reports that the input has no signal.
#include <cstdio>
#include <cstdlib>

#include "board_media.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT RATE [INTERLACED [AUDIO_HZ]]\n", argv[0]);
        return 2;
    }
    board::InputTiming t;
    t.width = std::atoi(argv[1]);
    t.height = std::atoi(argv[2]);
    t.freq = std::atoi(argv[3]);
    t.interlaced = argc > 4 ? std::atoi(argv[4]) : 0;
    t.audio_freq = argc > 5 ? std::atoi(argv[5]) : 48000;
    if (!board::ReportInputTiming(t)) {
        std::fprintf(stderr, "%s: the report could not be sent\n", argv[0]);
        return 1;
    }
    return 0;
}
