// DESCRIBE of a stream opened with AAC audio, whose description needs the
// first audio frame: a client that asks at once after the stream opens (a
// player started with the node, a recorder started with the source) waits
// for that frame, about 2 s at most, and is offered both tracks; a stream
// whose audio does not come within that time is described with its video
// alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "crtsps.h"
#include "peer_helpers.h"

using namespace peertest;

namespace {

const int kPort = 8554;
const std::string kUrl = "rtsp://127.0.0.1:8554/early";

class Describe : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crtsps_start(kPort), 0); }
    void TearDown() override {
        if (pusher_) pusher_->stop();
        EXPECT_EQ(crtsps_stop(), 0);
    }
    // Opens the stream (video pushed from then on, audio not yet).
    void open() {
        stream_spec spec{"/early", 1, 1};
        spec.audio_pushed = false;
        pusher_.reset(new pusher(spec));
        ASSERT_GT(pusher_->id(), 0);
    }
    std::unique_ptr<pusher> pusher_;
};

TEST_F(Describe, AtOnceAfterTheStreamOpensGetsBothTracks) {
    open();
    rtsp_client c(kPort);
    c.send_text("DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    // The audio encoder's first frame comes after the request.
    pusher_->start_audio();
    std::string d = c.reply(5000);
    ASSERT_EQ(d.substr(0, 15), "RTSP/1.0 200 OK") << d;
    EXPECT_NE(d.find("m=video"), std::string::npos) << d;
    EXPECT_NE(d.find("m=audio"), std::string::npos) << d;
    EXPECT_NE(d.find("a=control:trackID=2"), std::string::npos) << d;
    // Both tracks can be set up (the audio one is not refused).
    std::string s1 = c.request("SETUP " + kUrl + "/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_EQ(s1.substr(0, 15), "RTSP/1.0 200 OK") << s1;
    std::string session = header_value(s1, "Session");
    session = session.substr(0, session.find(';'));
    std::string s2 = c.request("SETUP " + kUrl + "/trackID=2 RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                               "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    EXPECT_EQ(s2.substr(0, 15), "RTSP/1.0 200 OK") << s2;
}

TEST_F(Describe, AudioThatDoesNotComeIsLeftOutAfterTheWait) {
    open();
    rtsp_client c(kPort);
    const auto t0 = std::chrono::steady_clock::now();
    // A request sent behind the DESCRIBE is answered after it.
    c.send_text("DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    std::string d = c.reply(6000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(d.substr(0, 15), "RTSP/1.0 200 OK") << d;
    EXPECT_EQ(header_value(d, "CSeq"), "1");
    EXPECT_NE(d.find("m=video"), std::string::npos) << d;
    EXPECT_EQ(d.find("m=audio"), std::string::npos) << d;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1900);
    EXPECT_EQ(header_value(c.reply(), "CSeq"), "2");
    // A client that leaves meanwhile costs nothing: its answer goes nowhere.
    {
        rtsp_client gone(kPort);
        gone.send_text("DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    }
    rtsp_client next(kPort);
    EXPECT_EQ(header_value(next.request("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"), "CSeq"), "9");
}

}  // namespace
