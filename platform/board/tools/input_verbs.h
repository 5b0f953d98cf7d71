// boardctl's keyboard and mouse verbs: a person plugs a simulated keyboard
// or mouse into a board and types and points with it from the command line.
//
// A simulated input device lives as long as the process that made it
// (board::SimInput), so "plug" starts a holder: a copy of boardctl, detached
// from the terminal, that makes the device and serves it until "unplug". The
// other verbs talk to the holder of their kind of device through a Unix
// socket in the board directory (<board dir>/input/keyboard.holder,
// mouse.holder): each sends the input events a keyboard or mouse would
// report, paced as a person's hands pace them, and the holder injects them.
#pragma once

#include <string>
#include <vector>

namespace boardctl {

// The verbs this unit takes ("plug", "unplug", "key", "type", "move",
// "click", "devices"); true when `verb` is one of them.
bool IsInputVerb(const std::string& verb);

// Runs one verb with its arguments (a[0] is the verb). 0 done, 1 failed
// (a line on the standard error says why), 2 wrong arguments.
int RunInputVerb(const std::vector<std::string>& a);

// The usage lines of the verbs.
const char* InputUsage();

}  // namespace boardctl
