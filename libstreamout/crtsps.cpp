// The exported functions: one process-wide server behind them.
#include "crtsps.h"

#include <cstdio>

#include "tiny_rtsp_server.h"

// The attribute keeps these functions visible to the loader even in a build that hides symbols by
// default.
#define CRTSPS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Null means that no server exists. Non-null says only that the object exists, not that it is
// listening.
tiny_rtsp_server* g_tiny_rtsp_server = nullptr;
}

CRTSPS_EXPORT int crtsps_version(char* buffer) {
    // Size 6 is the five characters of "v1.00" and the terminating null; %02d turns the 0 into
    // "00".
    if (buffer) std::snprintf(buffer, 6, "v%d.%02d", 1, 0);
    return 0;
}

CRTSPS_EXPORT int crtsps_start(short port) {
    // This also holds after a failed start, so a retry on another port needs crtsps_stop first.
    if (g_tiny_rtsp_server) return 1;
    // Stored before starting: a failed start leaves the object in place until
    // crtsps_stop.
    g_tiny_rtsp_server = new tiny_rtsp_server();
    return g_tiny_rtsp_server->start_rtsp_server(port);
}

CRTSPS_EXPORT int crtsps_stop(void) {
    if (!g_tiny_rtsp_server) return -1;
    g_tiny_rtsp_server->stop_rtsp_server();
    delete g_tiny_rtsp_server;
    // Cleared so that a second stop returns -1 and a later start can make a new server.
    g_tiny_rtsp_server = nullptr;
    return 0;
}

CRTSPS_EXPORT int crtsps_openstream(int video_type, int audio_type, const char* path,
                                    void* audio_params) {
    if (!g_tiny_rtsp_server) return -1;
    return g_tiny_rtsp_server->open_live_source(video_type, audio_type, path, audio_params);
}

CRTSPS_EXPORT int crtsps_closestream(int stream_id) {
    if (!g_tiny_rtsp_server) return -1;
    return g_tiny_rtsp_server->close_live_source(stream_id);
}

// The unnamed char is the header's key argument; it is ignored and the server never receives it.
CRTSPS_EXPORT int crtsps_pushvideo(int stream_id, void* data, int length, char, unsigned pts_ms) {
    if (!g_tiny_rtsp_server) return -1;
    return g_tiny_rtsp_server->push_live_video_data(stream_id, data, length, pts_ms);
}

CRTSPS_EXPORT int crtsps_pushaudio(int stream_id, void* data, int length, unsigned pts_ms) {
    if (!g_tiny_rtsp_server) return -1;
    return g_tiny_rtsp_server->push_live_audio_data(stream_id, data, length, pts_ms);
}

CRTSPS_EXPORT int crtsps_status(int stream_id, int* online) {
    if (!g_tiny_rtsp_server) return -1;
    // Without a server the call has already returned, leaving *online unwritten.
    return g_tiny_rtsp_server->status(stream_id, online);
}
