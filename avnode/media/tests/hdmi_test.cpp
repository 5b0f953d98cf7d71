// HDMI output: timing to HDMI format, the forced output, the plug handling
// that follows the sink's capabilities (HDMI or DVI, colour, format), the
// unplug, the other events and the release, against the platform's HDMI
// transmitter with a simulated sink.
#include "media_fixture.h"
#include "mpp_common.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs the board's HDMI init, event handling and release, and compares the simulated transmitter's
// status, the recorded platform calls and the log with what is expected. The tests that need a
// running output go through InitWithSink, then change the sink or raise an event. Handling an
// event shows up later in PlatformState().hdmi_state, in the started flag and in the log, so a
// test waits for the effect it needs before it reads the attributes or checks that a call is
// absent.
class HdmiTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        VB_CONF_S conf;
        memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 1;
        // One common pool of two blocks, 1 << 20 = 1048576 bytes each; the memset leaves the other
        // fields at zero.
        conf.astCommPool[0].u32BlkSize = 1 << 20;
        conf.astCommPool[0].u32BlkCnt = 2;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
    }
    // The release comes before the base fixture's teardown. Its result is ignored because a test
    // may have released already, as OtherEventsAndRelease does, or never initialised, as
    // TimingToHdmiFormat does.
    void TearDown() override {
        HI35xx_COMM_HDMIDeInit();
        MediaTest::TearDown();
    }

    // Init with a sink present; the plug event has been handled.
    void InitWithSink(const mpp::sim::HdmiSinkInfo& sink, HI_U32 sync, HI_U32 model, HI_U32 colour, HI_U32 rate) {
        mpp::sim::HdmiSetSink(sink);
        // Read before the init, so that a plug event raised during the init counts as before + 1
        // and is not missed.
        const uint64_t before = mpp::sim::HdmiEventCount();
        ASSERT_EQ(HI35xx_COMM_HdmiInit(sync, model, colour, rate), 0);
        if (sink.connected) {
            ASSERT_TRUE(mpp::sim::HdmiWaitEvents(before + 1, 3000));
            // State 1 says that the plug was seen, not that the output runs; tests that need the
            // output wait for started themselves.
            ASSERT_TRUE(avtest::WaitFor([] { return PlatformState().hdmi_state == 1; }));
        }
    }
};

TEST_F(HdmiTest, TimingToHdmiFormat) {
    const std::pair<HI_U32, HI_U32> rows[] = {{0, 11},  {1, 14},  {4, 4},   {5, 3},   {6, 2},   {7, 8},
                                              {8, 7},   {9, 6},   {10, 5},  {11, 1},  {12, 0},  {13, 9},
                                              {14, 10}, {16, 20}, {17, 21}, {18, 24}, {19, 25}, {20, 26},
                                              {21, 23}, {24, 29}, {26, 34}, {28, 36}, {30, 40}, {32, 42}};
    for (const auto& r : rows)
        EXPECT_EQ(SAMPLE_COMM_VO_HdmiConvertSync(r.first), r.second) << r.first;
    // These codes have no format and give 0, which is also the proper result for code 12, so only
    // the printed line tells the two cases apart.
    for (HI_U32 sync : {22u, 25u, 33u}) {
        CaptureStdout();
        EXPECT_EQ(SAMPLE_COMM_VO_HdmiConvertSync(sync), 0u);
        EXPECT_TRUE(avtest::Contains(GetCapturedStdout(), "[SAMPLE_COMM_VO_HdmiConvertSync]-"));
    }
}

// With forced output the init starts the transmitter; plug and unplug
// events then change only hdmi_state.
TEST_F(HdmiTest, ForcedOutputStartsAtInit) {
    // Must be set before the init. With no sink connected InitWithSink waits for no event, and the
    // started flag below can only come from the forced path.
    Settings().gbForceOutput = 1;
    mpp::sim::HdmiSinkInfo none;
    none.connected = false;
    InitWithSink(none, VO_OUTPUT_1080P60, 1, 0, HI35XX_NO_AUDIO_RATE);
    mpp::sim::HdmiStatus st = mpp::sim::Hdmi();
    EXPECT_TRUE(st.started);
    EXPECT_TRUE(st.attr.bEnableHdmi);
    EXPECT_EQ(st.attr.enVideoFmt, 0);
    EXPECT_EQ(st.attr.enVidOutMode, HI_HDMI_VIDEO_MODE_RGB444);
    EXPECT_TRUE(st.attr.bEnableAudio);
    // HI35XX_NO_AUDIO_RATE still leaves audio enabled, at 48000.
    EXPECT_EQ(st.attr.enSampleRate, 48000);
    EXPECT_EQ(st.attr.enBitDepth, 16);
    EXPECT_TRUE(st.attr.bEnableAviInfoFrame);
    EXPECT_EQ(st.attr.enDefaultMode, HI_HDMI_FORCE_HDMI);
    EXPECT_EQ(st.callbacks, 1u);

    // Drops the calls of the init, so that the empty SetAttr and Stop lists below speak for the
    // plug and unplug alone.
    mpp::sim::ClearCalls();
    mpp::sim::HdmiSinkInfo sink;
    mpp::sim::HdmiSetSink(sink);
    ASSERT_TRUE(avtest::WaitFor([] { return PlatformState().hdmi_state == 1; }));
    sink.connected = false;
    mpp::sim::HdmiSetSink(sink);
    ASSERT_TRUE(avtest::WaitFor([] { return PlatformState().hdmi_state == 0; }));
    EXPECT_TRUE(mpp::sim::Hdmi().started);
    EXPECT_TRUE(Args("HI_MPI_HDMI_SetAttr").empty());
    EXPECT_TRUE(Args("HI_MPI_HDMI_Stop").empty());

    // DVI forced with an audio rate: audio on at that rate, DVI default.
    HI35xx_COMM_HDMIDeInit();
    // Output is still forced and the sink still absent. Model 0 gives DVI, and colour 2 gives
    // YCbCr 4:4:4 where colour 0 gave RGB.
    InitWithSink(none, VO_OUTPUT_720P60, 0, 2, 44100);
    st = mpp::sim::Hdmi();
    EXPECT_FALSE(st.attr.bEnableHdmi);
    EXPECT_EQ(st.attr.enVideoFmt, 7);
    EXPECT_EQ(st.attr.enVidOutMode, HI_HDMI_VIDEO_MODE_YCBCR444);
    EXPECT_TRUE(st.attr.bEnableAudio);
    EXPECT_EQ(st.attr.enSampleRate, 44100);
    EXPECT_EQ(st.attr.u8DownSampleParm, 0);
    EXPECT_EQ(st.attr.enDefaultMode, HI_HDMI_FORCE_DVI);
}

// The plug handling: the requested model, the sink's HDMI and YCbCr
// support and the requested colour decide; a format the sink does not list
// is still set, after an error line naming the sink's native format.
TEST_F(HdmiTest, PlugFollowsTheSink) {
    // Model 0 asks for DVI, 1 for HDMI, and 2 takes what the sink supports. Colour 0 asks for RGB,
    // 2 for YCbCr 4:4:4 even if the sink lacks it, and 1 takes YCbCr only if the sink has it. The
    // fields from hdmi on are the expected results.
    struct Row {
        HI_U32 model, colour, sync;
        bool sinkHdmi, sinkYcbcr;
        bool hdmi;
        HI_HDMI_VIDEO_MODE_E mode;
        const char* line;
    };
    const Row rows[] = {
        {2, 1, 12, false, false, false, HI_HDMI_VIDEO_MODE_RGB444, "set force format=0"},
        {1, 1, 12, false, false, true, HI_HDMI_VIDEO_MODE_RGB444, "set force format=0"},
        {2, 1, 12, true, true, true, HI_HDMI_VIDEO_MODE_YCBCR444, "set force format=0"},
        {1, 0, 12, true, true, true, HI_HDMI_VIDEO_MODE_RGB444, "set force format=0"},
        {1, 2, 12, true, false, true, HI_HDMI_VIDEO_MODE_YCBCR444, "set force format=0"},
        {0, 1, 8, true, true, false, HI_HDMI_VIDEO_MODE_YCBCR444,
         "not support expected format = 7, we recommend set native format = 3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.model) + "/" + std::to_string(r.colour) + "/" + std::to_string(r.sync));
        HI35xx_COMM_HDMIDeInit();
        // Five rows expect the same format line, so text left over from an earlier row could
        // satisfy this row's check.
        Log();
        mpp::sim::HdmiSinkInfo sink;
        sink.hdmi = r.sinkHdmi;
        sink.ycbcr = r.sinkYcbcr;
        sink.native_format = 3;
        // Sync 12 converts to format 0, which is listed. Sync 8 converts to 7, which is not, so
        // the last row gets the line naming 7 and the native 3, while enVideoFmt is still 7.
        sink.formats = {0, 1, 2, 3};
        InitWithSink(sink, r.sync, r.model, r.colour, HI35XX_NO_AUDIO_RATE);
        // hdmi_state can be 1 with nothing started, so the attributes are read only after the
        // start.
        ASSERT_TRUE(avtest::WaitFor([] { return mpp::sim::Hdmi().started; }));
        const mpp::sim::HdmiStatus st = mpp::sim::Hdmi();
        EXPECT_EQ(st.attr.bEnableHdmi != HI_FALSE, r.hdmi);
        EXPECT_EQ(st.attr.enVidOutMode, r.mode);
        EXPECT_EQ(st.attr.enVideoFmt, static_cast<int>(SAMPLE_COMM_VO_HdmiConvertSync(r.sync)));
        EXPECT_EQ(st.attr.enBitDepth, r.hdmi ? 16 : 24);
        EXPECT_EQ(st.attr.bEnableAudInfoFrame != HI_FALSE, r.hdmi);
        EXPECT_TRUE(st.attr.bEnableAviInfoFrame);
        EXPECT_EQ(st.attr.enDefaultMode, r.hdmi ? HI_HDMI_FORCE_HDMI : HI_HDMI_FORCE_DVI);
        const std::string log = Log();
        EXPECT_TRUE(avtest::Contains(log, r.line)) << log;
        EXPECT_TRUE(avtest::Contains(log, "\nbConnected: 1,\nbIsRealEDID: 1,\nbSupportHdmi: "));
        EXPECT_TRUE(avtest::Contains(log, "\nu8IDManufactureName: SIM,"));
        EXPECT_TRUE(avtest::Contains(log, "HDMI Start Succeed!"));
    }
}

TEST_F(HdmiTest, UnplugStopsAndAMissingSinkIsLeftAlone) {
    InitWithSink(mpp::sim::HdmiSinkInfo{}, VO_OUTPUT_1080P60, 1, 0, 48000);
    ASSERT_TRUE(avtest::WaitFor([] { return mpp::sim::Hdmi().started; }));
    EXPECT_EQ(mpp::sim::Hdmi().attr.enSampleRate, 48000);
    mpp::sim::HdmiSinkInfo gone;
    gone.connected = false;
    mpp::sim::HdmiSetSink(gone);
    // Waits for both, since the state and the stop need not become visible at the same moment.
    ASSERT_TRUE(avtest::WaitFor([] { return PlatformState().hdmi_state == 0 && !mpp::sim::Hdmi().started; }));
    EXPECT_TRUE(avtest::Contains(Log(), "--- UnPlug event handling. ---"));

    // A plug event without a connected sink: warning, nothing started, but
    // the state says plugged.
    mpp::sim::ClearCalls();
    // Taken before the event is raised; the sink set above is still disconnected when the handler
    // asks for its capabilities.
    const uint64_t n = mpp::sim::HdmiEventCount();
    mpp::sim::HdmiRaiseEvent(HI_HDMI_EVENT_HOTPLUG);
    ASSERT_TRUE(mpp::sim::HdmiWaitEvents(n + 1, 3000));
    ASSERT_TRUE(avtest::WaitFor([] { return PlatformState().hdmi_state == 1; }));
    EXPECT_TRUE(avtest::Contains(Log(), "stSinkCap.bConnected is HI_FALSE!"));
    EXPECT_FALSE(mpp::sim::Hdmi().started);
    // Means something only after the wait for state 1 and the ClearCalls above, which removed the
    // SetAttr of the first start.
    EXPECT_TRUE(Args("HI_MPI_HDMI_SetAttr").empty());
}

TEST_F(HdmiTest, OtherEventsAndRelease) {
    InitWithSink(mpp::sim::HdmiSinkInfo{}, VO_OUTPUT_1080P60, 1, 0, HI35XX_NO_AUDIO_RATE);
    // Codes 21 and 22 lie between named events but must be reported as unknown.
    const std::pair<int, const char*> rows[] = {{18, "HDMI event:18(HI_HDMI_EVENT_EDID_FAIL)"},
                                                {19, "HDMI event:19(HI_HDMI_EVENT_HDCP_FAIL)"},
                                                {20, "HDMI event:20(HI_HDMI_EVENT_HDCP_SUCCESS)"},
                                                {23, "HDMI event:23(HI_HDMI_EVENT_HDCP_USERSETTING)"},
                                                {21, "un-known HDMI event:21"},
                                                {22, "un-known HDMI event:22"}};
    for (const auto& r : rows) {
        const uint64_t n = mpp::sim::HdmiEventCount();
        mpp::sim::HdmiRaiseEvent(r.first);
        ASSERT_TRUE(mpp::sim::HdmiWaitEvents(n + 1, 3000));
        // The event count alone does not prove that the line is written, so the log is polled.
        EXPECT_TRUE(avtest::WaitFor([&] { return avtest::Contains(Log(), r.second); }, 1000)) << r.second;
    }
    mpp::sim::ClearCalls();
    EXPECT_EQ(HI35xx_COMM_HDMIDeInit(), 0);
    // The whole list is compared: a missing, repeated or reordered HDMI call fails. The output
    // stops before the callback is unregistered, and closing comes before DeInit.
    EXPECT_EQ(mpp::sim::CallNames("HI_MPI_HDMI_"),
              (std::vector<std::string>{"HI_MPI_HDMI_Stop", "HI_MPI_HDMI_UnRegCallbackFunc", "HI_MPI_HDMI_Close",
                                        "HI_MPI_HDMI_DeInit"}));
    const mpp::sim::HdmiStatus st = mpp::sim::Hdmi();
    EXPECT_FALSE(st.opened);
    EXPECT_FALSE(st.inited);
    EXPECT_EQ(st.callbacks, 0u);
    // Every step of a second release is refused, logged, and the last
    // step's code is the result.
    mpp::sim::FailCall("HI_MPI_HDMI_DeInit", static_cast<int32_t>(0xA0198010));
    // The cast is needed because 0xA0198010 is above the int32_t maximum; the code is negative as
    // a result, and the log shows it in hex.
    EXPECT_EQ(HI35xx_COMM_HDMIDeInit(), static_cast<int32_t>(0xA0198010));
    EXPECT_TRUE(avtest::Contains(Log(), "HI_MPI_HDMI_DeInit failed with a0198010"));
}

}  // namespace
