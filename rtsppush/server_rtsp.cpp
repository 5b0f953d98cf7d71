#include "server_rtsp.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "crtsps.h"

server_rtsp::server_rtsp() : stream_num(-1), flag(1) {
    for (int& h : stream_handle)
        h = -1;
    for (int& v : video_type)
        v = 1;
    for (int& a : audio_type)
        a = 0;
}

server_rtsp::~server_rtsp() {
    for (int i = 0; i < kMaxStreams; ++i)
        CloseStream(i);
    crtsps_stop();
}

int server_rtsp::StartPushServer(bool auth, const std::string& user, const std::string& password) {
    int ret;
    if (auth) {
        // crtsps_start takes writable texts; they need to live only during the call.
        std::vector<char> u(user.begin(), user.end()), p(password.begin(), password.end());
        u.push_back('\0');
        p.push_back('\0');
        ret = crtsps_start(554, u.data(), p.data());
        if (ret == 0)
            printf("rtsp://%s@ip/0\n", user.c_str());
    } else {
        ret = crtsps_start(554, nullptr, nullptr);
        if (ret == 0)
            printf("rtsp://ip/0\n");
    }
    return ret;
}

int server_rtsp::OpenStream(int i) {
    if (i < 0 || i >= kMaxStreams)
        return -1;
    char path[18] = {0};
    snprintf(path, sizeof path, "/%d", i);
    int param[4] = {1, 48000, 0, 0};  // the second word is the AAC sample rate
    stream_handle[i] = crtsps_openstream(static_cast<::video_type>(video_type[i]),
                                         static_cast<::audio_type>(audio_type[i]), path, param);
    printf(stream_handle[i] < 0 ? "<%s> [wnd:%d] crtsps open failed.\n" : "<%s> [wnd:%d] crtsps open succeed.\n",
           "server_rtsp", i);
    return stream_handle[i];
}

int server_rtsp::CloseStream(int i) {
    if (i < 0 || i >= kMaxStreams || stream_handle[i] == -1)
        return 0;
    if (crtsps_closestream(stream_handle[i]) < 0) {
        printf("<%s> [wnd:%d] crtsps close failed.\n", "server_rtsp", i);
        return -1;
    }
    stream_handle[i] = -1;
    printf("<%s> [wnd:%d] crtsps close succeed.\n", "server_rtsp", i);
    return 0;
}

int server_rtsp::VideoTypeOf(uint32_t payload, int previous) {
    if (payload == 265)
        return 2;
    if (payload == 96)
        return 1;
    return previous;
}

namespace {

// Kept for the whole run (never destroyed at exit, so no push-server call
// runs while the process's statics go away).
std::mutex& TableLock() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<server_rtsp>& Table() {
    static auto* t = new std::shared_ptr<server_rtsp>;
    return *t;
}

}  // namespace

std::shared_ptr<server_rtsp> GetMediaRtspTable() {
    std::lock_guard<std::mutex> g(TableLock());
    return Table();
}

void SetMediaRtspTable(std::shared_ptr<server_rtsp> table) {
    std::shared_ptr<server_rtsp> old;
    {
        std::lock_guard<std::mutex> g(TableLock());
        old.swap(Table());
        Table() = std::move(table);
    }
    // A table let go here closes its streams outside the lock.
}
