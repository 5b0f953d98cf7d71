// The crtsps_* interface and the RTSP/RTP behaviour of the push server,
// checked with a scripted client on loopback: stream slots and names,
// exact reply texts, the Digest challenge, RTP packets and timestamps, a
// stalled client over TCP, and several pushing threads at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "LiveSubsessions.h"
#include "RTSPRequest.h"
#include "RTSPServer.h"
#include "ServerMediaSession.h"
#include "UsageEnvironment.h"
#include "crtsps.h"
#include "crtsps_internal.h"
#include "push_common.h"
#include "slow_machine.h"
#include "testkit.h"

using namespace rptest;

namespace {

// AuthTest and most of the ApiLifecycle tests use this port too, so the tests of this program
// cannot run side by side in several processes.
constexpr int kPort = 554;
const std::string kBase = "rtsp://127.0.0.1:554/";
const std::string kPublic = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";

// The reply with its Date header and session id masked.
std::string masked(std::string r) {
    // The mark is 8 characters long, so the value starts at d + 8. The search for its end starts
    // at d + 2 to step over the CRLF that opens the mark itself.
    size_t d = r.find("\r\nDate: ");
    if (d != std::string::npos) r.replace(d + 8, r.find("\r\n", d + 2) - d - 8, "*");
    // The id starts 11 characters after the mark's CRLF and is masked only when exactly 8
    // upper-case hex digits stand there, followed by something else. An id of 7 digits or in lower
    // case stays as it is and makes the caller's comparison fail, so the form of the id is tested
    // as well.
    size_t s = r.find("\r\nSession: ");
    if (s != std::string::npos && r.size() >= s + 19 &&
        r.find_first_not_of("0123456789ABCDEF", s + 11) == s + 19)
        r.replace(s + 11, 8, "S");
    return r;
}

// The text between two marks (after from), "" when absent.
std::string between(const std::string& s, const std::string& a, const std::string& b, size_t from = 0) {
    // The search for b begins behind a, so a mark that also occurs earlier in the text does no
    // harm. A missing end mark gives "" as well, not the rest of the text.
    size_t i = s.find(a, from);
    if (i == std::string::npos) return "";
    i += a.size();
    size_t j = s.find(b, i);
    return j == std::string::npos ? "" : s.substr(i, j - i);
}

std::string sessionOf(const std::string& reply) {
    // A SETUP reply carries "id;timeout=65", other replies the bare id. Without a semicolon find
    // gives npos and substr keeps the whole value, so both forms give the same id.
    std::string s = headerValue(reply, "Session");
    return s.substr(0, s.find(';'));
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes kSC4 = {0, 0, 0, 1}, kSC3 = {0, 0, 1};

// Bytes for a made-up NAL unit or audio payload; n must be at least 1, as b[0] is set to the
// wanted header byte. The others lie between 0x20 and 0xE7 (32 + 199), so no 00 00 01 start code
// can arise inside, and another seed gives another pattern.
bytes filled(size_t n, unsigned char first, unsigned char seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0x20 + (i * 7 + seed) % 200);
    b[0] = first;
    return b;
}

// Counts the sinks linked to one track, track 0 being track1 of the URLs. The global lock is held
// because the server thread and pushing threads work on the same stream state; a caller must not
// hold it already, as it is not recursive. An empty slot counts 0, but the track index is not
// checked.
unsigned sinkNodes(int slot, int track) {
    rtsppush::MutexHolder hold(&rtsppush::mutex);
    rtsppush::ServerMediaSession* s = rtsppush::pServerMediaSession[slot];
    if (s == nullptr) return 0;
    unsigned n = 0;
    for (auto* d = s->subsessions()[track]->sinkList(); d != nullptr; d = d->fNext) ++n;
    return n;
}

// Gives each test its own server on kPort and the parsed sample media. The thread count taken
// before the start is the measure for the end: a server thread that outlives crtsps_stop, or a
// pusher left behind, fails the test.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        threads_ = threadCount();
        // user_ and password_ are null here, which means no authentication; a derived fixture sets
        // them before it calls this SetUp. When the start fails, the assertion keeps the test body
        // from running.
        ASSERT_EQ(0, crtsps_start(kPort, user_, password_));
        media_ = accessUnits(readFile(mediaDir() + "/video.h264"), false);
        aac_ = adtsFrames(readFile(mediaDir() + "/audio.aac"));
    }
    void TearDown() override {
        // The pushers go before the server: a push into a stopped server returns -1, and their
        // threads would spoil the count below.
        pushers_.clear();
        crtsps_stop();
        EXPECT_TRUE(waitThreads(threads_, 3000)) << threadCount() << " threads, " << threads_ << " before";
    }
    // Takes plain ints so that tests can also pass type numbers outside the enums. The server
    // reads the second int of params as the sample rate; the default suits the stereo AAC sample
    // file.
    int open(int video, int audio, const char* path, int rate = 48000) {
        int params[2] = {1, rate};
        return crtsps_openstream(static_cast<video_type>(video), static_cast<audio_type>(audio), path, params);
    }
    void push(int slot, int video, int audio) { pushers_.push_back(std::make_unique<Pusher>(slot, video, audio)); }
    // DESCRIBE, answered once a key frame (by default the first H.264 one)
    // has been pushed.
    // An audio frame (by default one of 48 kHz stereo AAC) goes with each key
    // frame: the audio track is described once it is fed.
    std::string describe(RtspClient& c, const std::string& path, int cseq, int slot, const bytes* key = nullptr,
                         const bytes* audio = nullptr) {
        if (key == nullptr) key = &media_[0];
        if (audio == nullptr) audio = &aac_[0];
        // The request goes out before the first push, so the waiting path of DESCRIBE is used on a
        // new stream. Up to 40 rounds of 50 ms allow about two seconds; an empty result means no
        // reply came.
        c.send(req("DESCRIBE", kBase + path, cseq, "Accept: application/sdp\r\n"));
        for (int i = 0; i < 40; ++i) {
            crtsps_pushvideo(slot, const_cast<unsigned char*>(key->data()), static_cast<int>(key->size()), true, 1000,
                             false);
            // The result is ignored on purpose: a stream without an audio track answers -1 here,
            // and its description must come all the same.
            crtsps_pushaudio(slot, const_cast<unsigned char*>(audio->data()), static_cast<int>(audio->size()), 1000);
            std::string r = c.reply(50);
            if (!r.empty()) return r;
        }
        return "";
    }
    // DESCRIBE, SETUP of track 1 (and 2) over TCP, PLAY; the PLAY reply.
    std::string playTcp(RtspClient& c, const std::string& path, int slot, bool audio, std::string* session = nullptr) {
        std::string d = describe(c, path, 1, slot);
        // The failed reply is returned behind a word of its own, so the caller's comparison of the
        // status line fails and prints what DESCRIBE answered.
        if (d.find("200 OK") == std::string::npos) return "describe: " + d;
        std::string s1 =
            c.request(req("SETUP", kBase + path + "/track1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        // The first SETUP names no session and so creates one. Its id goes into the second SETUP
        // and into PLAY, which puts both tracks into one session that a single PLAY starts.
        std::string sid = sessionOf(s1);
        if (audio)
            c.request(req("SETUP", kBase + path + "/track2", 3,
                          "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: " + sid + "\r\n"));
        if (session) *session = sid;
        return c.request(req("PLAY", kBase + path + "/", 4, "Session: " + sid + "\r\nRange: npt=0.000-\r\n"));
    }
    char* user_ = nullptr;
    char* password_ = nullptr;
    int threads_ = 0;
    std::vector<bytes> media_, aac_;
    std::vector<std::unique_ptr<Pusher>> pushers_;
};

// ------------------------------------------------------------ stream slots

TEST_F(ApiTest, SlotsNamesAndLimit) {
    // Walks the slot table to its limit. Names 0 and 1 take slots 0 and 1, the reopened 0 keeps
    // its slot, and 2 to 11 fill the rest, so the thirteenth name is refused with a log line.
    LogCapture log;
    EXPECT_EQ(0, open(1, 1, "/0"));
    EXPECT_EQ(1, open(1, 1, "/1"));
    // Opened with other types and without the leading slash. The count of 2 below shows that the
    // old session was removed from the server and not just hidden by the new one.
    EXPECT_EQ(0, open(2, 0, "0"));  // the same name: replaced, its slot reused
    EXPECT_EQ(2u, rtsppush::rtspServer->numServerMediaSessions());
    for (int i = 2; i < MAXSTREAMNUM; ++i) EXPECT_EQ(i, open(1, 0, ("/" + std::to_string(i)).c_str()));
    EXPECT_EQ(-1, open(1, 0, "/12"));
    EXPECT_TRUE(log.waitFor("________[RTSP_SERVER]________: Stream num is more than MAXSTREAMNUM:12\n", 1000));
    // Closing twice tells an emptied slot from a held one: the second call finds nothing and gives
    // -1, as do the numbers just outside the table, 12 and -1.
    EXPECT_EQ(0, crtsps_closestream(5));
    EXPECT_EQ(-1, crtsps_closestream(5));
    EXPECT_EQ(-1, crtsps_closestream(12));
    EXPECT_EQ(-1, crtsps_closestream(-1));
    // With the other eleven slots still held, the new name can only land in the slot freed above.
    EXPECT_EQ(5, open(1, 0, "/x"));
}

TEST_F(ApiTest, RefusedTypesLeaveStreamsAsTheyWere) {
    struct Case {
        int video, audio;
        const char* log;
    };
    // One number above and one below the valid video types, and one above the audio types. Audio 0
    // is missing because it is valid: it means no audio track.
    const Case cases[] = {{3, 1, "unknown video type\n"}, {0, 1, "unknown video type\n"}, {1, 3, "unknown audio type\n"}};
    ASSERT_EQ(0, open(1, 1, "/0"));
    for (const auto& c : cases) {
        LogCapture log;
        // Uses the name of the open stream on purpose. A server that dropped the old stream before
        // checking the types would fail the push two steps below.
        EXPECT_EQ(-1, open(c.video, c.audio, "/0"));
        EXPECT_TRUE(log.waitFor(std::string(RTSP_TAG) + " " + c.log, 1000)) << c.log;
        // The stream of that name is still there.
        EXPECT_EQ(0, crtsps_pushvideo(0, media_[0].data(), static_cast<int>(media_[0].size()), true, 0, false));
    }
    EXPECT_EQ(1, open(1, 0, "/z"));  // no slot was used
}

TEST_F(ApiTest, PushResults) {
    LogCapture log;
    bytes adts = readFile(mediaDir() + "/audio.aac");
    int none = open(1, 0, "/v");
    int aac = open(1, 1, "/a");
    EXPECT_TRUE(log.waitFor("audio type:AUDIO_NULL", 1000));
    bytes& au = media_[0];
    // Slot 3 is inside the table but empty, 12 is the first number past it, and -1 and 100 lie
    // well outside. All of them must be refused before any stream is touched.
    for (int slot : {3, 12, -1, 100}) {
        EXPECT_EQ(-1, crtsps_pushvideo(slot, au.data(), static_cast<int>(au.size()), true, 0, false)) << slot;
        EXPECT_EQ(-1, crtsps_pushaudio(slot, adts.data(), 100, 0)) << slot;
    }
    // The slot holds a stream, but one opened with AUDIO_NULL, so it has no track that could take
    // the frame.
    EXPECT_EQ(-1, crtsps_pushaudio(none, adts.data(), 100, 0));
    // No client: accepted, nothing sent.
    EXPECT_EQ(0, crtsps_pushvideo(none, au.data(), static_cast<int>(au.size()), true, 0, false));
    EXPECT_EQ(0, crtsps_pushaudio(aac, adts.data(), 100, 0));
    // The return value tells whether the slot took the frame, not whether the frame could be used.
    // A null pointer with length 0 therefore still gives 0.
    EXPECT_EQ(0, crtsps_pushvideo(aac, nullptr, 0, true, 0, false));  // refused by the parser, logged
}

TEST_F(ApiTest, StoppedServerRefusesEveryCallUntilStartedAgain) {
    LogCapture log;
    ASSERT_EQ(0, open(1, 1, "/0"));
    // Slot 0 held a stream up to here. The -1 results that follow show that the stop refuses new
    // calls at once, without waiting for the server thread to end. TearDown calls crtsps_stop a
    // second time, which is allowed and returns 0.
    EXPECT_EQ(0, crtsps_stop());
    bytes& au = media_[0];
    EXPECT_EQ(-1, open(1, 1, "/1"));
    EXPECT_EQ(-1, crtsps_closestream(0));
    EXPECT_EQ(-1, crtsps_pushvideo(0, au.data(), static_cast<int>(au.size()), true, 0, false));
    EXPECT_EQ(-1, crtsps_pushaudio(0, au.data(), 10, 0));
    EXPECT_TRUE(waitThreads(threads_ + 1, 3000));  // the log reader is one more
    EXPECT_TRUE(log.waitFor("rtsp server exit!!!", 1000));
    // A new server on the same port, with every slot free.
    ASSERT_EQ(0, crtsps_start(kPort, nullptr, nullptr));
    // The new name gets slot 0, which the stream from before the stop had held; nothing of the old
    // table is carried over.
    EXPECT_EQ(0, open(1, 1, "/1"));
}

TEST(ApiLifecycle, CallsWithoutServer) {
    // A plain TEST without the fixture, so no server is running. Each call must notice that before
    // it uses its arguments: the stream parameters are null and slot 0 is empty.
    bytes b(10);
    EXPECT_EQ(-1, crtsps_openstream(VIDEO_TYPE_H264, AUDIO_NULL, "/0", nullptr));
    EXPECT_EQ(-1, crtsps_closestream(0));
    EXPECT_EQ(-1, crtsps_pushvideo(0, b.data(), 10, true, 0, false));
    EXPECT_EQ(-1, crtsps_pushaudio(0, b.data(), 10, 0));
    EXPECT_EQ(0, crtsps_stop());
}

TEST(ApiLifecycle, PortInUseAndSecondStart) {
    int threads = threadCount();
    // An ordinary listening socket holds port 5540 on all addresses, since the address in a stays
    // zero, and so makes the server's bind fail.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5540);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(blocker, 1));
    testing::internal::CaptureStderr();
    // The server cannot listen: the start fails, and its thread has ended.
    EXPECT_EQ(-1, crtsps_start(5540, nullptr, nullptr));
    // crtsps_start reports the failure to its caller, but the thread it created must also end by
    // itself, as nobody calls crtsps_stop after a failed start.
    EXPECT_TRUE(waitThreads(threads, 2000));
    std::string err = testing::internal::GetCapturedStderr();
    // Only the beginning is compared, because the text behind the colon is the system's own error
    // message.
    EXPECT_EQ(0u, err.find("Failed to create RTSP server: bind() error (port number: 5540): ")) << err;
    EXPECT_EQ(-1, crtsps_openstream(VIDEO_TYPE_H264, AUDIO_NULL, "/0", nullptr));
    close(blocker);
    // Started on a free port it works; a second start is refused.
    EXPECT_EQ(0, crtsps_start(5541, nullptr, nullptr));
    EXPECT_EQ(0, crtsps_openstream(VIDEO_TYPE_H264, AUDIO_NULL, "/0", nullptr));
    EXPECT_EQ(-1, crtsps_start(5542, nullptr, nullptr));
    crtsps_stop();
    EXPECT_TRUE(waitThreads(threads, 3000));
}

TEST(ApiLifecycle, RestartRightAfterStopWhileAClientLingers) {
    int threads = threadCount();
    ASSERT_EQ(0, crtsps_start(kPort, nullptr, nullptr));
    // This client stays connected across the stop and the new start. Its half-closed connection
    // still occupies the port on the server side, a state in which a plain bind without address
    // reuse is refused by the kernel.
    RtspClient old(kPort);
    EXPECT_NE("", old.request(req("OPTIONS", kBase, 1)));
    crtsps_stop();
    ASSERT_EQ(0, crtsps_start(kPort, nullptr, nullptr));
    RtspClient c(kPort);
    // An answer on a new connection proves that the second server really accepts, not merely that
    // the start returned 0.
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(c.request(req("OPTIONS", kBase, 1))));
    crtsps_stop();
    EXPECT_TRUE(waitThreads(threads, 3000));
}

// ------------------------------------------------------------- replies

TEST_F(ApiTest, ReplyTexts) {
    ASSERT_EQ(0, open(1, 1, "/0"));
    RtspClient c(kPort);
    // Whole replies are compared, so order, spelling and blank line of the headers count; only the
    // date and the session id are masked. CSeq rises by one per request, which ties each reply to
    // its own request.
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 1\r\nDate: *\r\n" + kPublic + "\r\n",
              masked(c.request(req("OPTIONS", kBase + "0", 1))));
    EXPECT_EQ("RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\nDate: *\r\n\r\n",
              masked(c.request(req("DESCRIBE", kBase + "nope", 2))));
    std::string d = describe(c, "0", 3, 0);
    std::string sps = headerValue(d, "Content-Length");
    // Only the beginning is compared here since the length depends on the description; the next
    // checks split off the body and hold its size against Content-Length.
    ASSERT_EQ(0u, masked(d).find("RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: *\r\nContent-Base: rtsp://127.0.0.1:554/0/\r\n"
                                 "Content-Type: application/sdp\r\nContent-Length: "))
        << d;
    // The blank line that ends the headers is found with its two CRLF pairs, 4 characters, which
    // are skipped to reach the body.
    std::string sdp = d.substr(d.find("\r\n\r\n") + 4);
    EXPECT_EQ(std::stoul(headerValue(d, "Content-Length")), sdp.size());
    EXPECT_EQ(0u, sdp.find("v=0\r\no=- ")) << sdp;
    // Most pieces start with the CRLF of the line before, so they match at the start of a line and
    // not in the middle of another. The longer ones also fix the order of the lines within one
    // media section.
    for (const char* line : {"\r\ns=RTSPServer\r\n", "\r\ni=0\r\n", "\r\nt=0 0\r\n", "\r\na=control:*\r\n",
                             "\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:40000\r\na=rtpmap:96 H264/90000\r\n"
                             "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=",
                             "\r\na=control:track1\r\n",
                             "\r\nm=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:128\r\n"
                             "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 streamtype=5;profile-level-id=1;"
                             "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
                             "a=control:track2\r\n"})
        EXPECT_NE(std::string::npos, sdp.find(line)) << line << "\n" << sdp;

    std::string s1 =
        c.request(req("SETUP", kBase + "0/track1", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    // The timeout is announced in the SETUP reply only. The later replies to PLAY, GET_PARAMETER,
    // PAUSE and TEARDOWN must carry the bare id.
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 4\r\nDate: *\r\nTransport: RTP/AVP/TCP;unicast;destination=127.0.0.1;"
              "source=127.0.0.1;interleaved=0-1\r\nSession: S;timeout=65\r\n\r\n",
              masked(s1));
    std::string sid = sessionOf(s1);
    std::string s2 = c.request(
        req("SETUP", kBase + "0/track2", 5, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: " + sid + "\r\n"));
    EXPECT_EQ(sid, sessionOf(s2));
    // Frames are already flowing when PLAY is sent. That makes the check below meaningful that no
    // packet overtakes the PLAY reply.
    push(0, 1, 1);
    std::string p = c.request(req("PLAY", kBase + "0/", 6, "Session: " + sid + "\r\n"));
    std::string info = headerValue(p, "RTP-Info");
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 6\r\nDate: *\r\nRange: npt=0.000-\r\nSession: S\r\nRTP-Info: " + info +
                  "\r\n\r\n",
              masked(p));
    ASSERT_EQ(0u, info.find("url=rtsp://127.0.0.1:554/0/track1;seq=")) << info;
    // The entries of the two tracks are joined by a comma. The position of the second entry serves
    // as the start of the search for its own seq value.
    size_t second = info.find(",url=rtsp://127.0.0.1:554/0/track2;seq=");
    ASSERT_NE(std::string::npos, second) << info;
    const std::string seqs[2] = {between(info, "seq=", ";"), between(info, "seq=", ";", second)};
    // The first time ends at the comma before the second entry. The last one has nothing behind
    // it, so it is cut from the final "rtptime=", 8 characters, to the end.
    const std::string times[2] = {between(info, "rtptime=", ","), info.substr(info.rfind("rtptime=") + 8)};
    // Nothing before the reply; then each track's first frame, followed by
    // its first sender report (which maps the time of that frame).
    EXPECT_EQ("", c.takeInterleaved());
    std::string stream = c.drain(300);
    ASSERT_GT(stream.size(), 40u);
    // The arrays are indexed by interleaved channel: 0 and 2 carry RTP, 1 and 3 the RTCP of the
    // same track. They keep the running number of the first packet of each kind, and -1 stands for
    // none seen.
    int firstRtp[4] = {-1, -1, -1, -1}, firstReport[4] = {-1, -1, -1, -1};
    for (size_t i = 0, n = 0; i + 5 < stream.size(); ++n) {
        ASSERT_EQ('$', stream[i]) << i;
        // A frame here is '$', a channel byte, two length bytes and the packet, so i + 5 is the
        // packet's second byte. It is 200 in a sender report; in RTP it holds marker and payload
        // type, 96 or 224 for video and 97 or 225 for audio, so the two cannot be mixed up.
        int ch = static_cast<unsigned char>(stream[i + 1]) & 3;
        bool report = static_cast<unsigned char>(stream[i + 5]) == 200;
        int& first = report ? firstReport[ch] : firstRtp[ch];
        if (first < 0) first = static_cast<int>(n);
        // Steps over the 4 bytes of framing and the big-endian length. A packet cut off at the end
        // moves i past the text and ends the loop.
        i += 4 + ((static_cast<unsigned char>(stream[i + 2]) << 8) | static_cast<unsigned char>(stream[i + 3]));
    }
    for (int ch : {0, 2}) {
        EXPECT_GE(firstRtp[ch], 0) << ch;
        // The report is looked up one channel above its media. This is a strict comparison, so a
        // missing report, still -1, fails as well.
        EXPECT_GT(firstReport[ch + 1], firstRtp[ch]) << ch;
    }
    auto packets = parseInterleaved(stream);
    ASSERT_FALSE(packets.empty());
    for (int ch : {0, 2}) {
        for (const auto& pk : packets) {
            // Goes to the first packet of the channel and stops after it; ch / 2 turns channels 0
            // and 2 into entries 0 and 1 of the announced values.
            if (pk.channel != ch) continue;
            // The first packet after PLAY carries what RTP-Info announced.
            EXPECT_EQ(std::stoul(seqs[ch / 2]), pk.seq) << ch;
            EXPECT_EQ(std::stoul(times[ch / 2]), pk.ts) << ch;
            break;
        }
    }
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nDate: *\r\nSession: S\r\n\r\n",
              masked(c.request(req("GET_PARAMETER", kBase + "0/", 7, "Session: " + sid + "\r\n"))));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 8\r\nDate: *\r\nSession: S\r\n\r\n",
              masked(c.request(req("PAUSE", kBase + "0/", 8, "Session: " + sid + "\r\n"))));
    // The id is well formed but was not handed out, so the refusal comes from the lookup and not
    // from parsing. The reply then names no session.
    EXPECT_EQ("RTSP/1.0 454 Session Not Found\r\nCSeq: 9\r\nDate: *\r\n\r\n",
              masked(c.request(req("PLAY", kBase + "0/", 9, "Session: 0BADCAFE\r\n"))));
    EXPECT_EQ("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 10\r\nDate: *\r\nAllow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, "
              "PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n",
              masked(c.request(req("ANNOUNCE", kBase + "0", 10))));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 11\r\nDate: *\r\nSession: S\r\n\r\n",
              masked(c.request(req("TEARDOWN", kBase + "0/", 11, "Session: " + sid + "\r\n"))));
    c.takeInterleaved();  // packets of the pushed frame that were still under way before the reply
    EXPECT_EQ("", c.drain(300));  // nothing after the reply
    // A second connection without a session, for three SETUP requests that must fail before one is
    // created: a multicast transport, the URL of the whole stream although it has two tracks, and
    // a track name that does not exist.
    RtspClient other(kPort);
    EXPECT_EQ("RTSP/1.0 461 Unsupported Transport", statusLine(other.request(req(
                                                       "SETUP", kBase + "0/track1", 1,
                                                       "Transport: RTP/AVP;multicast;port=5000-5001\r\n"))));
    EXPECT_EQ("RTSP/1.0 459 Aggregate Operation Not Allowed",
              statusLine(other.request(req("SETUP", kBase + "0", 2, "Transport: RTP/AVP/TCP;unicast\r\n"))));
    EXPECT_EQ("RTSP/1.0 404 Stream Not Found",
              statusLine(other.request(req("SETUP", kBase + "0/track9", 3, "Transport: RTP/AVP/TCP;unicast\r\n"))));
}

// What a UDP client of a stream receives: RTP packets and RTCP sender
// reports, each with its arrival time (wall clock, ms).
struct Arrival {
    RtpPacket packet;
    double ms;
};
// What is needed from an RTCP sender report to turn RTP timestamps into wall-clock time; ssrc
// tells which track's packets the report belongs to.
struct SenderReport {
    uint32_t ssrc;
    double ntpMs;  // the report's NTP time as Unix milliseconds
    uint32_t rtp;
    double arrivalMs;
};

// Uses the system clock and not the steady one, because the results are compared with the NTP
// times in the reports, which are wall-clock times too.
double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the RTP and RTCP sockets of both tracks until stopped.
class UdpReceiver {
public:
    // The order of the sockets carries meaning: even places are RTP, odd ones RTCP, and the place
    // divided by 2 is the track. The sockets are borrowed; whoever created them closes them, after
    // stop().
    UdpReceiver(int rtp1, int rtcp1, int rtp2, int rtcp2) : fds_{rtp1, rtcp1, rtp2, rtcp2} {
        thread_ = std::thread([this] { loop(); });
    }
    ~UdpReceiver() { stop(); }
    // May be called more than once, as the destructor does after an explicit call: a joined thread
    // is no longer joinable. The loop sees the flag within one poll timeout of 20 ms.
    void stop() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Written by the thread without a lock, so packets and reports may be read only after stop()
    // has joined it. The frame counters are atomic because the test watches them while the thread
    // still runs.
    std::vector<Arrival> packets[2];
    std::vector<SenderReport> reports;
    // Frames ended (RTP packets with the marker bit) of each track so far.
    std::atomic<size_t> frames[2] = {{0}, {0}};

private:
    void loop() {
        while (run_) {
            pollfd p[4];
            for (int i = 0; i < 4; ++i) p[i] = pollfd{fds_[i], POLLIN, 0};
            if (poll(p, 4, 20) <= 0) continue;
            for (int i = 0; i < 4; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                unsigned char b[65536];
                ssize_t n = recv(fds_[i], b, sizeof b, 0);
                // The time is taken right after the read, before any parsing, since the test later
                // compares it with the time computed from the reports.
                double t = wallMs();
                RtpPacket r;
                if (i % 2 == 0 && n > 0 && parseRtp(b, static_cast<size_t>(n), r)) {
                    packets[i / 2].push_back({r, t});
                    if (r.marker) ++frames[i / 2];
                }
                // 28 bytes are the header, the sender's SSRC and the 20 bytes of sender
                // information. Anything shorter, or of another type, is passed over, which keeps
                // the reads below inside the received bytes.
                if (i % 2 == 1 && n >= 28 && b[1] == 200) {
                    // Reads a big-endian 32-bit word: the SSRC at 4, NTP seconds at 8, the NTP
                    // fraction at 12 and the RTP time at 16.
                    auto w = [&](int o) { return (uint32_t(b[o]) << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3]; };
                    // NTP counts seconds from 1900, hence the subtraction to reach 1970. The
                    // fraction counts in units of 1/2^32 second, so a value of 0x80000000 adds 500
                    // ms.
                    double ntp = (w(8) - 2208988800.0) * 1000.0 + w(12) * 1000.0 / 4294967296.0;
                    reports.push_back({w(4), ntp, w(16), t});
                }
            }
        }
    }
    int fds_[4];
    std::atomic<bool> run_{true};
    std::thread thread_;
};

// The wall-clock milliseconds at which a sender report places an RTP time.
double mappedMs(const SenderReport& sr, uint32_t ts, unsigned rate) {
    // The difference is taken in 32 bits and read as signed, so it survives a wrap of the RTP
    // clock and may be negative. A timestamp 3600 ticks before the report's, at 90000 Hz, lies 40
    // ms before the report's NTP time.
    return sr.ntpMs + static_cast<int32_t>(ts - sr.rtp) * 1000.0 / rate;
}

// The parameter pairs an AAC sample rate with the file that holds frames of that rate.
class SenderReportTest : public ApiTest, public ::testing::WithParamInterface<std::pair<int, const char*>> {};

// UDP from port 6970 up, and sender reports that place every packet at the
// time it was pushed for (its capture time, the wall clock of the push), at
// the usual and at the 44.1 kHz family of sample rates. The first frame
// comes a while after PLAY, as it does from an encoder.
TEST_P(SenderReportTest, UdpFromPort6970AndReportsMapRtpTimeToThePushedTime) {
    const int rate = GetParam().first;
    ASSERT_EQ(0, open(1, 1, "/0", rate));
    auto audio = adtsFrames(readFile(mediaDir() + "/" + GetParam().second));
    RtspClient c(kPort);
    ASSERT_NE(std::string::npos, describe(c, "0", 1, 0, nullptr, &audio[0]).find("200 OK"));
    int rtp = -1, rtcp = -1, rtp2 = -1, rtcp2 = -1;
    // The client's RTP port is the returned one and its RTCP port the next, which is how the two
    // are written into the Transport header below.
    int port = udpPair(rtp, rtcp);
    int port2 = udpPair(rtp2, rtcp2);
    std::string ports = std::to_string(port) + "-" + std::to_string(port + 1);
    std::string s1 = c.request(req("SETUP", kBase + "0/track1", 2, "Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n"));
    EXPECT_NE(std::string::npos,
              s1.find("Transport: RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=" + ports +
                      ";server_port=6970-6971\r\n"))
        << s1;
    std::string sid = sessionOf(s1);
    std::string s2 = c.request(req("SETUP", kBase + "0/track2", 3,
                                   "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port2) + "-" +
                                       std::to_string(port2 + 1) + "\r\nSession: " + sid + "\r\n"));
    // The second track gets a port pair of its own directly above the first, so the packets of the
    // two tracks arrive from different server ports.
    EXPECT_NE(std::string::npos, s2.find(";server_port=6972-6973\r\n")) << s2;
    // Reads from before PLAY on, so the first packets carry true arrival times and do not sit in
    // the socket buffers.
    UdpReceiver rx(rtp, rtcp, rtp2, rtcp2);
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(c.request(req("PLAY", kBase + "0/", 4, "Session: " + sid + "\r\n"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Video at 25 fps and audio at its frame rate, each frame with the
    // wall-clock milliseconds of its push, for longer than the first report
    // interval (at most 3.75 s).
    std::vector<double> pushed[2];  // full wall-clock ms; the push carries the low 32 bits
    // An AAC frame holds 1024 samples: about 21.3 ms at 48000 Hz and 23.2 ms at 44100 Hz.
    const double audioMs = 1024000.0 / rate;
    const auto t0 = std::chrono::steady_clock::now();
    size_t nv = 0, na = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(4500)) {
        // The track whose next frame is due first goes next, and video wins a tie. Due times are
        // counted from t0 and not from the last push, so late wake-ups do not add up and the frame
        // rate holds over the whole run.
        double due[2] = {40.0 * nv, audioMs * na};
        int which = due[0] <= due[1] ? 0 : 1;
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(due[which] * 1000)));
        uint64_t now = static_cast<uint64_t>(wallMs());
        // Unix milliseconds no longer fit into 32 bits, so the push carries only the low part
        // while the full value is kept for the comparison. The reports must bring back the full
        // time.
        uint32_t pts = static_cast<uint32_t>(now);
        if (which == 0) {
            bytes& au = media_[nv++ % media_.size()];
            crtsps_pushvideo(0, au.data(), static_cast<int>(au.size()), true, pts, false);
        } else {
            bytes& f = audio[na++ % audio.size()];
            crtsps_pushaudio(0, f.data(), static_cast<int>(f.size()), pts);
        }
        pushed[which].push_back(static_cast<double>(now));
    }
    // The last frames arrive (unless a datagram of theirs was lost, which
    // the checks below allow for).
    nodetest::WaitFor([&] { return rx.frames[0] >= nv && rx.frames[1] >= na; }, 1000);
    // Joins the receiving thread; from here on its vectors can be read without a lock.
    rx.stop();
    const unsigned rates[2] = {90000, static_cast<unsigned>(rate)};
    for (int track = 0; track < 2; ++track) {
        const auto& got = rx.packets[track];
        ASSERT_FALSE(got.empty()) << track;
        EXPECT_EQ(96 + track, got[0].packet.pt);
        // The packets of one frame share its timestamp. The first frame
        // received is the first pushed; each later one is found among the
        // pushed ones by its distance to the first (rate x the distance of
        // their pushed times), so that a datagram lost does not count.
        std::vector<const Arrival*> frames;
        std::vector<size_t> index;
        for (const auto& a : got) {
            // Packets of one frame arrive in a row with the same timestamp, so only the first of
            // them is kept, with the arrival time of the frame's beginning.
            if (!frames.empty() && frames.back()->packet.ts == a.packet.ts) continue;
            // Read as signed 32 bits, which gives the right distance to the first packet even when
            // the random base lets the RTP clock wrap during the run.
            int64_t ticks = static_cast<int32_t>(a.packet.ts - got[0].packet.ts);
            size_t j = 0;
            // Takes the first pushed frame whose distance to the first, in ticks, agrees within 1
            // ms. At 90000 Hz a frame pushed 40 ms later is expected at 3600 ticks, and up to 90
            // ticks of difference are accepted.
            while (j < pushed[track].size() &&
                   std::llabs(static_cast<int64_t>((pushed[track][j] - pushed[track][0]) * rates[track] / 1000) - ticks) >
                       static_cast<int64_t>(rates[track] / 1000))
                ++j;
            ASSERT_LT(j, pushed[track].size()) << "track " << track << ": a frame that was not pushed";
            frames.push_back(&a);
            index.push_back(j);
        }
        std::vector<SenderReport> mine;
        for (const auto& sr : rx.reports) {
            // Reports of both tracks lie in one list and are told apart by the SSRC of the track's
            // packets.
            if (sr.ssrc == got[0].packet.ssrc) mine.push_back(sr);
        }
        // The first report follows the first frame and another falls due within the 4.5 s of
        // pushing. A single one would not show that later reports keep to the same mapping.
        ASSERT_GE(mine.size(), 2u) << "track " << track << ": " << rx.reports.size() << " reports";
        for (size_t r = 0; r < mine.size(); ++r) {
            for (size_t i = 0; i < frames.size(); ++i) {
                // Each report is tried on all frames, also on those sent before it, so the mapping
                // must stay the same from report to report and not just hold near its own time.
                double at = mappedMs(mine[r], frames[i]->packet.ts, rates[track]);
                ASSERT_NEAR(pushed[track][index[i]], at, 2.0) << "track " << track << " report " << r << " frame " << i;
                // A frame placed later than it arrived would seem to come from the future to a
                // player; 2 ms are allowed for rounding.
                ASSERT_LE(at, frames[i]->ms + 2.0) << "track " << track << " report " << r << " frame " << i;
            }
        }
    }
    for (int fd : {rtp, rtcp, rtp2, rtcp2}) close(fd);
}

// The names of the test runs end in the sample rate, for instance 44100.
INSTANTIATE_TEST_SUITE_P(Rates, SenderReportTest,
                         ::testing::Values(std::make_pair(48000, "audio.aac"), std::make_pair(44100, "audio44.aac")),
                         [](const auto& info) { return std::to_string(info.param.first); });

// The audio track is described from the stream's own frames: rate,
// channels and configuration from the ADTS header (the rate given at open
// is only checked), A-law at the rate given.
TEST_F(ApiTest, AudioTrackDescriptions) {
    struct Case {
        int audio, rate;
        const char* pushed;                // the audio file whose first frame is pushed
        std::vector<const char*> expect;   // empty: no audio track
    };
    // In the third case the rate at open differs from that of the frames, and the frames win. The
    // config value holds 5 bits object type, 4 bits rate index, 4 bits channels and 3 zero bits:
    // type 2, index 3 and 2 channels give 00010 0011 0010 000, which is 1190. One channel gives
    // 1188, and index 4 for 44100 Hz gives 1210.
    const Case cases[] = {
        {1, 48000, "audio.aac", {"a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n", "config=1190\r\n"}},
        {1, 44100, "audio44.aac", {"a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n", "config=1210\r\n"}},
        {1, 48000, "audio44.aac", {"a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n", "config=1210\r\n"}},
        {1, 48000, "audio_mono.aac", {"a=rtpmap:97 MPEG4-GENERIC/48000\r\n", "config=1188\r\n"}},
        {1, 96000, "audio.aac", {}},
        {1, 0, "audio.aac", {}},
        {2, 8000, "audio.alaw",
         {"m=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:128\r\na=rtpmap:97 PCMA/8000\r\na=control:track2\r\n"}},
        {2, 96000, "audio.alaw", {}},
        {0, 0, "audio.aac", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = "s" + std::to_string(n++);
        bytes file = readFile(mediaDir() + "/" + c.pushed);
        // A-law has no frame headers to split at, so a block of 160 bytes is cut from the file, 20
        // ms at 8000 Hz. For AAC the first whole ADTS frame is taken.
        bytes frame = c.audio == 2 ? bytes(file.begin(), file.begin() + 160) : adtsFrames(file)[0];
        int slot = open(1, c.audio, ("/" + path).c_str(), c.rate);
        RtspClient client(kPort);
        std::string d = describe(client, path, 1, slot, nullptr, &frame);
        ASSERT_NE(std::string::npos, d.find("200 OK")) << path;
        EXPECT_NE(std::string::npos, d.find("m=video")) << path << d;
        // A rate the server does not take costs the stream its audio track and nothing more: the
        // open still gives a slot, and DESCRIBE answers with video alone.
        EXPECT_EQ(!c.expect.empty(), d.find("m=audio") != std::string::npos) << path << d;
        for (const char* e : c.expect) EXPECT_NE(std::string::npos, d.find(e)) << path << " " << e << d;
        crtsps_closestream(slot);
    }
}

// An audio track is announced only while it is fed, so that a client that
// waits for every track does not wait for ever: a DESCRIBE waits (2 s at
// most) for an audio frame; a stream whose audio never comes (or has
// stopped coming) is described without it.
TEST_F(ApiTest, AudioTrackAnnouncedOnlyWhileFed) {
    ASSERT_EQ(0, open(1, 1, "/0"));
    bytes& key = media_[0];
    // Waits for the reply while key frames (and audio frames) are pushed.
    auto replyWhilePushing = [&](RtspClient& c, int slot, bool audio, int ms) {
        // Pushes a key frame about every 40 ms until a reply comes or ms has passed. The time is
        // counted in steps and not measured, so on a slow machine the real wait is longer.
        std::string r;
        for (int waited = 0; r.empty() && waited < ms; waited += 40) {
            crtsps_pushvideo(slot, key.data(), static_cast<int>(key.size()), true, 1000, false);
            if (audio) crtsps_pushaudio(slot, aac_[0].data(), static_cast<int>(aac_[0].size()), 1000);
            r = c.reply(40);
        }
        return r;
    };
    RtspClient c(kPort);
    c.send(req("DESCRIBE", kBase + "0", 1));
    EXPECT_EQ("", replyWhilePushing(c, 0, false, 400));  // the video is known, the audio not yet
    std::string d = replyWhilePushing(c, 0, true, 1000);
    EXPECT_NE(std::string::npos, d.find("m=audio 0 RTP/AVP 97\r\n")) << d;

    // The clock starts before the stream is opened, so the measured span covers the whole wait of
    // the DESCRIBE. The bound of 1500 ms stays below the 2 s limit to leave room for timing, while
    // an answer given at once would still fail.
    auto opened = std::chrono::steady_clock::now();
    ASSERT_EQ(1, open(1, 1, "/1"));
    RtspClient never(kPort);
    never.send(req("DESCRIBE", kBase + "1", 1));
    std::string n = replyWhilePushing(never, 1, false, 10000);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(1500));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(n));
    EXPECT_EQ(std::string::npos, n.find("m=audio")) << n;
    EXPECT_NE(std::string::npos, n.find("m=video")) << n;
    // Later ones wait too, and go without it.
    RtspClient later(kPort);
    // No frame is pushed during this request: the video parameter sets are known from before, and
    // only the audio is missing.
    std::string l = later.request(req("DESCRIBE", kBase + "1", 1), 3000);
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(l));
    EXPECT_EQ(std::string::npos, l.find("m=audio")) << l;
    // Audio that has stopped coming is left out again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    RtspClient stopped(kPort);
    // Stream 0 did announce audio at the start of the test. Its last audio frame is now more than
    // 2 s old, so the same stream is described without that track.
    std::string s0 = stopped.request(req("DESCRIBE", kBase + "0", 1), 3000);
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(s0));
    EXPECT_EQ(std::string::npos, s0.find("m=audio")) << s0;
}

TEST_F(ApiTest, DescribeWaitsForParameterSets) {
    ASSERT_EQ(0, open(2, 0, "/0"));
    auto hevc = accessUnits(readFile(mediaDir() + "/video.h265"), true);
    RtspClient c(kPort);
    c.send(req("DESCRIBE", kBase + "0", 1));
    EXPECT_EQ("", c.reply(400));  // nothing pushed yet
    // A frame without parameter sets does not answer it either.
    crtsps_pushvideo(0, hevc[1].data(), static_cast<int>(hevc[1].size()), false, 40, false);
    EXPECT_EQ("", c.reply(250));
    auto t0 = std::chrono::steady_clock::now();
    crtsps_pushvideo(0, hevc[0].data(), static_cast<int>(hevc[0].size()), true, 80, false);
    std::string d = c.reply(1000);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(std::string::npos, d.find("a=rtpmap:96 H265/90000\r\na=fmtp:96 profile-space=0;")) << d;
    // A short limit on purpose: the reply has to follow from the key frame itself, not from some
    // later timeout.
    EXPECT_LT(waited, std::chrono::milliseconds(250));
    // The temporary sink of the DESCRIBE is gone from the sink list.
    EXPECT_EQ(0u, sinkNodes(0, 0));
    // Later DESCRIBEs are answered at once.
    RtspClient c2(kPort);
    // Nothing is pushed for this one, and it gets just 100 ms, so the answer must come from the
    // description kept since the first DESCRIBE.
    EXPECT_NE(std::string::npos, c2.request(req("DESCRIBE", kBase + "0", 1), 100).find("200 OK"));
    // A DESCRIBE still waiting when its stream is closed gets a 404.
    ASSERT_EQ(1, open(1, 0, "/1"));
    RtspClient c3(kPort);
    c3.send(req("DESCRIBE", kBase + "1", 1));
    EXPECT_EQ("", c3.reply(200));
    // Closed while the request is still open. The server has to answer the waiting client and must
    // not leave it hanging on a stream that is gone.
    crtsps_closestream(1);
    EXPECT_EQ("RTSP/1.0 404 Stream Not Found", statusLine(c3.reply(1000)));
}

TEST_F(ApiTest, ClosestreamEndsItsClients) {
    ASSERT_EQ(0, open(1, 0, "/0"));
    RtspClient c(kPort);
    std::string sid;
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(c, "0", 0, false, &sid)));
    push(0, 1, 0);
    // Shows that media was flowing before the close; without this the silence checked below would
    // prove nothing.
    EXPECT_FALSE(parseInterleaved(c.drain(300)).empty());
    ASSERT_EQ(0, crtsps_closestream(0));
    // The first drain takes what was already under way at the close, so only the second one must
    // be empty. The pusher goes on all the while, but its pushes no longer find a stream.
    c.drain(200);
    EXPECT_EQ("", c.drain(300));
    // The session is gone with its stream, yet the control connection still answers, here and to
    // the DESCRIBE that follows.
    EXPECT_EQ("RTSP/1.0 454 Session Not Found",
              statusLine(c.request(req("GET_PARAMETER", kBase + "0/", 9, "Session: " + sid + "\r\n"))));
    EXPECT_EQ("RTSP/1.0 404 Stream Not Found", statusLine(c.request(req("DESCRIBE", kBase + "0", 10))));
}

// ---------------------------------------------------------- authentication

class AuthTest : public ApiTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, which starts the server with them. The casts are needed
        // because crtsps_start takes char*.
        user_ = const_cast<char*>("admin");
        password_ = const_cast<char*>("Pa55word");
        ApiTest::SetUp();
    }
    // Builds the header a client would send. The realm goes both into the header and into the
    // hash, so an answer with another realm is correct in itself and can be refused only for the
    // realm.
    static std::string answer(const std::string& nonce, const std::string& password, const std::string& method,
                              const std::string& uri, const char* realm = "RTSP Push Server") {
        return "Authorization: Digest username=\"admin\", realm=\"" + std::string(realm) + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" +
               rtsppush::digestResponse("admin", realm, password, nonce, method, uri) + "\"\r\n";
    }
};

TEST_F(AuthTest, DigestChallengeAndAnswers) {
    LogCapture log;
    ASSERT_EQ(0, open(1, 0, "/0"));
    push(0, 1, 0);
    RtspClient c(kPort);
    std::string url = kBase + "0";
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(c.request(req("OPTIONS", url, 1))));
    std::string r = c.request(req("DESCRIBE", url, 2));
    // All later answers on this connection are computed from this nonce. It is fresh for each
    // connection, so it is read from the reply, while its length and alphabet are checked.
    std::string nonce = between(r, "nonce=\"", "\"");
    EXPECT_EQ(32u, nonce.size());
    EXPECT_EQ(std::string::npos, nonce.find_first_not_of("0123456789abcdef")) << nonce;
    EXPECT_EQ("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nDate: *\r\nWWW-Authenticate: Digest realm=\"RTSP Push "
              "Server\", nonce=\"" + nonce + "\"\r\n\r\n",
              masked(r));
    // The connection keeps its nonce: a refused answer meets the same one.
    EXPECT_NE(std::string::npos, c.request(req("DESCRIBE", url, 3)).find("nonce=\"" + nonce + "\""));
    std::string wrong = c.request(req("DESCRIBE", url, 4, answer(nonce, "guess", "DESCRIBE", url)));
    EXPECT_EQ("RTSP/1.0 401 Unauthorized", statusLine(wrong));
    EXPECT_NE(std::string::npos, wrong.find("nonce=\"" + nonce + "\""));
    // Each refused answer has just one thing wrong: first the password, here the realm, next the
    // nonce. A refusal therefore points to the check that made it.
    EXPECT_EQ("RTSP/1.0 401 Unauthorized",
              statusLine(c.request(req("DESCRIBE", url, 5, answer(nonce, "Pa55word", "DESCRIBE", url, "other")))));
    EXPECT_EQ("RTSP/1.0 401 Unauthorized",
              statusLine(c.request(req("DESCRIBE", url, 6, answer("abc", "Pa55word", "DESCRIBE", url)))));
    std::string ok = c.request(req("DESCRIBE", url, 7, answer(nonce, "Pa55word", "DESCRIBE", url)), 3000);
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(ok));
    // Every request but OPTIONS is authenticated.
    EXPECT_EQ("RTSP/1.0 401 Unauthorized",
              statusLine(c.request(req("SETUP", url + "/track1", 8, "Transport: RTP/AVP/TCP;unicast\r\n"))));
    EXPECT_EQ("RTSP/1.0 200 OK",
              statusLine(c.request(req("SETUP", url + "/track1", 9,
                                       "Transport: RTP/AVP/TCP;unicast\r\n" +
                                           answer(nonce, "Pa55word", "SETUP", url + "/track1")))));
    // An answer made for another URI than the request's is refused; the
    // stream's own URL answers for its tracks (as libstreamin sends it).
    EXPECT_EQ("RTSP/1.0 401 Unauthorized",
              statusLine(c.request(req("DESCRIBE", url, 10, answer(nonce, "Pa55word", "DESCRIBE", kBase + "1")))));
    // The URI starts with the text of the stream's own URL, ".../0", but names stream 01.
    // Comparing by plain prefix would accept it; the match has to end at a path boundary.
    EXPECT_EQ("RTSP/1.0 401 Unauthorized",
              statusLine(c.request(req("SETUP", url + "/track1", 11,
                                       "Transport: RTP/AVP/TCP;unicast\r\n" +
                                           answer(nonce, "Pa55word", "SETUP", kBase + "01/track1")))));
    EXPECT_EQ("RTSP/1.0 200 OK",
              statusLine(c.request(req("SETUP", url + "/track1", 12,
                                       "Transport: RTP/AVP/TCP;unicast\r\n" +
                                           answer(nonce, "Pa55word", "SETUP", url)))));
    // The nonce of one connection is no good on another.
    RtspClient c2(kPort);
    // The answer would be right on the first connection. Here it must be refused, and the new
    // challenge must not repeat the nonce it was built with.
    std::string other = c2.request(req("DESCRIBE", url, 1, answer(nonce, "Pa55word", "DESCRIBE", url)));
    EXPECT_EQ("RTSP/1.0 401 Unauthorized", statusLine(other));
    EXPECT_EQ(std::string::npos, other.find(nonce));
    // Read at the end, after right and wrong answers have passed through, so the log of the whole
    // exchange is searched for the password, the header name and the nonce.
    std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find("Pa55word")) << text;
    EXPECT_EQ(std::string::npos, text.find("Authorization")) << text;
    EXPECT_EQ(std::string::npos, text.find(nonce)) << text;
}

TEST(ApiLifecycle, UserWithoutPasswordMeansNoAuthentication) {
    int threads = threadCount();
    ASSERT_EQ(0, crtsps_start(kPort, const_cast<char*>("admin"), nullptr));
    ASSERT_EQ(0, crtsps_openstream(VIDEO_TYPE_H264, AUDIO_NULL, "/0", nullptr));
    {
        // The scope ends the pushing thread and the client before the stop, so that the thread
        // count afterwards depends on the server alone.
        Pusher p(0, 1, 0);
        RtspClient c(kPort);
        EXPECT_EQ("RTSP/1.0 200 OK", statusLine(c.request(req("DESCRIBE", kBase + "0", 1), 3000)));
    }
    crtsps_stop();
    EXPECT_TRUE(waitThreads(threads, 3000));
}

// ------------------------------------------------------- protocol points

TEST_F(ApiTest, OtherProtocolVersionsAreRefused) {
    RtspClient c(kPort);
    for (const char* version : {"RTSP/2.0", "RTSP/1.1"}) {
        // The refusal itself is written as RTSP/1.0 and repeats the CSeq, so the request must have
        // been parsed as far as its headers before the version was rejected.
        EXPECT_EQ("RTSP/1.0 505 RTSP Version Not Supported\r\nCSeq: 1\r\nDate: *\r\n\r\n",
                  masked(c.request(std::string("OPTIONS * ") + version + "\r\nCSeq: 1\r\n\r\n")))
            << version;
    }
    // The connection goes on.
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(c.request(req("OPTIONS", "*", 2))));
}

// A burst of connections is taken by the kernel at once: none waits for a
// SYN to be sent again (which takes a second) because the listen queue was
// full before the server thread came round to accept.
TEST_F(ApiTest, ConnectionBurstIsQueuedWithoutStalls) {
    const int kBurst = 256;
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
        // Non-blocking, so all the connects are issued in one go, without waiting for any of them;
        // EINPROGRESS is the normal result of such a connect.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
        fds.push_back(fd);
    }
    int connected = 0;
    // One deadline for all 256 connections. It is shorter than the second after which a lost SYN
    // is sent again, so a connection that needed a retry is not counted.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int err = -1;
        socklen_t len = sizeof err;
        // A socket also becomes writable when its connect fails, so SO_ERROR has to be 0 as well.
        // Once the deadline has passed, the wait is clamped to 0 and the remaining sockets are
        // still looked at once.
        if (poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            ++connected;
    }
    for (int fd : fds) close(fd);
    EXPECT_EQ(kBurst, connected);
    // After all those connections were dropped at once the server must still serve an ordinary
    // client.
    RtspClient c(kPort);
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(c.request(req("OPTIONS", "*", 1))));
}

// ------------------------------------------------------------------- RTP

TEST_F(ApiTest, H264PacketsMarkersAndTimestamps) {
    ASSERT_EQ(0, open(1, 0, "/0"));
    RtspClient c(kPort);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(c, "0", 0, false)));
    // Empties the connection of frames pushed while describing, so the packets counted below come
    // from the three pushes alone.
    c.drain(200);
    const bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0xC0, 0x44};
    const bytes pps = {0x68, 0xCE, 0x0F, 0xC8};
    // The slice stands behind a 3-byte start code, the parameter sets behind 4-byte ones; the
    // parser has to split at both.
    bytes key = concat({kSC4, sps, kSC4, pps, kSC3, filled(5000, 0x65, 1)});
    bytes p = concat({kSC4, filled(300, 0x41, 2)});
    ASSERT_EQ(0, crtsps_pushvideo(0, key.data(), static_cast<int>(key.size()), true, 2000, false));
    ASSERT_EQ(0, crtsps_pushvideo(0, p.data(), static_cast<int>(p.size()), false, 2040, false));
    ASSERT_EQ(0, crtsps_pushvideo(0, p.data(), static_cast<int>(p.size()), false, 123456, true));
    auto packets = parseInterleaved(c.drain(300));
    // SPS, PPS, four FU-A fragments of the slice, the P slice, the third frame.
    ASSERT_EQ(8u, packets.size());
    EXPECT_EQ(sps.size(), packets[0].payload.size());
    EXPECT_EQ(pps.size(), packets[1].payload.size());
    for (int i = 2; i < 6; ++i) EXPECT_EQ(28, nalType(packets[i].payload[0], false)) << i;
    // The second payload byte of a fragment has the start flag 0x80, the end flag 0x40 and the NAL
    // type in the low bits, so type 5 shows as 0x85 first and 0x45 last.
    EXPECT_EQ(0x85, packets[2].payload[1]);  // start bit, type 5
    EXPECT_EQ(0x45, packets[5].payload[1]);  // end bit
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(packets[0].ts, packets[i].ts) << i;
        // The marker ends an access unit, not a NAL unit. It is therefore missing on the parameter
        // sets and set on the last fragment alone.
        EXPECT_EQ(i == 5, packets[i].marker) << i;
        EXPECT_LE(packets[i].payload.size() + 12, 1456u);
        EXPECT_EQ(static_cast<uint16_t>(packets[0].seq + i), packets[i].seq);
    }
    EXPECT_TRUE(packets[6].marker);
    EXPECT_EQ(3600u, packets[6].ts - packets[0].ts);  // 40 ms at 90 kHz
    // 90 x 123456 = 11111040, with no random base added. The two frames before were pushed without
    // the flag, so only their difference could be checked.
    EXPECT_EQ(static_cast<uint32_t>(90ull * 123456), packets[7].ts);  // absolute with the flag
    auto units = depacketize(packets, false);
    ASSERT_EQ(3u, units.size());
    // Start codes do not travel in RTP. The depacketizer puts a 4-byte one before each unit, so
    // the 3-byte code of the input comes back longer.
    EXPECT_EQ(concat({kSC4, sps, kSC4, pps, kSC4, filled(5000, 0x65, 1)}), units[0]);
    EXPECT_EQ(p, units[1]);
}

TEST_F(ApiTest, H265FragmentsCarryTheirHeader) {
    ASSERT_EQ(0, open(2, 0, "/0"));
    RtspClient c(kPort);
    auto hevc = accessUnits(readFile(mediaDir() + "/video.h265"), true);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(describe(c, "0", 1, 0, &hevc[0])));
    std::string sid = sessionOf(c.request(req("SETUP", kBase + "0/track1", 2, "Transport: RTP/AVP/TCP;unicast\r\n")));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(c.request(req("PLAY", kBase + "0", 3, "Session: " + sid + "\r\n"))));
    for (int i = 0; i < 5; ++i)
        crtsps_pushvideo(0, hevc[i].data(), static_cast<int>(hevc[i].size()), true, 40 * i, false);
    auto packets = parseInterleaved(c.drain(300));
    auto units = depacketize(packets, true);
    ASSERT_EQ(5u, units.size());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hevc[i], units[i]) << i;
    // Makes sure at least one picture was large enough to be split into fragments, type 49 in
    // H.265. Otherwise the comparison above would have tested whole units only.
    bool sawFU = false;
    for (const auto& pk : packets) sawFU = sawFU || nalType(pk.payload[0], true) == 49;
    EXPECT_TRUE(sawFU);
}

TEST_F(ApiTest, AudioPackets) {
    // Two streams at once, AAC in slot 0 and A-law in slot 1, each with its own client, so a
    // mix-up of the two formats would show.
    ASSERT_EQ(0, open(1, 1, "/a"));
    ASSERT_EQ(1, open(1, 2, "/g", 8000));
    RtspClient a(kPort), g(kPort);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(a, "a", 0, true)));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(g, "g", 1, true)));
    a.drain(200);
    g.drain(200);
    auto frames = adtsFrames(readFile(mediaDir() + "/audio.aac"));
    // A made-up ADTS frame larger than a packet: 3000 bytes of payload.
    bytes big = concat({{0xFF, 0xF1, 0x4C, 0x80, 0, 0, 0xFC}, filled(3000, 0x21, 3)});
    // The frame length, header included, is spread as 13 bits over bytes 3 to 5. For 3007 the top
    // two bits are 1, giving 0x81; the middle eight are 0x77; the low three are 7, giving 0xFF.
    // Put together: 2048 + 952 + 7 = 3007.
    unsigned len = static_cast<unsigned>(big.size());
    big[3] = static_cast<unsigned char>(0x80 | ((len >> 11) & 3));
    big[4] = static_cast<unsigned char>(len >> 3);
    big[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
    crtsps_pushaudio(0, frames[0].data(), static_cast<int>(frames[0].size()), 1000);
    crtsps_pushaudio(0, frames[1].data(), static_cast<int>(frames[1].size()), 1040);
    crtsps_pushaudio(0, big.data(), static_cast<int>(big.size()), 1080);
    crtsps_pushaudio(0, frames[2].data(), static_cast<int>(frames[2].size()), 1120);
    auto ap = parseInterleaved(a.drain(300));
    // Three frames of one packet each and the large one in three: 4 of the 1444 payload bytes are
    // AU headers, so its 3000 bytes split into 1440, 1440 and 120.
    ASSERT_EQ(6u, ap.size());
    for (const auto& p : ap) EXPECT_EQ(2, p.channel);
    // The size takes the upper 13 of the 16 bits in bytes 2 and 3, and the low 3 bits are an
    // index. For 3000 the bytes are 0x5D and 0xC0: 2976 + 24.
    auto auSize = [](const RtpPacket& p) { return (p.payload[2] << 5) | (p.payload[3] >> 3); };
    EXPECT_EQ(0, ap[0].payload[0]);
    // The first two bytes give the length of the AU headers in bits: 16, one header.
    EXPECT_EQ(16, ap[0].payload[1]);
    // The 7 bytes of the ADTS header are not sent; the payload is the 4 bytes of AU header section
    // and then the frame from its eighth byte on.
    EXPECT_EQ(static_cast<int>(frames[0].size() - 7), auSize(ap[0]));
    EXPECT_TRUE(std::equal(frames[0].begin() + 7, frames[0].end(), ap[0].payload.begin() + 4));
    EXPECT_EQ(1920u, ap[1].ts - ap[0].ts);  // 40 ms at 48 kHz
    // The large frame in three fragments, each with the whole AU size; the
    // frame pushed after it is not lost.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(3000, auSize(ap[i])) << i;
        EXPECT_EQ(ap[2].ts, ap[i].ts) << i;
        EXPECT_EQ(i == 4, ap[i].marker) << i;
    }
    // Three fragments with 4 header bytes each make the 12 that are taken off.
    EXPECT_EQ(3000u, ap[2].payload.size() + ap[3].payload.size() + ap[4].payload.size() - 12);
    EXPECT_TRUE(ap[0].marker && ap[1].marker && ap[5].marker);
    EXPECT_EQ(static_cast<int>(frames[2].size() - 7), auSize(ap[5]));

    bytes block = filled(160, 0xD5, 4);
    bytes longBlock = filled(2000, 0xD5, 5);
    crtsps_pushaudio(1, block.data(), 160, 1000);
    crtsps_pushaudio(1, longBlock.data(), 2000, 1020);
    auto gp = parseInterleaved(g.drain(300));
    ASSERT_EQ(3u, gp.size());
    EXPECT_EQ(97, gp[0].pt);
    EXPECT_TRUE(gp[0].marker);
    EXPECT_EQ(block, gp[0].payload);
    EXPECT_EQ(160u, gp[1].ts - gp[0].ts);  // 20 ms at 8 kHz
    // A-law has no payload header, so the block of 2000 bytes is cut at the full 1444, and 556
    // remain for the second packet.
    EXPECT_EQ(1444u, gp[1].payload.size());
    EXPECT_FALSE(gp[1].marker);
    // One byte is one sample, so the second packet of a block starts 1444 ticks later. This
    // differs from AAC, where the fragments of a frame share one timestamp.
    EXPECT_EQ(1444u, gp[2].ts - gp[1].ts);
    EXPECT_TRUE(gp[2].marker);
}

TEST_F(ApiTest, TwoClientsShareOneSink) {
    ASSERT_EQ(0, open(1, 0, "/0"));
    RtspClient a(kPort), b(kPort);
    std::string sa, sb;
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(a, "0", 0, false, &sa)));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(b, "0", 0, false, &sb)));
    EXPECT_EQ(1u, sinkNodes(0, 0));
    // While the second client was being described, key frames were pushed that the first, already
    // playing, received. Both are emptied so that their packets can be compared one by one.
    a.drain(100);
    b.drain(100);
    for (int i = 0; i < 5; ++i)
        crtsps_pushvideo(0, media_[i].data(), static_cast<int>(media_[i].size()), true, 40 * i, false);
    auto pa = parseInterleaved(a.drain(300));
    auto pb = parseInterleaved(b.drain(300));
    ASSERT_FALSE(pa.empty());
    ASSERT_EQ(pa.size(), pb.size());
    for (size_t i = 0; i < pa.size(); ++i) {
        // The same sequence numbers and SSRC show that the frame is packetised once and the same
        // packets go to both clients.
        EXPECT_EQ(pa[i].seq, pb[i].seq);
        EXPECT_EQ(pa[i].ssrc, pb[i].ssrc);
    }
    // The first TEARDOWN must only take its own client off the shared sink, which goes on feeding
    // the other. The sink is removed with the last client.
    a.request(req("TEARDOWN", kBase + "0/", 9, "Session: " + sa + "\r\n"));
    EXPECT_EQ(1u, sinkNodes(0, 0));
    crtsps_pushvideo(0, media_[5].data(), static_cast<int>(media_[5].size()), true, 200, false);
    EXPECT_FALSE(parseInterleaved(b.drain(300)).empty());
    b.request(req("TEARDOWN", kBase + "0/", 9, "Session: " + sb + "\r\n"));
    EXPECT_EQ(0u, sinkNodes(0, 0));
}

// ---------------------------------------------------- RTP over TCP, stalls

TEST_F(ApiTest, StalledClientLosesPacketsAloneAndNeverBlocksThePusher) {
    LogCapture log;
    ASSERT_EQ(0, open(1, 0, "/0"));
    RtspClient normal(kPort);
    // This client is not read until all 60 frames are pushed, so its connection fills up.
    RtspClient stalled(kPort, 4096);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(normal, "0", 0, false)));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(stalled, "0", 0, false)));
    normal.drain(100);
    std::atomic<bool> reading{true};
    std::mutex receivedLock;
    std::string received;
    // Reads all the time in a thread of its own, so this client never falls behind. The lock is
    // needed because the main thread parses the collected text while it still grows.
    std::thread reader([&] {
        while (reading) {
            std::string more = normal.drain(50);
            std::lock_guard<std::mutex> lock(receivedLock);
            received += more;
        }
    });
    // 60 frames of 300 kB at an encoder's pace: far more than the stalled
    // socket can hold (10 MB), not more than a reading client takes.
    bytes frame = concat({kSC4, filled(300000, 0x65, 6)});
    int64_t slowest = 0;
    for (int i = 0; i < 60; ++i) {
        // Times each push on its own. A push sends to the clients before it returns, so a full
        // connection that was waited for would show here.
        auto t0 = std::chrono::steady_clock::now();
        crtsps_pushvideo(0, frame.data(), static_cast<int>(frame.size()), true, 40 * i, false);
        slowest = std::max<int64_t>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // The reading client gets every packet of every frame, in order.
    unsigned perFrame = (300000 - 1 + 1441) / 1442;
    nodetest::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(receivedLock);
            return parseInterleaved(received).size() >= 60u * perFrame;
        },
        3000);
    reading = false;
    reader.join();
    EXPECT_LT(slowest, 1000);
    EXPECT_NE(std::string::npos, log.text().find("sendbypthread blocking,socketnum"));
    bool garbage = false;
    auto packets = parseInterleaved(received, nullptr, &garbage);
    EXPECT_FALSE(garbage);
    EXPECT_EQ(60u * perFrame, packets.size());
    // Sequence numbers have 16 bits and may wrap within 12540 packets, hence the cast of the
    // expected value.
    for (size_t i = 1; i < packets.size(); ++i)
        ASSERT_EQ(static_cast<uint16_t>(packets[0].seq + i), packets[i].seq) << i;
    // The stalled one gets whole packets only: what was in flight, then,
    // once it reads again, the packets of later frames after a gap.
    std::string late = stalled.drain(1500);
    EXPECT_TRUE(log.waitFor("sendbypthread blocking end here,socketnum", 2000));
    for (int i = 0; i < 3; ++i)
        crtsps_pushvideo(0, frame.data(), static_cast<int>(frame.size()), true, 4000 + 40 * i, false);
    // Read until the last frame has come whole (its marker), bounded: a busy
    // machine sends the three frames slowly.
    std::vector<RtpPacket> got;
    bool gap = false;
    const auto until = std::chrono::steady_clock::now() + nodetest::Scaled(std::chrono::milliseconds(5000));
    // Parses all that has come so far afresh in each round. The loop ends once a jump in the
    // sequence numbers has been seen and the last packet ends a frame, or when the time is up.
    do {
        late += stalled.drain(100);
        got = parseInterleaved(late, nullptr, &garbage);
        gap = false;
        for (size_t i = 1; i < got.size(); ++i) gap = gap || static_cast<uint16_t>(got[i - 1].seq + 1) != got[i].seq;
    } while (!(gap && !got.empty() && got.back().marker) && std::chrono::steady_clock::now() < until);
    late += stalled.drain(100);  // nothing more than the frames pushed
    got = parseInterleaved(late, nullptr, &garbage);
    EXPECT_FALSE(garbage);
    ASSERT_FALSE(got.empty());
    // The stalled client must have got fewer than all 12540 + 627 = 13167 packets. The jump in the
    // sequence numbers and the closing marker show where it lost some and that it caught up again.
    EXPECT_LT(got.size(), packets.size() + 3 * perFrame);
    EXPECT_TRUE(gap);
    EXPECT_TRUE(got.back().marker);
}

TEST_F(ApiTest, ResponsesNeverLandInsidePackets) {
    ASSERT_EQ(0, open(1, 0, "/0"));
    RtspClient c(kPort);
    std::string sid;
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(playTcp(c, "0", 0, false, &sid)));
    std::atomic<bool> run{true};
    std::thread pusher([&] {
        // Pushes without any pause, so there is nearly always a packet on its way when a reply has
        // to be written to the same connection.
        for (int i = 0; run; ++i) {
            bytes& au = media_[i % media_.size()];
            crtsps_pushvideo(0, au.data(), static_cast<int>(au.size()), true, 40 * i, false);
        }
    });
    std::string stream;
    const int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) {
        // Does not wait for the reply. The short drain keeps the connection from filling up, and
        // replies are counted later from the collected bytes.
        c.send(req("GET_PARAMETER", kBase + "0/", 100 + i, "Session: " + sid + "\r\n"));
        stream += c.drain(2);
    }
    run = false;
    pusher.join();
    // Every reply is a whole one between whole packets; what is still on its
    // way (a busy machine) is read until the last reply is in.
    // Parsed on from where the last look ended (the stream is many
    // megabytes: parsed from its start at each look, a sanitizer build on a
    // busy machine spent the wait on it); true once all that came is whole.
    int replies = 0;
    size_t bad = std::string::npos, i = 0;
    // Moves i over whole packets and whole replies. An incomplete piece at the end returns false
    // and leaves i at its start, so the next call takes it up again with more bytes.
    auto parse = [&] {
        while (i < stream.size()) {
            if (stream[i] == '$') {
                if (i + 4 > stream.size()) return false;
                const size_t next =
                    i + 4 + ((static_cast<unsigned char>(stream[i + 2]) << 8) | static_cast<unsigned char>(stream[i + 3]));
                if (next > stream.size()) return false;
                i = next;
                continue;
            }
            // "RTSP/1.0 200 OK" has 15 characters; with fewer there it cannot be decided yet
            // whether this is a reply.
            if (stream.size() - i < 15) return false;
            if (stream.compare(i, 15, "RTSP/1.0 200 OK") != 0) {
                // Neither a packet nor a reply starts here, so one of them was cut into by the
                // other. The place is kept for the message, and the loop below stops on it.
                bad = i;
                return true;
            }
            size_t end = stream.find("\r\n\r\n", i);
            if (end == std::string::npos) return false;
            ++replies;
            // These replies have no body, so the next packet or reply starts right behind the
            // blank line.
            i = end + 4;
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + nodetest::Scaled(std::chrono::milliseconds(5000));
    do {
        stream += c.drain(100);
    } while (!(parse() && (replies == kRequests || bad != std::string::npos)) && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(std::string::npos, bad) << "not a reply or a packet at " << bad;
    EXPECT_EQ(kRequests, replies);
}

// ------------------------------------------------------ several threads

TEST_F(ApiTest, PushersClientsAndStreamChurnAtOnce) {
    // Two streams of H.264 with AAC and two of H.265 with A-law, each with a pushing thread, in
    // slots 0 to 3.
    for (int i = 0; i < 4; ++i) {
        bool h265 = i % 2 == 1;
        ASSERT_EQ(i, open(h265 ? 2 : 1, h265 ? 2 : 1, ("/" + std::to_string(i)).c_str(), h265 ? 8000 : 48000));
        push(i, h265 ? 2 : 1, h265 ? 2 : 1);
    }
    std::atomic<bool> run{true};
    std::thread churn([&] {
        for (int n = 0; run; ++n) {
            int slot = open(1, 1, "/x");
            for (int k = 0; k < 5 && slot >= 0; ++k)
                crtsps_pushvideo(slot, media_[k].data(), static_cast<int>(media_[k].size()), true, 40 * k, false);
            // Closes the stream in even rounds only. After an odd one it stays open and the next
            // open replaces it, so both ways of ending a stream run against the other threads.
            if (n % 2 == 0 && slot >= 0) crtsps_closestream(slot);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // an encoder's pace
        }
    });
    std::atomic<int> played{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                RtspClient c(kPort);
                // In any one round the four clients want four different streams, and over its
                // rounds each client visits all of them.
                std::string path = std::to_string((t + round) % 4);
                std::string d = c.request(req("DESCRIBE", kBase + path, 1), 3000);
                if (d.find("200 OK") == std::string::npos) continue;
                std::string sid = sessionOf(
                    c.request(req("SETUP", kBase + path + "/track1", 2, "Transport: RTP/AVP/TCP;unicast\r\n")));
                c.request(req("PLAY", kBase + path, 3, "Session: " + sid + "\r\n"));
                if (!parseInterleaved(c.drain(200)).empty()) ++played;
                // In the other rounds the client leaves without a TEARDOWN while it is still
                // playing, so the server has to clean up after the closed connection.
                if (round % 2 == 0) c.request(req("TEARDOWN", kBase + path, 4, "Session: " + sid + "\r\n"));
            }
        });
    }
    // The clients are joined first, so streams come and go for as long as any client is busy.
    for (auto& c : clients) c.join();
    run = false;
    churn.join();
    // 16 rounds in all, of which 4 may miss their media on a busy machine. The pushers have no
    // such allowance: opening and closing another stream must not make a single push fail.
    EXPECT_GE(played.load(), 12);
    for (auto& p : pushers_) EXPECT_EQ(0, p->failures());
}

// ------------------------------------------------------------ bad input

TEST_F(ApiTest, MalformedAndOversizedRequests) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The first text is built with its length, as it contains zero bytes that would end a C
    // string. The last one has no line end at all, so the server must give up on size alone.
    const Case cases[] = {
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", 13)},
        {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"no_cseq", "OPTIONS * RTSP/1.0\r\n\r\n"},
        {"long_header", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"long_url", "DESCRIBE rtsp://127.0.0.1/" + std::string(5000, 'p') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {"endless_line", std::string(70000, 'A')},
    };
    for (const auto& c : cases) {
        // A connection for each case, since the server closes it after a malformed request.
        RtspClient client(kPort);
        client.send(c.text);
        std::string r = client.reply(1000);
        EXPECT_EQ("RTSP/1.0 400 Bad Request", statusLine(r)) << c.name;
        EXPECT_TRUE(client.peerClosed(1000)) << c.name;
    }
    // An interleaved packet from the client is passed over.
    RtspClient c(kPort);
    std::string junk = "$";
    // The two length bytes hold 65535, the largest packet this framing allows. The request follows
    // in the same send, so the server must skip exactly that many bytes to find it.
    junk += std::string("\x01\xff\xff", 3) + std::string(65535, 'j');
    c.send(junk + req("OPTIONS", "*", 5));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 5\r\nDate: *\r\n" + kPublic + "\r\n", masked(c.reply(2000)));
}

}  // namespace

// ------------------------------------------------- client-session reclaiming

namespace {

}  // namespace

TEST(Reclamation, SilentClientSessionsAreReclaimed) {
    LogCapture log;
    auto media = accessUnits(readFile(mediaDir() + "/video.h264"), false);
    FrameworkServer server(1);
    const std::string url = "rtsp://127.0.0.1:5600/cam";
    // A UDP client that sends no reports, and a TCP client that stays silent.
    RtspClient udp(5600), tcp(5600);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(server.describe(udp, url, media[0])));
    int rtp = -1, rtcp = -1;
    int port = udpPair(rtp, rtcp);
    std::string su = sessionOf(udp.request(req("SETUP", url + "/track1", 2,
                                               "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) +
                                                   "-" + std::to_string(port + 1) + "\r\n")));
    std::string st = sessionOf(tcp.request(req("SETUP", url + "/track1", 1, "Transport: RTP/AVP/TCP;unicast\r\n")));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(udp.request(req("PLAY", url, 3, "Session: " + su + "\r\n"))));
    tcp.request(req("PLAY", url, 2, "Session: " + st + "\r\n"));
    // A session that shows signs of life stays: its client asks now and then.
    RtspClient keeper(5600);
    std::string sk = sessionOf(keeper.request(req("SETUP", url + "/track1", 1, "Transport: RTP/AVP/TCP;unicast\r\n")));
    // Six requests half a second apart keep this session busy for three seconds, during which the
    // two silent ones have to expire.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ("RTSP/1.0 200 OK",
                  statusLine(keeper.request(req("GET_PARAMETER", url, 10 + i, "Session: " + sk + "\r\n"))));
    }
    EXPECT_TRUE(log.waitFor("client session " + su + " reclaimed: no sign of life", 1000));
    // The UDP client's control connection is still open and answers; just the session behind it is
    // gone.
    EXPECT_EQ("RTSP/1.0 454 Session Not Found",
              statusLine(udp.request(req("GET_PARAMETER", url, 9, "Session: " + su + "\r\n"))));
    // The TCP connection that carried only that session's media is closed.
    EXPECT_TRUE(tcp.peerClosed(2000));
    close(rtp);
    close(rtcp);
}

// A client's receiver reports keep its own session alive, not the sessions
// of other clients on the same address.
TEST(Reclamation, ReportsKeepOnlyTheirOwnSession) {
    LogCapture log;
    auto media = accessUnits(readFile(mediaDir() + "/video.h264"), false);
    FrameworkServer server(1);
    const std::string url = "rtsp://127.0.0.1:5600/cam";
    RtspClient a(5600), b(5600);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(server.describe(a, url, media[0])));
    int rtpA = -1, rtcpA = -1, rtpB = -1, rtcpB = -1;
    int portA = udpPair(rtpA, rtcpA), portB = udpPair(rtpB, rtcpB);
    // Sends no session id, so each call creates a session of its own. Both sessions have the same
    // client address and differ in their ports.
    auto setup = [&](RtspClient& c, int port) {
        return c.request(req("SETUP", url + "/track1", 2,
                             "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                                 std::to_string(port + 1) + "\r\n"));
    };
    std::string ra = setup(a, portA), rb = setup(b, portB);
    std::string sa = sessionOf(ra), sb = sessionOf(rb);
    // The reply gives the pair as "6970-n"; the part behind the dash is the RTCP port to which the
    // reports are sent.
    int serverRtcp = std::stoi(between(ra, "server_port=6970-", "\r\n"));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(a.request(req("PLAY", url, 3, "Session: " + sa + "\r\n"))));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(b.request(req("PLAY", url, 3, "Session: " + sb + "\r\n"))));
    // Client A reports from its RTCP port; client B stays silent.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(serverRtcp));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The smallest receiver report: version 2 without report blocks, type 201, length 1 (the
    // number of 32-bit words minus one, so 8 bytes) and a made-up SSRC.
    const unsigned char rr[8] = {0x80, 201, 0, 1, 0x12, 0x34, 0x56, 0x78};
    EXPECT_FALSE(log.waitFor("client session " + sa, 0));
    for (int i = 0; i < 15; ++i) {
        // Sent from the RTCP socket of client A, so its source port is the one A named in SETUP.
        // That port is what sets A apart from B, as the address is the same. 15 reports 200 ms
        // apart cover three seconds.
        sendto(rtcpA, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(log.waitFor("client session " + sb + " reclaimed: no sign of life", 2000));
    EXPECT_EQ("RTSP/1.0 454 Session Not Found",
              statusLine(b.request(req("GET_PARAMETER", url, 9, "Session: " + sb + "\r\n"))));
    // Both the reply and the log are checked for A, because the session must have survived the
    // whole run and not just answer now.
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(a.request(req("GET_PARAMETER", url, 9, "Session: " + sa + "\r\n"))));
    EXPECT_EQ(std::string::npos, log.text().find("client session " + sa + " reclaimed"));
    for (int fd : {rtpA, rtcpA, rtpB, rtcpB}) close(fd);
}
