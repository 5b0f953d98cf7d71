#include "crtsps.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "LiveSubsessions.h"
#include "RTSPServer.h"
#include "ServerMediaSession.h"
#include "UsageEnvironment.h"
#include "common.h"
#include "crtsps_internal.h"
#include "push_common.h"

namespace rtsppush {

BasicUsageEnvironment* env = nullptr;
RTSPServer* rtspServer = nullptr;
ServerMediaSession* pServerMediaSession[MAXSTREAMNUM] = {nullptr};
std::atomic<unsigned char> rtspServer_running{1};
const char* const VERSION = "0.0.9";
const bool reuseFirstSource = true;

namespace {

constexpr unsigned kReclamationSeconds = 65;
// A connection without a client session that completes no request for this
// long is closed (slow or silent connections would hold descriptors).
constexpr unsigned kIdleConnectionSeconds = 30;
// The loop is woken by crtsps_stop and by every task scheduled from another
// thread, so it need not look at its stop flag every 10 ms: each wake-up
// of an idle server thread costs CPU (on a loaded board, a good part of a
// frame's packetising).
constexpr unsigned kSchedulerGranularity = 1000000;  // us

// The server thread's own copies of the start arguments.
struct StartArgs {
    unsigned short port;
    bool auth;
    std::string user;
    std::string password;
};

// Start-up hand-shake and the end of a server thread (a new start waits
// for the previous thread to have released its port).
std::mutex gStartLock;
std::condition_variable gStartCv;
bool gThreadActive = false;
int gStartState = 0;  // 0 starting, 1 listening, -1 failed

void finishThread(int state) {
    std::lock_guard<std::mutex> hold(gStartLock);
    if (state != 0) gStartState = state;
    if (state <= 0) gThreadActive = false;
    gStartCv.notify_all();
}

// The video (type 0) or audio (type 1) track of the slot's stream.
OnDemandServerMediaSubsession* trackOf(int slot, int type) {
    if (slot < 0 || slot >= MAXSTREAMNUM || pServerMediaSession[slot] == nullptr) return nullptr;
    ServerMediaSession* s = pServerMediaSession[slot];
    for (unsigned i = 0; i < s->numSubsessions(); ++i) {
        if (s->subsessions()[i]->GetStreamType() == type) return s->subsessions()[i];
    }
    return nullptr;
}

bool serverRunning() { return rtspServer != nullptr && rtspServer_running.load() == 0; }

}  // namespace

void FormatCompileTime(const char* date, const char* time, char* out, unsigned size) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[8] = {0};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(date, "%7s %d %d", month, &day, &year);
    std::sscanf(time, "%d:%d:%d", &hour, &minute, &second);
    int m = 0;
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(month, kMonths[i]) == 0) m = i + 1;
    }
    std::snprintf(out, size, "%d%02d%02d%02d%02d%02d", year, m, day, hour, minute, second);
}

void* crtsps_start1(void* arg) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew(kSchedulerGranularity);
    BasicUsageEnvironment* e = BasicUsageEnvironment::createNew(*scheduler);
    std::unique_ptr<UserAuthenticationDatabase> authDB;
    if (args->auth) {
        authDB.reset(new UserAuthenticationDatabase(nullptr, false));
        authDB->addUserRecord(args->user.c_str(), args->password.c_str());
    }
    RTSPServer* server = RTSPServer::createNew(*e, args->port, authDB.get(), kReclamationSeconds,
                                               kIdleConnectionSeconds);
    if (server == nullptr) {
        *e << "Failed to create RTSP server: " << e->getResultMsg() << "\n";
        e->reclaim();
        delete scheduler;
        finishThread(-1);
        return nullptr;
    }
    {
        MutexHolder hold(&mutex);
        env = e;
        rtspServer = server;
        rtspServer_running = 0;
    }
    RTSP_LOG("%s create rtsp server!!!\n");
    RTSP_LOG("%s VERSION:%s.%s\n", VERSION, GetCompileTime());
    finishThread(1);

    scheduler->setStopFlag(&rtspServer_running);
    scheduler->doEventLoop(nullptr);

    {
        // Waits for an interface call that is still running.
        MutexHolder hold(&mutex);
        rtspServer = nullptr;
        env = nullptr;
    }
    delete server;
    authDB.reset();
    if (!e->reclaim()) RTSP_LOG("%s delete env failed!\n");
    delete scheduler;
    RTSP_LOG("%s rtsp server exit!!!\n");
    finishThread(0);
    return nullptr;
}

}  // namespace rtsppush

using namespace rtsppush;

extern "C" {

const char* GetCompileTime(void) {
    static char text[32];
    static std::once_flag once;
    std::call_once(once, [] { FormatCompileTime(__DATE__, __TIME__, text, sizeof text); });
    return text;
}

int crtsps_start(short port, char* user, char* password) {
    std::unique_lock<std::mutex> lock(gStartLock);
    if (gThreadActive && gStartState == 1 && rtspServer_running.load() == 0) {
        RTSP_LOG("%s rtsp server is already running\n");
        return -1;
    }
    // A stopped server's thread releases its port within a few ms.
    if (!gStartCv.wait_for(lock, std::chrono::seconds(5), [] { return !gThreadActive; })) {
        RTSP_LOG("%s previous rtsp server did not end\n");
        return -1;
    }
    auto* args = new StartArgs;
    args->port = static_cast<unsigned short>(port);
    args->auth = user != nullptr && password != nullptr;
    if (args->auth) {
        args->user = user;
        args->password = password;
    }
    gThreadActive = true;
    gStartState = 0;
    pthread_t tid = CreateThread(&crtsps_start1, 99, 1, true, args);
    if (tid == 0) {
        gThreadActive = false;
        delete args;
        return -1;
    }
    // The thread answers at once once its listening socket is set up or
    // has failed; a busy machine may take longer than the usual second.
    gStartCv.wait_for(lock, std::chrono::seconds(5), [] { return gStartState != 0; });
    // A server that cannot listen is a failed start: the node must know it
    // runs without RTSP.
    return gStartState < 0 ? -1 : 0;
}

int crtsps_stop(void) {
    MutexHolder hold(&mutex);
    rtspServer_running = 1;
    if (env != nullptr) env->taskScheduler().wakeUp();
    for (auto& slot : pServerMediaSession) {
        if (slot != nullptr && rtspServer != nullptr) rtspServer->removeServerMediaSession(slot);
        slot = nullptr;
    }
    FrameBuf = nullptr;
    FrameLen = 0;
    return 0;
}

int crtsps_openstream(video_type vtype, audio_type atype, char const* path, void* param) {
    MutexHolder hold(&mutex);
    if (!serverRunning()) return -1;
    std::string name = path != nullptr ? path : "";
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    // The tracks first: a refused call leaves the streams as they were.
    OnDemandServerMediaSubsession* video = nullptr;
    if (vtype == VIDEO_TYPE_H264) {
        video = H264VideoLiveServerMediaSubsession::createNew(*env, STREAM_TYPE_VIDEO, reuseFirstSource);
    } else if (vtype == VIDEO_TYPE_H265) {
        video = H265VideoLiveServerMediaSubsession::createNew(*env, STREAM_TYPE_VIDEO, reuseFirstSource);
    } else {
        RTSP_LOG("%s unknown video type\n");
        return -1;
    }
    unsigned sampleRate = param != nullptr ? static_cast<unsigned>(static_cast<const int*>(param)[1]) : 0;
    OnDemandServerMediaSubsession* audio = nullptr;
    if (atype == AUDIO_TYPE_AAC) {
        audio = ADTSAudioLiveServerMediaSubsession::createNew(*env, STREAM_TYPE_AUDIO, reuseFirstSource, sampleRate);
    } else if (atype == AUDIO_TYPE_G711A) {
        audio = G711AAudioLiveServerMediaSubsession::createNew(*env, STREAM_TYPE_AUDIO, reuseFirstSource, sampleRate);
    } else if (atype == AUDIO_NULL) {
        RTSP_LOG("%s audio type:AUDIO_NULL\n");
    } else {
        RTSP_LOG("%s unknown audio type\n");
        delete video;
        return -1;
    }
    for (auto& slot : pServerMediaSession) {
        if (slot != nullptr && slot->streamName() == name) {
            rtspServer->removeServerMediaSession(slot);
            slot = nullptr;
            break;
        }
    }
    int free = -1;
    for (int i = 0; i < MAXSTREAMNUM && free < 0; ++i) {
        if (pServerMediaSession[i] == nullptr) free = i;
    }
    if (free < 0) {
        RTSP_LOG("%s Stream num is more than MAXSTREAMNUM:%d\n", MAXSTREAMNUM);
        delete video;
        delete audio;
        return -1;
    }
    ServerMediaSession* session =
        ServerMediaSession::createNew(*env, rtspServer, name.c_str(), name.c_str(), "RTSPServer", false, nullptr);
    session->addSubsession(video);
    if (audio != nullptr) session->addSubsession(audio);
    pServerMediaSession[free] = session;
    rtspServer->addServerMediaSession(session);
    return free;
}

int crtsps_closestream(int slot) {
    MutexHolder hold(&mutex);
    if (!serverRunning() || slot < 0 || slot >= MAXSTREAMNUM || pServerMediaSession[slot] == nullptr) return -1;
    rtspServer->deleteServerMediaSessionHandle(pServerMediaSession[slot]);
    pServerMediaSession[slot] = nullptr;
    return 0;
}

int crtsps_pushvideo(int slot, void* data, int len, bool keyframe, unsigned int pts, bool ptsflag) {
    (void)keyframe;
    MutexHolder hold(&mutex);
    if (!serverRunning()) return -1;
    OnDemandServerMediaSubsession* track = trackOf(slot, STREAM_TYPE_VIDEO);
    if (track == nullptr) return -1;
    FrameBuf = static_cast<unsigned char*>(data);
    FrameLen = len;
    track->setPushed(pts, ptsflag ? 1 : 0);
    track->DoPushStream();
    // The caller's buffer is not kept past the call.
    FrameBuf = nullptr;
    FrameLen = 0;
    return 0;
}

int crtsps_pushaudio(int slot, void* data, int len, unsigned int pts) {
    MutexHolder hold(&mutex);
    if (!serverRunning()) return -1;
    OnDemandServerMediaSubsession* track = trackOf(slot, STREAM_TYPE_AUDIO);
    if (track == nullptr) return -1;
    AudioBuf = static_cast<unsigned char*>(data);
    AudioLen = len;
    track->setPushed(pts, track->pushedPTSFlag());
    track->frameArrived();
    track->DoPushStream();
    AudioBuf = nullptr;
    AudioLen = 0;
    return 0;
}

}  // extern "C"
