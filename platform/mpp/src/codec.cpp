// Real codecs of the stand-in: libavcodec for H.264 and H.265, libjpeg-turbo
// for JPEG. See codec.h.
#include "codec.h"

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "state.h"

namespace mpp {
namespace detail {

void Picture::Resize(uint32_t width, uint32_t height) {
    // Testing y as well as the size makes a fresh 0 x 0 picture take the allocating path; on the
    // early return the old pixels stay in place.
    const bool same = width == w && height == h && !y.empty();
    w = width;
    h = height;
    if (same)
        return;  // the planes are there: whoever resizes writes them
    // Stride and rows are rounded up to even so that each V, U pair covers a full 2 x 2 block: 5 x
    // 3 gives stride 6 and 4 rows, so 24 luma bytes and 12 chroma bytes. The fill, luma 0 with
    // chroma 128, is black in full range.
    const size_t s = stride(), rows = (h + 1) & ~1u;
    y.assign(s * rows, 0);
    vu.assign(s * rows / 2, 128);
}

// Returns a separate picture even when no scaling is needed. The output is sized before its planes
// are taken, and pts is carried over by hand because Resize does not touch it.
Picture ScalePicture(const Picture& in, uint32_t w, uint32_t h) {
    if (in.w == w && in.h == h)
        return in;
    Picture out;
    out.Resize(w, h);
    out.pts = in.pts;
    ScaleFrame(PlanesOf(in), PlanesOf(out));
    return out;
}

namespace {

std::string ThreadName(const std::string& task) {
    std::ifstream in("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The codec library starts its worker threads (x264's and x265's slice and
// lookahead pools) from the thread that opens the encoder, so they inherit
// its name: each gets a name of its own, that name with "-" and a number
// (a thread name holds 15 characters), so that every thread of a program
// can be told apart.
void NameWorkerThreads() {
    const std::string self = std::to_string(syscall(SYS_gettid));
    const std::string base = ThreadName(self);
    if (base.empty())
        return;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return;
    int n = 0;
    while (const dirent* e = readdir(dir)) {
        // Each entry here is a thread id. Skipped are the dot entries, the calling thread, which
        // keeps its name, and threads whose name differs from the caller's and so did not inherit
        // it.
        const std::string task = e->d_name;
        if (task[0] == '.' || task == self || ThreadName(task) != base)
            continue;
        std::ofstream out("/proc/self/task/" + task + "/comm");
        // Cutting the base to 11 characters leaves room for "-" and three digits within the 15
        // allowed: "encoder-channel" becomes "encoder-cha-1", "encoder-cha-2" and so on. The outer
        // substr keeps longer numbers within the limit.
        out << (base.substr(0, 11) + "-" + std::to_string(++n)).substr(0, 15);
    }
    closedir(dir);
}

}  // namespace

// Compares every field, including ones the chosen codec does not use, so two JPEG settings that
// differ only in gop count as different. A field added to the struct has to be added here too.
bool EncoderParams::operator==(const EncoderParams& o) const {
    return codec == o.codec && width == o.width && height == o.height && profile == o.profile && gop == o.gop &&
           fps == o.fps && rc == o.rc && kbps == o.kbps && min_qp == o.min_qp && max_qp == o.max_qp &&
           i_qp == o.i_qp && p_qp == o.p_qp && quality == o.quality;
}

// Cuts at each start code, which stays at the head of its unit. For 00 00 00 01 67 00 00 01 68 the
// codes are found at 0 and 5, giving units of 5 and 4 bytes. Bytes ahead of the first start code
// are dropped, but a buffer with no start code at all comes back whole as one unit. Empty input
// gives an empty list.
std::vector<std::vector<uint8_t>> SplitAnnexB(const uint8_t* d, size_t n) {
    std::vector<std::vector<uint8_t>> nals;
    auto start_at = [&](size_t i) -> size_t {  // length of a start code at i, else 0
        if (i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            return 3;
        // Scanning forward meets a four-byte code at its first zero, so that zero goes to the new
        // unit and not to the end of the previous one.
        if (i + 4 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1)
            return 4;
        return 0;
    };
    size_t begin = 0;
    bool have = false;
    for (size_t i = 0; i < n;) {
        const size_t sc = start_at(i);
        if (sc == 0) {
            ++i;
            continue;
        }
        if (have && i > begin)
            nals.emplace_back(d + begin, d + i);
        begin = i;
        have = true;
        // Jumping over the whole code keeps the 00 00 01 inside a four-byte code from being found
        // a second time.
        i += sc;
    }
    if (have && begin < n)
        nals.emplace_back(d + begin, d + n);
    else if (!have && n > 0)
        nals.emplace_back(d, d + n);
    return nals;
}

// libavcodec's own messages (a slice before its parameter sets, as when a
// stream is joined between key frames) are not the platform's: its
// decoders and encoders say nothing on the console and answer by their
// results. NODE_MPP_AV_LOG=1 shows libavcodec's errors, for work on the
// stand-in itself.
void QuietLibav() {
    static std::once_flag once;
    // The log level is global to libavcodec's process, and the variable is read on the first call
    // only, so changing it later has no effect. Any value other than "1" stays quiet.
    std::call_once(once, [] {
        const char* show = std::getenv("NODE_MPP_AV_LOG");
        av_log_set_level(show && std::string(show) == "1" ? AV_LOG_ERROR : AV_LOG_QUIET);
    });
}

namespace {

// ---- JPEG through libjpeg ---------------------------------------------------------

struct JpegError {
    // Must remain the first member: libjpeg holds only a pointer to mgr, and JpegFail casts that
    // pointer back to the whole JpegError to reach the jump buffer.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process. This hook must not return to
// libjpeg, so it jumps back to the setjmp in EncodeJpeg, whose second return value is then 1.
void JpegFail(j_common_ptr c) {
    longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

}  // namespace

bool EncodeJpeg(const Picture& pic, int quality, std::vector<uint8_t>* out) {
    if (pic.w == 0 || pic.h == 0)
        return false;
    // The picture as 4:2:0 planes (libyuv), padded to whole 16-row blocks
    // with its last rows, fed to the encoder as raw data.
    const uint32_t w = pic.w, h = pic.h, cw = (w + 1) / 2;
    // Heights are rounded up to 16 luma rows and 8 chroma rows. For h = 1080, rows is 1088, crows
    // is 544 and ch is 540.
    const uint32_t rows = (h + 15) & ~15u, crows = rows / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> Y(static_cast<size_t>(w) * rows), U(static_cast<size_t>(cw) * crows), V(U.size());
    {
        PixelTimer t(PixelKind::kConvert);
        libyuv::NV21ToI420(pic.y.data(), static_cast<int>(pic.stride()), pic.vu.data(), static_cast<int>(pic.stride()),
                           Y.data(), static_cast<int>(w), U.data(), static_cast<int>(cw), V.data(),
                           static_cast<int>(cw), static_cast<int>(w), static_cast<int>(h));
        // Repeating the last real row, 1079 copied into 1080 to 1087 in the example, avoids a hard
        // edge inside the last block that would cost bits and smear into visible rows.
        for (uint32_t r = h; r < rows; ++r)
            memcpy(&Y[static_cast<size_t>(r) * w], &Y[static_cast<size_t>(h - 1) * w], w);
        for (uint32_t r = ch; r < crows; ++r) {
            memcpy(&U[static_cast<size_t>(r) * cw], &U[static_cast<size_t>(ch - 1) * cw], cw);
            memcpy(&V[static_cast<size_t>(r) * cw], &V[static_cast<size_t>(ch - 1) * cw], cw);
        }
    }
    PixelTimer t(PixelKind::kEncode);
    jpeg_compress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    unsigned char* mem = nullptr;
    unsigned long mem_len = 0;
    // Returns 0 when first reached and non-zero when JpegFail jumps here. It has to be armed
    // before the first compressor call, since any of them may raise an error.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        free(mem);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &mem_len);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);  // 2 x 2 luma sampling: 4:2:0
    jpeg_set_quality(&c, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
    // Raw input makes libjpeg skip its own colour conversion and chroma downsampling, so the
    // sampling factors set below must describe the planes exactly as they were built above.
    c.raw_data_in = TRUE;
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
    c.comp_info[1].h_samp_factor = c.comp_info[1].v_samp_factor = 1;
    c.comp_info[2].h_samp_factor = c.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    JSAMPROW yrows[16], urows[8], vrows[8];
    JSAMPARRAY planes[3] = {yrows, urows, vrows};
    while (c.next_scanline < c.image_height) {
        const uint32_t r = c.next_scanline;
        for (uint32_t i = 0; i < 16; ++i)
            yrows[i] = &Y[static_cast<size_t>(r + i) * w];
        for (uint32_t i = 0; i < 8; ++i) {
            urows[i] = &U[static_cast<size_t>(r / 2 + i) * cw];
            vrows[i] = &V[static_cast<size_t>(r / 2 + i) * cw];
        }
        jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    // The memory destination sets mem and mem_len to their final values in jpeg_finish_compress,
    // so the copy cannot come earlier. The buffer came from malloc inside libjpeg and is released
    // with free.
    out->assign(mem, mem + mem_len);
    jpeg_destroy_compress(&c);
    free(mem);
    return true;
}

// The start marker FF D8 is checked before libyuv parses the header. The outputs are written only
// on success, and a side of exactly 8192 is still accepted.
bool JpegSize(const uint8_t* data, size_t len, uint32_t* w, uint32_t* h) {
    if (!data || len < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    int iw = 0, ih = 0;
    if (libyuv::MJPGSize(data, len, &iw, &ih) != 0 || iw <= 0 || ih <= 0 || iw > 8192 || ih > 8192)
        return false;
    *w = static_cast<uint32_t>(iw);
    *h = static_cast<uint32_t>(ih);
    return true;
}

// The caller provides the planes: h rows of luma and (h + 1) / 2 rows of V, U pairs, both at
// stride, which must be at least the width rounded up to even. Source and target sizes passed to
// libyuv are equal, so nothing is scaled or cropped.
bool DecodeJpeg(const uint8_t* data, size_t len, uint8_t* y, uint8_t* vu, uint32_t stride) {
    uint32_t w = 0, h = 0;
    if (!JpegSize(data, len, &w, &h))
        return false;
    const int s = static_cast<int>(stride), iw = static_cast<int>(w), ih = static_cast<int>(h);
    PixelTimer t(PixelKind::kDecode);
    return libyuv::MJPGToNV21(data, len, y, s, vu, s, iw, ih, iw, ih) == 0;
}

namespace {

// Each JPEG stands alone, so the key frame request has no meaning here and is ignored. Input of
// another size is scaled to the configured one first.
class JpegEncoder : public VideoEncoder {
public:
    explicit JpegEncoder(const EncoderParams& p) : p_(p) {}
    std::vector<std::vector<uint8_t>> Encode(const Picture& pic, bool) override {
        std::vector<uint8_t> out;
        const Picture sized = ScalePicture(pic, p_.width, p_.height);
        if (!EncodeJpeg(sized, static_cast<int>(p_.quality), &out))
            return {};
        return {std::move(out)};
    }

private:
    EncoderParams p_;
};

// ---- H.264 / H.265 through libavcodec -----------------------------------------------

class AvEncoder : public VideoEncoder {
public:
    // These free functions accept pointers to null, so the destructor also serves an encoder whose
    // Open stopped half way.
    ~AvEncoder() override {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }

    bool Open(const EncoderParams& p) {
        QuietLibav();
        p_ = p;
        const bool h265 = p.codec == EncoderParams::kH265;
        const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
        if (!codec)
            return false;
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_)
            return false;
        const int fps = static_cast<int>(p.fps ? p.fps : 30);
        // 4:2:0 chroma needs even sides, so an odd size loses its last column or row: 641 becomes
        // 640.
        ctx_->width = static_cast<int>(p.width & ~1u);
        ctx_->height = static_cast<int>(p.height & ~1u);
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        // Marks the stream as full range, matching the pictures; a player assuming limited range
        // would show the wrong contrast.
        ctx_->color_range = AVCOL_RANGE_JPEG;
        ctx_->time_base = AVRational{1, fps};
        ctx_->framerate = AVRational{fps, 1};
        ctx_->gop_size = static_cast<int>(p.gop ? p.gop : 1);
        // An equal minimum and maximum distance, together with scenecut=0 below, puts regular key
        // frames exactly gop frames apart.
        ctx_->keyint_min = ctx_->gop_size;
        // Without B-frames the coded order equals the input order, so no picture waits for a later
        // one.
        ctx_->max_b_frames = 0;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", "ultrafast", 0);
        // Turns off lookahead and frame delay, which lets Encode get a picture's packets back in
        // the same call.
        av_dict_set(&opts, "tune", "zerolatency", 0);
        const unsigned kbps = p.kbps ? p.kbps : 2000;
        // repeat-headers puts the parameter sets before every key frame, so a reader can join the
        // stream there. A gop of 30 gives "repeat-headers=1:scenecut=0:keyint=30:min-keyint=30".
        std::string params = "repeat-headers=1:scenecut=0:keyint=" + std::to_string(ctx_->gop_size) +
                             ":min-keyint=" + std::to_string(ctx_->gop_size);
        if (h265) {
            params += ":log-level=error:bframes=0:frame-threads=1";
            switch (p.rc) {
            case RcMode::kCbr:
                // x265 takes these values in kilobits, so a buffer equal to the rate holds one
                // second of stream.
                params += ":bitrate=" + std::to_string(kbps) + ":vbv-maxrate=" + std::to_string(kbps) +
                          ":vbv-bufsize=" + std::to_string(kbps);
                break;
            case RcMode::kVbr:
            case RcMode::kAvbr:
                // Both variable modes aim at constant quality, with kbps only as a ceiling and the
                // quantiser held between min_qp and max_qp.
                params += ":crf=23:vbv-maxrate=" + std::to_string(kbps) + ":vbv-bufsize=" + std::to_string(kbps) +
                          ":qpmin=" + std::to_string(p.min_qp) + ":qpmax=" + std::to_string(p.max_qp);
                break;
            case RcMode::kFixQp:
                params += ":qp=" + std::to_string(p.p_qp);
                break;
            }
            av_dict_set(&opts, "x265-params", params.c_str(), 0);
        } else {
            static const char* const kProfiles[] = {"baseline", "main", "high"};
            // Profile numbers above 2 fall back to "high".
            av_dict_set(&opts, "profile", kProfiles[p.profile < 3 ? p.profile : 2], 0);
            switch (p.rc) {
            case RcMode::kCbr:
                // libavcodec counts in bits where x265 counts in kilobits: 2000 kbps becomes
                // 2000000. The buffer again holds one second.
                ctx_->bit_rate = static_cast<int64_t>(kbps) * 1000;
                ctx_->rc_max_rate = ctx_->bit_rate;
                ctx_->rc_buffer_size = static_cast<int>(ctx_->bit_rate);
                break;
            case RcMode::kVbr:
            case RcMode::kAvbr:
                av_dict_set(&opts, "crf", "23", 0);
                ctx_->rc_max_rate = static_cast<int64_t>(kbps) * 1000;
                ctx_->rc_buffer_size = static_cast<int>(ctx_->rc_max_rate);
                ctx_->qmin = static_cast<int>(p.min_qp);
                ctx_->qmax = static_cast<int>(p.max_qp);
                break;
            case RcMode::kFixQp:
                av_dict_set(&opts, "qp", std::to_string(p.p_qp).c_str(), 0);
                break;
            }
            av_dict_set(&opts, "x264-params", params.c_str(), 0);
        }
        const int r = avcodec_open2(ctx_, codec, &opts);
        // avcodec_open2 leaves the options it did not recognise in the dictionary, so it is freed
        // whether or not opening worked.
        av_dict_free(&opts);
        if (r < 0)
            return false;
        // The worker threads exist only once the codec is open, and they still carry this thread's
        // name at this point.
        NameWorkerThreads();
        // av_frame_get_buffer works out its allocation from the format and size, so these three
        // must be set first. The frame is then reused for each picture.
        frame_->format = ctx_->pix_fmt;
        frame_->width = ctx_->width;
        frame_->height = ctx_->height;
        return av_frame_get_buffer(frame_, 0) >= 0;
    }

    std::vector<std::vector<uint8_t>> Encode(const Picture& in, bool force_key) override {
        const Picture pic = ScalePicture(in, p_.width, p_.height);
        // The encoder may still hold a reference to the buffers of the previous picture; in that
        // case the frame gets new ones instead of overwriting pixels in use.
        if (av_frame_make_writable(frame_) < 0)
            return {};
        {
            PixelTimer t(PixelKind::kConvert);
            const int s = static_cast<int>(pic.stride());
            libyuv::NV21ToI420(pic.y.data(), s, pic.vu.data(), s, frame_->data[0], frame_->linesize[0],
                               frame_->data[1], frame_->linesize[1], frame_->data[2], frame_->linesize[2], ctx_->width,
                               ctx_->height);
        }
        // Time counts frames in units of 1/fps, so at 30 fps picture 30 lies at one second. The
        // picture's own pts does not enter the stream.
        frame_->pts = n_++;
        // A forced picture is requested as intra coded; otherwise the encoder picks the type from
        // its gop settings.
        frame_->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx_, frame_) < 0)
            return {};
        std::vector<uint8_t> bytes;
        // Takes packets until the encoder asks for more input or reports an error. They are joined
        // first because one packet can hold several NAL units, such as parameter sets followed by
        // a slice, which SplitAnnexB then separates.
        while (avcodec_receive_packet(ctx_, pkt_) >= 0) {
            bytes.insert(bytes.end(), pkt_->data, pkt_->data + pkt_->size);
            av_packet_unref(pkt_);
        }
        return SplitAnnexB(bytes.data(), bytes.size());
    }

private:
    EncoderParams p_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int64_t n_ = 0;
};

// ---- Decoders ------------------------------------------------------------------------------

class JpegDecoder : public VideoDecoder {
public:
    void Decode(const uint8_t* data, size_t len, uint64_t pts, bool, const PictureSink& sink) override {
        DecodedPicture p;
        if (len == 0 || !JpegSize(data, len, &p.w, &p.h))
            return;
        p.pts = pts;
        // Only the header has been read so far; pixels are decoded when the sink calls write. The
        // lambda refers to this call's arguments, so it must not be kept after the sink returns.
        p.write = [&](uint8_t* y, uint8_t* vu, uint32_t stride) { return DecodeJpeg(data, len, y, vu, stride); };
        sink(p);
    }
};

class AvDecoder : public VideoDecoder {
public:
    ~AvDecoder() override {
        sws_freeContext(sws_);
        if (parser_)
            av_parser_close(parser_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }

    bool Open(DecCodec codec, bool stream_mode) {
        QuietLibav();
        const AVCodecID id = codec == DecCodec::kH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        const AVCodec* c = avcodec_find_decoder(id);
        if (!c)
            return false;
        ctx_ = avcodec_alloc_context3(c);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_)
            return false;
        ctx_->thread_count = 1;  // no frame threads: a frame in, its picture out
        if (stream_mode) {
            // The parser exists only in stream mode, and Decode uses its presence to tell the two
            // modes apart.
            parser_ = av_parser_init(id);
            if (!parser_)
                return false;
        }
        return avcodec_open2(ctx_, c, nullptr) >= 0;
    }

    // In stream mode the parser gathers arbitrary pieces into whole frames, keeping an unfinished
    // one between calls; in frame mode the buffer is passed on as a single packet. At the end of
    // the stream the parser is emptied first and the decoder after it, because a draining decoder
    // takes no more packets.
    void Decode(const uint8_t* data, size_t len, uint64_t pts, bool eos, const PictureSink& out) override {
        if (parser_) {
            while (len > 0) {
                uint8_t* pd = nullptr;
                int ps = 0;
                const int used = av_parser_parse2(parser_, ctx_, &pd, &ps, data, static_cast<int>(len),
                                                  static_cast<int64_t>(pts), AV_NOPTS_VALUE, 0);
                if (used < 0)
                    break;
                data += used;
                len -= static_cast<size_t>(used);
                // A size of 0 means the bytes were absorbed but no frame is complete yet. The
                // parser usually recognises the end of a frame by the start of the next.
                if (ps > 0)
                    Packet(pd, ps, parser_->pts, out);
            }
            if (eos) {
                uint8_t* pd = nullptr;
                int ps = 0;
                // Empty input makes the parser hand over the last frame, which has no successor to
                // mark its end.
                av_parser_parse2(parser_, ctx_, &pd, &ps, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                if (ps > 0)
                    Packet(pd, ps, parser_->pts, out);
            }
        } else if (len > 0) {
            Packet(data, static_cast<int>(len), static_cast<int64_t>(pts), out);
        }
        if (eos) {
            // A null packet starts draining: Receive then collects the pictures still held for
            // reordering. The flush afterwards ends the drained state so that the same decoder can
            // take a new stream.
            avcodec_send_packet(ctx_, nullptr);
            Receive(out);
            avcodec_flush_buffers(ctx_);
        }
    }

private:
    void Packet(const uint8_t* d, int n, int64_t pts, const PictureSink& out) {
        // The packet only borrows the caller's bytes, hence the cast, and its pointer is cleared
        // at the end so that it does not outlive them.
        pkt_->data = const_cast<uint8_t*>(d);
        pkt_->size = n;
        pkt_->pts = pts;
        int r;
        {
            PixelTimer t(PixelKind::kDecode);
            r = avcodec_send_packet(ctx_, pkt_);
        }
        Receive(out);
        // The packet was not taken in this case, so it is sent once more after Receive has made
        // room. Other errors drop the packet, and decoding goes on with the next one.
        if (r == AVERROR(EAGAIN)) {  // the decoder was full: its pictures are out now
            {
                PixelTimer t(PixelKind::kDecode);
                avcodec_send_packet(ctx_, pkt_);
            }
            Receive(out);
        }
        pkt_->data = nullptr;
        pkt_->size = 0;
    }

    // Kept apart from Receive so that the decode timer stops before the sink runs. False covers
    // "needs more input", end of stream and errors alike.
    bool Next() {
        PixelTimer t(PixelKind::kDecode);
        return avcodec_receive_frame(ctx_, frame_) >= 0;
    }

    // Each picture the decoder has ready, written by the sink's taker
    // straight from the decoder's frame.
    void Receive(const PictureSink& out) {
        while (Next()) {
            if (frame_->width > 0 && frame_->height > 0) {
                DecodedPicture p;
                p.w = static_cast<uint32_t>(frame_->width);
                p.h = static_cast<uint32_t>(frame_->height);
                p.pts = frame_->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(frame_->pts);
                // The lambda reads frame_, which is unreferenced right after the sink returns and
                // refilled by the next picture, so write works only inside the sink.
                p.write = [this](uint8_t* y, uint8_t* vu, uint32_t stride) { return Convert(frame_, y, vu, stride); };
                out(p);
            }
            av_frame_unref(frame_);
        }
    }

    bool Convert(const AVFrame* f, uint8_t* y, uint8_t* vu, uint32_t stride) {
        const int s = static_cast<int>(stride);
        PixelTimer t(PixelKind::kConvert);
        // The planar 8-bit layouts through libyuv; any other through swscale.
        decltype(&libyuv::I420ToNV21) planar = nullptr;
        // The J formats share the layout of their plain counterparts and differ only in meaning
        // full range, so samples are taken over without range conversion. 4:2:2 and 4:4:4 chroma
        // is reduced to 4:2:0 on the way.
        switch (f->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            planar = libyuv::I420ToNV21;
            break;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            planar = libyuv::I422ToNV21;
            break;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            planar = libyuv::I444ToNV21;
            break;
        default:
            break;
        }
        if (planar)
            return planar(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2], y, s,
                          vu, s, f->width, f->height) == 0;
        // The context is reused while size and format stay the same and rebuilt when the stream
        // changes them; the returned pointer must replace the old one, which may have been freed.
        sws_ = sws_getCachedContext(sws_, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                    f->height, AV_PIX_FMT_NV21, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_)
            return false;
        uint8_t* dst[4] = {y, vu, nullptr, nullptr};
        int lines[4] = {s, s, 0, 0};
        sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, lines);
        return true;
    }

    AVCodecContext* ctx_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    SwsContext* sws_ = nullptr;
};

}  // namespace

std::unique_ptr<VideoEncoder> MakeVideoEncoder(const EncoderParams& p) {
    // A side of 1 would be rounded down to 0 by AvEncoder::Open. The limit applies to JPEG as
    // well.
    if (p.width < 2 || p.height < 2)
        return nullptr;
    if (p.codec == EncoderParams::kJpeg)
        return std::make_unique<JpegEncoder>(p);
    auto e = std::make_unique<AvEncoder>();
    // On failure the unique_ptr destroys the encoder, which frees whatever Open had allocated.
    if (!e->Open(p))
        return nullptr;
    return e;
}

// stream_mode matters only for H.264 and H.265: the JPEG decoder expects a whole picture in each
// call.
std::unique_ptr<VideoDecoder> MakeVideoDecoder(DecCodec codec, bool stream_mode) {
    if (codec == DecCodec::kJpeg)
        return std::make_unique<JpegDecoder>();
    auto d = std::make_unique<AvDecoder>();
    if (!d->Open(codec, stream_mode))
        return nullptr;
    return d;
}

}  // namespace detail
}  // namespace mpp

#if defined(__SANITIZE_ADDRESS__)
// libx265 (3.5) leaks a few small blocks of every encoder it opens
// (x265::FrameFilter::init); they are the library's, not the stand-in's.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook by name and ignores leaks whose allocation stack passes
    // through a matching library.
    return "leak:libx265.so\n";
}
#endif
