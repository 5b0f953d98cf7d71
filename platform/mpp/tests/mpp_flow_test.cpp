// Pictures and streams through the decoder, scaler and encoder channels.
#include <fcntl.h>
#include <poll.h>

#include <thread>

#include "mpp_fixture.h"
#include "proc_view.h"
#include "slow_machine.h"

namespace {

using mpp::sim::PixelAt;
using mpp::sim::Yuv;

TEST_F(MppTest, DecoderHandsUnitsToTheBackendAndQueuesPictures) {
    BringUp(4 << 20, 4);
    VDEC_CHN_ATTR_S attr{};
    attr.enType = PT_JPEG;
    // Sixteen bytes hold the 5-byte unit but not the 20-byte one sent later.
    attr.u32BufSize = 16;
    attr.u32PicWidth = 256;
    attr.u32PicHeight = 144;
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(9, &attr), HI_SUCCESS);
    uint8_t data[20] = {0xFF, 0xD8, 1, 2, 3};
    VDEC_STREAM_S unit{data, 5, 7, HI_TRUE, HI_FALSE};
    EXPECT_EQ(HI_MPI_VDEC_SendStream(9, &unit, 0), MPP_DEF_ERR(HI_ID_VDEC, MPP_ERR_NOT_PERM));  // not receiving
    ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(9), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_SendStream(9, &unit, 0), HI_SUCCESS);
    unit.u32Len = 20;  // beyond the stream buffer
    EXPECT_EQ(HI_MPI_VDEC_SendStream(9, &unit, 0), MPP_DEF_ERR(HI_ID_VDEC, MPP_ERR_BUF_FULL));
    // Of three sends only the accepted one is recorded: neither the unit sent before receiving
    // began nor the oversized one leaves a trace.
    const auto units = mpp::sim::VdecStreams(9);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].data, (std::vector<uint8_t>{0xFF, 0xD8, 1, 2, 3}));
    EXPECT_EQ(units[0].pts, 7u);
    EXPECT_TRUE(units[0].end_of_frame);

    VIDEO_FRAME_INFO_S pic;
    // With a timeout of 0 the call returns at once instead of waiting.
    EXPECT_EQ(HI_MPI_VDEC_GetImage(9, &pic, 0), MPP_DEF_ERR(HI_ID_VDEC, MPP_ERR_BUF_EMPTY));
    // The picture comes once the getter waits for it (on its futex).
    const pid_t getter = nodetest::ThreadId();
    std::thread decoder([getter] {
        // Holding the picture back until the getter sleeps makes sure that GetImage is woken by it
        // and does not simply find it queued.
        nodetest::WaitFor([getter] { return nodetest::SleepsIn(getter, "futex"); }, 3000);
        mpp::sim::VdecPutPicture(9, 256, 144, 42, [](VIDEO_FRAME_INFO_S& f) {
            mpp::sim::Paint(f, 0, 0, 256, 144, {99, 1, 2});
        });
    });
    ASSERT_EQ(HI_MPI_VDEC_GetImage(9, &pic, 1000), HI_SUCCESS);  // waits for the picture
    decoder.join();
    EXPECT_EQ(pic.stVFrame.u32Width, 256u);
    EXPECT_EQ(pic.stVFrame.u64pts, 42u);
    EXPECT_EQ(PixelAt(pic, 255, 143), (Yuv{99, 1, 2}));
    // The picture keeps its block until it is released. The first release gives the block back,
    // and a second one is refused and leaves the count at 0.
    EXPECT_EQ(mpp::sim::Pool(pic.u32PoolId).taken, 1u);
    EXPECT_EQ(HI_MPI_VDEC_ReleaseImage(9, &pic), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VDEC_ReleaseImage(9, &pic), MPP_DEF_ERR(HI_ID_VDEC, MPP_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(mpp::sim::Pool(pic.u32PoolId).taken, 0u);
}

TEST_F(MppTest, ScalerGroupScalesIntoItsChannelQueue) {
    BringUp(4 << 20, 8);
    VPSS_GRP_ATTR_S ga{};
    ga.u32MaxW = 1920;
    ga.u32MaxH = 1080;
    ga.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    ASSERT_EQ(HI_MPI_VPSS_CreateGrp(10, &ga), HI_SUCCESS);
    VPSS_CHN_MODE_S mode{VPSS_CHN_MODE_USER, 320, 180, HI_FALSE, PIXEL_FORMAT_YUV_SEMIPLANAR_420, COMPRESS_MODE_NONE, {0, 0}};
    ASSERT_EQ(HI_MPI_VPSS_SetChnMode(10, 0, &mode), HI_SUCCESS);
    // The queue for the user holds two pictures, which decides what is left after the three sends
    // below.
    ASSERT_EQ(HI_MPI_VPSS_SetDepth(10, 0, 2), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VPSS_EnableChn(10, 0), HI_SUCCESS);
    // A 320 x 180 picture in 4:2:0 takes 320 * 180 * 3 / 2 = 86400 bytes. The pool has three such
    // blocks, one more than the queue holds.
    const VB_POOL pool = HI_MPI_VB_CreatePool(320 * 180 * 3 / 2, 3, nullptr);
    ASSERT_EQ(HI_MPI_VPSS_AttachVbPool(10, 0, pool), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), MPP_DEF_ERR(HI_ID_VB, MPP_ERR_BUSY));  // attached

    const auto in = Frame(640, 360, {10, 20, 30});
    mpp::sim::Paint(in, 320, 0, 320, 360, {240, 20, 30});
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(10, &in, 0), MPP_DEF_ERR(HI_ID_VPSS, MPP_ERR_NOT_PERM));  // not started
    ASSERT_EQ(HI_MPI_VPSS_StartGrp(10), HI_SUCCESS);
    // The copy refers to the same pixels as in, so the three sends differ only in their time
    // stamp, which later tells the outputs apart.
    VIDEO_FRAME_INFO_S sent = in;
    for (uint64_t pts = 1; pts <= 3; ++pts) {
        sent.stVFrame.u64pts = pts;
        ASSERT_EQ(HI_MPI_VPSS_SendFrame(10, &sent, 0), HI_SUCCESS);
    }
    VIDEO_FRAME_INFO_S out;
    ASSERT_EQ(HI_MPI_VPSS_GetChnFrame(10, 0, &out, 0), HI_SUCCESS);
    EXPECT_EQ(out.stVFrame.u64pts, 2u);  // depth 2: the oldest went
    EXPECT_EQ(out.stVFrame.u32Width, 320u);
    // The output block comes from the attached pool and not from the common one.
    EXPECT_EQ(out.u32PoolId, pool);
    // The colours meet at column 160 of the output. Columns 10 and 300 are far from it, so scaling
    // cannot have mixed them.
    EXPECT_EQ(PixelAt(out, 10, 90), (Yuv{10, 20, 30}));
    EXPECT_EQ(PixelAt(out, 300, 90), (Yuv{240, 20, 30}));
    EXPECT_EQ(HI_MPI_VPSS_ReleaseChnFrame(10, 0, &out), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VPSS_GetChnFrame(10, 0, &out, 0), HI_SUCCESS);
    EXPECT_EQ(out.stVFrame.u64pts, 3u);
    // Time stamps 2 and 3 have been taken and 1 was dropped, so the queue is empty.
    EXPECT_EQ(HI_MPI_VPSS_GetChnFrame(10, 0, &out, 0), MPP_DEF_ERR(HI_ID_VPSS, MPP_ERR_BUF_EMPTY));
    // A group must be stopped before it can be destroyed.
    EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(10), MPP_DEF_ERR(HI_ID_VPSS, MPP_ERR_NOT_PERM));  // started
    EXPECT_EQ(HI_MPI_VPSS_StopGrp(10), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(10), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(pool), HI_SUCCESS);  // detached with the group
}

TEST_F(MppTest, EncoderFramesWaitBehindTheirDescriptor) {
    BringUp();
    VENC_CHN_ATTR_S a{};
    a.stVeAttr.enType = PT_H264;
    // The first pair is the largest size the channel allows, the last pair the size of its
    // pictures.
    a.stVeAttr.stAttrH264e = {1920, 1080, 1920 * 1080 * 2, 2, HI_TRUE, 1280, 720};
    a.stRcAttr.enRcMode = VENC_RC_MODE_H265CBR;  // wrong codec
    a.stRcAttr.stAttrCbr = {30, 1, 60, 30, 8000, 1};
    EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &a), MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_ILLEGAL_PARAM));
    // Only the rate control mode changes, so the refusal above was due to the codec mismatch and
    // to nothing else in the attributes.
    a.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
    ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &a), HI_SUCCESS);
    const int fd = HI_MPI_VENC_GetFd(0);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes poll report the present state without waiting: no frame yet, so nothing
    // is readable.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // One frame of two packs, 6 and 7 bytes long. Each starts with a four-byte start code, so
    // index 4 is the first byte behind it.
    ASSERT_EQ(mpp::sim::VencPutStream(0, {{0, 0, 0, 1, 0x67, 1}, {0, 0, 0, 1, 0x65, 2, 3}}, 99), HI_SUCCESS);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    VENC_CHN_STAT_S st;
    ASSERT_EQ(HI_MPI_VENC_Query(0, &st), HI_SUCCESS);
    EXPECT_EQ(st.u32CurPacks, 2u);
    VENC_PACK_S packs[2];
    VENC_STREAM_S s{packs, 1, 0};
    // The refused call must leave the frame in the queue, as the next one, with room for both
    // packs, still gets it.
    EXPECT_NE(HI_MPI_VENC_GetStream(0, &s, HI_FALSE), HI_SUCCESS);  // room for one pack only
    s.u32PackCount = 2;
    ASSERT_EQ(HI_MPI_VENC_GetStream(0, &s, HI_FALSE), HI_SUCCESS);
    EXPECT_EQ(packs[1].u32Len, 7u);
    EXPECT_EQ(packs[1].pu8Addr[4], 0x65);
    // Taking the frame already silences the descriptor; it does not wait for the release.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VENC_GetStream(0, &s, HI_FALSE), MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_BUF_EMPTY));
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), HI_SUCCESS);
    // A channel that receives pictures cannot be destroyed until it has been told to stop.
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_NOT_PERM));
}

// A thread that waits on an encoder's descriptor may take it before the
// channel exists and keep it while the channel is destroyed and created
// again (the USB camera's sender does).
TEST_F(MppTest, EncoderDescriptorBelongsToTheChannelNumber) {
    // This has to run before BringUp, as it checks the answer of a system that is not up.
    EXPECT_EQ(HI_MPI_VENC_GetFd(2), MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_SYS_NOTREADY));
    BringUp();
    EXPECT_EQ(HI_MPI_VENC_GetFd(VENC_MAX_CHN_NUM), MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_INVALID_CHNID));
    const int fd = HI_MPI_VENC_GetFd(2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HI_MPI_VENC_GetFd(2), fd);
    VENC_CHN_STAT_S st;
    // Having a descriptor does not mean that the channel exists: the query still finds none.
    EXPECT_EQ(HI_MPI_VENC_Query(2, &st), MPP_DEF_ERR(HI_ID_VENC, MPP_ERR_UNEXIST));
    VENC_CHN_ATTR_S a{};
    a.stVeAttr.enType = PT_H264;
    a.stVeAttr.stAttrH264e = {1920, 1080, 1920 * 1080 * 2, 2, HI_TRUE, 1280, 720};
    a.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
    a.stRcAttr.stAttrCbr = {30, 1, 60, 30, 8000, 1};
    pollfd p{fd, POLLIN, 0};
    // The second round shows that a channel created again signals on the descriptor handed out
    // before the first one existed.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(HI_MPI_VENC_CreateChn(2, &a), HI_SUCCESS);
        EXPECT_EQ(HI_MPI_VENC_GetFd(2), fd);
        ASSERT_EQ(mpp::sim::VencPutStream(2, {{0, 0, 0, 1, 0x67, 1}}, 5), HI_SUCCESS);
        EXPECT_EQ(poll(&p, 1, 0), 1);
        // The frame is deliberately left unread, so destroying the channel must also clear the
        // readiness it caused. The channel never began to receive, so it needs no stop first.
        ASSERT_EQ(HI_MPI_VENC_DestroyChn(2), HI_SUCCESS);
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a destroyed channel's descriptor is silent";
        // F_GETFD returns the descriptor's flags, so this one check shows that it is open and also
        // that it closes on exec.
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "and still open";
    }
    ASSERT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    // For a closed descriptor fcntl returns -1.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the system's exit closes it";
}

}  // namespace
