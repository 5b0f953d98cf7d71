// Encoder channels, the encoder thread and the stream packets: the packet
// writer's header and cutting, the encoder records from the settings, and
// the whole path from the capture to a multicast receiver on eth0 and to
// RTSP clients on port 554 (ffprobe reads both).
#include "media_fixture.h"
#include "stream_util.h"
#include "udpsocket.h"

namespace {

using avtest::Bytes;

TEST_F(MediaTest, StreamPacketsOfOneFrame) {
    avtest::McastReceiver rx("", 47001);
    UDPSocket sock;
    sock.CreateUDPClient(nullptr, 0);
    Pipeline().gFrameID = 37;
    struct Row {
        int len;
        HI_U32 payload;
        uint8_t byte4;
        std::vector<size_t> sizes;  // datagram sizes
        uint8_t flags;
    };
    const Row rows[] = {
        {2600, PT_H264, 0x67, {1316, 1316}, 0x01},
        {2601, PT_H264, 0x41, {1316, 1316, 17}, 0x00},
        {1300, PT_H265, 0x40, {1316}, 0x03},
        {700, PT_H265, 0x26, {716}, 0x02},
        {0, PT_H264, 0, {}, 0},
    };
    unsigned counter = 254;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.len);
        Bytes frame(static_cast<size_t>(r.len));
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(i * 7);
        if (r.len > 4) {
            frame[0] = frame[1] = frame[2] = 0;
            frame[3] = 1;
            frame[4] = r.byte4;
        }
        VENC_INFO_S info = avtest::Record(r.payload, 1280, 720, 50, 10, 0, 0);
        const unsigned before = counter;
        ASSERT_EQ(HimppMaster::H26xDataSendto(frame.data(), r.len, &info, counter, &sock, "127.0.0.1", 47001), 0);
        EXPECT_EQ(counter, before + 1);  // also for an empty frame
        const std::vector<Bytes> got = rx.Collect(300, r.sizes.size() + 1);
        ASSERT_EQ(got.size(), r.sizes.size());
        Bytes back;
        for (size_t k = 0; k < got.size(); ++k) {
            const Bytes& p = got[k];
            EXPECT_EQ(p.size(), r.sizes[k]);
            EXPECT_EQ(p[0], 'Q');
            EXPECT_EQ(p[1], 'Z');
            EXPECT_EQ(p[2], static_cast<uint8_t>(counter));
            EXPECT_EQ(avtest::Le16(p, 3), r.sizes.size());
            EXPECT_EQ(avtest::Le16(p, 5), k);
            EXPECT_EQ(p[7], 37);
            EXPECT_EQ(p[8], r.flags);
            EXPECT_EQ(p[9], 50);
            EXPECT_EQ(avtest::Le16(p, 10), 1280);
            EXPECT_EQ(avtest::Le16(p, 12), 720);
            EXPECT_EQ(p[14], 0);
            EXPECT_EQ(p[15], 'V');
            back.insert(back.end(), p.begin() + 16, p.end());
        }
        EXPECT_EQ(back, frame);
    }
    EXPECT_EQ(counter, 259u);
}

TEST_F(MediaTest, EncoderRecordsFromTheSettings) {
    const VENC_INFO_S in[3] = {avtest::Record(PT_H265, 1280, 720, 25, 50, 0, 1),
                               avtest::Record(PT_H264, 640, 360, 30, 30, 1, 0),
                               avtest::Record(PT_H264, 320, 180, 15, 30, 2, 0)};
    const VENC_INFO_S third = Master().GetVencStreamParam(2);
    Master().SetVencStreamParam(in, 3);
    struct Want {
        HI_U32 payload, w, h, dst, gop, rate, same;
    };
    const Want want[2] = {{PT_H265, 1280, 720, 25, 50, 20000, 1}, {PT_H264, 640, 360, 30, 30, 11000, 0}};
    for (int i = 0; i < 2; ++i) {
        const VENC_INFO_S v = Master().GetVencStreamParam(i);
        EXPECT_EQ(v.u32Payload, want[i].payload);
        EXPECT_EQ(v.u32RcMode, 0u);
        EXPECT_EQ(v.u32MaxWidth, 1920u);
        EXPECT_EQ(v.u32MaxHeight, 1080u);
        EXPECT_EQ(v.u32SrcFrmRate, 60u);
        EXPECT_EQ(v.u32Width, want[i].w);
        EXPECT_EQ(v.u32Height, want[i].h);
        EXPECT_EQ(v.u32DstFrmRate, want[i].dst);
        EXPECT_EQ(v.u32Profile, 2u);
        EXPECT_EQ(v.u32Gop, want[i].gop);
        EXPECT_EQ(v.u32BitRate, want[i].rate);
        EXPECT_EQ(v.u32SameInput, want[i].same);
    }
    // Only two streams: the third record changes nothing.
    const VENC_INFO_S after = Master().GetVencStreamParam(2);
    EXPECT_EQ(memcmp(&third, &after, sizeof third), 0);
    // Quality 2 is the lowest rate; the index 5 and beyond are ignored.
    const VENC_INFO_S q2 = avtest::Record(PT_H264, 320, 180, 15, 30, 2, 0);
    Master().SetVencStreamParam(&q2, 1);
    EXPECT_EQ(Master().GetVencStreamParam(0).u32BitRate, 2000u);
    Master().SetVencStreamParam(7, q2);
    VENC_INFO_S zero;
    memset(&zero, 0, sizeof zero);
    const VENC_INFO_S other = Master().GetVencStreamParam(7);
    EXPECT_EQ(memcmp(&zero, &other, sizeof zero), 0);
}

// The encoders of the local input: the main stream (H.264) by multicast to
// a receiver joined on eth0 and by RTSP "/0"; the sub stream (H.265) with
// its multicast off still by RTSP "/1", with the AAC audio of the input.
TEST_F(MediaTest, EncodedStreamsByMulticastAndRtsp) {
    Settings().gbEnEncodeMode = 1;
    BringUp();
    Master().SetAiDevUser(AUDIO_DEV_HDMI);
    mpp::sim::SetRecording(false);
    // A small input keeps the host's encoders quick.
    mpp::sim::ViSetInput(Master().ViDev(), mpp::sim::ViInputInfo{640, 360, 30, false, true});
    ASSERT_EQ(Master().ViModuleDestroy(), 0);
    ASSERT_EQ(Master().ViModuleInit(hiRECT_S{0, 0, 640, 360}, VI_SCAN_PROGRESSIVE, 0x006020), 0);
    VENC_INFO_S main = avtest::Record(PT_H264, 320, 180, 30, 10, 2, 0);
    VENC_INFO_S sub = avtest::Record(PT_H265, 320, 180, 30, 10, 2, 0);
    main.u32SrcFrmRate = sub.u32SrcFrmRate = 30;
    main.u32BitRate = sub.u32BitRate = 500;
    Master().SetVencStreamParam(0, main);
    Master().SetVencStreamParam(1, sub);
    Master().SetVencMcastStreamParam(VENC_MULTICAST_MAIN, avtest::Target(true, "224.1.2.3", 47010));
    Master().SetVencMcastStreamParam(VENC_MULTICAST_SUB, avtest::Target(false, "224.1.2.4", 47012));
    avtest::McastReceiver rx("224.1.2.3", 47010);
    avtest::McastReceiver sub_rx("224.1.2.4", 47012);
    ASSERT_TRUE(rx.joined());

    ASSERT_EQ(Master().VencModuleInit(), 0);
    ASSERT_TRUE(Master().RtspHolder());
    EXPECT_GE(Master().RtspHolder()->stream_handle[0], 0);
    EXPECT_GE(Master().RtspHolder()->stream_handle[1], 0);
    EXPECT_EQ(Master().RtspHolder()->video_type[1], 2);
    EXPECT_EQ(Master().RtspHolder()->audio_type[0], 1);
    ASSERT_EQ(Master().StartVenc(), 0);
    ASSERT_EQ(Master().StartAiStream(), 0);
    // Starting again makes no second thread.
    const int threads = Master().RunningThreads();
    EXPECT_EQ(threads, 3);
    Master().StartVenc();
    Master().StartAiStream();
    EXPECT_EQ(Master().RunningThreads(), threads);

    Pipeline().gFrameID = 12;
    // A busy machine gives the host's encoder fewer frames a second: the
    // stream is taken until 20 whole frames have come.
    const std::vector<Bytes> packets = rx.CollectUntil(
        [](const std::vector<Bytes>& so_far) { return avtest::Reassemble(so_far).size() >= 20; }, 10000);
    int broken = 0;
    const std::vector<avtest::StreamFrame> frames = avtest::Reassemble(packets, &broken);
    EXPECT_EQ(broken, 0);
    ASSERT_GE(frames.size(), 20u);
    Bytes stream;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes& h = frames[i].header;
        EXPECT_EQ(h[15], 'V');
        EXPECT_EQ(h[9], 30);
        EXPECT_EQ(avtest::Le16(h, 10), 320);
        EXPECT_EQ(avtest::Le16(h, 12), 180);
        EXPECT_EQ(h[8] & 0x02, 0);
        EXPECT_EQ(h[8] & 0x01, frames[i].data[4] == 0x67 ? 1 : 0);
        if (i > 0) {
            EXPECT_EQ(static_cast<uint8_t>(frames[i - 1].header[2] + 1), h[2]);
        }
        stream.insert(stream.end(), frames[i].data.begin(), frames[i].data.end());
    }
    // Key frames every GOP of 10, each led by its SPS.
    size_t keys = 0;
    for (const auto& f : frames)
        keys += f.header[8] & 0x01;
    EXPECT_GE(keys, frames.size() / 10);
    avtest::WriteBytes("/tmp/main.h264", stream);
    const std::string probe = avtest::Probe("/tmp/main.h264");
    EXPECT_TRUE(avtest::Contains(probe, "codec_name=h264")) << probe;
    EXPECT_TRUE(avtest::Contains(probe, "width=320")) << probe;
    EXPECT_TRUE(avtest::Contains(probe, "height=180")) << probe;
    EXPECT_TRUE(sub_rx.Collect(200).empty());

    for (int slot : {0, 1}) {
        const std::string rtsp =
            avtest::Probe("rtsp://127.0.0.1:554/" + std::to_string(slot), "-rtsp_transport tcp -timeout 10000000");
        EXPECT_TRUE(avtest::Contains(rtsp, slot == 0 ? "codec_name=h264" : "codec_name=hevc")) << rtsp;
        EXPECT_TRUE(avtest::Contains(rtsp, "width=320")) << rtsp;
        EXPECT_TRUE(avtest::Contains(rtsp, "codec_name=aac")) << rtsp;
        EXPECT_TRUE(avtest::Contains(rtsp, "sample_rate=48000")) << rtsp;
    }
    // The teardown waits for the encoder, preview and audio threads.
    master_.reset();
    const std::string log = Log();
    EXPECT_TRUE(avtest::Contains(log, "himpp venc module destroy succeed!"));
    EXPECT_FALSE(avtest::Contains(log, "still running at teardown"));
}

}  // namespace
