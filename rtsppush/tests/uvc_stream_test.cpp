// HiUVC end to end in the sandbox: the simulated USB camera -> JPEG decoder
// -> scaler -> H.264/H.265 and JPEG encoders of the media platform, read
// back by real peers: ffprobe over RTSP from the push server, a multicast
// receiver on eth0 whose reassembled streams ffprobe reads, and snapshot
// pictures that decode. Also the encoders' fit to the camera, a stalled and
// an unplugged camera, control-side changes and the teardown.
#include "crtsps.h"
#include "proc_view.h"
#include "push_common.h"
#include "slow_machine.h"
#include "uvc_fixture.h"
#include "uvc_stream.h"

namespace {

using uvctest::bytes;
using uvctest::Contains;
using uvctest::Probe;
using uvctest::Receiver;
using uvctest::WaitUntil;

MCAST_STREAM_PARAM_S Target(bool enable, const char* ip, uint32_t port) {
    MCAST_STREAM_PARAM_S t;
    memset(&t, 0, sizeof t);
    t.bEnable = enable;
    snprintf(t.szIpAddr, sizeof t.szIpAddr, "%s", ip);
    t.u32Port = port;
    return t;
}

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Frames from the first key frame on, as one elementary stream.
bytes FromFirstKey(const std::vector<uvctest::Frame>& frames) {
    bytes out;
    bool key = false;
    for (const auto& f : frames) {
        key = key || (f.head.flags & kStreamFlagKey);
        if (key)
            out.insert(out.end(), f.data.begin(), f.data.end());
    }
    return out;
}

class UvcTest : public uvctest::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        board::CameraConfig cam;
        cam.sizes = {{640, 480}, {320, 240}};
        board::SetCamera(cam);
        settings_.stream[1].u32Width = 320;
        settings_.stream[1].u32Height = 240;
    }
    void TearDown() override {
        uvc_.reset();
        SetMediaRtspTable(nullptr);  // the last holder: streams closed, server stopped
        EXPECT_TRUE(ThreadsBack()) << "threads left: " << rptest::threadCount() << " of " << baseline_threads_;
        PlatformFixture::TearDown();
    }

    // As avnode's start-up does in USB-camera mode.
    void Start(const MCAST_STREAM_PARAM_S& main = Target(false, "0.0.0.0", 0),
               const MCAST_STREAM_PARAM_S& sub = Target(false, "0.0.0.0", 0),
               const MCAST_STREAM_PARAM_S& snap = Target(false, "0.0.0.0", 0)) {
        uvc_ = std::make_unique<HiUVC>("/dev/video0", 63, 0, 0, 1, 3, settings_);
        uvc_->SetVencMcastStreamParam(0, main);
        uvc_->SetVencMcastStreamParam(1, sub);
        uvc_->SetVencMcastStreamParam(2, snap);
        ASSERT_EQ(uvc_->StartUVCLoop(), 0);
        EXPECT_EQ(uvc_->StartUVCLoop(), 0) << "a second start does nothing";
    }

    static bool EncoderUp(VENC_CHN chn, VENC_CHN_ATTR_S* attr = nullptr) {
        VENC_CHN_ATTR_S a;
        const bool up = HI_MPI_VENC_GetChnAttr(chn, &a) == HI_SUCCESS;
        if (up && attr)
            *attr = a;
        return up;
    }
    static bool EncoderExists(VENC_CHN chn) { return EncoderUp(chn); }
    // The camera loop starts the stream's encoder and then closes and opens
    // its RTSP stream again (a DESCRIBE in between finds no stream): true
    // once the stream is open the second time.
    bool WaitRtspReopened(int wnd) {
        const std::string open = "<server_rtsp> [wnd:" + std::to_string(wnd) + "] crtsps open succeed.";
        return WaitUntil([&] { return Count(Log(), open) >= 2; }, 5000);
    }

    HiUVC::Settings settings_ = uvctest::DefaultSettings();
    std::unique_ptr<HiUVC> uvc_;
};

// ---- Streams out ---------------------------------------------------------------

struct Codecs {
    const char* name;
    const char* main_type;  // the main stream's payload type
    const char* main_codec;  // as ffprobe names it
    const char* main_format;
};

void PrintTo(const Codecs& c, std::ostream* os) { *os << c.name; }

class UvcStreamsTest : public UvcTest, public ::testing::WithParamInterface<Codecs> {};

TEST_P(UvcStreamsTest, RtspAndMulticastCarryTheCamera) {
    const Codecs& c = GetParam();
    settings_.stream[0].u32Payload = static_cast<uint32_t>(std::stoul(c.main_type));
    Receiver rx_main("239.10.0.1", 5000), rx_sub("239.10.0.2", 5002), rx_snap("239.10.0.3", 5004);
    ASSERT_TRUE(rx_main.joined() && rx_sub.joined() && rx_snap.joined());
    Start(Target(true, "239.10.0.1", 5000), Target(true, "239.10.0.2", 5002), Target(true, "239.10.0.3", 5004));
    EXPECT_TRUE(Contains(Log(), "rtsp://ip/0"));
    EXPECT_TRUE(Contains(Log(), "<server_rtsp> [wnd:1] crtsps open succeed."));

    // Each stream is collected from its first datagram on until it holds
    // the frames looked at below: a software H.265 encoder is slow to start
    // and slow to go on on a busy machine (a sanitizer build beside another
    // one sent 8 frames in 6 s).
    const int first_within = nodetest::Scaled(20000);
    const int bound = nodetest::Scaled(30000);
    auto collect = [&](Receiver& rx, size_t need, bool snaps, int* ms) {
        std::vector<bytes> got = rx.Collect(1000, first_within);
        const auto t0 = std::chrono::steady_clock::now();
        auto held = [&] { return snaps ? uvctest::ReassembleSnaps(got).size() : uvctest::Reassemble(got).size(); };
        while (held() < need && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(bound)) {
            const std::vector<bytes> more = rx.Collect(1000);
            got.insert(got.end(), more.begin(), more.end());
        }
        *ms = 1000 + static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - t0).count());
        return got;
    };
    std::vector<bytes> got_main, got_sub, got_snap;
    int main_ms = 0, sub_ms = 0, snap_ms = 0;
    std::thread t1([&] { got_main = collect(rx_main, 20, false, &main_ms); });
    std::thread t2([&] { got_sub = collect(rx_sub, 20, false, &sub_ms); });
    got_snap = collect(rx_snap, 10, true, &snap_ms);
    t1.join();
    t2.join();

    int bad = 0;
    const auto main_frames = uvctest::Reassemble(got_main, &bad);
    EXPECT_EQ(bad, 0);
    ASSERT_GE(main_frames.size(), 20u);
    for (size_t i = 0; i < main_frames.size(); ++i) {
        const STREAM_PACKET_HEAD_S& h = main_frames[i].head;
        EXPECT_EQ(+h.width, 640);
        EXPECT_EQ(+h.height, 480);
        EXPECT_EQ(+h.frame_rate, 25) << "the camera's rate";
        EXPECT_EQ((h.flags & kStreamFlagH265) != 0, std::string(c.main_type) == "265");
        if (i > 0) {
            EXPECT_EQ(static_cast<uint8_t>(main_frames[i - 1].head.frame_cnt + 1), h.frame_cnt);
        }
    }
    uvctest::WriteBytes("/tmp/main.es", FromFirstKey(main_frames));
    EXPECT_EQ(Probe(std::string("-f ") + c.main_format + " /tmp/main.es"), std::string(c.main_codec) + ",640,480");

    const auto sub_frames = uvctest::Reassemble(got_sub, &bad);
    EXPECT_EQ(bad, 0);
    ASSERT_GE(sub_frames.size(), 20u);
    EXPECT_EQ(sub_frames[0].head.flags & kStreamFlagH265, 0);
    uvctest::WriteBytes("/tmp/sub.es", FromFirstKey(sub_frames));
    EXPECT_EQ(Probe("-f h264 /tmp/sub.es"), "h264,320,240");

    const auto pictures = uvctest::ReassembleSnaps(got_snap);
    ASSERT_GE(pictures.size(), 10u);
    EXPECT_LE(pictures.size(), static_cast<size_t>(snap_ms / 50 + 10)) << "at most 20 a second";
    uvctest::WriteBytes("/tmp/snap.jpg", pictures.back());
    EXPECT_EQ(Probe("/tmp/snap.jpg"), "mjpeg,320,180");

    EXPECT_EQ(Probe("rtsp://127.0.0.1:554/0", "-rtsp_transport tcp"), std::string(c.main_codec) + ",640,480");
    EXPECT_EQ(Probe("rtsp://127.0.0.1:554/1", "-rtsp_transport udp"), "h264,320,240");
}

INSTANTIATE_TEST_SUITE_P(Cases, UvcStreamsTest,
                         ::testing::Values(Codecs{"h264_main", "96", "h264", "h264"},
                                           Codecs{"h265_main", "265", "hevc", "hevc"}),
                         [](const ::testing::TestParamInfo<Codecs>& i) { return std::string(i.param.name); });

// The camera's frames go out with their own times (when the camera took
// them), one time each even when the encoder hands several over at once
// (here: while the pusher is held up), and its RTSP streams announce only
// their video: no audio is ever pushed to them.
TEST_F(UvcTest, RtspFramesCarryTheirCaptureTimesAndOnlyVideo) {
    Start();
    const std::string url = "rtsp://127.0.0.1:554/0";
    // The stream is opened again when the camera's session starts its encoders.
    std::unique_ptr<rptest::RtspClient> client;
    std::string d;
    for (int i = 0; i < 50 && rptest::statusLine(d) != "RTSP/1.0 200 OK"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 0 : 200));
        client = std::make_unique<rptest::RtspClient>(554);
        d = client->request(rptest::req("DESCRIBE", url, 1), 10000);
    }
    rptest::RtspClient& c = *client;
    ASSERT_EQ(rptest::statusLine(d), "RTSP/1.0 200 OK") << d;
    EXPECT_EQ(d.find("m=audio"), std::string::npos) << d;
    EXPECT_NE(d.find("m=video"), std::string::npos) << d;
    std::string setup = c.request(rptest::req("SETUP", url + "/track1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    std::string session = rptest::headerValue(setup, "Session");
    session = session.substr(0, session.find(';'));
    ASSERT_EQ(rptest::statusLine(c.request(rptest::req("PLAY", url, 3, "Session: " + session + "\r\n"))),
              "RTSP/1.0 200 OK");
    std::string stream = c.drain(500);
    for (int i = 0; i < 3; ++i) {
        {
            // Frames pile up in the encoder while the pushing thread waits.
            rtsppush::MutexHolder hold(&rtsppush::mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        stream += c.drain(500);
    }
    // A slow machine's encoder (a software one here) may give fewer frames
    // in that time: read on until there are enough to judge.
    std::vector<uint32_t> times;  // one per frame
    const auto until = std::chrono::steady_clock::now() + nodetest::Scaled(std::chrono::milliseconds(10000));
    for (;;) {
        times.clear();
        for (const auto& p : rptest::parseInterleaved(stream))
            if (p.marker)
                times.push_back(p.ts);
        if (times.size() >= 30u || std::chrono::steady_clock::now() > until) break;
        stream += c.drain(200);
    }
    ASSERT_GE(times.size(), 30u);
    int close = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        const int32_t step = static_cast<int32_t>(times[i] - times[i - 1]);
        EXPECT_GT(step, 0) << "frame " << i;
        if (step < 900)
            ++close;  // less than 10 ms after the one before, at 25 frames a second
    }
    EXPECT_LE(close, 3);
}

// ---- Encoders fitted to the camera -------------------------------------------------

TEST_F(UvcTest, EncodersFitTheCameraSizeAndRate) {
    board::CameraConfig cam;
    cam.sizes = {{640, 480}};
    cam.max_rate = 15;
    board::SetCamera(cam);
    settings_.stream[1].u32Width = 960;
    settings_.stream[1].u32Height = 540;
    Start();
    ASSERT_TRUE(WaitUntil([] { return EncoderExists(0) && EncoderExists(1) && EncoderExists(3); }, 5000));
    EXPECT_TRUE(WaitLog("/dev/video0: set v4l2_format width:1280 height:720 failed! use default width:640 height:480",
                        1000));
    EXPECT_TRUE(Contains(Log(), "/dev/video0: set v4l2 frame_rate:25 failed!use default frame_rate: 15"));
    EXPECT_TRUE(Contains(Log(), "/dev/video0: source width:640, height:480, rate:15"));

    const auto m = uvc_->GetStreamParam(0), s = uvc_->GetStreamParam(1);
    const auto snap = uvc_->GetSnapParam();
    EXPECT_EQ(std::make_tuple(m.u32Width, m.u32Height, m.u32SrcFrmRate, m.u32DstFrmRate),
              std::make_tuple(640u, 480u, 15u, 15u));
    EXPECT_EQ(std::make_tuple(s.u32Width, s.u32Height, s.u32DstFrmRate), std::make_tuple(640u, 480u, 15u));
    EXPECT_EQ(std::make_tuple(snap.u32Width, snap.u32Height, snap.u32FrmRate), std::make_tuple(320u, 180u, 15u));

    VENC_CHN_ATTR_S a;
    ASSERT_TRUE(EncoderUp(0, &a));
    EXPECT_EQ(a.stVeAttr.enType, PT_H264);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicWidth, 640u);
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32MaxPicWidth, 1920u);
    EXPECT_EQ(a.stRcAttr.enRcMode, VENC_RC_MODE_H264CBR);
    EXPECT_EQ(a.stRcAttr.stAttrCbr.u32BitRate, 15000u);
    EXPECT_EQ(a.stRcAttr.stAttrCbr.u32Gop, 10u);
    EXPECT_EQ(a.stRcAttr.stAttrCbr.fr32DstFrmRate, 15u);
    ASSERT_TRUE(EncoderUp(1, &a));
    EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicHeight, 480u);
    EXPECT_EQ(a.stRcAttr.stAttrCbr.u32BitRate, 4000u);
    ASSERT_TRUE(EncoderUp(3, &a));
    EXPECT_EQ(a.stVeAttr.enType, PT_JPEG);
    EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicWidth, 320u);
    EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicHeight, 180u);
    VENC_PARAM_JPEG_S q;
    ASSERT_EQ(HI_MPI_VENC_GetJpegParam(3, &q), HI_SUCCESS);
    EXPECT_EQ(q.u32Qfactor, 50u);
    VENC_FRAME_RATE_S r;
    ASSERT_EQ(HI_MPI_VENC_GetFrameRate(3, &r), HI_SUCCESS);
    EXPECT_EQ(r.s32SrcFrmRate, 15);
    EXPECT_EQ(r.s32DstFrmRate, 15);
}

TEST_F(UvcTest, DisabledStreamsStayStopped) {
    settings_.stream[1].u32Enable = 0;
    settings_.snap.u32Enable = 0;
    Receiver rx_snap("239.10.0.3", 5004);
    Start(Target(false, "0.0.0.0", 0), Target(false, "0.0.0.0", 0), Target(true, "239.10.0.3", 5004));
    ASSERT_TRUE(WaitUntil([] { return EncoderExists(0); }, 5000));
    EXPECT_TRUE(rx_snap.Collect(1000).empty());
    EXPECT_FALSE(EncoderExists(1));
    EXPECT_FALSE(EncoderExists(3));
    std::vector<std::vector<int64_t>> disabled;
    for (const auto& call : mpp::sim::CallsNamed("HI_MPI_VPSS_DisableChn"))
        disabled.push_back(call.args);
    EXPECT_NE(std::find(disabled.begin(), disabled.end(), std::vector<int64_t>{0, 1}), disabled.end());
    EXPECT_NE(std::find(disabled.begin(), disabled.end(), std::vector<int64_t>{0, 2}), disabled.end());
    ASSERT_TRUE(WaitRtspReopened(0));
    EXPECT_EQ(Probe("rtsp://127.0.0.1:554/0", "-rtsp_transport tcp"), "h264,640,480");
}

// ---- The camera comes and goes ------------------------------------------------------

TEST_F(UvcTest, StalledAndUnpluggedCameraIsReopenedAtItsGrantedSize) {
    Receiver rx("239.10.0.1", 5000);
    Start(Target(true, "239.10.0.1", 5000));
    // From the first datagram: the encoder's start takes its time on a busy machine.
    ASSERT_FALSE(uvctest::Reassemble(rx.Collect(1500, nodetest::Scaled(20000))).empty());

    board::CameraConfig cam = board::Camera();
    cam.stalled = true;
    board::SetCamera(cam);
    EXPECT_TRUE(WaitLog("/dev/video0: get uvc stream time out", 4000));
    EXPECT_TRUE(WaitLog("/dev/video0: GetFrame error", 1000));

    cam.stalled = false;
    cam.present = false;
    board::SetCamera(cam);
    EXPECT_TRUE(WaitLog("/dev/video0: open device failed, retry after 2 sec", 4000));
    rx.Collect(300);
    EXPECT_TRUE(rx.Collect(500).empty()) << "no camera, no frames";

    // The camera comes back offering a size that a first request for
    // 1280 x 720 would get; the reconnect asks for what it was granted.
    cam.present = true;
    cam.sizes = {{1280, 720}, {640, 480}};
    board::SetCamera(cam);
    std::vector<uvctest::Frame> frames;
    ASSERT_TRUE(WaitUntil(
        [&] {
            frames = uvctest::Reassemble(rx.Collect(500));
            return frames.size() >= 3;
        },
        8000));
    EXPECT_EQ(+frames.back().head.width, 640);
    EXPECT_EQ(+frames.back().head.height, 480);
    EXPECT_EQ(uvc_->Capture().width, 640u);
}

TEST_F(UvcTest, DestroyedWhileNoCameraIsAttached) {
    board::CameraConfig cam;
    cam.present = false;
    board::SetCamera(cam);
    Start(Target(true, "239.10.0.1", 5000));
    EXPECT_TRUE(WaitLog("open device failed, retry after 2 sec", 3000));
    EXPECT_FALSE(EncoderExists(0));
    // The three threads in their waits first (a busy machine may start one
    // late, and the destruction then waits for its start, not its wait):
    // the loop in its retry pause, the stream threads in their polls.
    EXPECT_TRUE(nodetest::WaitFor(
        [] {
            for (const char* name : {"uvc-loop", "uvc-venc", "uvc-snap"}) {
                const pid_t tid = nodetest::ThreadWithName(name);
                if (tid < 0 || !nodetest::SleepsIn(tid) || nodetest::WaitChannel(tid).find("futex") != std::string::npos)
                    return false;
            }
            return true;
        },
        10000));
    const auto t0 = std::chrono::steady_clock::now();
    uvc_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, nodetest::Scaled(std::chrono::milliseconds(1500)));
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "[doLoop] pthread exit")) << log;
    EXPECT_TRUE(Contains(log, "[GetVenc] pthread exit")) << log;
    EXPECT_TRUE(Contains(log, "[GetSnap] pthread exit")) << log;
}

// A camera that opens but fails its set-up (its driver grants one buffer)
// is tried again after a pause, not in a tight loop.
TEST_F(UvcTest, RefusingCameraIsRetriedAfterAPause) {
    board::CameraConfig cam = board::Camera();
    cam.max_buffers = 1;
    board::SetCamera(cam);
    Start();
    EXPECT_TRUE(WaitLog("/dev/video0: InitDevice failed", 2000));
    const auto first = std::chrono::steady_clock::now();
    // The second try comes after the pause (2 s), not at once.
    EXPECT_TRUE(WaitUntil([this] { return Count(Log(), "/dev/video0: InitDevice failed") >= 2; }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1900));
    EXPECT_EQ(Count(Log(), "/dev/video0: InitDevice failed"), 2);
    EXPECT_TRUE(Contains(Log(), "InitMmap error! error code:-9995"));
    EXPECT_FALSE(EncoderExists(0));
    cam.max_buffers = 4;
    board::SetCamera(cam);
    EXPECT_TRUE(WaitUntil([] { return EncoderExists(0); }, 5000));
}

TEST_F(UvcTest, BothStreamsDisabledSendNothingAndStillEnd) {
    settings_.stream[0].u32Enable = 0;
    settings_.stream[1].u32Enable = 0;
    Receiver rx_main("239.10.0.1", 5000), rx_sub("239.10.0.2", 5002);
    Start(Target(true, "239.10.0.1", 5000), Target(true, "239.10.0.2", 5002));
    EXPECT_TRUE(WaitUntil([] { return EncoderExists(3); }, 5000)) << "the snapshots still run";
    EXPECT_TRUE(rx_main.Collect(1000).empty());
    EXPECT_TRUE(rx_sub.Collect(200).empty());
    EXPECT_FALSE(EncoderExists(0));
    EXPECT_FALSE(EncoderExists(1));
    const auto t0 = std::chrono::steady_clock::now();
    uvc_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, nodetest::Scaled(std::chrono::milliseconds(1500)));
    EXPECT_TRUE(Contains(Log(), "[GetVenc] pthread exit"));
}

// ---- Control-side changes -----------------------------------------------------------

TEST_F(UvcTest, NewMulticastTargetIsJoinedAtTheNextFrame) {
    Receiver rx_a("239.10.1.1", 5100), rx_b("239.10.1.2", 5102);
    Start(Target(true, "239.10.1.1", 5100));
    ASSERT_FALSE(uvctest::Reassemble(rx_a.Collect(1500)).empty());
    EXPECT_TRUE(rx_b.Collect(200).empty());
    uvc_->SetVencMcastStreamParam(0, Target(true, "239.10.1.2", 5102));
    EXPECT_FALSE(uvctest::Reassemble(rx_b.Collect(1500)).empty());
    rx_a.Collect(100);
    EXPECT_TRUE(rx_a.Collect(500).empty());
    uvc_->SetVencMcastStreamParam(0, Target(false, "239.10.1.2", 5102));
    rx_b.Collect(200);
    EXPECT_TRUE(rx_b.Collect(500).empty()) << "multicast off";
    // An address text without its NUL is taken up to 23 characters.
    MCAST_STREAM_PARAM_S t = Target(true, "", 5102);
    memset(t.szIpAddr, '7', sizeof t.szIpAddr);
    uvc_->SetVencMcastStreamParam(1, t);
    EXPECT_EQ(std::string(uvc_->GetStreamParam(1).szMcastIp), std::string(23, '7'));
    uvc_->SetVencMcastStreamParam(5, Target(true, "239.10.1.9", 1));  // no such stream: ignored
    EXPECT_EQ(std::string(uvc_->GetSnapParam().szMcastIp), "0.0.0.0");
}

// A control command that turns the main stream into H.265 (stop, new
// record, start): the RTSP stream is reopened as H.265.
TEST_F(UvcTest, RestartWithAnotherCodecReopensTheRtspStreamWithIt) {
    Receiver rx("239.10.0.1", 5000);
    Start(Target(true, "239.10.0.1", 5000));
    ASSERT_TRUE(WaitRtspReopened(0));
    EXPECT_EQ(Probe("rtsp://127.0.0.1:554/0", "-rtsp_transport tcp"), "h264,640,480");
    EXPECT_EQ(uvc_->VencChnStop(0), 0);
    VENC_INFO_S info{265, 0, 1920, 1080, 320, 240, 2, 10, 3000, 0, 25, 25, 0};
    uvc_->SetVencStreamParam(0, info);
    EXPECT_EQ(uvc_->VencChnStart(0), 0);
    EXPECT_TRUE(Contains(Log(), "<server_rtsp> [wnd:0] crtsps close succeed."));
    EXPECT_EQ(Probe("rtsp://127.0.0.1:554/0", "-rtsp_transport tcp"), "hevc,320,240");
    rx.Collect(300);
    const auto frames = uvctest::Reassemble(rx.Collect(1000));
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.back().head.flags & kStreamFlagH265, 0);
    EXPECT_EQ(+frames.back().head.width, 320);
    EXPECT_EQ(uvc_->VencChnStop(7), -1);
    EXPECT_EQ(uvc_->VencChnStart(2), -1) << "the snapshot starts with VencSnapStart";
}

// The snapshot size changed while it runs; a size the encoder refuses
// (0 x 360, as a command giving only the height makes it) keeps the old
// one instead of stopping the snapshots.
TEST_F(UvcTest, SnapshotSizeChangesWhileRunning) {
    Receiver rx("239.10.0.3", 5004);
    Start(Target(false, "0.0.0.0", 0), Target(false, "0.0.0.0", 0), Target(true, "239.10.0.3", 5004));
    auto last_picture = [&] {
        std::vector<bytes> pictures;
        WaitUntil(
            [&] {
                pictures = uvctest::ReassembleSnaps(rx.Collect(400));
                return pictures.size() >= 2;
            },
            5000);
        if (pictures.empty())
            return std::string("no picture");
        uvctest::WriteBytes("/tmp/snap.jpg", pictures.back());
        return Probe("/tmp/snap.jpg");
    };
    EXPECT_EQ(last_picture(), "mjpeg,320,180");
    EXPECT_NE(uvc_->SetVencJpegSize(hiSIZE_S{0, 360}), 0);
    EXPECT_TRUE(Contains(Log(), "HI35xx_COMM_VENC_SetJpegSize failed! err: 0x"));
    rx.Collect(200);
    EXPECT_EQ(last_picture(), "mjpeg,320,180");
    EXPECT_EQ(uvc_->SetVencJpegSize(hiSIZE_S{480, 270}), 0);
    rx.Collect(200);
    EXPECT_EQ(last_picture(), "mjpeg,480,270");
    EXPECT_EQ(uvc_->SetVencJpegQuality(90), 0);
    EXPECT_EQ(uvc_->SetVencFrmRate(10), 0);
    EXPECT_EQ(uvc_->SetVencFrmRate(60), -1) << "above the camera's rate";
    EXPECT_TRUE(Contains(Log(), "HI_MPI_VENC_SetFrameRate[3] err 0x"));
}

// The control side restarts the encoders while the senders take their
// frames: no frame is read from an encoder that is going away.
TEST_F(UvcTest, EncoderRestartsWhileStreaming) {
    Receiver rx("239.10.0.1", 5000);
    Start(Target(true, "239.10.0.1", 5000));
    ASSERT_TRUE(WaitUntil([] { return EncoderExists(0); }, 5000));
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(uvc_->VencChnStop(i % 2), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 3)));
        EXPECT_EQ(uvc_->VencChnStart(i % 2), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    rx.Collect(300);
    const auto frames = uvctest::Reassemble(rx.Collect(1500));
    ASSERT_FALSE(frames.empty());
    uvctest::WriteBytes("/tmp/main.es", FromFirstKey(frames));
    EXPECT_EQ(Probe("-f h264 /tmp/main.es"), "h264,640,480");
}

// ---- The RTSP server and its stream table --------------------------------------------

TEST_F(UvcTest, ExistingStreamTableIsUsedAndItsSlotsReopened) {
    ASSERT_EQ(crtsps_start(554, nullptr, nullptr), 0);
    auto table = std::make_shared<server_rtsp>();
    table->stream_num = 2;
    for (int i = 0; i < 2; ++i) {
        table->audio_type[i] = 1;
        ASSERT_GE(table->OpenStream(i), 0);
    }
    SetMediaRtspTable(table);
    table.reset();
    const std::string before = Log();
    uvc_ = std::make_unique<HiUVC>("/dev/video0", 63, 0, 0, 1, 3, settings_);
    std::string after = Log().substr(before.size());
    EXPECT_FALSE(Contains(after, "rtsp://ip/0")) << after;
    EXPECT_FALSE(Contains(after, "crtsps open")) << after;
    ASSERT_EQ(uvc_->StartUVCLoop(), 0);
    ASSERT_TRUE(WaitLog("<server_rtsp> [wnd:1] crtsps close succeed.", 5000));
    EXPECT_TRUE(WaitLog("<server_rtsp> [wnd:0] crtsps close succeed.", 1000));
    EXPECT_EQ(Count(Log(), "<server_rtsp> [wnd:1] crtsps open succeed."), 2);
    EXPECT_EQ(Probe("rtsp://127.0.0.1:554/1", "-rtsp_transport tcp"), "h264,320,240");
}

TEST_F(UvcTest, AuthenticatedServerShowsTheUserNeverThePassword) {
    settings_.rtsp_auth = true;
    settings_.rtsp_user = "admin";
    settings_.rtsp_password = "Pa55-w0rd";
    Start();
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "rtsp://admin@ip/0")) << log;
    EXPECT_FALSE(Contains(log, "Pa55-w0rd")) << log;
    ASSERT_TRUE(WaitRtspReopened(0));
    rptest::RtspClient client(554);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(rptest::statusLine(client.request(rptest::req("DESCRIBE", "rtsp://127.0.0.1:554/0", 1))),
              "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(Probe("rtsp://admin:Pa55-w0rd@127.0.0.1:554/0", "-rtsp_transport tcp"), "h264,640,480");
}

}  // namespace
