// Source previews: the slot choice of SetPreview and the snapshot receiver
// of one slot, with real UDP peers as the encoders and the media stand-in's
// JPEG decoder channels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "global.h"
#include "kvm_osd_fixture.h"
#include "kvm_test_util.h"
#include "udpsocket.h"
#include "slow_machine.h"

namespace {

using kvmtest::Peer;

// Gives the receiver cases one default limit of 3000 ms for states that another thread reaches at
// its own pace.
bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
    return nodetest::WaitFor(cond, ms);
}

// How long a datagram the receiver sends may take to come (it comes at
// once on a quiet machine).
const int kArrives = nodetest::Scaled(10000);

// Compares the four fields one by one, as the C struct brings no comparison operator of its own.
bool SameRect(const hiRECT_S& a, const hiRECT_S& b) {
    return a.s32X == b.s32X && a.s32Y == b.s32Y && a.u32Width == b.u32Width && a.u32Height == b.u32Height;
}

// Loads twelve signals, one group and two multi-window sources, so that the cases need only set
// the page and the selection before they call SetPreview. The group's list is what fills the
// strip.
class SetPreviewTest : public OsdFrameTest {
protected:
    void SetUp() override {
        OsdFrameTest::SetUp();
        // Port 0 asks the system for a free port, so the sending socket cannot clash with the
        // ports the peers bind.
        ASSERT_GE(sock.CreateUDPServer(0, false, true), 0);
        Records().in_signal_num = 12;
        for (int i = 0; i < 12; ++i) Records().in_signals[i].id = "127.0.0." + std::to_string(10 + i) + "-" + std::to_string(i);
        Records().in_group_num = 1;
        ConsoleState().sel_group = 0;
        Records().in_groups[0].signal_count = 3;
        // The group holds signals 2, 3 and 4, shifted by two so that a list position cannot be
        // mistaken for a signal index.
        for (int i = 0; i < 3; ++i) Records().in_groups[0].signal_list[i] = i + 2;
        // Multi-window sources: 0 starts with an empty cell, 1 has no known source.
        Records().multi_signal_num = 2;
        Records().multi_signals[0] = MultiSignal{2, 1, {{-1, 7}}};
        // Index 50 lies beyond the twelve loaded signals, so this source must come out as -1.
        Records().multi_signals[1] = MultiSignal{1, 1, {{50}}};
        Records().in_groups[0].multi_count = 3;
        Records().in_groups[0].multi_list[0] = 0;
        Records().in_groups[0].multi_list[1] = 1;
        Records().in_groups[0].multi_list[2] = 9;  // no such multi-window source
    }
    UDPSocket sock;
};

// The strip lists the group's signals first and its multi-window sources after them, both moved
// left by the scroll position.
TEST_F(SetPreviewTest, StripSlotsFollowTheGroupFromTheScrollPosition) {
    ConsoleState().ui_mode = 0;
    ConsoleState().sel_signal_start = 1;
    SetPreview(&sock);
    // Scrolling by 1 skips signal 2 and leaves 3 and 4. Multi-window source 0 follows with 7, its
    // first cell that is not -1. Entries 1 and 9 resolve to no signal, and the slots after them
    // have no entry at all, so the rest is -1.
    const int want[8] = {3, 4, 7, -1, -1, -1, -1, -1};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Records().jpeg_info[i].signal, want[i]) << i;
        // Slots stand 240 apart and are 200 wide, so slot 2 starts at 20 + 480 = 500, the value
        // checked again once the group is gone.
        EXPECT_TRUE(SameRect(Records().jpeg_info[i].rect, {20 + 240 * i, 24, 200, 96})) << i;
    }
    EXPECT_EQ(Records().jpeg_info[9].signal, -1);
    // No group: the strip empties, its rectangles stay.
    ConsoleState().sel_group = -1;
    SetPreview(&sock);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Records().jpeg_info[i].signal, -1) << i;
    EXPECT_TRUE(SameRect(Records().jpeg_info[2].rect, {500, 24, 200, 96}));
}

// Slot 8 previews the selected cell of the desk and slot 9 the selected window of the panel. Each
// takes its signal by looking up an id text among the loaded signals, and its rectangle by
// shrinking the one in the layout or the panel.
TEST_F(SetPreviewTest, CellAndWindowSlotsOnThePanelPageAskTheEncoderForSnapshots) {
    // Bound to the address in the id of signal 5, so it receives what SetPreview sends to the node
    // of the window's source.
    Peer encoder("127.0.0.15", 12345);
    ASSERT_TRUE(encoder.ok());
    ConsoleState().ui_mode = 1;
    Records().local_kvm.cell_x = 1;
    Records().local_kvm.cell_y = 0;
    // The first index is cell_y and the second cell_x, so cell x = 1, y = 0 is target[0][1].
    Records().local_kvm.target[0][1] = "127.0.0.13-3";
    OsdLayout().kvm_rect[1] = {400, 600, 200, 150};
    Records().panel_num = 1;
    ConsoleState().sel_panel = 0;
    ConsoleState().sel_window = 1;
    Records().panels[0].window_count = 2;
    Records().panels[0].window_source[1] = "127.0.0.15-5";
    Records().panels[0].window_osd_rect[1] = {600, 300, 320, 180};
    SetPreview(&sock);
    EXPECT_EQ(Records().jpeg_info[8].signal, 3);
    // The cell {400, 600, 200, 150} loses 2 at the left, right and bottom and 24 at the top: 200 -
    // 4 = 196 wide and 150 - 24 - 2 = 124 high.
    EXPECT_TRUE(SameRect(Records().jpeg_info[8].rect, {402, 624, 196, 124}));
    EXPECT_EQ(Records().jpeg_info[9].signal, 5);
    // A window loses 2 on each side: 320 - 4 = 316 wide and 180 - 4 = 176 high.
    EXPECT_TRUE(SameRect(Records().jpeg_info[9].rect, {602, 302, 316, 176}));
    EXPECT_EQ(encoder.Recv(),
              "{\"Type\":\"System\",\"Function\":\"setSnap\",\"Value\":{\"channel\":\"chn5\",\"snap_w\":640,"
              "\"snap_h\":360,\"snap_quality\":75}}");
    SetPreview(&sock);
    EXPECT_FALSE(encoder.Recv().empty());  // each time it runs

    // Console page: the cell slot stays, the window slot empties, nothing sent.
    ConsoleState().ui_mode = 2;
    // This text equals no signal id, so slot 8 has nothing to show.
    Records().local_kvm.target[0][1] = "unknown";
    SetPreview(&sock);
    EXPECT_EQ(Records().jpeg_info[8].signal, -1);
    EXPECT_EQ(Records().jpeg_info[9].signal, -1);
    EXPECT_TRUE(encoder.Recv(100).empty());
    // A window index beyond the window list gives no source.
    ConsoleState().ui_mode = 1;
    // window_count is 2, so the valid indexes are 0 and 1, and 2 is the first one past the end.
    ConsoleState().sel_window = 2;
    SetPreview(&sock);
    EXPECT_EQ(Records().jpeg_info[9].signal, -1);
    EXPECT_TRUE(encoder.Recv(100).empty());
}

// In mode 3 the strip slots follow the push list instead of the group, and the slots past the last
// entry are emptied.
TEST_F(SetPreviewTest, ModeThreeShowsThePushEntries) {
    ConsoleState().ui_mode = 3;
    Records().push_num = 6;
    for (int i = 0; i < 6; ++i) {
        Records().push_list[i].source = i + 1;
        Records().push_list[i].rect = {100, 100 + 200 * i, 300, 160};
    }
    // Slots 8 and 9 get signals beforehand, so the -1 found in them later shows that SetPreview
    // cleared them.
    Records().jpeg_info[9].signal = 4;
    Records().jpeg_info[8].signal = 2;
    SetPreview(&sock);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Records().jpeg_info[i].signal, i + 1) << i;
        // The entry {100, 100 + 200 * i, 300, 160} is inset by 20 at the left and 24 at the top,
        // which leaves 200 by 128. Entry 1 therefore lands at y = 324.
        EXPECT_TRUE(SameRect(Records().jpeg_info[i].rect, {120, 124 + 200 * i, 200, 128})) << i;
    }
    for (int i = 6; i < 10; ++i) EXPECT_EQ(Records().jpeg_info[i].signal, -1) << i;
    // Slot 9 is still placed although it is empty, at y = 1080 + 20 - 204 = 896.
    EXPECT_TRUE(SameRect(Records().jpeg_info[9].rect, {2, 1080 + 20 - 204, 316, 178}));
}

// A JPEG-shaped picture: start marker, a baseline frame header with the
// size, filler, end marker and the two audio levels.
std::vector<uint8_t> Picture(unsigned w, unsigned h, size_t filler, uint8_t seed) {
    // Height comes before width, high byte first, as in a JPEG frame header. For 256 by 144 the
    // four bytes are 00 90 01 00.
    std::vector<uint8_t> p = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(h >> 8), uint8_t(h),
                              uint8_t(w >> 8), uint8_t(w)};
    // The bytes count up and wrap, so an 0xFF inside the filler is followed by 0x00 and cannot
    // form an early end marker. The seed makes pictures differ, so a case can tell which one
    // reached the decoder.
    for (size_t i = 0; i < filler; ++i) p.push_back(static_cast<uint8_t>(seed + i));
    // With the 11 bytes in front and these 6 behind, a picture is filler + 17 bytes long: 2500
    // gives 2517.
    p.insert(p.end(), {0xFF, 0xD9, 0x12, 0x34, 0x56, 0x78});
    return p;
}

class ReceiverTest : public OsdFrameTest {
protected:
    void SetUp() override {
        OsdFrameTest::SetUp();
        // Slot s decodes on channel gVdecChnMax + s, so slot 0 is read back on channel 4 and slot
        // 1 on channel 5.
        Settings().gVdecChnMax = 4;
        Settings().gSysEthUser = "eth0";
        SharedDisplay().is_finishthd = 0;
        for (int s = 0; s < 2; ++s) {
            VDEC_CHN_ATTR_S attr;
            SIZE_S size{256, 144};
            HI35xx_COMM_VDEC_ChnAttr(&attr, PT_JPEG, &size, VIDEO_MODE_FRAME);
            ASSERT_EQ(HI35xx_COMM_VDEC_Start(Settings().gVdecChnMax + s, &attr, ROTATE_NONE), HI_SUCCESS);
        }
        Records().in_signal_num = 3;
        Records().in_signals[0].id = "127.0.0.5-1";
        Records().in_signals[0].preview_group = "239.1.2.3";
        Records().in_signals[0].preview_port = 30000;
        Records().in_signals[1].id = "127.0.0.6-2";
        Records().in_signals[1].preview_group = "239.1.2.4";
        Records().in_signals[1].preview_port = 30002;
        Records().in_signals[2].id = "10.1.1.1-IPC";
        Records().in_signals[2].preview_group = "239.1.2.5";
        Records().in_signals[2].preview_port = 30004;
        // The receivers run while this mode is set and leave when Stop() puts it to 0.
        ConsoleState().kvm_osd_mode = 2;
    }
    void TearDown() override {
        // The threads use the shared records and the decoder, so they must be joined before the
        // base fixture takes its state down. This also covers a case that an ASSERT ended early.
        Stop();
        OsdFrameTest::TearDown();
    }
    void Start(int slot, int signal) {
        Records().jpeg_info[slot].signal = signal;
        // Reset before the thread starts, so that a later wait for cur_signal sees the receiver's
        // own write and not a leftover.
        Records().jpeg_info[slot].cur_signal = -1;
        threads_.emplace_back(RecvJpegAndShow, reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
    }
    void Stop() {
        ConsoleState().kvm_osd_mode = 0;
        for (auto& t : threads_) t.join();
        // A thread can be joined only once. Emptying the list lets a case call Stop() itself and
        // TearDown call it again.
        threads_.clear();
    }
    // Sends packets of a picture (by index, in the order given) from `from`.
    void SendPicture(Peer& from, const std::vector<uint8_t>& pic, size_t chunk, std::vector<int> order,
                     int port = 30000, uint32_t count_override = 0) {
        // Rounds up, so the rest gets a packet of its own: 2517 bytes in chunks of 1000 make 3
        // packets, the last with 517 bytes.
        const uint32_t count = static_cast<uint32_t>((pic.size() + chunk - 1) / chunk);
        for (int i : order) {
            std::string d(8, '\0');
            const uint32_t c = count_override ? count_override : count;
            const uint32_t idx = static_cast<uint32_t>(i);
            // Each datagram starts with the packet count and the packet index, four bytes each in
            // the host's byte order, and the picture bytes follow from offset 8.
            std::memcpy(&d[0], &c, 4);
            std::memcpy(&d[4], &idx, 4);
            const size_t off = static_cast<size_t>(i) * chunk;
            if (off < pic.size()) d.append(reinterpret_cast<const char*>(pic.data()) + off, std::min(chunk, pic.size() - off));
            from.SendTo("127.0.0.1", port, d);
            // The short pause gives the receiver time to empty its socket, since UDP drops what
            // does not fit the buffer.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    static size_t Units(int chn) { return mpp::sim::VdecStreams(chn).size(); }
    static std::vector<uint8_t> LastUnit(int chn) {
        auto v = mpp::sim::VdecStreams(chn);
        return v.empty() ? std::vector<uint8_t>() : v.back().data;
    }
    std::vector<std::thread> threads_;
};

TEST_F(ReceiverTest, ReassemblesPicturesFromTheSourceAndFeedsTheDecoder) {
    Peer request("127.0.0.5", 19997);
    Peer encoder("127.0.0.5", 19990);
    Peer stranger("127.0.0.7", 19990);
    ASSERT_TRUE(request.ok() && encoder.ok() && stranger.ok());
    Start(0, 0);
    EXPECT_EQ(request.Recv(kArrives), "udp://127.0.0.5:30000/s");
    // cur_signal turning to the wanted signal shows that the receiver has tuned to it. Pictures
    // sent before that could be lost.
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[0].cur_signal == 0; }));
    EXPECT_EQ(Records().jpeg_info[0].state, 1);
    EXPECT_EQ(Records().jpeg_info[0].wait_frames, 1);

    const std::vector<uint8_t> pic = Picture(256, 144, 2500, 1);
    SendPicture(encoder, pic, 1000, {0, 1, 2});
    ASSERT_TRUE(WaitFor([] { return Units(4) == 1; }));
    EXPECT_EQ(LastUnit(4), std::vector<uint8_t>(pic.begin(), pic.end() - 4));  // without the audio levels

    // Out of order 1, 0, 2: packet 1 is counted away by packet 0, the end
    // marker is not in place, the picture is dropped.
    SendPicture(encoder, Picture(256, 144, 2500, 2), 1000, {1, 0, 2});
    // From another sender: ignored.
    SendPicture(stranger, Picture(256, 144, 2500, 3), 1000, {0, 1, 2});
    // 400 packets are accepted, 401 are not.
    SendPicture(encoder, Picture(256, 144, 2500, 4), 1000, {0}, 30000, 401);
    const std::vector<uint8_t> last = Picture(256, 144, 1500, 5);
    SendPicture(encoder, last, 1000, {0, 1});
    // A count of 2 here, with the newest unit equal to the last picture, means that none of the
    // three sends in between reached the decoder.
    ASSERT_TRUE(WaitFor([] { return Units(4) == 2; }));
    EXPECT_EQ(LastUnit(4), std::vector<uint8_t>(last.begin(), last.end() - 4));
    EXPECT_EQ(Records().jpeg_info[0].width, 256);

    Stop();
    EXPECT_EQ(Records().jpeg_info[0].state, 0);
}

TEST_F(ReceiverTest, NewPictureSizeReCreatesTheChannelOfStripSlotsOnly) {
    Peer encoder("127.0.0.5", 19990);
    Start(0, 0);
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[0].cur_signal == 0; }));
    // The channel was started for 256 by 144, so this picture forces a new one. Its 517 bytes fit
    // in one packet.
    SendPicture(encoder, Picture(640, 360, 500, 1), 1000, {0});
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[0].width == 640; }));
    EXPECT_EQ(Records().jpeg_info[0].height, 360);
    VDEC_CHN_ATTR_S attr;
    ASSERT_EQ(HI_MPI_VDEC_GetChnAttr(4, &attr), HI_SUCCESS);
    EXPECT_EQ(attr.u32PicWidth, 640u);
    EXPECT_EQ(attr.u32PicHeight, 360u);
    ASSERT_TRUE(WaitFor([] { return Units(4) == 1; }));
    // The first picture has been decoded by now, so its re-creation is over and only calls made
    // for the second picture are recorded.
    mpp::sim::ClearCalls();
    mpp::sim::SetRecording(true);
    SendPicture(encoder, Picture(640, 360, 500, 2), 1000, {0});  // same size: no re-creation
    // The second picture must be through the decoder before the missing destroy call proves
    // anything.
    ASSERT_TRUE(WaitFor([] { return Units(4) == 2; }));
    EXPECT_TRUE(mpp::sim::CallsNamed("HI_MPI_VDEC_DestroyChn").empty());
}

TEST_F(ReceiverTest, SwitchesToTheNewSourceAndAcceptsAnySenderForCameras) {
    Peer request5("127.0.0.5", 19997);
    Peer request6("127.0.0.6", 19997);
    Peer camera("127.0.0.8", 19990);
    Start(1, 0);
    EXPECT_EQ(request5.Recv(kArrives), "udp://127.0.0.5:30000/s");
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[1].cur_signal == 0; }));
    Records().jpeg_info[1].signal = 1;
    EXPECT_EQ(request6.Recv(kArrives), "udp://127.0.0.6:30002/s");
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[1].cur_signal == 1; }));
    // -1 keeps the receiver on its socket; a camera source takes any sender.
    Records().jpeg_info[1].signal = -1;
    // Keeping the old source raises no event to wait for, so the receiver just gets time to see
    // the -1.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(Records().jpeg_info[1].cur_signal, 1);
    Records().jpeg_info[1].signal = 2;
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[1].cur_signal == 2; }));
    const std::vector<uint8_t> pic = Picture(256, 144, 100, 9);
    SendPicture(camera, pic, 1000, {0}, 30004);
    ASSERT_TRUE(WaitFor([] { return Units(5) == 1; }));
}

TEST_F(ReceiverTest, SecondStartOfARunningSlotReturnsAtOnceAndTheRunningOneReTunes) {
    Peer request("127.0.0.5", 19997);
    Start(0, 0);
    EXPECT_FALSE(request.Recv(kArrives).empty());
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[0].cur_signal == 0; }));
    Records().jpeg_info[0].cur_signal = -1;  // as the start of the receivers does
    // Called on the test's own thread with slot 0, so a second receive loop would hang the case
    // here. The first request was already taken above, so the one awaited next can only follow
    // from the cleared cur_signal.
    EXPECT_EQ(RecvJpegAndShow(reinterpret_cast<void*>(0)), nullptr);
    EXPECT_EQ(request.Recv(kArrives), "udp://127.0.0.5:30000/s");
}

// A flood of packets from the source that count more packets than a
// picture may have: a line a second, not one a packet, and the picture
// behind them is still shown.
TEST_F(ReceiverTest, AFloodOfOverCountPacketsPrintsAFewLines) {
    Peer request("127.0.0.5", 19997);
    Peer encoder("127.0.0.5", 19990);
    Start(0, 0);
    EXPECT_EQ(request.Recv(kArrives), "udp://127.0.0.5:30000/s");
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[0].cur_signal == 0; }));
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // 8 header bytes and 32 of payload. The count of 401 is one above the limit.
    std::string over(40, 'x');
    const uint32_t count = 401, index = 0;
    std::memcpy(&over[0], &count, 4);
    std::memcpy(&over[4], &index, 4);
    for (int i = 0; i < 2000; ++i) encoder.SendTo("127.0.0.1", 30000, over);
    // Sent again until shown: the flood may have filled the socket's buffer.
    const std::vector<uint8_t> pic = Picture(256, 144, 500, 7);
    for (int i = 0; i < 50 && Units(4) == 0; ++i) {
        SendPicture(encoder, pic, 1000, {0});
        WaitFor([] { return Units(4) != 0; }, 100);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string printed = testing::internal::GetCapturedStdout();
    // Several copies may have been decoded, so the content of the newest unit is compared and not
    // the number of units.
    EXPECT_EQ(LastUnit(4), std::vector<uint8_t>(pic.begin(), pic.end() - 4));
    size_t lines = 0;
    for (size_t at = printed.find("Huge pic!!!"); at != std::string::npos; at = printed.find("Huge pic!!!", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    // One line a second gives at most one for each second begun, plus one to spare: a run of 1.4 s
    // may print 3 lines, far below the 2000 packets.
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << printed.substr(0, 2000);
}

TEST_F(ReceiverTest, LeavesWhenTheOsdClosesWhileWaitingForASource) {
    // Signal -1 leaves the receiver running without a source. Stop() joins the thread, so the case
    // ends only if the receiver notices the closed OSD while it waits.
    Start(0, -1);
    ASSERT_TRUE(WaitFor([] { return Records().jpeg_info[0].state == 1; }));
    Stop();
    EXPECT_EQ(Records().jpeg_info[0].state, 0);
}

}  // namespace
