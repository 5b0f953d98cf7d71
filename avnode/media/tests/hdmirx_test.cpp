// The HDMI-receiver monitor against netlink input-timing reports of the
// board's receiver driver: /tmp/vi0, the input-timing globals, the capture
// rebuilt at each new timing, the no-input colour after two invalid
// reports, and the encoders and RTSP streams rebuilt with local encoding.
#include <linux/netlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "media_fixture.h"
#include "stream_util.h"

namespace {

class MonitorTest : public MediaTest {
protected:
    static board::InputTiming Timing(int w, int h, int freq, int interlaced = 0) {
        board::InputTiming t;
        t.width = w;
        t.height = h;
        t.freq = freq;
        t.interlaced = interlaced;
        t.audio_freq = 48000;
        return t;
    }

    // True once a user netlink socket of this namespace is in the group.
    static bool InGroup(int group) {
        std::ifstream in("/proc/net/netlink");
        std::string line;
        std::getline(in, line);  // sk Eth Pid Groups ...
        std::string sk;
        int protocol = 0;
        unsigned long pid = 0, groups = 0;
        while (in >> sk >> protocol >> pid >> std::hex >> groups >> std::dec) {
            if (protocol == NETLINK_USERSOCK && (groups >> (group - 1) & 1))
                return true;
            std::getline(in, line);
        }
        return false;
    }

    // Starts the monitor, waits until it listens and has taken one invalid
    // report (it writes /tmp/vi0 and does nothing more for a first one).
    void StartMonitor(int group = 5) {
        ASSERT_EQ(Master().StartIt66021fn(), 0);
        ASSERT_TRUE(avtest::WaitFor([group] { return InGroup(group); }));
        unlink("/tmp/vi0");
        ASSERT_TRUE(board::ReportInputTiming(Timing(0, 0, 0), group));
        ASSERT_TRUE(avtest::WaitFor([] { return access("/tmp/vi0", F_OK) == 0; }));
        mpp::sim::ClearCalls();
    }

    // One report; /tmp/vi0 as the monitor wrote it, its line whole (the
    // file is there, empty, from its open to its close). The rebuild and
    // the user picture follow the file: a test waits for what it looks at.
    std::string Report(int w, int h, int freq, int interlaced = 0, int group = 5) {
        unlink("/tmp/vi0");
        EXPECT_TRUE(board::ReportInputTiming(Timing(w, h, freq, interlaced), group));
        std::string text;
        EXPECT_TRUE(avtest::WaitFor([&text] {
            text = access("/tmp/vi0", F_OK) == 0 ? avtest::ReadFile("/tmp/vi0") : "";
            return !text.empty() && text.back() == '\n';
        }));
        return text;
    }
};

TEST_F(MonitorTest, ReportsAndTheCapture) {
    BringUp();
    StartMonitor();
    struct Row {
        int w, h, freq, interlaced;
        const char* vi0;
        int seen_w, seen_f;
        int rebuilt;     // capture re-created at this width, 0: not
        int userPicOn;   // -1 nothing, 0 disabled, 1 enabled
    };
    const Row rows[] = {
        {1920, 1080, 60, 0, "VI0:1920*1080@60P\n", 1920, 60, 1920, 0},
        {1920, 1080, 60, 0, "VI0:0@60\n", 1920, 60, 0, 0},  // the same timing
        {1280, 720, 30, 0, "VI0:1280*720@30P\n", 1280, 30, 1280, 0},
        {0, 0, 0, 0, "VI0:0@30\n", 0, 30, 0, -1},      // first invalid report: the picture stays
        {0, 0, 0, 0, "VI0:0@30\n", 0, 30, 0, 1},       // the second shows the no-input colour
        {1365, 768, 60, 0, "VI0:0@30\n", 0, 30, 0, 1},  // odd width
        {1366, 768, 60, 0, "VI0:1366*768@60P\n", 1366, 60, 1366, 0},
        {200, 200, 60, 0, "VI0:0@60\n", 0, 60, 0, -1},  // too narrow for H.264
        {1920, 1080, 50, 1, "VI0:1920*1080@60P\n", 1920, 60, 1920, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + "@" + std::to_string(r.freq));
        mpp::sim::ClearCalls();
        EXPECT_EQ(Report(r.w, r.h, r.freq, r.interlaced), r.vi0);
        // What follows the file: a rebuild of the capture for a new timing
        // (its teardown disables the user picture), then the user picture
        // (a valid report disables it, a second invalid one enables it, a
        // first invalid one leaves it). The report is handled once all of
        // them were called.
        const size_t disables = (r.rebuilt ? 1u : 0u) + (r.userPicOn == 0 ? 1u : 0u);
        const size_t enables = r.userPicOn == 1 ? 1u : 0u;
        const size_t attrs = r.rebuilt ? 1u : 0u;
        EXPECT_TRUE(avtest::WaitFor([&] {
            return Args("HI_MPI_VI_DisableUserPic").size() >= disables &&
                   Args("HI_MPI_VI_EnableUserPic").size() >= enables && Args("HI_MPI_VI_SetChnAttr").size() >= attrs;
        }));
        EXPECT_EQ(InputTiming().now_w, r.seen_w);
        EXPECT_EQ(InputTiming().now_f, r.seen_f);
        const auto chn = Args("HI_MPI_VI_SetChnAttr");
        if (r.rebuilt) {
            ASSERT_EQ(chn.size(), 1u);
            EXPECT_EQ(chn[0][1], r.rebuilt);
            EXPECT_EQ(Args("HI_MPI_VI_DisableDev").size(), 1u);
        } else {
            EXPECT_TRUE(chn.empty());
        }
        EXPECT_EQ(Args("HI_MPI_VI_EnableUserPic").size(), enables);
        EXPECT_EQ(Args("HI_MPI_VI_DisableUserPic").size(), disables);
    }
    EXPECT_TRUE(avtest::Contains(Log(), "IT66021FN message  width:1366 height:768 frameRate:60"));

    // With an H.265 main stream a 200 x 200 input is valid.
    VENC_INFO_S rec = Master().GetVencStreamParam(0);
    rec.u32Payload = PT_H265;
    Master().SetVencStreamParam(0, rec);
    EXPECT_EQ(Report(200, 200, 60), "VI0:200*200@60P\n");
    master_.reset();  // the monitor ends with its run flag
}

// With local encoding the encoders follow the input: rates limited to the
// input rate, sizes to the input size (or the input size itself), the JPEG
// preview size and rate, and the RTSP slots closed and opened again.
TEST_F(MonitorTest, EncodersFollowTheInput) {
    Settings().gbEnEncodeMode = 1;
    BringUp();
    mpp::sim::SetRecording(false);
    VENC_INFO_S main = avtest::Record(PT_H264, 1920, 1080, 60, 30, 2, 0);
    VENC_INFO_S sub = avtest::Record(PT_H264, 640, 360, 25, 30, 2, 1);
    main.u32SrcFrmRate = sub.u32SrcFrmRate = 60;
    Master().SetVencStreamParam(0, main);
    Master().SetVencStreamParam(1, sub);
    VENC_INFO_S jpeg;
    memset(&jpeg, 0, sizeof jpeg);
    jpeg.u32Payload = PT_JPEG;
    jpeg.u32MaxWidth = 1920;
    jpeg.u32MaxHeight = 1080;
    jpeg.u32Width = 1920;
    jpeg.u32Height = 1080;
    ASSERT_EQ(Master().SnapInit(3, jpeg), 0);
    ASSERT_EQ(Master().VencModuleInit(), 0);
    ASSERT_TRUE(Master().RtspHolder());
    StartMonitor();

    mpp::sim::ViSetInput(Master().ViDev(), mpp::sim::ViInputInfo{1280, 720, 30, false, true});
    testing::internal::CaptureStdout();
    EXPECT_EQ(Report(1280, 720, 30), "VI0:1280*720@30P\n");
    ASSERT_TRUE(avtest::WaitFor([this] { return Master().RtspHolder()->stream_handle[1] >= 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(avtest::Contains(out, "<server_rtsp> [wnd:0] crtsps close succeed."));
    EXPECT_TRUE(avtest::Contains(out, "<server_rtsp> [wnd:1] crtsps open succeed."));

    struct Want {
        HI_U32 w, h, dst, src;
    };
    const Want want[2] = {{1280, 720, 30, 30}, {1280, 720, 25, 30}};
    for (int i = 0; i < 2; ++i) {
        const VENC_INFO_S v = Master().GetVencStreamParam(i);
        EXPECT_EQ((std::vector<HI_U32>{v.u32Width, v.u32Height, v.u32DstFrmRate, v.u32SrcFrmRate}),
                  (std::vector<HI_U32>{want[i].w, want[i].h, want[i].dst, want[i].src}))
            << i;
        VENC_CHN_ATTR_S a;
        ASSERT_EQ(HI_MPI_VENC_GetChnAttr(i, &a), HI_SUCCESS);
        EXPECT_EQ(a.stVeAttr.stAttrH264e.u32PicWidth, 1280u) << i;
    }
    EXPECT_EQ(Master().GetVencStreamParam(2).u32SrcFrmRate, 30u);
    VENC_CHN_ATTR_S a;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(3, &a), HI_SUCCESS);
    EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicWidth, 1280u);
    EXPECT_EQ(a.stVeAttr.stAttrJpeg.u32PicHeight, 720u);
    VENC_FRAME_RATE_S rate;
    ASSERT_EQ(HI_MPI_VENC_GetFrameRate(3, &rate), HI_SUCCESS);
    EXPECT_EQ(rate.s32SrcFrmRate, 30);
    EXPECT_EQ(rate.s32DstFrmRate, 15);
    EXPECT_GE(Master().RtspHolder()->stream_handle[0], 0);
}

// The encoders are re-created under the running encoder thread at every
// new timing: the stream goes on at each new size and the thread stays.
TEST_F(MonitorTest, RebuildsUnderTheRunningEncoderThread) {
    Settings().gbEnEncodeMode = 1;
    BringUp();
    mpp::sim::SetRecording(false);
    mpp::sim::ViSetInput(Master().ViDev(), mpp::sim::ViInputInfo{640, 360, 30, false, true});
    VENC_INFO_S main = avtest::Record(PT_H264, 320, 180, 30, 10, 2, 1);
    main.u32SrcFrmRate = 30;
    main.u32BitRate = 500;
    Master().SetVencStreamParam(0, main);
    Master().SetVencStreamParam(1, main);
    Master().SetVencMcastStreamParam(VENC_MULTICAST_MAIN, avtest::Target(true, "224.1.2.7", 47300));
    avtest::McastReceiver rx("224.1.2.7", 47300);
    ASSERT_EQ(Master().VencModuleInit(), 0);
    ASSERT_EQ(Master().StartVenc(), 0);
    StartMonitor();
    const int threads = Master().RunningThreads();
    for (const auto& size : {std::pair<int, int>{640, 360}, {320, 180}, {480, 270}, {640, 360}}) {
        SCOPED_TRACE(size.first);
        mpp::sim::ViSetInput(Master().ViDev(),
                             mpp::sim::ViInputInfo{static_cast<uint32_t>(size.first),
                                                   static_cast<uint32_t>(size.second), 30, false, true});
        EXPECT_EQ(Report(size.first, size.second, 30),
                  "VI0:" + std::to_string(size.first) + "*" + std::to_string(size.second) + "@30P\n");
        // Frames of the old size may still come first; five of the new one.
        const auto at_size = [&size](const std::vector<avtest::Bytes>& got) {
            size_t n = 0;
            for (const avtest::StreamFrame& f : avtest::Reassemble(got))
                n += avtest::Le16(f.header, 10) == size.first && avtest::Le16(f.header, 12) == size.second;
            return n;
        };
        const std::vector<avtest::Bytes> got =
            rx.CollectUntil([&](const std::vector<avtest::Bytes>& so_far) { return at_size(so_far) >= 5; }, 10000);
        ASSERT_GE(at_size(got), 5u);
        const std::vector<avtest::StreamFrame> frames = avtest::Reassemble(got);
        EXPECT_EQ(avtest::Le16(frames.back().header, 10), size.first);
        EXPECT_EQ(avtest::Le16(frames.back().header, 12), size.second);
        EXPECT_EQ(Master().RunningThreads(), threads);
    }
}

// In USB-camera mode the monitor rebuilds only the capture.
TEST_F(MonitorTest, UsbCameraModeLeavesTheEncoders) {
    Settings().gbEnEncodeMode = 1;
    Settings().gbEnUVCMode = 1;
    BringUp();
    StartMonitor();
    EXPECT_EQ(Report(1280, 720, 60), "VI0:1280*720@60P\n");
    // The capture is rebuilt after the file is written.
    EXPECT_TRUE(avtest::WaitFor([] { return !Args("HI_MPI_VI_SetChnAttr").empty(); }));
    EXPECT_EQ(Args("HI_MPI_VI_SetChnAttr").size(), 1u);
    EXPECT_TRUE(mpp::sim::CallNames("HI_MPI_VENC_").empty());
    EXPECT_FALSE(Master().RtspHolder());
}

// One board's receiver reports on protocol 22, group 6; the monitor of a
// board after it (another HimppMaster in the same process) is back on 21
// and 5: the first board's values stay with its own monitor.
TEST_F(MonitorTest, BoardWithItsOwnNetlinkProtocol) {
    BringUp("BRD-09");
    StartMonitor(6);
    EXPECT_EQ(board::LastReceiverProtocol(), 22);
    EXPECT_EQ(Report(1920, 1080, 60, 0, 6), "VI0:1920*1080@60P\n");
    master_.reset();  // the monitor ends with its run flag
    mpp::sim::Reset();
    BringUp();
    StartMonitor(5);
    EXPECT_EQ(board::LastReceiverProtocol(), 21);
    EXPECT_EQ(Report(1280, 720, 30), "VI0:1280*720@30P\n");
}

}  // namespace
