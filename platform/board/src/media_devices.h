// Registration of the board's media devices (audio timer, audio codecs,
// USB camera) in the device registry.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "board_sim.h"

namespace board {

void AddMediaDevices(std::vector<std::pair<std::string, DeviceFactory>>& factories);
void AddCameraDevice(std::vector<std::pair<std::string, DeviceFactory>>& factories);

}  // namespace board
