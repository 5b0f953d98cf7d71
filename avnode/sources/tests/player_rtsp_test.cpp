// RTSP sources against GStreamer's RTSP server (a real peer on 127.0.0.1,
// the server script of the libstreamin tests): H.264 and AAC made by ffmpeg
// are decoded on the source's channel and played, or re-multicast as stream
// packets; the client is closed before it is freed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "player_multicast.h"
#include "player_rtsp.h"
#include "sandbox_env.h"
#include "signal_fixture.h"

// Streams a short generated clip from a child RTSP server and checks both ways a SignalSource can
// use it. RtspTest makes the clip, starts RtspServer and waits for its ready line, so a test body
// runs only against a listening server. Each test then sets the source's fields, calls
// PlayNetStream and polls decoder counters, mixer slots or recorded deliveries, since frames
// arrive asynchronously. Each ends by deleting the source itself with standard output captured,
// because what the deletion prints is part of the check.
extern char** environ;

namespace {

// The server runs as a child until its standard input closes.
class RtspServer {
public:
    explicit RtspServer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the write end of its own input pipe, or closing the parent's
        // copy would never give it end of file.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> all{"/usr/bin/python3", GST_SERVER_SCRIPT};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers refer to the strings in all, so that vector must not change until the
        // spawn has returned.
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // The pid is unspecified after a failed spawn. It is set to -1, which the destructor must
        // skip, since kill(-1) signals every process it may reach.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // With the parent's copy of the write end closed, Ready sees end of file as soon as the
        // child dies instead of waiting out its timeout.
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~RtspServer() {
        // Closing the input asks the child to quit, so it comes before the wait. After one second
        // without an exit the child gets SIGTERM and a blocking wait reaps it.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            if (!sigtest::WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 1000)) {
                kill(pid_, SIGTERM);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }
    bool Ready() {
        std::string text;
        char buf[256];
        pollfd p{stdout_, POLLIN, 0};
        // Text is accumulated because the word may be split over two reads. The 15 seconds apply
        // to each poll, not to the whole wait.
        while (text.find("READY") == std::string::npos && poll(&p, 1, 15000) > 0) {
            const ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text.find("READY") != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

class RtspTest : public SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        BringUp();
        // Four seconds at 25 pictures a second give 100 pictures, well above the 30 the tests wait
        // for, with a key picture every 25.
        ASSERT_EQ(nodetest::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                     "testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                                     "-t 4 -c:v libx264 -g 25 -bf 0 -c:a aac -ac 2 /tmp/av.mp4"),
                  0);
        server_.reset(new RtspServer({"8554", "none", "u", "p",
                                      "/live=( filesrc location=/tmp/av.mp4 ! qtdemux name=d d.video_0 ! queue ! "
                                      "h264parse ! rtph264pay name=pay0 pt=96 d.audio_0 ! queue ! aacparse ! "
                                      "rtpmp4gpay name=pay1 pt=97 )"}));
        ASSERT_TRUE(server_->Ready());
    }
    void TearDown() override {
        server_.reset();
        SignalTest::TearDown();
    }
    std::unique_ptr<RtspServer> server_;
};

}  // namespace

TEST_F(RtspTest, FramesAreDecodedAndPlayedOnTheSourcesChannel) {
    auto* s = new SignalSource(1);
    s->m_videoOn = true;
    s->m_audioOn = true;
    // The slot must match the g_stAudioMix index read below.
    s->m_mixSlot = 0;
    Audio().gbAudioMixRun = 1;
    s->m_protocol = "rtsp";
    ASSERT_TRUE(s->PlayNetStream("rtsp://127.0.0.1:8554/live", ""));
    EXPECT_TRUE(sigtest::WaitFor([] { return mpp::sim::VdecCounters(1).decoded >= 30; }, 15000))
        << mpp::sim::VdecCounters(1).decoded;
    EXPECT_EQ(s->m_frameRate, 25);
    EXPECT_EQ(Pipeline().gStreamFrameRate[1], 25);
    EXPECT_EQ(ChnAttr(1).enType, PT_H264);
    EXPECT_EQ(ChnAttr(1).u32PicWidth, 320u);
    EXPECT_EQ(ChnAttr(1).u32PicHeight, 240u);
    EXPECT_TRUE(sigtest::WaitFor([] { return AudioMixer().g_stAudioMix[0].u64Count >= 10; }));
    const AUDIO_INFO_S a = s->GetAudioInfo();
    EXPECT_EQ(a.type, AUDIO_AAC);
    EXPECT_EQ(a.sample, 48000);
    EXPECT_EQ(a.nchannel, 2);
    // Closed before deletion: the disposal has nothing to close.
    EXPECT_TRUE(s->CloseNetStream("rtsp"));
    testing::internal::CaptureStdout();
    delete s;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("close rtsp"), std::string::npos) << out;
    // At 25 pictures a second, a client still running would add about five pictures during the 200
    // ms pause.
    const auto decoded = mpp::sim::VdecCounters(1).decoded;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mpp::sim::VdecCounters(1).decoded, decoded);
}

TEST_F(RtspTest, ReMulticastCarriesVideoAndAudioToTheGroup) {
    auto* s = new SignalSource(2);
    snprintf(s->m_transmit.ip, sizeof(s->m_transmit.ip), "239.6.6.6");
    s->m_transmit.port = 7100;
    ASSERT_TRUE(s->InitTransmit());
    s->m_videoOn = true;
    // Declared before the player, so it is destroyed after it and outlives its callbacks.
    sigtest::RecordingOwner loop;
    player_multicast back;
    // The receiver starts before the source, as multicast packets sent before the join are lost.
    back.play("udp://239.6.6.6:7100", &loop, 3, DATA_TYPE_VIDEO);
    ASSERT_TRUE(s->PlayNetStream("rtsp://127.0.0.1:8554/live", "rtsp"));
    auto counts = [&] {
        int v = 0, a = 0;
        // Any kind other than loop video counts as audio.
        for (const auto& d : loop.Got()) (d.kind == sigtest::Delivery::kLoopVideo ? v : a) += 1;
        return std::make_pair(v, a);
    };
    EXPECT_TRUE(sigtest::WaitFor([&] { return counts().first >= 30 && counts().second >= 30; }, 15000))
        << counts().first << " " << counts().second;
    back.close_();
    const auto got = loop.Got();
    bool keyWithParameterSets = false;
    for (const auto& d : got) {
        if (d.kind == sigtest::Delivery::kLoopVideo) {
            EXPECT_EQ(d.a, 320);
            EXPECT_EQ(d.b, 240);
            EXPECT_EQ(d.codec, VIDEO_H264);
            // Byte 4 follows a four-byte start code; 0x67 & 0x1F is 7, an H.264 sequence parameter
            // set.
            if (d.data.size() > 5 && static_cast<uint8_t>(d.data[4]) == 0x67) keyWithParameterSets = true;
        } else {
            EXPECT_EQ(d.codec, AUDIO_AAC);
            EXPECT_EQ(d.a, 48000);
        }
    }
    EXPECT_TRUE(keyWithParameterSets);
    // Only the newest picture is checked. The upper 16 bits of its word hold the rate: 25 << 16 is
    // 1638400.
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
        if (it->kind == sigtest::Delivery::kLoopVideo) {
            EXPECT_EQ(it->pts >> 16, 25u);  // the measured rate travels in the packets
            break;
        }
    }
    EXPECT_EQ(mpp::sim::VdecCounters(2).decoded, 0u);  // sent, not decoded
    // Played as "rtsp" beside another stored protocol and deleted without a
    // close: the player closes its client before freeing it.
    testing::internal::CaptureStdout();
    delete s;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("close rtsp[wnd:2]"), std::string::npos) << out;
}
