// player_rtp: MPEG program stream in RTP on a local port, with RTCP.
#include "player_rtp.h"

player_rtp::player_rtp() {}
player_rtp::~player_rtp() { stop(); }
void player_rtp::open(const std::string&, player_media*, unsigned) {}
void player_rtp::stop() {}
void* player_rtp::on_video_rtp(void*) { return nullptr; }
void* player_rtp::on_video_rtcp(void*) { return nullptr; }
void player_rtp::handle_rtp(const uint8_t*, int, uint8_t*) {}
void player_rtp::build_rr(const uint8_t*, int, uint8_t*) const {}
