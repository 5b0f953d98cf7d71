// Sources on the wall: pictures of four slices, as hardware encoders send
// them, from each kind of source into a window of the composed output,
// decoded in frame mode (the default): GStreamer's RTSP server with H.264
// and H.265, stream packets on a multicast group, and an MPEG program
// stream in RTP. Every snapshot of the window must be a picture of the
// stream as ffmpeg decodes it, scaled to the window, block by block
// (picture_match.h); a picture decoded from one slice of each frame with
// the rest left over from earlier ones is not.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gst_server.h"
#include "hi_lowlatency.h"
#include "picture_match.h"
#include "proc_view.h"
#include "ps_over_rtp.h"
#include "rtp_kit.h"
#include "signal_fixture.h"
#include "udpsocket.h"
#include "wnd_info.h"

namespace {

// The window the source is shown in, and the size of its pictures.
constexpr hiRECT_S kWindow{960, 0, 960, 540};
constexpr int kWidth = 640, kHeight = 360;
// Snapshots after the first that must show whole pictures too.
constexpr int kSnapshots = 4;

class SourceWallTest : public SignalTest {
protected:
    void SetUp() override {
        SignalTest::SetUp();
        char tmpl[] = "/tmp/wall-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        Settings().gOsdMaxWidth = 2048;
        Settings().gOsdMaxHeight = 300;
        Display().is_finishthd = 0;
        BringUp();
        memset(Display().vpss_attach_pool, 0xFF, sizeof Display().vpss_attach_pool);
        // The output and the display compose on the processor here: the
        // board clock at a quarter of real time, no call recording.
        mpp::sim::SetRecording(false);
        board::SetSpeed(0.25);
        WND_INFO_S w;
        w.s32VdChn = kChn;
        w.stDest = kWindow;
        w.stCrop = {0, 0, 1920, 1080};
        WND_INFO_MAP table;
        table[0] = w;
        CopyWindowTable(table);
        is_newcmd = 1;
        WindowsChanged(kWndJson) = true;
        display_ = std::thread([] { LowLatencyShowRun(); });
    }
    void TearDown() override {
        source_.reset();
        if (display_.joinable()) {
            Display().is_finishthd = 1;
            display_.join();
            EXPECT_TRUE(WaitDisplayThreads(5000));
        }
        board::SetSpeed(1);
        Singleton<HimppMaster>::getInstance()->Destroy();
        (void)!chdir("/");
        nodetest::RunShell("rm -rf " + dir_);
        SignalTest::TearDown();
    }

    void Play(const std::string& url, const std::string& protocol) {
        source_.reset(new SignalSource(kChn));
        source_->m_videoOn = true;
        ASSERT_TRUE(source_->PlayNetStream(url, protocol));
    }

    // The window until it shows a picture of the stream, then kSnapshots
    // more snapshots a few output frames apart: each a whole picture of
    // the stream, and not all the same one (the pictures go on).
    void ExpectWholePictures(const std::vector<picmatch::Picture>& refs) {
        ASSERT_GT(refs.size(), 10u);
        picmatch::Match m;
        const bool shown = nodetest::WaitFor(
            [&] {
                m = picmatch::Best(picmatch::Window(0, kWindow), refs);
                return m.ok();
            },
            60000);
        mpp::sim::WritePng(Display().stVoFrmInfo[VFRM_OUTPUT], "/tmp/wall-first.png");
        ASSERT_TRUE(shown) << m.Text();
        std::vector<int> frames{m.frame};
        const long dropped = nodetest::UdpReceiveDrops();
        for (int i = 0; i < kSnapshots; ++i) {
            mpp::sim::VoWaitFrames(0, mpp::sim::VoFrameCount(0) + 3, nodetest::Scaled(10000));
            m = picmatch::Best(picmatch::Window(0, kWindow), refs);
            if (!m.ok()) mpp::sim::WritePng(Display().stVoFrmInfo[VFRM_OUTPUT], "/tmp/wall-broken.png");
            // A datagram a busy machine dropped takes a picture with it, and
            // the pictures after it refer to one the decoder never had until
            // the next key picture: not the source's fault.
            const long lost = nodetest::UdpReceiveDrops() - dropped;
            if (!m.ok() && lost > 0)
                GTEST_SKIP() << lost << " datagrams dropped by the receivers; snapshot " << i + 1 << ": " << m.Text();
            EXPECT_TRUE(m.ok()) << "snapshot " << i + 1 << ": " << m.Text() << " (no datagram dropped)";
            frames.push_back(m.frame);
        }
        EXPECT_NE(*std::min_element(frames.begin(), frames.end()), *std::max_element(frames.begin(), frames.end()));
    }

    static constexpr unsigned kChn = 1;
    std::string dir_;
    std::thread display_;
    std::unique_ptr<SignalSource> source_;
};

// A stream of pictures of four slices, made by ffmpeg (moving test
// pattern, 25 fps, a key picture a second, no B-frames).
std::string MakeStream(const std::string& path, bool h265, int seconds) {
    const std::string enc = h265 ? "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25:bframes=0:slices=4"
                                 : "-c:v libx264 -preset veryfast -g 25 -bf 0 -x264-params slices=4";
    const int rc = nodetest::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                                      std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25 -t " +
                                      std::to_string(seconds) + " " + enc + " -f " + (h265 ? "hevc " : "h264 ") + path);
    return rc == 0 ? kit::read_file(path) : std::string();
}

// Slices a picture, counted in the first access unit after the first one.
size_t SlicesOfAPicture(const std::string& annexb, bool h265) {
    const auto units = kit::access_units(kit::split_annexb(annexb), h265);
    if (units.size() < 2) return 0;
    size_t n = 0;
    for (const auto& nal : units[1]) n += kit::is_picture(nal, h265);
    return n;
}

struct RtspCase {
    const char* name;
    bool h265;
};

void PrintTo(const RtspCase& c, std::ostream* os) { *os << c.name; }

class RtspWall : public SourceWallTest, public ::testing::WithParamInterface<RtspCase> {};

TEST_P(RtspWall, FourSlicePicturesFromGStreamersServerAreShownWhole) {
    const RtspCase c = GetParam();
    const std::string file = dir_ + (c.h265 ? "/v.h265" : "/v.h264");
    const std::string stream = MakeStream(file, c.h265, 10);
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(SlicesOfAPicture(stream, c.h265), 4u);
    kit::GstServer server;
    ASSERT_TRUE(server.start(GST_SERVER_SCRIPT,
                             {"8554", "none", "-", "-",
                              "/live=( filesrc location=" + file +
                                  (c.h265 ? " ! h265parse ! rtph265pay" : " ! h264parse ! rtph264pay") +
                                  " name=pay0 pt=96 )"}));
    Play("rtsp://127.0.0.1:8554/live", "rtsp");
    ExpectWholePictures(picmatch::Decode(file, static_cast<int>(kWindow.u32Width) / picmatch::kReduce,
                                         static_cast<int>(kWindow.u32Height) / picmatch::kReduce));
    EXPECT_EQ(ChnAttr(kChn).enType, c.h265 ? PT_H265 : PT_H264);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspWall, ::testing::Values(RtspCase{"H264", false}, RtspCase{"H265", true}),
                         [](const ::testing::TestParamInfo<RtspCase>& i) { return std::string(i.param.name); });

// A sender that repeats its frames at 25 a second until stopped.
class Sender {
public:
    template <class SendOne>
    explicit Sender(SendOne one) : thread_([this, one] {
          for (size_t i = 0; !stop_; ++i) {
              one(i);
              std::this_thread::sleep_for(std::chrono::milliseconds(40));
          }
      }) {}
    ~Sender() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Stream packets as the encoder nodes send them: one frame (a whole access
// unit of four slices) after the other.
TEST_F(SourceWallTest, FourSlicePicturesFromStreamPacketsAreShownWhole) {
    const std::string file = dir_ + "/v.h264";
    const std::string stream = MakeStream(file, false, 4);
    ASSERT_EQ(SlicesOfAPicture(stream, false), 4u);
    std::vector<std::string> frames;
    for (const auto& unit : kit::access_units(kit::split_annexb(stream), false)) frames.push_back(kit::join_annexb(unit));
    Play("udp://239.5.5.5:6200", "multicast");
    UDPSocket sock;
    ASSERT_GE(sock.CreateUDPClient("239.5.5.5", 6200), 0);
    VENC_INFO_S info = {PT_H264, 0, kWidth, kHeight, kWidth, kHeight, 0, 25, 2000, 0, 25, 25, 0};
    unsigned counter = 0;
    Sender sender([&](size_t i) {
        const std::string& f = frames[i % frames.size()];
        HimppMaster::H26xDataSendto(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()), &info,
                                    counter, &sock, "239.5.5.5", 6200);
    });
    ExpectWholePictures(picmatch::Decode(file, static_cast<int>(kWindow.u32Width) / picmatch::kReduce,
                                         static_cast<int>(kWindow.u32Height) / picmatch::kReduce));
}

// A program stream in RTP (made by GStreamer, four slices a picture).
TEST_F(SourceWallTest, FourSlicePicturesFromAnRtpProgramStreamAreShownWhole) {
    const std::string path = dir_ + "/v.mpg";
    const std::string ps = pstest::MakeProgramStream(path, 100, kWidth, kHeight, 25, "ball", 4);
    ASSERT_FALSE(ps.empty());
    ASSERT_EQ(SlicesOfAPicture(pstest::ElementaryStream(ps), false), 4u);
    // The datagrams of each picture (each picture's first one opens with a start code).
    std::vector<std::vector<std::string>> pictures;
    for (const std::string& d : pstest::RtpDatagrams(ps)) {
        if (pictures.empty() || d.compare(12, 3, std::string("\0\0\1", 3)) == 0) pictures.emplace_back();
        pictures.back().push_back(d);
    }
    Play("udp://@:6300", "rtp");
    avtest::UdpPeer peer;
    uint16_t seq = 1;
    Sender sender([&](size_t i) {
        for (std::string d : pictures[i % pictures.size()]) {
            d[2] = static_cast<char>(seq >> 8);
            d[3] = static_cast<char>(seq++);
            peer.SendTo("127.0.0.1", 6300, d);
        }
    });
    ExpectWholePictures(picmatch::Decode(path, static_cast<int>(kWindow.u32Width) / picmatch::kReduce,
                                         static_cast<int>(kWindow.u32Height) / picmatch::kReduce));
}

}  // namespace
