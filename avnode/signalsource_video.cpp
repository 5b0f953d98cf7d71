// Video path of a signal source.
#include "signalsource.h"

// The video entry points read none of their arguments and return 1, whatever frame is passed.
int SignalSource::on_video(int, int, int, void*, unsigned, unsigned long long, unsigned) { return 1; }
int SignalSource::on_loopvideo(int, int, int, void*, unsigned, unsigned, unsigned, bool) { return 1; }
int SignalSource::DecodeVideo(void*, unsigned, unsigned, unsigned, int, int, int) { return 1; }
