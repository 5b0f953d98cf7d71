// Device models kept in files of their own; the device registry of
// devices.cpp adds their factories when it is made.
#pragma once

#include <sys/un.h>

#include <string>
#include <utility>
#include <vector>

#include "board_sim.h"

namespace board {
namespace detail {

using FactoryList = std::vector<std::pair<std::string, DeviceFactory>>;

// /dev/input/event<n> and the /proc/bus/input/devices listing (input_sim.cpp).
void AddInputDevices(FactoryList& factories);
// /dev/ttyAMA0 .. /dev/ttyAMA3 (serial_sim.cpp).
void AddSerialDevices(FactoryList& factories);

// <board dir>/<sub> (board_dir empty: this process's board), created when
// missing; aborts when it cannot be made.
std::string BoardSubdir(const std::string& board_dir, const std::string& sub);
// Writes the whole file through a temporary name and a rename, so that a
// reader sees either the old or the new text.
bool WriteFileAtomic(const std::string& path, const std::string& text);
std::string ReadWholeFile(const std::string& path);
// The address of a Unix socket at path; false when the path is too long.
bool UnixAddress(const std::string& path, sockaddr_un* a);

}  // namespace detail
}  // namespace board
