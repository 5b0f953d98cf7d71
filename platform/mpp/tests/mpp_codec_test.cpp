// The real codecs behind the encoder and decoder channels: streams that
// ffprobe reads, decoded pictures that match their source, JPEG files of the
// asked size and quality, frame-rate control and key frames on request.
#include <gtest/gtest.h>

#include "mpp_media.h"

namespace {

using media::EncoderAttr;
using media::NextFrame;

// One row of the parameter table. probe_codec is the codec name that ffprobe prints, which need
// not match the enum: PT_H265 is expected back as "hevc".
struct CodecCase {
    PAYLOAD_TYPE_E type;
    uint32_t w, h;
    const char* probe_codec;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CodecCase; a failing case then prints as "h264 320x180" instead of raw bytes.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.probe_codec << " " << c.w << "x" << c.h;
}

class MppCodecTest : public MppTest, public ::testing::WithParamInterface<CodecCase> {};

// The size test comes first so that std::equal never reads past a short frame; an empty frame
// gives false.
bool StartsWith(const std::vector<uint8_t>& f, std::initializer_list<uint8_t> head) {
    return f.size() >= head.size() && std::equal(head.begin(), head.end(), f.begin());
}

// Encodes n pattern pictures on channel 0 and returns the frames.
std::vector<std::vector<uint8_t>> EncodeFrames(const CodecCase& c, int n, uint32_t gop,
                                               std::vector<VIDEO_FRAME_INFO_S>* sources = nullptr) {
    VENC_CHN_ATTR_S a = EncoderAttr(c.type, c.w, c.h, gop);
    // ASSERT_* needs a function returning void, so this helper uses EXPECT_* and carries on after
    // a failure.
    EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &a), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VENC_StartRecvPic(0), HI_SUCCESS);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < n; ++i) {
        VIDEO_FRAME_INFO_S f;
        EXPECT_TRUE(mpp::sim::NewFrame(c.w, c.h, &f));
        media::PaintPattern(f, i);
        f.stVFrame.u64pts = 1000 + i;
        EXPECT_EQ(HI_MPI_VENC_SendFrame(0, &f, -1), HI_SUCCESS);
        uint64_t pts = 0;
        // Each picture's frame is fetched before the next picture is sent, so frames[i] belongs to
        // pattern i.
        frames.push_back(NextFrame(0, 5000, &pts));
        EXPECT_EQ(pts, 1000u + i);  // the picture's time stamp travels into its packs
        // With sources given, the pictures stay allocated and the caller must free each one;
        // otherwise each is freed once its frame has been fetched.
        if (sources) {
            sources->push_back(f);
        } else {
            mpp::sim::FreeFrame(f);
        }
    }
    return frames;
}

TEST_P(MppCodecTest, EncoderMakesAStreamThatFfprobeReads) {
    const CodecCase c = GetParam();
    BringUp(1 << 20, 16);
    const auto frames = EncodeFrames(c, 12, 5);
    std::vector<uint8_t> all;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_FALSE(frames[i].empty()) << "frame " << i;
        // Every JPEG stands alone, so each must open with the start-of-image marker and the GOP
        // plays no part.
        if (c.type == PT_JPEG) {
            EXPECT_TRUE(StartsWith(frames[i], {0xFF, 0xD8}));
        } else {
            // Key frames every GOP, each led by its parameter sets (SPS, or VPS for H.265).
            const uint8_t head = c.type == PT_H264 ? 0x67 : 0x40;
            // The comparison works both ways: with 12 pictures and a GOP of 5, frames 0, 5 and 10
            // must open with parameter sets and the others must not.
            EXPECT_EQ(StartsWith(frames[i], {0, 0, 0, 1, head}), i % 5 == 0) << "frame " << i;
        }
        all.insert(all.end(), frames[i].begin(), frames[i].end());
    }
    const std::string ext = c.type == PT_H264 ? "h264" : c.type == PT_H265 ? "h265" : "mjpeg";
    const std::string file = media::WriteFile("/tmp/stream." + ext, all);
    // Codec, width, height and picture count, for example "h264,320,180,12". H.264 codes whole
    // 16-line macroblocks, so a height of 180 only reads back if the stream carries cropping.
    EXPECT_EQ(media::Probe(file), std::string(c.probe_codec) + "," + std::to_string(c.w) + "," +
                                      std::to_string(c.h) + ",12");
    EXPECT_EQ(HI_MPI_VENC_StopRecvPic(0), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), HI_SUCCESS);
}

TEST_P(MppCodecTest, DecoderGivesBackTheSourcePictures) {
    const CodecCase c = GetParam();
    BringUp(1 << 20, 24);
    std::vector<VIDEO_FRAME_INFO_S> sources;
    const auto frames = EncodeFrames(c, 8, 4, &sources);
    VDEC_CHN_ATTR_S d{};
    d.enType = c.type;
    d.u32BufSize = 1 << 20;
    // Larger than every case in the table, so the size checks below show that the picture size
    // comes from the stream and not from these attributes.
    d.u32PicWidth = 640;
    d.u32PicHeight = 480;
    d.stVdecVideoAttr = {5, VIDEO_MODE_FRAME, 0};
    if (c.type == PT_JPEG)
        d.stVdecJpegAttr = {VIDEO_MODE_FRAME, JPG_COLOR_FMT_YCBCR420};
    ASSERT_EQ(HI_MPI_VDEC_CreateChn(2, &d), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VDEC_StartRecvStream(2), HI_SUCCESS);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Stamps start at 70, not at the encoder's 1000, so a match below proves that the decoder
        // hands on the stamp sent with the stream.
        VDEC_STREAM_S s{const_cast<uint8_t*>(frames[i].data()), static_cast<HI_U32>(frames[i].size()), 70 + i,
                        HI_TRUE, HI_FALSE};
        ASSERT_EQ(HI_MPI_VDEC_SendStream(2, &s, 0), HI_SUCCESS);
        VIDEO_FRAME_INFO_S pic;
        ASSERT_EQ(HI_MPI_VDEC_GetImage(2, &pic, 1000), HI_SUCCESS) << "picture " << i;
        EXPECT_EQ(pic.stVFrame.u32Width, c.w);
        EXPECT_EQ(pic.stVFrame.u32Height, c.h);
        EXPECT_EQ(pic.stVFrame.u64pts, 70u + i);
        // Coding is lossy, so luma and chroma are held to tolerances rather than equality.
        EXPECT_LT(media::LumaDiff(pic, sources[i]), 4.0) << "picture " << i;
        // Chroma is sampled at one point in the lower left, (80, 135) for 320x180.
        const auto src_c = mpp::sim::PixelAt(sources[i], c.w / 4, c.h * 3 / 4);
        const auto got_c = mpp::sim::PixelAt(pic, c.w / 4, c.h * 3 / 4);
        EXPECT_NEAR(got_c.u, src_c.u, 6);
        EXPECT_NEAR(got_c.v, src_c.v, 6);
        EXPECT_EQ(HI_MPI_VDEC_ReleaseImage(2, &pic), HI_SUCCESS);
    }
    EXPECT_EQ(mpp::sim::VdecCounters(2).decoded, frames.size());
    // Freed only now because the loop above compares each decoded picture with its source.
    for (const auto& f : sources)
        mpp::sim::FreeFrame(f);
    EXPECT_EQ(HI_MPI_VDEC_StopRecvStream(2), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VDEC_DestroyChn(2), HI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MppCodecTest,
                         // Widths of whole 16-byte rows and of less (the block's rows are
                         // longer than the decoder's picture: it is written row by row).
                         ::testing::Values(CodecCase{PT_H264, 320, 180, "h264"}, CodecCase{PT_H265, 320, 184, "hevc"},
                                           CodecCase{PT_JPEG, 256, 144, "mjpeg"}, CodecCase{PT_H264, 328, 186, "h264"},
                                           CodecCase{PT_JPEG, 264, 150, "mjpeg"}),
                         [](const auto& i) {
                             const std::string codec =
                                 i.param.type == PT_H264 ? "H264" : i.param.type == PT_H265 ? "H265" : "Jpeg";
                             // Test names must be unique within the suite, so widths off the 16
                             // grid are appended: 328 gives "H264_328" while 320 gives plain
                             // "H264". A second H264 case with a width divisible by 16 would
                             // clash.
                             return i.param.w % 16 ? codec + "_" + std::to_string(i.param.w) : codec;
                         });

TEST_F(MppTest, JpegQualityAndSizeAreTheChannels) {
    BringUp(1 << 20, 8);
    VENC_CHN_ATTR_S a = EncoderAttr(PT_JPEG, 320, 240);
    ASSERT_EQ(HI_MPI_VENC_CreateChn(3, &a), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(3), HI_SUCCESS);
    VIDEO_FRAME_INFO_S f;
    ASSERT_TRUE(mpp::sim::NewFrame(640, 480, &f));  // twice the picture: the encoder scales it
    media::PaintPattern(f, 3);
    uint8_t* luma = mpp::sim::PlaneData(f, 0);
    // The top byte of the wrapped 32-bit product jumps between neighbours (0, 158, 60 for i = 0,
    // 1, 2), giving detail that costs many bytes at high quality. With rows 640 bytes apart, 640 *
    // 240 bytes cover 240 of the 480 rows.
    for (uint32_t i = 0; i < 640 * 240; ++i)  // fine detail in the top half
        luma[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    std::vector<size_t> sizes;
    for (HI_U32 q : {90u, 20u}) {
        VENC_PARAM_JPEG_S jp;
        // Read first, because jp starts uninitialised and only the quality is changed before it is
        // written back.
        ASSERT_EQ(HI_MPI_VENC_GetJpegParam(3, &jp), HI_SUCCESS);
        jp.u32Qfactor = q;
        ASSERT_EQ(HI_MPI_VENC_SetJpegParam(3, &jp), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_VENC_SendFrame(3, &f, -1), HI_SUCCESS);
        const auto jpg = NextFrame(3);
        ASSERT_FALSE(jpg.empty());
        sizes.push_back(jpg.size());
        // The end-of-image marker must be the last two bytes, so a truncated file or trailing
        // padding fails.
        EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
        EXPECT_EQ(jpg.back(), 0xD9);
        const std::string file = media::WriteFile("/tmp/snap_q" + std::to_string(q) + ".jpg", jpg);
        EXPECT_EQ(media::Probe(file), "mjpeg,320,240,1");
    }
    // Relies on the loop order, 90 before 20. If quality 20 took 10000 bytes, quality 90 would
    // need more than 15000.
    EXPECT_GT(sizes[0], sizes[1] * 3 / 2);  // quality 90 keeps much more than quality 20
    mpp::sim::FreeFrame(f);
}

TEST_F(MppTest, EncoderFrameRateControlAndKeyFramesOnRequest) {
    BringUp(1 << 20, 8);
    // A GOP of 100 outlasts the ten pictures, so after the first key frame another can only come
    // from the request.
    VENC_CHN_ATTR_S a = EncoderAttr(PT_H264, 160, 96, 100);
    ASSERT_EQ(HI_MPI_VENC_CreateChn(1, &a), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(1), HI_SUCCESS);
    VENC_FRAME_RATE_S r{30, 15};
    ASSERT_EQ(HI_MPI_VENC_SetFrameRate(1, &r), HI_SUCCESS);
    VIDEO_FRAME_INFO_S f;
    ASSERT_TRUE(mpp::sim::NewFrame(160, 96, &f));
    int got = 0, keys = 0;
    for (int i = 0; i < 10; ++i) {
        media::PaintPattern(f, i);
        // Picture 6 is even, one of those expected to survive the halved frame rate.
        if (i == 6) {
            ASSERT_EQ(HI_MPI_VENC_RequestIDR(1, HI_TRUE), HI_SUCCESS);
        }
        ASSERT_EQ(HI_MPI_VENC_SendFrame(1, &f, -1), HI_SUCCESS);
        // Odd pictures are expected to be dropped and yield nothing, so they get the shorter wait.
        const auto fr = NextFrame(1, i % 2 ? 200 : 2000);
        if (!fr.empty()) {
            ++got;
            keys += StartsWith(fr, {0, 0, 0, 1, 0x67});
        }
    }
    EXPECT_EQ(got, 5);   // 15 of 30 pictures a second
    EXPECT_EQ(keys, 2);  // the first and the one asked for
    mpp::sim::FreeFrame(f);
}

}  // namespace
