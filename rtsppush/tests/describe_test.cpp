// DESCRIBE of a stream opened with AAC audio, whose description needs its
// first audio frame: a client that asks before that frame (at once after
// the stream opens, or while an encoder's audio starts late after its
// video) waits for it, about 2 s at most from its request, and is offered
// both tracks.
#include <gtest/gtest.h>

#include <memory>

#include "crtsps.h"
#include "testkit.h"

using namespace rptest;

namespace {

constexpr int kPort = 554;
const std::string kUrl = "rtsp://127.0.0.1:554/0";

class Describe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, crtsps_start(kPort, nullptr, nullptr));
        int params[2] = {1, 48000};
        ASSERT_EQ(0, crtsps_openstream(VIDEO_TYPE_H264, AUDIO_TYPE_AAC, "/0", params));
        // The video from now on, the audio when the test says.
        pusher_.reset(new Pusher(0, 1, 1, "audio.aac", false));
    }
    void TearDown() override {
        pusher_.reset();
        crtsps_stop();
    }
    static std::string describe(RtspClient& c) {
        c.send("DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        return c.reply(6000);
    }
    // Both tracks described and set up.
    static void expectBothTracks(RtspClient& c, const std::string& d) {
        ASSERT_EQ("RTSP/1.0 200 OK", statusLine(d)) << d;
        EXPECT_NE(std::string::npos, d.find("m=video")) << d;
        EXPECT_NE(std::string::npos, d.find("m=audio 0 RTP/AVP 97\r\n")) << d;
        std::string s1 = c.request("SETUP " + kUrl + "/track1 RTSP/1.0\r\nCSeq: 2\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        ASSERT_EQ("RTSP/1.0 200 OK", statusLine(s1)) << s1;
        std::string session = headerValue(s1, "Session");
        session = session.substr(0, session.find(';'));
        std::string s2 = c.request("SETUP " + kUrl + "/track2 RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                                   "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
        EXPECT_EQ("RTSP/1.0 200 OK", statusLine(s2)) << s2;
    }
    std::unique_ptr<Pusher> pusher_;
};

TEST_F(Describe, AtOnceAfterTheStreamOpensGetsBothTracks) {
    RtspClient c(kPort);
    c.send("DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    pusher_->startAudio();  // the first audio frame comes after the request
    expectBothTracks(c, c.reply(6000));
}

// An encoder whose audio starts long after its video: a client that asked
// meanwhile is described the video alone once its wait is over; one that
// asks later, as the audio starts, gets both.
TEST_F(Describe, ALateJoinerWaitsForAudioThatStartsLate) {
    RtspClient early(kPort);
    const std::string e = describe(early);
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(e)) << e;
    EXPECT_EQ(std::string::npos, e.find("m=audio")) << e;
    RtspClient late(kPort);
    late.send("DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    pusher_->startAudio();
    expectBothTracks(late, late.reply(6000));
}

}  // namespace
