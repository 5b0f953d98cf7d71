// The USB camera streaming's settings (HiUVC::Settings) as avnode keeps
// them: the kUVC_M_..., kUVC_S0_... and kUVC_Snap... settings, the RTSP
// login of the push server and the multicast TTL of the process-wide state.
#pragma once

#include "uvc_stream.h"

HiUVC::Settings UvcSettingsFromConfig();
