// player_rtsp: the RTSP client of a signal source (libstreamin).
#include "player_rtsp.h"

#include <cstdio>

#include "signalsource.h"

// Keeps one client for the player's whole life, so that streams can be opened and closed on it in
// turn, and passes its frames unchanged to the source named at the last open.
player_rtsp::player_rtsp() : m_client(new_libstreamin()) {}

player_rtsp::~player_rtsp() {
    // Skipped after a close or when nothing was opened; the client is then only deleted.
    if (!m_closed) {
        printf("close rtsp[wnd:%d]\n", static_cast<int>(m_channel));
        if (m_client != nullptr) m_client->close_rtsp();
    }
    delete_libstreamin(m_client);
    m_client = nullptr;
}

void player_rtsp::open(const char* url, unsigned channel, SignalSource* owner) {
    // Set before open_rtsp, since the client's thread may call back and read m_owner at once.
    m_channel = channel;
    m_owner = owner;
    if (m_client != nullptr) m_client->open_rtsp(url, m_channel, this);
    m_closed = false;
}

void player_rtsp::close() {
    if (m_client != nullptr) m_client->close_rtsp();
    m_closed = true;
}

int player_rtsp::on_video(int type, int width, int height, void* data, unsigned len, uint64_t pts_ms, unsigned id) {
    // Null only until an open names a source; close leaves it set.
    if (m_owner == nullptr) return 0;
    return m_owner->on_video(type, width, height, data, len, pts_ms, id);
}

int player_rtsp::on_audio(int type, int sample_rate, int channels, void* data, unsigned len, uint64_t pts_ms,
                          unsigned id) {
    if (m_owner == nullptr) return 0;
    return m_owner->on_audio(type, sample_rate, channels, data, len, pts_ms, id);
}
