// hidsender's start-up and the device watch: which input devices the
// kernel lists are keyboards, mice and touch panels.
#pragma once

#include <string>
#include <vector>

namespace hidsender {

struct InputClass {
    std::vector<std::string> keyboards;  // at most 8 each
    std::vector<std::string> mice;
    std::vector<std::string> touches;
    bool panel = false;  // a panel of the touch table was found
    int touch_model = 0;
    int touch_x_range = 0;
    int touch_y_range = 0;
    int touch_named = -1;  // -1: left as it was
    bool no_long_press = false;
};

// The handler lines ("H: Handlers=...") of a device listing, each ended by
// a line feed.
std::string HandlerLines(const std::string& listing);
// Classification of the devices of a listing; hotplug selects the
// hot-plug variant of the touch panel table.
InputClass Classify(const std::string& listing, bool hotplug);
// The board's /proc/bus/input/devices text; false when it cannot be read.
bool ReadDeviceListing(std::string* text);
// The register pulse of the board's USB hub lines.
void BoardRegisterPulse(const char* board_id);

// The program: start-up, then the device watch for ever.
int Main();
void TimeCheckKeyEvent();

}  // namespace hidsender
