// boardctl: the board stand-in's back door from the command line, for
// tests and demonstrations that prepare or inspect a simulated board from
// another process (or from the sandbox for board N).
//
//   boardctl [--board N] COMMAND [ARGS...]
//
// --board N works on sandbox board N (its board directory under
// /run/node-sandbox/boards/N/tmp); without it, the board of this process
// ($NODE_BOARD_DIR or /tmp/.node-board). The keyboard and mouse verbs are in
// input_verbs.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "board_sim.h"
#include "input_verbs.h"

namespace {

// Turns one command line into calls on the simulated board and an exit status: 0 for done, 1 for a
// failure while carrying it out, 2 for a command that does not fit. main first settles which board
// is meant by setting NODE_BOARD_DIR, then gives the remaining words to Run. Run passes keyboard
// and mouse verbs on and matches the others by name and argument count. A status of 2 makes main
// print the usage text, so Run's own branches return it without a message.
void Usage() {
    fprintf(stderr,
            "usage: boardctl [--board N] COMMAND [ARGS]\n"
            "  tick                      latest tick: frame sec usec rate ppm\n"
            "  rate HZ                   output frame rate\n"
            "  shift FRAMES              move the clock's phase on (fraction of a frame)\n"
            "  vcxo NATURAL_PPM PULL_PPM oscillator error at mid-scale and half range\n"
            "  dac                       DAC state\n"
            "  dac-reset\n"
            "  spi-fail 0|1              SPI transfers fail while 1\n"
            "  wire-dac-gpio SYNC SCLK DIN   lines as GROUP:BIT (e.g. 0x12190000:0)\n"
            "  wire-dac-spi PATH         e.g. /dev/spidev0.0\n"
            "  wire-i2c SDA SCL\n"
            "  wire-reset\n"
            "  eeprom-load FILE          attach a display with that EDID\n"
            "  eeprom-remove             no display\n"
            "  i2c-fault none|device|word|read\n"
            "  i2c                       bus counters\n"
            "%s",
            boardctl::InputUsage());
}

// Reads GROUP:BIT, each number in decimal, octal or 0x form because the base is 0. For
// 0x12190000:0 the first strtoul stops at the colon and the second reads bit 0. On false, the
// caller's line is left unchanged.
bool ParseLine(const char* text, board::GpioLine* line) {
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    const unsigned long group = strtoul(text, &end, 0);
    if (errno || !end || *end != ':')
        return false;
    const unsigned long bit = strtoul(end + 1, &end, 0);
    // An overflowing bit number comes back as ULONG_MAX and fails the limit of 7, so errno need
    // not be looked at again. The group is checked against 32 bits because the cast below would
    // silently cut off a larger value.
    if (*end || bit > 7 || group > 0xFFFFFFFFul)
        return false;
    *line = board::GpioLine{static_cast<uint32_t>(group), static_cast<unsigned>(bit)};
    return true;
}

// Needs at least the command name in a[0]; main has dealt with an empty list before the call.
int Run(const std::vector<std::string>& a) {
    const std::string& cmd = a[0];
    if (boardctl::IsInputVerb(cmd))
        return boardctl::RunInputVerb(a);
    // Counts the arguments without the command, so "vcxo 1 2" gives 2. A known name with the wrong
    // count matches no branch and reaches the final return.
    const size_t n = a.size() - 1;
    if (cmd == "tick" && n == 0) {
        const board::Tick t = board::LatestTick();
        printf("%u %d %d %.6f %.6f\n", t.frame_num, t.sec, t.usec, board::FrameRate(), board::RateOffsetPpm());
        return 0;
    }
    if (cmd == "rate" && n == 1) {
        board::SetFrameRate(atof(a[1].c_str()));
        return 0;
    }
    if (cmd == "shift" && n == 1) {
        board::ShiftPhase(atof(a[1].c_str()));
        return 0;
    }
    if (cmd == "vcxo" && n == 2) {
        board::SetVcxo(atof(a[1].c_str()), atof(a[2].c_str()));
        return 0;
    }
    if (cmd == "dac" && n == 0) {
        const board::DacState d = board::Dac();
        // The casts make the counters fit %llu whatever their integer type is.
        printf("code %u\npower_down %u\nlast_word 0x%04x\nframes %llu\naborted %llu\nnatural_ppm %.3f\n"
               "pull_ppm %.3f\nspi_messages %llu\nspi_failed %llu\nspi_mode %u\nspi_bits %u\nspi_speed %u\n"
               "spi_cs_change %u\n",
               d.code, d.power_down, d.last_word, static_cast<unsigned long long>(d.frames),
               static_cast<unsigned long long>(d.aborted), d.natural_ppm, d.pull_ppm,
               static_cast<unsigned long long>(d.spi_messages), static_cast<unsigned long long>(d.spi_failed),
               d.spi_mode, d.spi_bits, d.spi_speed, d.spi_last_cs_change);
        return 0;
    }
    if (cmd == "dac-reset" && n == 0) {
        board::ResetDac();
        return 0;
    }
    if (cmd == "spi-fail" && n == 1) {
        board::FailSpi(a[1] == "1");
        return 0;
    }
    if (cmd == "wire-dac-gpio" && n == 3) {
        board::GpioLine l[3];
        // All three lines are parsed before any wiring is changed, so a mistake in the last one
        // leaves the board as it was.
        for (int i = 0; i < 3; ++i) {
            if (!ParseLine(a[1 + i].c_str(), &l[i]))
                return 2;
        }
        board::WireDacGpio(l[0], l[1], l[2]);
        return 0;
    }
    if (cmd == "wire-dac-spi" && n == 1) {
        board::WireDacSpi(a[1]);
        return 0;
    }
    if (cmd == "wire-i2c" && n == 2) {
        board::GpioLine sda, scl;
        if (!ParseLine(a[1].c_str(), &sda) || !ParseLine(a[2].c_str(), &scl))
            return 2;
        board::WireI2c(sda, scl);
        return 0;
    }
    if (cmd == "wire-reset" && n == 0) {
        board::ResetWiring();
        return 0;
    }
    if (cmd == "eeprom-load" && n == 1) {
        std::ifstream in(a[1], std::ios::binary);
        // Checked before LoadEeprom, so a file that cannot be opened leaves the attached display
        // alone. It returns 1, not 2, because the command itself was well formed and usage text
        // would not help.
        if (!in) {
            fprintf(stderr, "boardctl: cannot read %s\n", a[1].c_str());
            return 1;
        }
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        board::LoadEeprom(bytes.data(), bytes.size());
        return 0;
    }
    if (cmd == "eeprom-remove" && n == 0) {
        board::RemoveEeprom();
        return 0;
    }
    if (cmd == "i2c-fault" && n == 1) {
        // The position of a name is cast straight to board::I2cFault, so this order must match the
        // enum's values: "word" gives 2. A new fault kind needs its name here, the loop's limit
        // raised and the usage text extended.
        static const char* const kNames[] = {"none", "device", "word", "read"};
        for (uint32_t i = 0; i < 4; ++i) {
            if (a[1] == kNames[i]) {
                board::SetI2cFault(static_cast<board::I2cFault>(i));
                return 0;
            }
        }
        return 2;
    }
    if (cmd == "i2c" && n == 0) {
        const board::I2cStats s = board::I2c();
        printf("starts %u\nstops %u\ndevice_acks %u\ndevice_nacks %u\nword_address %u\nbytes_sent %u\n"
               "master_acks %u\nmaster_nacks %u\nlast_nack_index %d\nsegment_writes %u\nsegment %u\n",
               s.starts, s.stops, s.device_acks, s.device_nacks, s.word_address, s.bytes_sent, s.master_acks,
               s.master_nacks, s.last_nack_index, s.segment_writes, s.segment);
        return 0;
    }
    // Reached by an unknown command and by a known one with the wrong number of arguments, such as
    // "rate" without a value.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The option counts only as the first word and with a number after it; a lone --board stays in
    // the list and is treated as a command.
    if (args.size() >= 2 && args[0] == "--board") {
        const std::string tmp = "/run/node-sandbox/boards/" + args[1] + "/tmp";
        if (access(tmp.c_str(), W_OK) != 0) {
            // The board is made by sandbox-board; making its directory here
            // would keep sandbox-board from setting the board up.
            fprintf(stderr, "boardctl: board %s is not up (run sandbox-board %s -- true first)\n", args[1].c_str(),
                    args[1].c_str());
            return 1;
        }
        const std::string dir = tmp + "/.node-board";
        // Has to happen before Run, whose board calls would otherwise work on this process's own
        // board. The final 1 replaces a value inherited from the environment.
        setenv("NODE_BOARD_DIR", dir.c_str(), 1);
        // Removes the option and its value so that the command becomes args[0]. If nothing follows
        // them, the list is empty and the usage text is shown.
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        Usage();
        return 2;
    }
    const int rc = Run(args);
    // Usage goes to stderr, so a script that captures stdout receives only a command's results.
    if (rc == 2)
        Usage();
    return rc;
}
