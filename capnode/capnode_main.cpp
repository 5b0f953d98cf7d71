/*
 * Starts the capture node, keeps it running and ends it on a signal. CapnodeMain reads the
 * settings, writes the version and uuid files, brings up the media system and then starts the
 * service threads around the RTSP server, whose streams are opened only once it listens. The
 * calling thread ends up in the input monitor of the board. The threads share the run flags listed
 * in kRunFlags; HandleSig lowers them before it stops RTSP and releases the pipeline. The small
 * helpers wrap nodecore functions and hand them this program's key template and MakeDir.
 */
#include "capnode_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AES.h"
#include "Base64.h"
#include "setting_cipher.h"
#include "cJSON.h"
#include "cap_log.h"
#include "common.h"
#include "commandmap.h"
#include "crtsps.h"
#include "frame_sync.h"
#include "himpp_master.h"
#include "input_monitor.h"
#include "mark_server.h"
#include "para_init.h"
#include "pipeline.h"
#include "recv_message.h"
#include "singleton.h"
#include "snap_server.h"
#include "software_config.h"
#include "stream_packet.h"
#include "stream_request.h"

#ifndef CAPNODE_KEY_TEMPLATE_DEFAULT
#error "CAPNODE_KEY_TEMPLATE_DEFAULT: the build gives the built-in key template"
#endif

namespace capnode {

// How long the RTSP server's listen is tried again at start.
constexpr int kRtspListenRetryMs = 10000;

namespace {

// AesDecrypt combines this tag with the key template into the key, so it must equal the tag the
// stored password was encrypted with.
const char kRtspKeyTag[] = "RTSP";

// Ports and indexes handed to the threads; they live as long as the process.
int l_snapport = 54321;
int l_markport = 12346;
int l_requestport = static_cast<int>(kStreamRequestPort);
int l_sdiport = 22467;
// Each push thread gets the address of its own element; the address of the loop counter would
// change, and then vanish, while the threads still read it.
int l_stream_index[3] = {0, 1, 2};

std::string KeyTemplate() { return nodecore::KeyTemplate("CAPNODE_KEY_TEMPLATE", CAPNODE_KEY_TEMPLATE_DEFAULT); }

// A CreateThread result of 0 is the failure here, the reverse of pthread_create. The failure is
// only printed and start-up goes on without that thread.
void StartThread(void* (*fn)(void*), unsigned prio, void* arg, const char* failure, const std::string& name) {
    if (CreateThread(fn, prio, 1, true, arg, name.c_str()) == 0)
        CAPNODE_PRT("%s\n", failure);
}

// The asynchronous stop signals are taken by a thread of their own, so the
// orderly stop never runs inside a thread that holds a lock it needs.
void InstallSignals() {
    nodecore::HandleSignals(HandleSig, {SIGFPE, SIGSEGV});
}

}  // namespace

bool GetJsonValue(const std::string& text, const char* key, char* out, size_t size) {
    // The parsed tree belongs to this function, so every path after a successful parse has to
    // reach cJSON_Delete.
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) {
        const char* at = cJSON_GetErrorPtr();
        printf("Error before: %s\n", at ? at : "");
        return false;
    }
    cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    const bool found = item != nullptr;
    if (cJSON_IsString(item) && item->valuestring && size > 0) {
        std::strncpy(out, item->valuestring, size - 1);
        // strncpy writes no terminator when the text fills the room, so the last byte is set by
        // hand: a size of 128 keeps at most 127 characters.
        out[size - 1] = '\0';
    }
    // This frees valuestring as well, so the copy into out has to come first; found was taken
    // before for the same reason.
    cJSON_Delete(root);
    return found;
}

void get_hw_version(char (&out)[128]) {
    const std::string text = ReadSthFile("/version/hardware_info", true);
    if (!GetJsonValue(text, "board", out, sizeof out)) {
        CAPNODE_PRT("GetJsonValue() from file-hardware_info failed!\n");
        return;
    }
    CAPNODE_PRT("board: %s\n", out);
}

// A directory that already exists makes mkdir fail too, so false does not mean that the directory
// is missing. The mode 0777 is narrowed by the umask of the process.
bool MakeDir(const char* path) {
    if (mkdir(path, 0777) == 0) {
        CAPNODE_PRT("make \"%s\" successfully\n", path);
        return true;
    }
    CAPNODE_PRT("make \"%s\" errorly\n", path);
    return false;
}

// The pointer refers to one static buffer that each call fills again, so it stays valid after the
// return and must not be freed.
const char* BuildTimeDigits() {
    static char digits[20];
    std::snprintf(digits, sizeof digits, "%s", nodecore::GetCompileTime().c_str());
    return digits;
}

bool GenerateVersion(const SW_VERSION& version, uint32_t chip_id, const char* mode) {
    return nodecore::WriteVersionFile(version, chip_id, mode, MakeDir);
}

bool GenerateUuid() {
    return nodecore::GenerateUuid(MakeDir);
}

void AesDecrypt(const std::string& stored, const std::string& tag, std::string& out) {
    std::string why;
    // A failure is printed only when DecryptSetting gives a reason; the caller sees no result code
    // and has to judge by the text in out.
    if (!nodecore::DecryptSetting(stored, tag, KeyTemplate(), &out, &why) && !why.empty())
        CAPNODE_PRT("%s\n", why.c_str());
}

namespace {

// The run flags of the service threads, in the order of the orderly stop.
std::atomic<bool>* const kRunFlags[] = {
    &g_MulticastCtrl_running, &g_vgsline_running, &g_viMulticastsync_running, &g_snaprunning,
    &g_tickrunning,           &pthread_running_viget, &l_startloop,           &pthread_running_loop,
    &audio_running,           &l_recvrunning,         &pthread_snap_running,
};

}  // namespace

void ClearRunFlags() {
    // The flags fall in the order of the array, so a new service thread's flag belongs at its
    // place in the stop order, not simply at the end.
    for (std::atomic<bool>* flag : kRunFlags)
        *flag = false;
    viParam.s32AuMcastEnable = 0;
    viParam.s32SnapMcastEnable = 0;
    snap_running = 0;
}

void SetRunFlags() {
    for (std::atomic<bool>* flag : kRunFlags)
        *flag = true;
    snap_running = 1;
}

// The flags fall first so that the service loops can leave before what they use is taken down;
// then RTSP stops, and the pipeline is released last.
void HandleSig(int sig) {
    printf("handle signal -->0x%x\n", sig);
    ClearRunFlags();
    printf("rtsp stop start\n");
    crtsps_stop();
    printf("rtsp stop end\n");
    fflush(stdout);
    // The threads are not joined here: this second is the time they get to notice their flags
    // before Release.
    sleep(1);
    Singleton<HimppMaster>::getInstance()->Release();
    printf("error:program termination abnormally!\n");
    fflush(stdout);
    exit(-1);
}

int CapnodeMain(int argc, char** argv) {
    const int level = LogLevelFromArgs(argc, argv);
    // A negative level means that no logger set-up is done here at all.
    if (level >= 0)
        EasyloggerInit(static_cast<unsigned>(level));

    get_hw_version(hw_info_);
    InstallSignals();

    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cfg->ReadConfig();
    cfg->PrintConfig();
    cfg->SaveConfig();
    para_init();

    HI_U32 chip = 0;
    // A chip id that cannot be read becomes 0, so the version file is still written.
    if (HI_MPI_SYS_GetChipId(&chip) != HI_SUCCESS)
        chip = 0;
    if (!GenerateVersion(sw_version, chip, "in"))
        CAPNODE_PRT("generate version failed!\n");
    if (!GenerateUuid())
        CAPNODE_PRT("generate uuid failed!\n");

    InitHisiSysterm();

    StartThread(recvMessageProc, 99, nullptr, "pthread_create() failed: recvMessageProc", "ctl-msg");
    // With the snapshot switch off neither snapshot thread starts; with it on both get the same
    // port variable, which must be set before they run.
    const bool snaps = str2int(cfg->GetConfig(SoftwareConfig::kChn0_SnapEnable)) == 1;
    if (snaps) {
        l_snapport = str2int(cfg->GetConfig(SoftwareConfig::kChn0_SnapPort));
        StartThread(snap0ServerProc, 0, &l_snapport, "pthread_create() failed: snapServerProc", "snap-srv");
        StartThread(autoSnapServerProc, 0, &l_snapport, "pthread_create() failed: autoSnapServerProc", "snap-auto");
    }
    StartThread(VGSLineServerProc, 0, &l_markport, "pthread_create() failed: VGSLineServerProc", "vgs-line");

    const bool auth = str2int(cfg->GetConfig(SoftwareConfig::kRtspPWEnable)) != 0;
    const short port = static_cast<short>(str2int(cfg->GetConfig(SoftwareConfig::kRtspPort)));
    // Each try decrypts the password anew, so the clear text lives only inside one call. With the
    // login switched off the server gets null for user and password.
    auto start = [&] {
        if (!auth) return crtsps_start(port, nullptr, nullptr);
        char user[128] = {0}, password[128] = {0};
        CopyText(user, cfg->GetConfig(SoftwareConfig::kRtspUser).c_str());
        std::string clear;
        AesDecrypt(cfg->GetConfig(SoftwareConfig::kRtspPasswd), kRtspKeyTag, clear);
        if (clear.empty())
            CAPNODE_PRT("the RTSP password is empty\n");
        CopyText(password, clear.c_str());
        std::fill(clear.begin(), clear.end(), '\0');
        const int r = crtsps_start(port, user, password);
        std::memset(password, 0, sizeof password);
        return r;
    };
    // The port may still be held for a moment by a node that was just
    // ended (its threads still closing): the listen is tried again for a
    // bounded time before the node gives up.
    int started = start();
    // The bound gives 10000 / 500 = 20 further tries after the first, 21 in all, and the notice is
    // printed only before the first wait.
    for (int waited_ms = 0; started < 0 && waited_ms < kRtspListenRetryMs; waited_ms += 500) {
        if (waited_ms == 0)
            CAPNODE_PRT("the RTSP server cannot listen on port %d yet: tried again for up to %d s\n",
                        static_cast<int>(port), kRtspListenRetryMs / 1000);
        usleep(500 * 1000);
        started = start();
    }
    if (started < 0) {
        CAPNODE_PRT("rtsp server start failed!\n");
        CAPNODE_LOG(ELOG_LVL_ERROR, "the RTSP server cannot listen on port %d", static_cast<int>(port));
        return -1;
    }
    OpenRtspStreams();

    StartThread(GetTimeTick, 99, nullptr, "pthread_create() failed: GetTimeTick", "time-tick");
    StartThread(MulticastCtrlProc, 99, &l_requestport, "pthread_create() failed:MulticastCtrlProc", "mcast-ctrl");
    StartThread(ViMulticastClient, 99, nullptr, "pthread_create() failed:ViMulticastClient", "vi-mcast-cli");
    StartThread(ViMulticastServer, 99, nullptr, "pthread_create() failed:ViMulticastServer", "vi-mcast-srv");
    StartThread(audioproc, 0, nullptr, "pthread_create() failed: net udpBroadCastProc", "audio");
    StartThread(mvideoproc, 0, nullptr, "pthread_create() failed: maudioproc", "video");
    // l_stream_index has three elements, so the count is held to 0 to 3: a setting of 5 starts
    // three push threads and -1 starts none.
    const int streams = std::max(0, std::min<int>(viParam.s32StreamCnt, 3));
    for (int i = 0; i < streams; ++i) {
        StartThread(VencPushStream, 0, &l_stream_index[i], "pthread_create() failed: VencPushStream", "venc-push" + std::to_string(i));
        usleep(20000);
    }

    // The input monitor runs in this thread, not in one of its own. Should it return, the endless
    // sleep below keeps the process and its service threads alive.
    if (std::strcmp(hw_info_, "BRD-31") == 0)
        udpServerProc(&l_sdiport);
    else
        it66021fn();
    for (;;)
        sleep(100000);
}

}  // namespace capnode
