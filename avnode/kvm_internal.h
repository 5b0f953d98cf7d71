// Helpers shared by the console's own units (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "elog.h"
#include "kvm.h"

#define KVM_LOG(level, ...) elog_output(level, "LOW", "kvm", __func__, __LINE__, __VA_ARGS__)

namespace kvm {

// The pieces of a text between occurrences of the separator (as SplitString).
std::vector<std::string> Split(const std::string& s, const std::string& sep);
// The text up to the first occurrence of c (the whole text without one).
std::string Before(const std::string& s, char c);
// Leading decimal number (blanks and a sign allowed, 0 without digits).
int Num(const std::string& s);
// Lines of a configuration text: split at CR LF.
std::vector<std::string> ConfigLines(const std::string& text);

// Sends a text (without its NUL) as one datagram; nothing for a null socket
// or an empty address.
void SendText(UDPSocket* sock, const std::string& ip, int port, const std::string& text);

// Frame-pool work of the loaders (the display's picture loader and fills).
void LoadListPictures();
void PaintNoSignal();

}  // namespace kvm
