// The platform's AAC library over libavcodec's AAC encoder and decoder.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "codec.h"
#include "mpp_aac.h"

namespace {

// Turns 16-bit PCM into AAC-LC frames with ADTS headers and such frames back into PCM, with
// libavcodec doing the coding. On the way in, a configuration is checked and corrected, samples
// become planar floats, and each packet gets a 7-byte header written here. On the way out, the
// caller finds a sync word, then has one whole frame decoded, the input pointer moving past it.
// Each handle owns its codec context, packet and frame until its close call, and nothing here
// locks, so calls on one handle must not overlap.
int FrequencyIndex(int rate) {
    // The position in this table is the index written into the ADTS header, so the order matters:
    // 44100 is index 4. RateOfIndex needs the same order to reverse it.
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i) {
        if (kRates[i] == rate)
            return i;
    }
    // Index 3 is 48000. The encoder does not get here, since each rate AACCheckConfig accepts is
    // in the table.
    return 3;
}

// The header field has four bits, so 13 to 15 can arrive from a stream; they give 0 instead of
// reading past the table.
int RateOfIndex(int i) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    return i >= 0 && i < 13 ? kRates[i] : 0;
}

// Writes the 7 bytes that precede a raw AAC frame. The length field counts the header too and is
// split over three bytes: for 200 bytes of data L is 207, giving 0 in the low bits of h[3], 25 in
// h[4] and 7 in the top bits of h[5]. It has 13 bits, so L must stay below 8192.
void Adts(uint8_t* h, int len, int rate, int channels) {
    const int L = len + 7;
    const int fi = FrequencyIndex(rate);
    h[0] = 0xFF;
    // The low bit says that no checksum follows, which is what keeps the header at 7 bytes.
    h[1] = 0xF1;
    h[2] = static_cast<uint8_t>((1 << 6) | (fi << 2) | (channels >> 2));  // profile LC
    h[3] = static_cast<uint8_t>(((channels & 3) << 6) | (L >> 11));
    h[4] = static_cast<uint8_t>((L >> 3) & 0xFF);
    // The low five bits here and the top six of h[6] form the buffer fullness field; all ones
    // marks a variable bit rate.
    h[5] = static_cast<uint8_t>(((L & 7) << 5) | 0x1F);
    h[6] = 0xFC;
}

// Bit rate limits for one sample rate, in bits per second; def replaces a rate outside them.
struct Range {
    int rate, min, max, def;
};
constexpr Range kRanges[] = {{16000, 16000, 96000, 64000},   {22050, 16000, 128000, 64000},
                             {24000, 20000, 128000, 64000},  {32000, 24000, 256000, 128000},
                             {44100, 32000, 320000, 128000}, {48000, 48000, 320000, 128000}};

}  // namespace

// channels_in is the interleaving of the caller's PCM and may be 1 while the codec context has 2
// channels.
struct AAC_ENCODER_S {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int channels_in = 2;
};

// info describes the last frame decoded successfully. The packet owns no data: it borrows the
// caller's input for the length of one send.
struct AacDecoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    AACFrameInfo info{};
};

extern "C" {

HI_S32 AACInitGetDefaultConfig(AACENC_CONFIG* c) {
    if (!c)
        return AACENC_INVALID_CONFIG;
    c->coderFormat = AACLC;
    c->bitsPerSample = 16;
    c->sampleRate = 48000;
    c->bitRate = 128000;
    c->quality = 1;
    c->nChannelsIn = 2;
    c->nChannelsOut = 2;
    c->bandWidth = 18000;
    return AACENC_OK;
}

// Edits the configuration in place. An odd format, quality or bit rate is replaced by a usable
// value, while a wrong sample width, input channel count or sample rate is refused.
HI_S32 AACCheckConfig(AACENC_CONFIG* c) {
    if (!c)
        return AACENC_INVALID_CONFIG;
    if (c->coderFormat > 2) {
        printf("aacenc coderFormat(%d) invalid\n", c->coderFormat);
        c->coderFormat = AACLC;
    }
    if (c->quality > 3) {
        printf("aacenc quality(%d) invalid\n", c->quality);
        c->quality = 1;
    }
    // LC output is always stereo, even for mono input; AACEncoderFrame then feeds the one channel
    // to both sides.
    if (c->coderFormat == AACLC)
        c->nChannelsOut = 2;
    if (c->bitsPerSample != 16 || c->nChannelsIn < 1 || c->nChannelsIn > 2)
        return AACENC_INVALID_CONFIG;
    for (const Range& r : kRanges) {
        if (r.rate != c->sampleRate)
            continue;
        // For example, 128000 at 16000 Hz lies above 96000 and becomes 64000; the call still
        // succeeds.
        if (c->bitRate < r.min || c->bitRate > r.max) {
            printf("AACLC %d Hz: bit rate %d out of %d~%d, using %d\n", c->sampleRate, c->bitRate, r.min, r.max, r.def);
            c->bitRate = r.def;
        }
        return AACENC_OK;
    }
    printf("AACLC invalid samplerate(%d) should be 16000~48000\n", c->sampleRate);
    return AACENC_INVALID_CONFIG;
}

HI_S32 AACEncoderOpen(AAC_ENCODER_S** out, const AACENC_CONFIG* cfg) {
    if (!out || !cfg)
        return AACENC_INVALID_CONFIG;
    // Corrections go into a copy, so the caller's configuration keeps its original values.
    AACENC_CONFIG c = *cfg;
    if (AACCheckConfig(&c) != AACENC_OK)
        return AACENC_INVALID_CONFIG;
    mpp::detail::QuietLibav();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return AACENC_INVALID_CONFIG;
    auto* e = new AAC_ENCODER_S;
    e->channels_in = c.nChannelsIn;
    e->ctx = avcodec_alloc_context3(codec);
    e->frame = av_frame_alloc();
    e->pkt = av_packet_alloc();
    e->ctx->sample_rate = c.sampleRate;
    e->ctx->bit_rate = c.bitRate;
    e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&e->ctx->ch_layout, c.nChannelsOut);
    e->ctx->profile = FF_PROFILE_AAC_LOW;
    // The fast coder: the default two-loop search, still settling its
    // quantisers in its first three seconds, steps the phase of a steady
    // tone there at about one start in seven (a click at the start of a
    // stream).
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "aac_coder", "fast", 0);
    const int opened = avcodec_open2(e->ctx, codec, &opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&opts);
    if (opened < 0) {
        AACEncoderClose(e);
        return AACENC_INVALID_CONFIG;
    }
    // The frame is described only after opening, because the codec sets frame_size then.
    // av_frame_get_buffer needs format, sample count and layout to size the planes.
    e->frame->format = AV_SAMPLE_FMT_FLTP;
    e->frame->nb_samples = e->ctx->frame_size;
    av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout);
    if (av_frame_get_buffer(e->frame, 0) < 0) {
        AACEncoderClose(e);
        return AACENC_INVALID_CONFIG;
    }
    *out = e;
    return AACENC_OK;
}

// Reads one full codec frame of interleaved samples from pcm and writes header plus data to out.
// Neither buffer's size is passed, so the caller must provide enough. Success with a length of 0
// means no packet is ready yet.
HI_S32 AACEncoderFrame(AAC_ENCODER_S* e, HI_S16* pcm, HI_U8* out, HI_S32* out_len) {
    if (!e || !pcm || !out || !out_len)
        return AACENC_ENCODE_FAILED;
    *out_len = 0;
    // The codec may still hold a reference to the previous samples; this gives the frame its own
    // buffer before it is overwritten.
    if (av_frame_make_writable(e->frame) < 0)
        return AACENC_ENCODE_FAILED;
    const int n = e->frame->nb_samples;
    const int chs = e->ctx->ch_layout.nb_channels;
    for (int ch = 0; ch < chs; ++ch) {
        float* d = reinterpret_cast<float*>(e->frame->data[ch]);
        const int src = e->channels_in == 2 ? ch : 0;
        for (int i = 0; i < n; ++i)
            d[i] = pcm[i * e->channels_in + src] / 32768.0f;
    }
    if (avcodec_send_frame(e->ctx, e->frame) < 0)
        return AACENC_ENCODE_FAILED;
    const int r = avcodec_receive_packet(e->ctx, e->pkt);
    if (r == AVERROR(EAGAIN))
        return AACENC_OK;  // the encoder's first frame of delay
    if (r < 0)
        return AACENC_ENCODE_FAILED;
    // The packet holds bare AAC data, so the header goes first and the data 7 bytes in.
    Adts(out, e->pkt->size, e->ctx->sample_rate, chs);
    memcpy(out + 7, e->pkt->data, static_cast<size_t>(e->pkt->size));
    *out_len = e->pkt->size + 7;
    av_packet_unref(e->pkt);
    return AACENC_OK;
}

// Also cleans up a half-built encoder from AACEncoderOpen: the libav free calls accept null
// members.
HI_VOID AACEncoderClose(AAC_ENCODER_S* e) {
    if (!e)
        return;
    av_frame_free(&e->frame);
    av_packet_free(&e->pkt);
    avcodec_free_context(&e->ctx);
    delete e;
}

HI_S32 HI_AACDEC_GetVersion(AACDEC_VERSION_S* v) {
    if (!v)
        return ERR_AAC_NULL_POINTER;
    snprintf(reinterpret_cast<char*>(v->aVersion), sizeof v->aVersion, "AACDEC host stand-in (libavcodec %s)",
             AV_STRINGIFY(LIBAVCODEC_VERSION));
    return ERR_AAC_NONE;
}

HAACDecoder AACInitDecoder(AACDECTransportType type) {
    if (type != AACDEC_ADTS)
        return nullptr;
    mpp::detail::QuietLibav();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec)
        return nullptr;
    auto* d = new AacDecoder;
    d->ctx = avcodec_alloc_context3(codec);
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    // Only a request, which is why AACDecodeFrame still looks at the format of each frame.
    d->ctx->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
        AACFreeDecoder(d);
        return nullptr;
    }
    return d;
}

HI_VOID AACFreeDecoder(HAACDecoder h) {
    auto* d = static_cast<AacDecoder*>(h);
    if (!d)
        return;
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    avcodec_free_context(&d->ctx);
    delete d;
}

// Moves the input to the next sync word and returns the bytes skipped, 0 if it is already there.
// Without a match, pointer and count stay as they were. The mask 0xF6 ignores the MPEG version and
// checksum bits but requires the layer bits to be zero, so F0, F1, F8 and F9 all match after FF.
HI_S32 AACDecodeFindSyncHeader(HAACDecoder h, HI_U8** in, HI_S32* left) {
    if (!h || !in || !*in || !left)
        return ERR_AAC_NULL_POINTER;
    for (HI_S32 i = 0; i + 1 < *left; ++i) {
        if ((*in)[i] == 0xFF && ((*in)[i + 1] & 0xF6) == 0xF0) {
            *in += i;
            *left -= i;
            return i;
        }
    }
    return ERR_AAC_INDATA_UNDERFLOW;
}

// Decodes one frame into planar output, the left channel whole and then the right, which takes up
// to 4096 samples. A bad header or an incomplete frame leaves the input where it was; once a whole
// frame is submitted the input moves past it, even if decoding fails.
HI_S32 AACDecodeFrame(HAACDecoder h, HI_U8** in, HI_S32* left, HI_S16* out) {
    auto* d = static_cast<AacDecoder*>(h);
    if (!d || !in || !*in || !left || !out)
        return ERR_AAC_NULL_POINTER;
    const uint8_t* p = *in;
    if (*left < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0)
        return ERR_AAC_INVALID_ADTS_HEADER;
    // Reverses the split made in Adts: 0, 25 and 7 give 200 + 7 = 207.
    const int len = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    if (len < 7)
        return ERR_AAC_INVALID_ADTS_HEADER;
    if (len > *left)
        return ERR_AAC_INDATA_UNDERFLOW;
    d->pkt->data = const_cast<uint8_t*>(p);
    d->pkt->size = len;
    const int sent = avcodec_send_packet(d->ctx, d->pkt);
    // The memory belongs to the caller, so the packet must not keep pointing at it.
    d->pkt->data = nullptr;
    d->pkt->size = 0;
    *in += len;
    *left -= len;
    if (sent < 0 || avcodec_receive_frame(d->ctx, d->frame) < 0)
        return ERR_AAC_DECODE_FAILED;
    // These two limits keep the output within 4096 samples.
    const int chs = std::min(d->frame->ch_layout.nb_channels, 2);
    const int n = std::min(d->frame->nb_samples, 2048);
    for (int ch = 0; ch < chs; ++ch) {
        for (int i = 0; i < n; ++i) {
            // Stays 0, silence, for a sample format other than the two handled here.
            float v = 0;
            if (d->frame->format == AV_SAMPLE_FMT_FLTP)
                v = reinterpret_cast<const float*>(d->frame->data[ch])[i];
            else if (d->frame->format == AV_SAMPLE_FMT_S16P)
                v = reinterpret_cast<const int16_t*>(d->frame->data[ch])[i] / 32768.0f;
            const float s = v * 32768.0f;
            // Full scale 1.0 becomes 32768, one more than a 16-bit sample holds, hence the clamp
            // before the cast.
            out[ch * n + i] = static_cast<HI_S16>(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
        }
    }
    d->info = AACFrameInfo{};
    d->info.bitRate = static_cast<HI_S32>(d->ctx->bit_rate);
    d->info.nChans = chs;
    // p still points at this frame's header although the input has moved on. The two rates can
    // differ: with spectral band replication the header may say 24000 while 48000 comes out.
    d->info.sampRateCore = RateOfIndex((p[2] >> 2) & 0xF);
    d->info.sampRateOut = d->frame->sample_rate;
    d->info.bitsPerSample = 16;
    // Counts both channels: 1024 stereo samples are reported as 2048.
    d->info.outputSamps = n * chs;
    d->info.profile = (p[2] >> 6) & 3;
    av_frame_unref(d->frame);
    return ERR_AAC_NONE;
}

// Gives zeros before the first decoded frame; a failed frame leaves the previous values in place.
HI_S32 AACGetLastFrameInfo(HAACDecoder h, AACFrameInfo* info) {
    auto* d = static_cast<AacDecoder*>(h);
    if (!d || !info)
        return ERR_AAC_NULL_POINTER;
    *info = d->info;
    return ERR_AAC_NONE;
}

}  // extern "C"
