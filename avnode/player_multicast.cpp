// player_multicast: stream packets of a multicast group to whole frames.
#include "player_multicast.h"

// Answers callers with fixed results and touches no argument: open gives false, igmpV2_send -1,
// the loops and the checksum 0.
player_multicast::player_multicast() {}
// Runs close_ even on an object that was never opened, so close_ has to tolerate that state.
player_multicast::~player_multicast() { close_(); }
void player_multicast::play(const std::string&, player_media*, unsigned, DATA_TYPE_E) {}
bool player_multicast::open(const char*, int, player_media*, unsigned, DATA_TYPE_E, const char*) { return false; }
void player_multicast::close_() {}
void* player_multicast::on_video_udp(void*) { return nullptr; }
void* player_multicast::on_audio_udp(void*) { return nullptr; }
int player_multicast::video_loop() { return 0; }
int player_multicast::audio_loop() { return 0; }
void player_multicast::stop_kind(DATA_TYPE_E) {}
int igmpV2_send(const char*, const char*, const char*) { return -1; }
uint16_t in_cksum(const uint16_t*, int) { return 0; }
