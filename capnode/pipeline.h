// Building and rebuilding capnode's pipeline from viParam: the start-up
// sequence, the RTSP streams (one per encoder stream, paths "/0", "/1",
// "/2"), and the rebuild for a new input timing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "input_timing.h"

namespace capnode {

class HimppMaster;

// The input-timing report of the HDMI receiver (and of the SDI program),
// msg_struct: input_timing.h.

// The encoder streams in use: the stream count of viParam, kept to 0..3.
int StreamCount();

// Start-up of the pipeline in its order; always 1.
int InitHisiSysterm();
// Opens one RTSP stream per encoder stream into g_stream.
void OpenRtspStreams();
// The same with the audio sample rate given (the G.711 rate of the server).
void OpenRtspStreams(int sample_rate);
void CloseRtspStreams();

// The rebuild for a valid new timing: pauses the senders, tears down and
// re-creates capture, scaling, encoders (and snapshots, loop-out), stores
// the timing in viParam, the settings and /tmp/vi0, reopens the RTSP
// streams. sdi: the order of the SDI board's monitor.
void RebuildForInput(HimppMaster& master, const msg_struct& m, bool sdi);
// The no-signal actions: the no-signal picture, input 1920 x 1080 at 30,
// and (when the stored timing differs) the settings, GOP 5 and "VI0:0@0".
// sender: who sent the report (the key of its refusal lines' bound).
void NoSignalActions(HimppMaster& master, const msg_struct& m, const std::string& sender);

// The one lock of every rebuild of the pipeline: the input monitor's and
// those of the commands (encoders, audio, crop, snapshots, output) run one
// after the other, so no rebuild works on units another one is re-creating
// or leaves words of its own behind the other's.
// Order: PipelineLock(), then the stream server's locks (streams are closed
// and opened under it; libstreamout.md), SoftwareConfig's lock (the timing
// and the refused values are stored; software_config.h), the outside-line
// table (outside_log.h), the media platform's locks and the logger's output
// lock. It is the outermost lock of capnode: none of these is held while it
// is taken, and the snapshot target's lock (himpp_snap.cpp) is never held
// with it. A rebuild waits for no thread while holding it (the senders are
// paused through their flags, not joined).
std::mutex& PipelineLock();

// Where the current input timing is written.
extern const char* g_vi0_path;

}  // namespace capnode
