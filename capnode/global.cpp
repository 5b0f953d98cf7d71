/*
 * Defines the state that the threads share, with the values it has before the settings are loaded.
 * Several start values come through DefaultOf from the settings' own defaults, so a default is
 * kept in one place. The run flags start as true, so a loop that tests one runs until it is
 * cleared, and the rejoin flags start as true so that the first multicast frame joins its group.
 */
#include "global.h"

#include "common.h"
#include "settings_rules.h"
#include "software_config.h"

namespace capnode {

namespace {

// The start value of a global that parameter loading fills from a setting:
// that setting's built-in default.
int DefaultOf(int id) {
    // Runs while globals are being constructed, before main, so SettingDefault must not rely on a
    // global of another source file that is constructed then too.
    return str2int(SettingDefault(id));
}

}  // namespace

VI_PARAM_S viParam;

int32_t& StreamW(int i) {
    // The index is not checked and must be 0 to 2; the returned reference writes straight into
    // viParam.
    int32_t* w[] = {&viParam.s32StreamW0, &viParam.s32StreamW1, &viParam.s32StreamW2};
    return *w[i];
}

int32_t& StreamH(int i) {
    int32_t* h[] = {&viParam.s32StreamH0, &viParam.s32StreamH1, &viParam.s32StreamH2};
    return *h[i];
}

char hw_info_[128];
const SW_VERSION sw_version = {"1.8.1", 1};

std::atomic<uint8_t> gb_master{0};
std::atomic<uint8_t> vi_master{0};
std::atomic<int> vi_sync_time{DefaultOf(SoftwareConfig::kViSyncTime)};
char masterIP[20];
char ip_map[20][20];
std::atomic<int> ip_num{0};
int vi_module = DefaultOf(SoftwareConfig::kChn0_VI_Module);
int ttl = DefaultOf(SoftwareConfig::kSysTTL);
std::atomic<int> MultCastCtrl_num{DefaultOf(SoftwareConfig::kMcastLevel)};
int vi_clk_edge = 0;
std::atomic<int> audio_set{5};
std::atomic<int> ao_set{0};
int a_type = 0;
int v_type[3] = {0, 0, 0};
int g_stream[3] = {-1, -1, -1};
std::atomic<int> gbForceOutput{DefaultOf(SoftwareConfig::kForceOutput)};
int tovar_rtsp = DefaultOf(SoftwareConfig::kTovarRtsp);
aacenc* g_audio_aac = nullptr;

std::atomic<bool> g_MulticastCtrl_running{true};
std::atomic<bool> g_vgsline_running{true};
std::atomic<bool> g_viMulticastsync_running{true};
std::atomic<bool> g_snaprunning{true};
std::atomic<bool> g_tickrunning{true};
std::atomic<bool> pthread_running_viget{true};
std::atomic<bool> l_startloop{true};
unsigned g_rebuild_pause_ms = 1000;
std::atomic<bool> pthread_running_loop{true};
std::atomic<bool> audio_running{true};
std::atomic<bool> audio_loop{true};
std::atomic<bool> l_recvrunning{true};
std::atomic<int> snap_running{1};
std::atomic<bool> pthread_snap_running{true};

std::atomic<bool> mcast_ship[3] = {{true}, {true}, {true}};
std::atomic<bool> Smcast_ship{true};
std::atomic<bool> Amcast_ship{true};

std::atomic<int> vi_flag{0};
std::atomic<int> glFrameID{-1};
std::atomic<int> pts{0};
std::atomic<int> osd_chng{1};
std::atomic<int> start_mark_flag{0};
std::atomic<int> maxfd{0};
std::atomic<int> ao_init_ok{0};
std::atomic<int16_t> audio_left{0};
std::atomic<int16_t> audio_right{0};

UCAST_LIST_S UcastList[kUcastTables];

char gClientIP[24];
int gClientPort = 0;

}  // namespace capnode
