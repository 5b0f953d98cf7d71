// What the sources and the display share per decoder channel.
#pragma once

#include <atomic>

// Per decoder channel, the number of windows that show it (written by the
// display's window refresh; read by the load test's key-frame rule).
extern std::atomic<int> vdec_win_num[16];
// Per decoder channel, how often its stream started again (SignalSource::
// Restart); the channel's distribution thread empties the rings of its
// windows at each change, so that no picture of before is shown after it.
extern std::atomic<unsigned> vdec_restarts[16];
