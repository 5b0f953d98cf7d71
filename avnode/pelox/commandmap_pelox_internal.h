// Shared by the units of the Pelox command map only.
#pragma once

#include <string>

#include "log_mask.h"

namespace pelox_detail {

constexpr char kTag[] = "COMMAND_PELOX";

// Address of the node's KVM console and of hidsender on the same board.
constexpr char kLocalHost[] = "127.0.0.1";
constexpr int kConsolePort = 41237;
constexpr int kHidSenderPort = 41236;
// The control group and port of every node.
constexpr char kControlGroup[] = "224.168.1.1";
constexpr int kControlPort = 41234;

// Log lines show URLs without their passwords.
inline std::string Masked(const std::string& text) { return MaskUrlCredentials(text); }

}  // namespace pelox_detail
