// V4l2Camera against the board's simulated USB camera: negotiation of size,
// rate and buffers, the frames handed on (the first five of a start
// dropped, only the bytes of the picture), a stalled and an unplugged
// camera.
#include <fcntl.h>

#include <atomic>

#include "board_dev.h"
#include "uvc_fixture.h"
#include "v4l2_camera.h"

namespace {

using uvctest::Contains;

// Decodes each frame on the JPEG decoder and keeps its frame counter.
class TestCamera : public V4l2Camera {
public:
    // A stop_after of 0 sets no limit: FrameProcess then leaves the run flag alone, and GetFrame
    // returns only when the camera fails it.
    explicit TestCamera(unsigned stop_after = 0) : stop_after_(stop_after) {
        // The path serves twice: Open passes it to the board, and the log lines the tests look for
        // begin with it, even in a test that never opens the camera.
        snprintf(m_stCap.dev, sizeof m_stCap.dev, "/dev/video0");
        m_stCap.fd = -1;
    }

    int Open() {
        m_stCap.fd = board_open(m_stCap.dev, O_RDWR);
        return m_stCap.fd;
    }
    int Init(unsigned rate, unsigned w, unsigned h) { return InitDevice(&m_stCap, PIX_FMT_MJPG, rate, w, h); }
    _V4l2Capture* Record() { return &m_stCap; }
    // Needed before a second session, because FrameProcess cleared the flag to end the first one
    // and a cleared flag ends GetFrame.
    void Rerun() { m_bRun = true; }

    void FrameProcess(unsigned char* data, unsigned len) override {
        // A JPEG begins with FF D8 and ends with FF D9, so bytes handed on from behind the picture
        // would spoil the last two. The length is tested first because len - 2 would wrap round
        // for an empty frame.
        if (len < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[len - 2] != 0xFF || data[len - 1] != 0xD9)
            ++not_a_picture;
        VDEC_STREAM_S s{data, len, 0, HI_TRUE, HI_FALSE};
        VIDEO_FRAME_INFO_S pic;
        // Channel 63 is the decoder that CameraTest::SetUp creates. A frame that can't be decoded
        // within 1000 ms adds no counter, so it doesn't count towards stop_after_ either. A
        // picture that was fetched is released before the next frame is sent.
        if (HI_MPI_VDEC_SendStream(63, &s, 0) == HI_SUCCESS && HI_MPI_VDEC_GetImage(63, &pic, 1000) == HI_SUCCESS) {
            counters.push_back(mpp::sim::ReadFrameCounter(pic));
            HI_MPI_VDEC_ReleaseImage(63, &pic);
        }
        if (stop_after_ && counters.size() >= stop_after_)
            m_bRun = false;
    }

    std::vector<uint32_t> counters;
    int not_a_picture = 0;

private:
    unsigned stop_after_;
};

// Adds a JPEG decoder to the platform for TestCamera::FrameProcess. The base SetUp has to run
// first, since it resets the simulator and brings the media system up; a channel created before it
// would not survive. There is no teardown here because the base class resets the simulator after
// each test.
class CameraTest : public uvctest::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        VDEC_CHN_ATTR_S d{PT_JPEG, 1920 * 1080 * 3, 1, 1920, 1080, {}};
        d.stVdecJpegAttr = {VIDEO_MODE_FRAME, JPG_COLOR_FMT_YCBCR420};
        ASSERT_EQ(HI_MPI_VDEC_CreateChn(63, &d), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(63), HI_SUCCESS);
    }
};

struct Negotiation {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    uint32_t max_rate, max_buffers;
    unsigned rate, width, height;  // asked for
    int result;
    // The granted values are compared only when result is 0, so failing rows leave them 0. The
    // buffer count is compared in each row: a failed set-up must end with 0 buffers.
    unsigned granted_w, granted_h, granted_rate, buffers;
    const char* log;  // a line the set-up logs, or ""
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Negotiation; a failure then shows the row's name instead of raw bytes.
void PrintTo(const Negotiation& n, std::ostream* os) { *os << n.name; }

class NegotiationTest : public CameraTest, public ::testing::WithParamInterface<Negotiation> {};

TEST_P(NegotiationTest, GrantsWhatTheCameraOffers) {
    const Negotiation& n = GetParam();
    board::CameraConfig cam;
    cam.sizes = n.sizes;
    cam.max_rate = n.max_rate;
    cam.max_buffers = n.max_buffers;
    // The camera has to be configured before Open and Init, which negotiate against these limits.
    // The fixture puts the earlier configuration back in TearDown.
    board::SetCamera(cam);
    TestCamera c;
    ASSERT_GE(c.Open(), 1);
    // Compared again at the end: opening, negotiating and releasing must not make the camera
    // produce a single frame.
    const uint64_t frames_before = board::CameraFrames();
    EXPECT_EQ(c.Init(n.rate, n.width, n.height), n.result);
    EXPECT_EQ(c.Initialized(), n.result == 0);
    EXPECT_EQ(c.Capture().bufcount, n.buffers);
    if (n.result == 0) {
        EXPECT_EQ(c.Capture().width, n.granted_w);
        EXPECT_EQ(c.Capture().height, n.granted_h);
        EXPECT_EQ(c.Capture().rate, n.granted_rate);
        EXPECT_GT(c.Capture().imagesize, 0u);
    } else {
        EXPECT_EQ(c.Capture().buffers, nullptr) << "no mapping remains";
    }
    const std::string log = Log();
    // A row without an expected line demands more than silence about one matter: no warning of any
    // kind may be logged.
    if (*n.log)
        EXPECT_TRUE(Contains(log, std::string("/dev/video0: ") + n.log)) << log;
    else
        EXPECT_FALSE(Contains(log, "[WARN")) << log;
    EXPECT_EQ(c.UninitDevice(), 0);
    EXPECT_EQ(c.Capture().fd, -1);
    EXPECT_EQ(board::CameraFrames(), frames_before) << "nothing was streamed";
}

const std::vector<std::pair<uint32_t, uint32_t>> kAllSizes = {{1920, 1080}, {1280, 720}, {640, 480}};

// A size or rate the camera lacks is no failure: 1280 x 720 falls back to 640 x 480, and a rate of
// 60 to the maximum of 30, each with a logged line. Buffers are stricter: two are accepted with
// nothing logged, while one fails the set-up. A zero rate or height is refused as a parameter
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(
        Negotiation{"offered", kAllSizes, 30, 4, 25, 1280, 720, 0, 1280, 720, 25, 4, ""},
        Negotiation{"smaller_only", {{640, 480}}, 30, 4, 25, 1280, 720, 0, 640, 480, 25, 4,
                    "set v4l2_format width:1280 height:720 failed! use default width:640 height:480"},
        Negotiation{"rate_above_max", kAllSizes, 30, 4, 60, 640, 480, 0, 640, 480, 30, 4,
                    "set v4l2 frame_rate:60 failed!use default frame_rate: 30"},
        Negotiation{"two_buffers", kAllSizes, 30, 2, 25, 640, 480, 0, 640, 480, 25, 2, ""},
        Negotiation{"one_buffer", kAllSizes, 30, 1, 25, 640, 480, V4l2Camera::kErrReqBufs, 0, 0, 0, 0,
                    "InitMmap error! error code:-9995"},
        Negotiation{"rate_zero", kAllSizes, 30, 4, 0, 640, 480, V4l2Camera::kErrParam, 0, 0, 0, 0,
                    "invalid parameter"},
        Negotiation{"height_zero", kAllSizes, 30, 4, 25, 640, 0, V4l2Camera::kErrParam, 0, 0, 0, 0,
                    "invalid parameter"}),
    [](const ::testing::TestParamInfo<Negotiation>& i) { return std::string(i.param.name); });

TEST(CameraFormatTest, FourCharacterCodes) {
    // Formats 1 to 7 have a code; the values on either side, 0 and 8, must give 0.
    const struct {
        int format;
        const char* code;
    } kCases[] = {{0, ""},     {1, "YUYV"}, {2, "MJPG"}, {3, "YV12"}, {4, "YU12"},
                  {5, "NV12"}, {6, "NV21"}, {7, "MPEG"}, {8, ""}};
    for (const auto& c : kCases) {
        const unsigned got = V4l2Camera::GetCameraFormat(static_cast<V4l2Camera::_pFormat>(c.format));
        unsigned want = 0;
        // The first character goes into the lowest byte: "YUYV" is 59 55 59 56 in hex, which gives
        // 0x56595559.
        if (*c.code)
            want = static_cast<unsigned>(c.code[0]) | static_cast<unsigned>(c.code[1]) << 8 |
                   static_cast<unsigned>(c.code[2]) << 16 | static_cast<unsigned>(c.code[3]) << 24;
        EXPECT_EQ(got, want) << c.format;
    }
}

// The first five frames of a start never reach FrameProcess; what does is
// the JPEG picture alone (not the rest of the buffer); a cleared run flag
// ends GetFrame with 0.
TEST_F(CameraTest, FramesAfterTheFirstFiveReachFrameProcess) {
    board::CameraConfig cam;
    cam.sizes = {{320, 240}};
    board::SetCamera(cam);
    TestCamera c(8);
    ASSERT_GE(c.Open(), 1);
    ASSERT_EQ(c.Init(30, 320, 240), 0);
    // Both sessions run on one Init, so stopping must leave the device ready to be started again
    // without a new negotiation.
    for (int session = 0; session < 2; ++session) {
        // The limit is compared with the size of this list. With the first session's 8 entries
        // still in it, the second would stop after one frame, at 9.
        c.counters.clear();
        c.Rerun();
        ASSERT_EQ(c.StartDevice(), 0);
        EXPECT_EQ(c.GetFrame(), 0);
        EXPECT_EQ(c.StopDevice(), 0);
        // Exactly 8: once the eighth frame clears the run flag, GetFrame must not hand on another.
        ASSERT_EQ(c.counters.size(), 8u);
        // The camera numbers frames from 0 at each start; a frame may be
        // lost while every buffer is out, never delivered twice.
        EXPECT_GE(c.counters.front(), 5u) << session;
        for (size_t i = 1; i < c.counters.size(); ++i)
            EXPECT_GT(c.counters[i], c.counters[i - 1]);
    }
    EXPECT_EQ(c.not_a_picture, 0);
}

TEST_F(CameraTest, StalledCameraTimesOut) {
    board::CameraConfig cam;
    cam.sizes = {{320, 240}};
    cam.stalled = true;
    board::SetCamera(cam);
    TestCamera c;
    ASSERT_GE(c.Open(), 1);
    ASSERT_EQ(c.Init(30, 320, 240), 0);
    ASSERT_EQ(c.StartDevice(), 0);
    // Taken after StartDevice, so only the wait inside GetFrame is measured. The lower bound shows
    // that it really waited for a frame, the upper one that it gave up by itself.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.GetFrame(), -1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_TRUE(Contains(Log(), "/dev/video0: get uvc stream time out"));
    EXPECT_TRUE(c.counters.empty());
}

TEST_F(CameraTest, UnpluggedCameraFailsItsNextFrameAndCannotBeOpened) {
    board::CameraConfig cam;
    cam.sizes = {{320, 240}};
    board::SetCamera(cam);
    TestCamera c;
    ASSERT_GE(c.Open(), 1);
    ASSERT_EQ(c.Init(30, 320, 240), 0);
    ASSERT_EQ(c.StartDevice(), 0);
    // GetFrame blocks this thread and the camera has no frame limit, so the unplugging must come
    // from a second thread. It waits for a frame count of 10 to let the stream run first. The
    // lambda changes cam by reference, which is sound because the test doesn't touch cam again
    // before the join.
    std::thread unplug([&] {
        uvctest::WaitUntil([&] { return board::CameraFrames() >= 10; }, 5000);
        cam.present = false;
        board::SetCamera(cam);
    });
    EXPECT_EQ(c.GetFrame(), -1);
    unplug.join();
    EXPECT_TRUE(Contains(Log(), "/dev/video0: VIDIOC_DQBUF error!"));
    // The result is left unchecked since the camera is gone, but the release after it must still
    // succeed.
    c.StopDevice();
    EXPECT_EQ(c.UninitDevice(), 0);
    EXPECT_FALSE(c.Initialized());
    EXPECT_LT(c.Open(), 0);
    // The failed Open has left a negative descriptor in the record. Starting is then an error,
    // while stopping counts as done.
    EXPECT_EQ(c.StartDevice(), -1) << "not open";
    EXPECT_EQ(c.StopDevice(), 0) << "not open";
}

TEST_F(CameraTest, BrightnessWithinItsBounds) {
    TestCamera c;
    ASSERT_GE(c.Open(), 1);
    EXPECT_EQ(c.SetBrightness(nullptr, 10), -1);
    // Refused values, whether 10001 here or 9000 below, must not reach the record: it holds 200
    // from the one accepted call.
    EXPECT_EQ(c.SetBrightness(c.Record(), 10001), -1);
    EXPECT_EQ(c.SetBrightness(c.Record(), 200), 0);
    EXPECT_EQ(c.Capture().brightness, 200u);
    EXPECT_EQ(c.SetBrightness(c.Record(), 9000), -1) << "the camera refuses it";
    EXPECT_EQ(c.Capture().brightness, 200u);
}

// A log line is composed as text: a per cent sign in what it shows stays.
TEST_F(CameraTest, DebugLinesByLevel) {
    TestCamera c;
    // The per cent sign arrives through an argument. If the composed text were used as a format a
    // second time, its %n would be interpreted instead of printed.
    c.uvc_debug('e', "%s", "error 100%n");
    c.uvc_debug('w', "warn %d", 7);
    c.uvc_debug('d', "debug");
    // A level letter other than the three above logs nothing.
    c.uvc_debug('x', "never");
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "/dev/video0: error 100%n")) << log;
    EXPECT_TRUE(Contains(log, "/dev/video0: warn 7")) << log;
    EXPECT_TRUE(Contains(log, "/dev/video0: debug")) << log;
    EXPECT_FALSE(Contains(log, "never")) << log;
    EXPECT_TRUE(Contains(log, "(UVC)")) << log;
}

}  // namespace
