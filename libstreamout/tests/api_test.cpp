// The exported functions of libstreamout.so, the exact reply texts of the
// server to a scripted client, and the RTP it sends, checked with a parser of
// our own (UDP and interleaved TCP).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "crtsps.h"
#include "peer_helpers.h"
#include "slow_machine.h"
#include "sock_helpers.h"

using namespace peertest;

namespace {

// Each test in this program starts its server on this one port and stops it again before the next
// test does the same. Two copies run at once on a machine would compete for it, and a test that
// left its server running would make the next crtsps_start return 1 instead of 0.
const int kPort = 8554;
// The line ends with its own CRLF, as kPublic does, so expected replies are built by plain
// concatenation and compared byte for byte, header order included.
const std::string kServer = "Server: 5A20B043-3847-48B9-8C99-8B02C501F0D4\r\n";
const std::string kPublic =
    "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n";

std::string url(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(kPort) + path; }

}  // namespace

// Walks the exported functions through the states of the one server behind them: none yet,
// running, stopped, failed to start, started again. The order of the calls is part of the test,
// since ids and results depend on what was called before.
TEST(Api, LifecycleAndResults) {
    char version[8];
    // The filler shows that the function writes the terminating zero itself: "v1.00" needs 6 of
    // the 8 bytes, and without the zero the comparison would run on into the x's.
    std::memset(version, 'x', sizeof version);
    EXPECT_EQ(crtsps_version(version), 0);
    EXPECT_STREQ(version, "v1.00");

    // An arbitrary value that is neither 0 nor 1, so the check after the loop shows that a status
    // call without a server leaves the caller's variable alone.
    int online = 7;
    // The calls run while the array is being initialised, from top to bottom, and the loop
    // afterwards only compares. A failed row therefore does not stop the calls after it.
    struct Case {
        const char* what;
        int result;
        int expected;
    } no_server[] = {
        {"stop", crtsps_stop(), -1},
        {"open", crtsps_openstream(1, 1, nullptr, nullptr), -1},
        {"close", crtsps_closestream(1), -1},
        {"video", crtsps_pushvideo(1, version, 1, 0, 0), -1},
        {"audio", crtsps_pushaudio(1, version, 1, 0), -1},
        {"status", crtsps_status(1, &online), -1},
    };
    for (const Case& c : no_server) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(online, 7);

    // Counted before the first start, as the figure the process has to come back to once the
    // server is stopped.
    int threads = socktest::thread_count();
    ASSERT_EQ(crtsps_start(kPort), 0);
    // A start while a server exists is told apart from a failure: 1 for already there, 0 for
    // started, -1 for failed.
    EXPECT_EQ(crtsps_start(kPort), 1);
    int params[3] = {1, 8000, 32};
    // 256 characters with the slash, a length that openstream refuses.
    std::string long_path = "/" + std::string(255, 'p');
    unsigned char au[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // Rows depend on the ones above them. The two refused opens each use up an id, so the ids run
    // 1, 2, (3), (4), 5, 6; a row added or moved among the opens shifts the later numbers. The
    // pushes to stream 2 have to come before it is closed. For audio an unknown stream (-2) and a
    // stream without audio (-3) differ, while video answers -1 for both.
    Case with_server[] = {
        {"open /1", crtsps_openstream(1, 1, nullptr, nullptr), 1},
        {"open /cam", crtsps_openstream(2, 2, "/cam", params), 2},
        {"open /cam again", crtsps_openstream(1, 0, "/cam", nullptr), -1},
        {"open long path", crtsps_openstream(1, 0, long_path.c_str(), nullptr), -1},
        {"open audio only", crtsps_openstream(0, 4, "/a", params), 5},  // ids 3, 4 were spent
        {"status new", crtsps_status(2, &online), 0},
        {"video unknown", crtsps_pushvideo(9, au, sizeof au, 1, 0), -1},
        {"audio unknown", crtsps_pushaudio(9, au, sizeof au, 0), -2},
        {"video", crtsps_pushvideo(2, au, sizeof au, 1, 0), 0},
        {"video to audio only", crtsps_pushvideo(5, au, sizeof au, 1, 0), -1},
        {"open video only", crtsps_openstream(1, 0, "/v", nullptr), 6},
        {"audio to video only", crtsps_pushaudio(6, au, sizeof au, 0), -3},
        {"close unknown", crtsps_closestream(9), -1},
        {"close", crtsps_closestream(2), 0},
        {"close again", crtsps_closestream(2), -1},
        {"status closed", crtsps_status(2, &online), -1},
    };
    for (const Case& c : with_server) EXPECT_EQ(c.result, c.expected) << c.what;
    // Nothing was ever pushed to stream 1; being opened a moment ago is enough to count as online,
    // with no client playing.
    EXPECT_EQ(crtsps_status(1, &online), 0);
    EXPECT_EQ(online, 1);
    EXPECT_EQ(crtsps_stop(), 0);
    EXPECT_EQ(crtsps_stop(), -1);
    // The network thread is gone: joined, it may still be listed for a
    // moment while the kernel ends it.
    EXPECT_TRUE(nodetest::WaitFor([&] { return socktest::thread_count() == threads; }, 2000))
        << socktest::thread_count() << " threads, " << threads << " before the start";

    // A failed start keeps its server until stop; a new start then retries.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;  // the connections of earlier cases may wait on the port (TIME_WAIT)
    // Has to be set before the bind to have an effect on it.
    setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    // The address was left zero, which is INADDR_ANY, so the port is taken on every IPv4
    // interface.
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening is what makes the port surely busy: on Linux, sockets that all set SO_REUSEADDR
    // may bind the same port as long as none of them listens.
    ASSERT_EQ(listen(busy, 1), 0);
    EXPECT_EQ(crtsps_start(kPort), -1);
    EXPECT_EQ(crtsps_start(kPort), 1);
    EXPECT_EQ(crtsps_stop(), 0);
    close(busy);
    EXPECT_EQ(crtsps_start(kPort), 0);
    EXPECT_EQ(crtsps_openstream(1, 0, nullptr, nullptr), 1);  // a new server counts from 1
    EXPECT_EQ(crtsps_stop(), 0);
}

// No stream here gets a push, so the opening is the moment the offline time counts from. One
// client keeps playing throughout, which shows that a listener does not keep a stream online.
TEST(Api, StreamsGoOfflineThreeSecondsAfterTheirLastPush) {
    ASSERT_EQ(crtsps_start(kPort), 0);
    ASSERT_EQ(crtsps_openstream(1, 0, nullptr, nullptr), 1);
    ASSERT_EQ(crtsps_openstream(1, 0, "/cam", nullptr), 2);
    // Taken after both openings, so the time measured from it can only be shorter than the real
    // age of the streams, and the lower bound checked below is never met by mistake.
    const auto opened = std::chrono::steady_clock::now();
    rtsp_client c(kPort);
    // A path-less URL reaches the stream "/1".
    rtsp_client b(kPort);
    EXPECT_EQ(b.request("DESCRIBE rtsp://127.0.0.1:8554 RTSP/1.0\r\nCSeq: 9\r\n\r\n").substr(0, 15),
              "RTSP/1.0 200 OK");
    // Without a DESCRIBE on this connection there is no session to play. The same PLAY succeeds
    // after the DESCRIBE below, even with no SETUP in between.
    ASSERT_EQ(c.request("PLAY " + url("/cam") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").substr(0, 13),
              "RTSP/1.0 454 ");
    std::string desc = c.request("DESCRIBE " + url("/cam") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    ASSERT_EQ(desc.substr(0, 15), "RTSP/1.0 200 OK");
    ASSERT_EQ(c.request("PLAY " + url("/cam") + " RTSP/1.0\r\nCSeq: 3\r\n\r\n").substr(0, 15),
              "RTSP/1.0 200 OK");
    // Starts at a value the wait does not accept, so only a status call that really wrote 0 can
    // end it.
    int online = 9;
    ASSERT_TRUE(nodetest::WaitFor(
        [&] {
            crtsps_status(2, &online);
            return online == 0;
        },
        6000));
    // In whole seconds of the clock: 2 to 3 s after the last push (here the opening).
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(2));
    EXPECT_EQ(crtsps_status(2, &online), 1);  // the playing client still counts
    EXPECT_EQ(online, 0);
    rtsp_client d(kPort);
    // The not-found reply carries the requested URL in place of a reason phrase and has no Server
    // line.
    EXPECT_EQ(d.request("DESCRIBE " + url("/cam") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n"),
              "RTSP/1.0 404 " + url("/cam") + "\r\nCSeq: 4\r\n\r\n");
    // The path of an offline stream can be registered again.
    EXPECT_EQ(crtsps_openstream(2, 0, "/cam", nullptr), 3);
    EXPECT_EQ(crtsps_stop(), 0);
}

// Fixture for exact replies: a fresh server for each test with the single stream "/s", H.264 video
// and audio, which has received one video push and no audio.
class Scripted : public testing::Test {
protected:
    // When an ASSERT fails in here, gtest skips the test body but still runs TearDown, so the
    // server is stopped in that case too.
    void SetUp() override {
        ASSERT_EQ(crtsps_start(kPort), 0);
        int params[3] = {1, 8000, 0};
        id_ = crtsps_openstream(1, 2, "/s", params);
        // A new server numbers its streams from 1, so the id is known in advance.
        ASSERT_EQ(id_, 1);
        // Three units, each behind a start code: the two parameter sets and a key frame slice. The
        // sets are pushed before any client connects because the session description compared in
        // DescribeSetupPlayTeardown quotes them.
        unsigned char au[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xce,
                              0, 0, 0, 1, 0x65, 0x88, 0x80};
        ASSERT_EQ(crtsps_pushvideo(id_, au, sizeof au, 1, 0), 0);
    }
    void TearDown() override { EXPECT_EQ(crtsps_stop(), 0); }

    // A session described (and set up over TCP when asked) on a client.
    std::string describe(rtsp_client& c, int cseq) {
        return c.request("DESCRIBE " + url("/s") + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                         "\r\nAccept: application/sdp\r\n\r\n");
    }

    int id_ = 0;
};

TEST_F(Scripted, OptionsAndSetParameter) {
    rtsp_client c(kPort);
    std::string r = c.request("OPTIONS " + url("/s") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // The time cannot be known beforehand, so it is read out of the reply, checked for its shape,
    // and put back into the expected text. The rest of the reply is still compared exactly.
    std::string date = header_value(r, "Data");
    // Three letters and the terminating zero; the widths in the scan below keep to that.
    char day[4], month[4];
    int dd = 0, yyyy = 0, hh = 0, mm = 0, ss = 0;
    EXPECT_EQ(std::sscanf(date.c_str(), "%3[A-Za-z], %3s %2d %4d %2d:%2d:%2d GMT", day, month, &dd, &yyyy,
                          &hh, &mm, &ss),
              7)
        << date;
    // The scan accepts one-digit fields and its count says nothing about what follows the seconds.
    // The length settles the padding: the sample has 29 characters, and a day written as "4"
    // instead of "04" would give 28.
    EXPECT_EQ(date.size(), std::string("Mon, Dec 14 2026 08:56:05 GMT").size()) << date;
    EXPECT_EQ(r, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + kPublic + "Data: " + date + "\r\n" + kServer +
                     "\r\n");
    // OPTIONS returns the Session header word for word, its timeout parameter included, although
    // this connection has no session.
    r = c.request("OPTIONS " + url("/s") + " RTSP/1.0\r\nCSeq: 3\r\nSession: 77;timeout=60\r\n\r\n");
    // The date is taken from this reply again, as the second may have changed since the first one.
    EXPECT_EQ(r, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 77;timeout=60\r\n" + kPublic + "Data: " +
                     header_value(r, "Data") + "\r\n" + kServer + "\r\n");
    // The body has to be consumed with its request. Were its five bytes left in the stream, the
    // next request would start with "hello" and not get the reply expected below.
    r = c.request("SET_PARAMETER " + url("/s") +
                  " RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(r, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n" + kPublic + kServer + "\r\n");
    // A missing CSeq is answered with an empty one.
    r = c.request("SET_PARAMETER " + url("/s") + " RTSP/1.0\r\n\r\n");
    EXPECT_EQ(r, "RTSP/1.0 200 OK\r\nCSeq: \r\n" + kPublic + kServer + "\r\n");
}

// One UDP client from description to teardown. Values the server picks (session, server ports,
// SSRC) are taken from its replies and then required in everything that follows, the received
// packets included.
TEST_F(Scripted, DescribeSetupPlayTeardown) {
    rtsp_client c(kPort);
    std::string sdp =
        "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=stream\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 profile-level-id=42801F; packetization-mode=1; sprop-parameter-sets=Z0IA,aM4=;\r\n"
        "a=control:trackID=1\r\n"
        "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:trackID=2\r\n\r\n";
    // Content-Length counts the whole description, its closing blank line too, so it is computed
    // from the text and not written out.
    EXPECT_EQ(describe(c, 3), "RTSP/1.0 200 OK\r\nCSeq: 3\r\n" + kServer + "Content-Base: " +
                                  url("/s") + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                  std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    // Real client ports: the SSRC each SETUP reports is checked against the
    // packets that arrive there.
    int vport = 0, aport = 0;
    // udp_socket hands back the port it got through its argument, so the requests below name ports
    // that are really open.
    int vfd = socktest::udp_socket(vport), afd = socktest::udp_socket(aport);
    ASSERT_GE(vfd, 0);
    ASSERT_GE(afd, 0);
    // The second port of the pair is only named in the request; no socket is opened for it here.
    std::string vports = std::to_string(vport) + "-" + std::to_string(vport + 1);
    std::string r = c.request("SETUP " + url("/s") +
                              "/trackID=1 RTSP/1.0\r\nCSeq: 4\r\nTransport: "
                              "RTP/AVP;unicast;client_port=" + vports + "\r\n\r\n");
    std::string session = header_value(r, "Session");
    std::string transport = header_value(r, "Transport");
    int sp1 = 0, sp2 = 0;
    long vssrc = 0;
    // The client ports become part of the scan format, so a reply that echoes other ports stops
    // the match before the three conversions.
    ASSERT_EQ(std::sscanf(transport.c_str(),
                          ("RTP/AVP;unicast;destination=127.0.0.1;client_port=" + vports +
                           ";server_port=%d-%d;ssrc=%ld").c_str(),
                          &sp1, &sp2, &vssrc),
              3)
        << transport;
    // Rebuilding the text catches what the scan lets through, such as extra parameters at the end,
    // and requires the same server port on both sides of the dash.
    EXPECT_EQ(transport, "RTP/AVP;unicast;destination=127.0.0.1;client_port=" + vports +
                             ";server_port=" + std::to_string(sp1) + "-" + std::to_string(sp1) +
                             ";ssrc=" + std::to_string(vssrc));
    EXPECT_NE(sp1, 0);
    EXPECT_FALSE(session.empty());
    EXPECT_EQ(r, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n" + kServer + "Transport: " + transport +
                     "\r\nSession: " + session + "\r\n\r\n");
    // Sending the session id of the first SETUP puts the audio into the same session, so that one
    // PLAY starts both tracks.
    r = c.request("SETUP " + url("/s") + "/trackID=2 RTSP/1.0\r\nCSeq: 5\r\nSession: " + session +
                  "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(aport) + "-" +
                  std::to_string(aport + 1) + "\r\n\r\n");
    std::string atransport = header_value(r, "Transport");
    size_t at = atransport.find(";ssrc=");
    ASSERT_NE(at, std::string::npos) << r;
    // Skips the 6 characters of ";ssrc=" to reach the number.
    long assrc = std::atol(atransport.c_str() + at + 6);
    EXPECT_EQ(assrc, vssrc + 1);  // the video packetizer draws first
    EXPECT_EQ(header_value(r, "Session"), session);
    r = c.request("PLAY " + url("/s") + " RTSP/1.0\r\nCSeq: 6\r\nSession: " + session + "\r\n\r\n");
    EXPECT_EQ(r, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n" + kServer + "Session: " + session + "\r\n\r\n");
    int online = 0;
    // The status result is the number of clients playing: 1 now, 0 while paused and 0 after the
    // teardown.
    EXPECT_EQ(crtsps_status(id_, &online), 1);
    unsigned char au[] = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    unsigned char pcm[160];
    std::memset(pcm, 0xd5, sizeof pcm);
    ASSERT_EQ(crtsps_pushvideo(id_, au, sizeof au, 1, 40), 0);
    ASSERT_EQ(crtsps_pushaudio(id_, pcm, sizeof pcm, 40), 0);
    // A packet's channel is the position of its socket in this list: 0 for video, 1 for audio.
    std::vector<rtp_packet> got = receive_udp({vfd, afd}, 1000);
    // Exactly one packet per push. The video pushed in SetUp came before the PLAY and must not
    // turn up here.
    ASSERT_EQ(got.size(), 2u);
    for (const rtp_packet& p : got) {
        EXPECT_EQ(static_cast<long>(p.ssrc), p.channel == 0 ? vssrc : assrc) << p.channel;
        EXPECT_EQ(p.pt, p.channel == 0 ? 96 : 8);
    }
    // PAUSE stops the flow and PLAY resumes it.
    EXPECT_EQ(c.request("PAUSE " + url("/s") + " RTSP/1.0\r\nCSeq: 7\r\nSession: " + session +
                        "\r\n\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 7\r\n" + kServer + "Session: " + session + "\r\n\r\n");
    EXPECT_EQ(crtsps_status(id_, &online), 0);
    // The push succeeds although nobody is there to receive it; a paused client is no error for
    // the pushing side.
    ASSERT_EQ(crtsps_pushvideo(id_, au, sizeof au, 1, 80), 0);
    EXPECT_TRUE(receive_udp({vfd, afd}, 300).empty());
    r = c.request("PLAY " + url("/s") + " RTSP/1.0\r\nCSeq: 8\r\nSession: " + session + "\r\n\r\n");
    EXPECT_EQ(r.substr(0, 15), "RTSP/1.0 200 OK") << r;
    ASSERT_EQ(crtsps_pushvideo(id_, au, sizeof au, 1, 120), 0);
    // One packet and not two: the frame pushed during the pause is dropped for this client, not
    // sent late.
    EXPECT_EQ(receive_udp({vfd, afd}, 1000).size(), 1u);
    // TEARDOWN ends the session; the connection stays.
    EXPECT_EQ(c.request("TEARDOWN " + url("/s") + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session +
                        "\r\n\r\n"),
              "RTSP/1.0 200 OK\r\nCSeq: 9\r\n" + kServer + "Session: " + session + "\r\n\r\n");
    EXPECT_EQ(crtsps_status(id_, &online), 0);
    // The answer proves both halves: the connection is still served, and the session on it is
    // gone.
    EXPECT_EQ(c.request("PLAY " + url("/s") + " RTSP/1.0\r\nCSeq: 10\r\n\r\n"),
              "RTSP/1.0 454 Session Not Found\r\nCSeq: 10\r\n\r\n");
    close(vfd);
    close(afd);
}

// A table of requests sent over one connection, so the state one row leaves behind is the state
// the next row meets. Rows that expect an error are followed by further rows, which shows that
// those errors do not end the connection.
TEST_F(Scripted, EveryRequestIsAnsweredWithItsStatusAndCSeq) {
    std::string s = url("/s");
    // Stops right after "CSeq: ", so a row goes on with its number and its own Transport line.
    // Rows that ask for TCP use it as well.
    std::string udp_setup = "SETUP " + s + " RTSP/1.0\r\nCSeq: ";
    struct Case {
        std::string request;
        std::string reply;  // the whole reply, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {"DESCRIBE " + url("/nope") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
         "RTSP/1.0 404 " + url("/nope") + "\r\nCSeq: 1\r\n\r\n", false},
        {"DESCRIBE " + url("/s/") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
         "RTSP/1.0 404 " + url("/s/") + "\r\nCSeq: 2\r\n\r\n", false},
        // Before DESCRIBE there is no session to set up, to play or to end.
        {udp_setup + "3\r\nTransport: RTP/AVP;unicast;client_port=6-7\r\n\r\n",
         "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 3\r\n\r\n", false},
        {udp_setup + "4\r\nTransport: RTP/AVP/TCP;interleaved=4\r\nSession: 9\r\n\r\n",
         "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 4\r\n\r\n", false},
        {"PLAY " + s + " RTSP/1.0\r\nCSeq: 6\r\n\r\n",
         "RTSP/1.0 454 Session Not Found\r\nCSeq: 6\r\n\r\n", false},
        {"PAUSE " + s + " RTSP/1.0\r\nCSeq: 7\r\n\r\n",
         "RTSP/1.0 454 Session Not Found\r\nCSeq: 7\r\n\r\n", false},
        {"TEARDOWN " + s + " RTSP/1.0\r\nCSeq: 8\r\n\r\n",
         "RTSP/1.0 454 Session Not Found\r\nCSeq: 8\r\n\r\n", false},
        {"GET_PARAMETER " + s + " RTSP/1.0\r\nCSeq: 9\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 9\r\n" + kServer + "\r\n", false},
        {"GET_PARAMETER " + s + " RTSP/1.0\r\nCSeq: 10\r\nSession: 5\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 10\r\n" + kServer + "Session: 5\r\n\r\n", false},
        {"RECORD " + s + " RTSP/1.0\r\nCSeq: 11\r\n\r\n",
         "RTSP/1.0 501 Not Implemented\r\nCSeq: 11\r\n\r\n", false},
        {"PLAY " + s + "\r\nCSeq: 12\r\n\r\n",  // two-part request line
         "RTSP/1.0 400 Bad Request\r\nCSeq: 12\r\n\r\n", false},
        {"OPTIONS " + s + " RTSP/2.0\r\nCSeq: 13\r\n\r\n",
         "RTSP/1.0 505 RTSP Version Not Supported\r\nCSeq: 13\r\n\r\n", false},
        {"DESCRIBE rtsp://127.0.0.1/" + std::string(2000, 'x') + " RTSP/1.0\r\nCSeq: 14\r\n\r\n",
         "RTSP/1.0 414 Request-URI Too Long\r\nCSeq: 14\r\n\r\n", false},
        // Header names in any case, with or without a space after the colon.
        {"GET_PARAMETER " + s + " RTSP/1.0\r\ncseq: 15\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 15\r\n" + kServer + "\r\n", false},
        {"GET_PARAMETER " + s + " RTSP/1.0\r\nCSeq:16\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 16\r\n" + kServer + "\r\n", false},
        {"DESCRIBE " + s + " RTSP/1.0\r\nCSeq: 17\r\n\r\n", "RTSP/1.0 200 OK\r\n", true},
        // Transports that are not served: refused, not answered as something else.
        {udp_setup + "18\r\nTransport: RTP/SAVP;unicast;client_port=6-7\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 18\r\n\r\n", false},
        {udp_setup + "19\r\nTransport: RTP/AVP;multicast;port=6-7\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 19\r\n\r\n", false},
        {udp_setup + "20\r\nTransport: RTP/AVP;unicast\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 20\r\n\r\n", false},
        {udp_setup + "21\r\n\r\n", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 21\r\n\r\n",
         false},
        {udp_setup + "22\r\nTransport: RTP/AVP/TCP;interleaved=300-301\r\n\r\n",
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 22\r\n\r\n", false},
        // Of several transports offered, the first that is served is taken.
        {udp_setup + "23\r\nTransport: RTP/SAVP;unicast;client_port=6-7,RTP/AVP/TCP;interleaved=4\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 23\r\n" + kServer +
             "Transport: RTP/AVP/TCP;unicast;interleaved=4-1\r\nSession: ",
         true},
    };
    // The DESCRIBE of row 17 gives this connection its session. Before it a SETUP is refused with
    // 455 whatever its transport; after it the transport itself is judged, hence the 461 rows.
    // Moving rows across that point changes their answers.
    rtsp_client c(kPort);
    for (const Case& k : cases) {
        std::string r = c.request(k.request);
        // Two rows have a tail that is not compared: the description in the DESCRIBE reply and the
        // session id chosen by the server.
        if (k.prefix) {
            EXPECT_EQ(r.substr(0, k.reply.size()), k.reply) << k.request.substr(0, 60);
        } else {
            EXPECT_EQ(r, k.reply) << k.request.substr(0, 60);
        }
    }
}

// The stream is opened with audio, but none is pushed before the DESCRIBE. What was described then
// binds the client: the audio track can neither be set up nor reach it later.
TEST(Api, DescribeBeforeTheFirstAudioFrameOffersTheVideoAlone) {
    ASSERT_EQ(crtsps_start(kPort), 0);
    int id = crtsps_openstream(1, 1, "/va", nullptr);
    ASSERT_EQ(id, 1);
    unsigned char au[] = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    ASSERT_EQ(crtsps_pushvideo(id, au, sizeof au, 1, 0), 0);
    // The encoder goes on with its video while the DESCRIBE waits up to 2 s
    // for the audio: a stream without a push for 2 to 3 s is offline, and a
    // busy machine took it there before the answer.
    std::atomic<bool> describing{true};
    // Shared by the encoder thread and the test. Adding 40 yields the new value (40, 80, 120 and
    // so on), so the pushes made here after the join carry on the same timeline.
    std::atomic<long> ts{0};
    // Between here and the join there must be no ASSERT: it would return from the test with the
    // thread still running, and destroying a joinable std::thread ends the whole program.
    std::thread encoder([&] {
        while (describing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            crtsps_pushvideo(id, au, sizeof au, 1, ts += 40);
        }
    });
    rtsp_client c(kPort);
    std::string r = c.request("DESCRIBE " + url("/va") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    describing = false;
    // Joined before anything is counted. A frame pushed by the thread after the PLAY would add to
    // the single packet expected at the end.
    encoder.join();
    EXPECT_EQ(r.find("trackID=2"), std::string::npos) << r;
    EXPECT_EQ(r.find("m=audio"), std::string::npos) << r;
    EXPECT_NE(r.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << r;
    ASSERT_EQ(crtsps_pushvideo(id, au, sizeof au, 1, ts += 40), 0);
    EXPECT_EQ(c.request("SETUP " + url("/va") + "/trackID=2 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                        "RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n"),
              "RTSP/1.0 404 " + url("/va") + "/trackID=2\r\nCSeq: 2\r\n\r\n");
    // Set up by the aggregate URL, the one described track is the video.
    r = c.request("SETUP " + url("/va") + " RTSP/1.0\r\nCSeq: 3\r\nTransport: "
                  "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_EQ(r.substr(0, 15), "RTSP/1.0 200 OK") << r;
    r = c.request("PLAY " + url("/va") + " RTSP/1.0\r\nCSeq: 4\r\nSession: " +
                  header_value(r, "Session") + "\r\n\r\n");
    ASSERT_EQ(r.substr(0, 15), "RTSP/1.0 200 OK") << r;
    // Audio that starts later is not sent to this client.
    unsigned char adts[] = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 1, 2, 3, 4};
    // The stream itself takes the audio (0), so its absence at the client is due to what that
    // client set up.
    ASSERT_EQ(crtsps_pushaudio(id, adts, sizeof adts, ts), 0);
    ASSERT_EQ(crtsps_pushvideo(id, au, sizeof au, 1, ts += 40), 0);
    std::vector<rtp_packet> got = parse_interleaved(c.quiet(500));
    // Only the frame pushed just above. The one pushed before the SETUP came too early for the
    // PLAY, and the audio would have made a second packet.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].channel, 0);
    EXPECT_EQ(got[0].pt, 96);
    EXPECT_EQ(crtsps_stop(), 0);
}

// Checks that the server cuts its input by content and not by how it arrives: pieces of a message,
// several messages at once, and binary packets between the texts.
TEST_F(Scripted, FramingOfRequestsAndInterleavedData) {
    rtsp_client c(kPort);
    std::string opt = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // Split over reads: answered once complete, including the body.
    std::string setp = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 4\r\n\r\nping";
    // The 60 bytes go out in 7 pieces. The last starts at byte 54, in the middle of the blank
    // line, and holds "\r\nping", so neither the end of the header nor the body is there earlier.
    // The pauses let the pieces arrive as separate reads.
    for (size_t i = 0; i < setp.size(); i += 9) {
        c.send_text(setp.substr(i, 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Not after the last piece: the answer is due then, and this read would take it away from
        // the reply read below.
        if (i + 9 < setp.size()) {
            EXPECT_EQ(c.quiet(10), "");
        }
    }
    // One answer, once it is whole.
    const std::string answer = c.reply();
    EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(header_value(answer, "CSeq"), "2");
    // Two requests in one read, answered in order.
    c.send_text(opt + "SET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(header_value(c.reply(), "CSeq"), "1");
    EXPECT_EQ(header_value(c.reply(), "CSeq"), "3");
    // An interleaved packet alone, split over reads, is dropped whole.
    std::string rtcp = std::string("$\x01\x00\x08", 4) + std::string("\x80\xc9\x00\x01\r\n\r\n", 8);
    // Cuts inside the 4-byte prefix, before the low byte of the length, so the packet's size is
    // not known from the first read. Its 8 bytes of content end in a blank line, which must not be
    // taken for the end of a request.
    c.send_text(rtcp.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.send_text(rtcp.substr(3));
    // Nothing answered it: the next answer is the next request's.
    c.send_text("OPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n");
    EXPECT_EQ(header_value(c.reply(), "CSeq"), "10");
    // One followed by a request in the same read: the request is answered.
    c.send_text(rtcp + "SET_PARAMETER * RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(header_value(c.reply(), "CSeq"), "4");
}

TEST_F(Scripted, OverLongTextEndsTheConnection) {
    // An empty reply means that the connection is closed without an answer.
    struct Case {
        const char* what;
        std::string text;
        std::string reply;
    } cases[] = {
        {"no terminator", std::string(70000, 'a'), ""},
        {"huge header", "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\nX: " + std::string(9000, 'h') + "\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n\r\n"},
        {"negative length", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 6\r\nContent-Length: -1\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 6\r\n\r\n"},
        {"huge body", "SET_PARAMETER * RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 100000\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\n\r\n"},
    };
    // Each case needs a connection of its own, since the server closes it. The "huge body" row
    // sends none of the 100000 bytes it announces: the length alone gets it refused.
    for (const Case& k : cases) {
        rtsp_client c(kPort);
        c.send_text(k.text);
        if (!k.reply.empty()) {
            EXPECT_EQ(c.reply(), k.reply) << k.what;
        }
        // Where there is an answer, it arrives before the close.
        EXPECT_TRUE(c.closed_by_peer()) << k.what;
    }
    // The server goes on serving others.
    rtsp_client ok(kPort);
    EXPECT_EQ(header_value(ok.request("OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n"), "CSeq"), "8");
}

// ---- RTP as sent, with live pushed media ----

class Live : public testing::Test {
protected:
    // Four pushers, one for each pairing of codecs named in the paths. The server has to be up
    // before they are created, as they open their streams on it. gtest builds the fixture anew for
    // each parameter, so every case gets its own server and streams.
    void SetUp() override {
        ASSERT_EQ(crtsps_start(kPort), 0);
        const stream_spec specs[] = {
            {"/h264aac", 1, 1}, {"/h265pcma", 2, 2}, {"/h264pcmu", 1, 3}, {"/h265g726", 2, 4}};
        for (const stream_spec& s : specs) pushers_.emplace_back(new pusher(s));
        for (auto& p : pushers_) ASSERT_GT(p->id(), 0);
    }
    void TearDown() override {
        // The pushers stop before the server they push to.
        for (auto& p : pushers_) p->stop();
        EXPECT_EQ(crtsps_stop(), 0);
    }
    std::vector<std::unique_ptr<pusher>> pushers_;
};

namespace {

struct setup_step {
    std::string track;  // "trackID=1", "trackID=2" or "" (order decides)
    int channel;        // interleaved RTP channel (TCP) or UDP socket index
};

// One client's set-up and what it must receive. The keys of `expect` are the complete set of
// channels: one that is missing fails the test just like one that was not asked for.
struct rtp_case {
    std::string name;
    std::string path;
    bool tcp;
    std::vector<setup_step> setups;
    // channel -> (payload type, timestamp step, marker rule: 'v' video, 'a' always, 'n' never)
    std::map<int, std::tuple<int, uint32_t, char>> expect;
};

// gtest finds this by the type of its argument, so it has to live in the same namespace as
// rtp_case. Without it a failure would print the raw bytes of the object.
void PrintTo(const rtp_case& c, std::ostream* os) { *os << c.name; }

}  // namespace

class LiveRtp : public Live, public testing::WithParamInterface<rtp_case> {};

// Plays one stream as the parameter says, sorts the packets received by channel, and holds each
// channel against its payload type, timestamp step and marker rule.
TEST_P(LiveRtp, SequenceMarkerAndTimestampRules) {
    const rtp_case& c = GetParam();
    rtsp_client cl(kPort);
    std::string r = cl.request("DESCRIBE " + url(c.path) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_EQ(r.substr(0, 15), "RTSP/1.0 200 OK") << r;
    // Over UDP a packet's channel is its index in this list, and the channel number of the step is
    // not used. The steps of a UDP case must therefore be listed in the order 0, 1.
    std::vector<int> udp;
    std::string session;
    int cseq = 2;
    for (const setup_step& s : c.setups) {
        std::string transport;
        if (c.tcp) {
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(s.channel) + "-" +
                        std::to_string(s.channel + 1);
        } else {
            int port = 0;
            udp.push_back(socktest::udp_socket(port));
            // Asks for 4 MiB so that a burst waits in the socket until it is read; a datagram
            // dropped here would look like a gap in the server's sequence numbers.
            int rcv = 4 << 20;
            setsockopt(udp.back(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                        std::to_string(port + 1);
        }
        // An empty track name leaves the stream's own URL, and the server then assigns the tracks
        // in the order of the SETUPs.
        std::string req = "SETUP " + url(c.path) + (s.track.empty() ? "" : "/" + s.track) +
                          " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n";
        // The first SETUP has no id to send; later ones send the id from the reply before, so all
        // tracks join one session.
        if (!session.empty()) req += "Session: " + session + "\r\n";
        r = cl.request(req + "Transport: " + transport + "\r\n\r\n");
        ASSERT_EQ(r.substr(0, 15), "RTSP/1.0 200 OK") << r;
        session = header_value(r, "Session");
    }
    r = cl.request("PLAY " + url(c.path) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                   "\r\nSession: " + session + "\r\n\r\n");
    ASSERT_EQ(r.substr(0, 15), "RTSP/1.0 200 OK") << r;
    std::vector<rtp_packet> packets =
        c.tcp ? parse_interleaved(cl.quiet(2500)) : receive_udp(udp, 2500);
    std::map<int, std::vector<rtp_packet>> by_channel;
    for (auto& p : packets) by_channel[p.channel].push_back(p);
    std::set<int> seen;
    for (auto& kv : by_channel) seen.insert(kv.first);
    std::set<int> wanted;
    for (auto& kv : c.expect) wanted.insert(kv.first);
    // Compared as sets, which catches a silent track as well as data on a channel nobody set up,
    // such as audio sent to the client that only took the video.
    EXPECT_EQ(seen, wanted);
    for (auto& kv : by_channel) {
        auto it = c.expect.find(kv.first);
        // The mismatch is already reported above; a channel without an expectation has nothing to
        // be checked against.
        if (it == c.expect.end()) continue;
        int pt = std::get<0>(it->second);
        uint32_t step = std::get<1>(it->second);
        char rule = std::get<2>(it->second);
        const std::vector<rtp_packet>& ps = kv.second;
        // Keeps the checks below from passing on hardly any packets.
        EXPECT_GT(ps.size(), 20u) << kv.first;
        EXPECT_EQ(check_sequence(ps), "") << kv.first;
        for (const rtp_packet& p : ps) {
            ASSERT_EQ(p.pt, pt) << kv.first;
            if (rule == 'a') {
                ASSERT_TRUE(p.marker);
            }
            if (rule == 'n') {
                ASSERT_FALSE(p.marker);
            }
            // Timestamps are whole multiples of the step: with 3600, 7200 passes and 7300 fails.
            // Packets of one video frame share a timestamp, so no step is demanded between
            // neighbours.
            ASSERT_EQ(p.ts % step, 0u) << kv.first << " ts " << p.ts;
        }
        // The marker of a video packet depends on the packets around it, so this rule is checked
        // over the whole list and not packet by packet.
        if (rule == 'v') {
            EXPECT_EQ(check_video_markers(ps, step), "") << kv.first;
        }
        if (pt == 104) {  // one AU header per packet, its size the rest
            for (const rtp_packet& p : ps) {
                // Comes first because the next line reads bytes 2 and 3.
                ASSERT_GE(p.payload.size(), 4u);
                // The size is 13 bits: all of byte 2 and the upper five bits of byte 3. For 300
                // bytes these are 0x09 and 0x60: 9 * 32 + 12 = 300, in a payload of 304 with the 4
                // bytes in front.
                size_t au = (p.payload[2] << 5) | (p.payload[3] >> 3);
                ASSERT_EQ(au, p.payload.size() - 4);
            }
        }
    }
    for (int fd : udp) close(fd);
}

// The first field becomes the end of the test's name, so it has to be unique and made of letters,
// digits or underscores. Over TCP the second track uses channel 2, because each track takes a pair
// (0-1, 2-3); over UDP the numbers are socket positions, 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Rules, LiveRtp,
    testing::Values(
        rtp_case{"H264AacUdp", "/h264aac", false, {{"trackID=1", 0}, {"trackID=2", 1}},
                 {{0, {96, 3600, 'v'}}, {1, {104, 48, 'a'}}}},
        rtp_case{"H264AacTcp", "/h264aac", true, {{"trackID=1", 0}, {"trackID=2", 2}},
                 {{0, {96, 3600, 'v'}}, {2, {104, 48, 'a'}}}},
        // One interleaved pair for video only: no audio on the video channel.
        rtp_case{"H264VideoOnlyTcp", "/h264aac", true, {{"trackID=1", 0}}, {{0, {96, 3600, 'v'}}}},
        rtp_case{"AudioOnlyTcp", "/h264aac", true, {{"trackID=2", 0}}, {{0, {104, 48, 'a'}}}},
        rtp_case{"H265PcmaTcpByOrder", "/h265pcma", true, {{"", 0}, {"", 2}},
                 {{0, {96, 3600, 'v'}}, {2, {8, 160, 'n'}}}},
        rtp_case{"H265G726Udp", "/h265g726", false, {{"trackID=1", 0}, {"trackID=2", 1}},
                 {{0, {96, 3600, 'v'}}, {1, {2, 160, 'a'}}}},
        rtp_case{"H264PcmuUdp", "/h264pcmu", false, {{"trackID=1", 0}, {"trackID=2", 1}},
                 {{0, {96, 3600, 'v'}}, {1, {0, 160, 'n'}}}}),
    [](const testing::TestParamInfo<rtp_case>& i) { return i.param.name; });
