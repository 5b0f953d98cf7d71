// The real codecs behind the encoder and decoder channels: H.264 and H.265
// through libavcodec (libx264, libx265 and the native decoders), JPEG
// through libjpeg-turbo. Pictures are semi-planar YUV 4:2:0 in host memory
// (luma plane, then one V, U pair per 2 x 2 pixels), full-range BT.601 as
// everywhere in the stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mpp {
namespace detail {

// libavcodec's console messages off (NODE_MPP_AV_LOG=1: its errors on), once.
void QuietLibav();

// A picture in host memory; the planes have the stride `w` rounded up to
// even, and h rounded up to even rows of luma.
struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> y, vu;
    uint64_t pts = 0;
    uint32_t stride() const { return (w + 1) & ~1u; }
    void Resize(uint32_t width, uint32_t height);
};

// Scales a picture (bilinear) to w x h; the same picture when the sizes agree.
Picture ScalePicture(const Picture& in, uint32_t w, uint32_t h);

// ---- Video encoder ------------------------------------------------------------
enum class RcMode { kCbr, kVbr, kAvbr, kFixQp };

struct EncoderParams {
    enum Codec { kH264, kH265, kJpeg } codec = kH264;
    uint32_t width = 0, height = 0;
    uint32_t profile = 0;  // H.264: 0 baseline, 1 main, 2 high
    uint32_t gop = 30;
    uint32_t fps = 30;
    RcMode rc = RcMode::kCbr;
    uint32_t kbps = 2000;
    uint32_t min_qp = 10, max_qp = 51, i_qp = 25, p_qp = 28;
    uint32_t quality = 90;  // JPEG quality factor 1..99
    bool operator==(const EncoderParams& o) const;
    bool operator!=(const EncoderParams& o) const { return !(*this == o); }
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // One encoded frame as its packets (H.264/H.265: one NAL unit with its
    // start code per packet; JPEG: one packet). Empty when the codec keeps
    // the picture for later or fails.
    virtual std::vector<std::vector<uint8_t>> Encode(const Picture& pic, bool force_key) = 0;
};
// Null when the codec cannot be opened with these parameters.
std::unique_ptr<VideoEncoder> MakeVideoEncoder(const EncoderParams& p);

// ---- Video decoder -------------------------------------------------------------
// A decoded picture as the decoder has it: its size and time, and `write`,
// which puts it into semi-planar planes of that size (luma rows, then V, U
// pairs, both of the stride given) straight from the decoder's own frame;
// false when the frame cannot be written. Valid only while the sink runs.
struct DecodedPicture {
    uint32_t w = 0, h = 0;
    uint64_t pts = 0;
    std::function<bool(uint8_t* y, uint8_t* vu, uint32_t stride)> write;
};
using PictureSink = std::function<void(const DecodedPicture&)>;

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    // Feeds one unit (a whole frame in frame mode, any piece in stream
    // mode); each decoded picture goes to `sink`, in order. end_of_stream
    // drains.
    virtual void Decode(const uint8_t* data, size_t len, uint64_t pts, bool end_of_stream, const PictureSink& sink) = 0;
};
enum class DecCodec { kH264, kH265, kJpeg };
std::unique_ptr<VideoDecoder> MakeVideoDecoder(DecCodec codec, bool stream_mode);

// ---- JPEG ----------------------------------------------------------------------
bool EncodeJpeg(const Picture& pic, int quality, std::vector<uint8_t>* out);
// The size of the first JPEG picture in data; false for data that is no
// JPEG picture (or one larger than 8192 x 8192).
bool JpegSize(const uint8_t* data, size_t len, uint32_t* w, uint32_t* h);
// Decodes the first JPEG picture in data (bytes after its end marker are
// ignored) into planes of its size (JpegSize); false when it fails.
bool DecodeJpeg(const uint8_t* data, size_t len, uint8_t* y, uint8_t* vu, uint32_t stride);

// Splits an Annex-B byte stream into NAL units, each with its start code.
std::vector<std::vector<uint8_t>> SplitAnnexB(const uint8_t* data, size_t len);

}  // namespace detail
}  // namespace mpp
