// Audio path of a signal source.
#include "signalsource.h"

// The audio entry points read none of their arguments and return 1; AddAdtsHead leaves its buffer
// and the length passed by reference as they were.
int SignalSource::on_audio(int, int, int, void*, unsigned, unsigned long long, unsigned) { return 1; }
int SignalSource::on_loopaudio(int, int, int, void*, unsigned, unsigned long long, unsigned) { return 1; }
int SignalSource::DecodeAudio(void*, unsigned, unsigned, int, int, int) { return 1; }
int SignalSource::AddAdtsHead(const void*, uint8_t*, unsigned&, int, int) { return 1; }
int SignalSource::PushOneFramePCM(const void*, unsigned, unsigned, int) { return 1; }
