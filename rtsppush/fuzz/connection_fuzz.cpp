// What a client sends on one RTSP connection of the push server: requests
// of every method (with and without Digest), interleaved frames between
// them, in pieces of any size. Each input gets a fresh server with one
// stream "cam" (H.264 and AAC, both described) whose loop runs step by step
// on this thread; the connection is a socket pair.
//
// Input: byte 0 picks the piece size (bits 0-6, plus 1) and Digest
// authentication (bit 7); the rest is the client's byte stream, in which
// "@SID@" stands for the session id of the server's last reply, "@NONCE@"
// for its last nonce and "@AUTH@" for a right Authorization header of the
// request it is in (so that inputs reach the states behind SETUP and the
// challenge). Ids and nonces repeat from run to run.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LiveSubsessions.h"
#include "RTSPRequest.h"
#include "RTSPServer.h"
#include "ServerMediaSession.h"
#include "UsageEnvironment.h"
#include "crtsps.h"
#include "push_common.h"

using namespace rtsppush;

namespace {

// SPS, PPS and an IDR slice; an ADTS frame (48 kHz stereo) of 4 bytes.
const unsigned char kKeyFrame[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0xC0, 0x44,
                                   0, 0, 0, 1, 0x68, 0xCE, 0x0F, 0xC8, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
const unsigned char kAudioFrame[] = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x10, 0x05, 0x20};
const char* const kUser = "admin";
const char* const kPassword = "pw";

void push(OnDemandServerMediaSubsession* track, bool video, uint32_t pts) {
    MutexHolder hold(&mutex);
    if (video) {
        FrameBuf = const_cast<unsigned char*>(kKeyFrame);
        FrameLen = sizeof kKeyFrame;
    } else {
        AudioBuf = const_cast<unsigned char*>(kAudioFrame);
        AudioLen = sizeof kAudioFrame;
    }
    track->setPushed(pts, 0);
    track->frameArrived();
    track->DoPushStream();
    FrameBuf = AudioBuf = nullptr;
    FrameLen = AudioLen = 0;
}

// The value after `key` in the last place it stands in text, up to one of `ends`.
std::string lastValue(const std::string& text, const std::string& key, const char* ends) {
    size_t at = text.rfind(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find_first_of(ends, at) - at);
}

// The client side: what it sent so far and what the server answered.
struct Client {
    int fd;
    std::string sent, replies;

    void drain() {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            replies.append(buf, static_cast<size_t>(n));
            if (replies.size() > (1u << 20)) replies.erase(0, replies.size() - 4096);
        }
    }
    // An Authorization header for the request being sent (its line is the
    // last one of sent that holds " RTSP/").
    std::string auth() const {
        size_t end = sent.rfind(" RTSP/");
        if (end == std::string::npos) return "";
        size_t begin = sent.rfind('\n', end);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::string line = sent.substr(begin, end - begin);
        size_t sp = line.find(' ');
        if (sp == std::string::npos) return "";
        std::string method = line.substr(0, sp), uri = line.substr(sp + 1);
        std::string nonce = lastValue(replies, "nonce=\"", "\"");
        return "Authorization: Digest username=\"" + std::string(kUser) + "\", realm=\"" + kDefaultRealm +
               "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" +
               digestResponse(kUser, kDefaultRealm, kPassword, nonce, method, uri) + "\"\r\n";
    }
    std::string substitute(const std::string& mark) const {
        if (mark == "@SID@") return lastValue(replies, "Session: ", ";\r\n");
        if (mark == "@NONCE@") return lastValue(replies, "nonce=\"", "\"");
        return auth();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The server's log lines would only slow the runs down.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + (data[0] & 0x7F);
    const bool digest = (data[0] & 0x80) != 0;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    seedRandom(1);

    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    UserAuthenticationDatabase users;
    users.addUserRecord(kUser, kPassword);
    RTSPServer* server = RTSPServer::createNew(*env, 0, digest ? &users : nullptr, 65, 30);
    if (server == nullptr) std::abort();
    ServerMediaSession* session = ServerMediaSession::createNew(*env, server, "cam", "cam", "RTSPServer");
    OnDemandServerMediaSubsession* video = H264VideoLiveServerMediaSubsession::createNew(*env, STREAM_TYPE_VIDEO, 1);
    OnDemandServerMediaSubsession* audio =
        ADTSAudioLiveServerMediaSubsession::createNew(*env, STREAM_TYPE_AUDIO, 1, 48000);
    session->addSubsession(video);
    session->addSubsession(audio);
    server->addServerMediaSession(session);
    // The description is learnt at once: asked, then answered by a key frame.
    std::string sdp;
    session->generateSDPDescription("127.0.0.1", sdp, monotonicMicros());
    push(video, true, 1000);
    push(audio, false, 1000);
    if (session->generateSDPDescription("127.0.0.1", sdp, monotonicMicros()) != SDP_READY) std::abort();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    sockaddr_in peer{}, local{};
    peer.sin_family = local.sin_family = AF_INET;
    peer.sin_addr.s_addr = local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(40000);
    local.sin_port = htons(554);
    server->adoptConnection(sv[0], peer, local);
    Client client{sv[1], "", ""};

    uint32_t pts = 1040;
    size_t at = 0;
    while (at < stream.size()) {
        std::string out;
        if (stream[at] == '@') {
            for (const char* mark : {"@SID@", "@NONCE@", "@AUTH@"}) {
                if (stream.compare(at, std::char_traits<char>::length(mark), mark) == 0) {
                    out = client.substitute(mark);
                    at += std::char_traits<char>::length(mark);
                    break;
                }
            }
        }
        if (out.empty()) {
            size_t next = stream.find('@', at + 1);
            size_t n = std::min(piece, (next == std::string::npos ? stream.size() : next) - at);
            out = stream.substr(at, n);
            at += n;
        }
        client.sent += out;
        for (size_t off = 0; off < out.size();) {
            ssize_t n = send(client.fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server closed the connection, or its buffer is full
            off += static_cast<size_t>(n);
        }
        scheduler->singleStep(0);
        // Frames for the clients that play, in between the requests.
        push(video, true, pts);
        push(audio, false, pts);
        pts += 40;
        client.drain();
    }
    // RTSPPUSH_FUZZ_TRACE set: the server's replies (not its media) on standard error.
    if (std::getenv("RTSPPUSH_FUZZ_TRACE") != nullptr) {
        for (size_t p = client.replies.find("RTSP/1.0 "); p != std::string::npos;
             p = client.replies.find("RTSP/1.0 ", p + 1))
            std::fprintf(stderr, "%s\n", client.replies.substr(p, client.replies.find("\r\n", p) - p).c_str());
    }
    close(client.fd);
    scheduler->singleStep(0);
    scheduler->singleStep(0);
    delete server;
    env->reclaim();
    delete scheduler;
    return 0;
}
