// Parameter loading of capnode: the setting texts turned into viParam and
// the process-wide settings globals, the board's switch lines of the
// loop-out, the VGA input and the audio input, the AAC encoder state and
// the G.711 tables; the settings file saved once more at the end.
#pragma once

namespace capnode {

void para_init();

// Runs one of the fixed switch-line commands (the GPIO tool, the GPIO
// files) through the shell; replaced by tests that record the commands.
extern int (*g_run_board_command)(const char* cmd);

}  // namespace capnode
