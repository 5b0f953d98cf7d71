// Parameter loading of capnode: the setting texts turned into viParam and
// the process-wide settings globals, the board's switch lines of the
// loop-out, the VGA input and the audio input, the AAC encoder state and
// the G.711 tables; the settings file saved once more at the end.
#pragma once

#include <string>

namespace capnode {

void para_init();

// The encoder words of the three streams in viParam (GOP, profile, bit
// rate, destination rate, payload, rate control, QP limits, I proportions,
// I and P QP, statistics time) from the settings.
void LoadEncoderWords();
// The capture rectangle of viParam from the input and the crop: the whole
// input, or the crop when it is on and fits the input; streams that follow
// the input take the capture size; with the crop on, the main stream is
// held to the crop size.
void CaptureFromCrop();
// vi_sync_time, masterIP and the peer table ip_map / ip_num from the
// settings (the table split at "#", at most 20 peers).
void LoadViSyncTable();

// The one rule of the node's sync roles, at start and in the commands: a
// stored role is master only when it is exactly "master"; a master address
// names this node only when it is exactly its stored eth0 address (not the
// unset "0.0.0.0") or the loopback address.
bool IsMasterRole(const std::string& role);
bool NamesThisNode(const std::string& address);

// Runs one of the fixed switch-line commands (the GPIO tool, the GPIO
// files) through the shell; replaced by tests that record the commands.
extern int (*g_run_board_command)(const char* cmd);

}  // namespace capnode
