/*
 * Takes pushed AAC or A-law audio from AudioBuf/AudioLen and sends it as RTP packets. A source
 * checks the pushed bytes and hands on a pointer into that buffer without copying, so the buffer
 * must stay unchanged until the sink's sendFrame returns. The sink cuts the frame into pieces,
 * builds each one in fPacket and passes it to sendRTPPacket. Sample rates travel as indexes into
 * one shared table, where a zero entry means no usable rate. For AAC, the source also encodes its
 * format as the hex config string, the form the sink puts into its SDP line.
 */
#include "AudioLive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "UsageEnvironment.h"
#include "push_common.h"

namespace rtsppush {

// A rate's position is its code in the ADTS header, so the order must not change. The extern
// declaration in the header gives this const array external linkage; without it each source file
// would have its own.
const unsigned kSamplingFrequencyTable[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                              16000, 12000, 11025, 8000,  7350,  0,     0,     0};

int samplingFrequencyIndex(unsigned frequency) {
    // Without this check a frequency of 0 would match the unused entry 13 and look valid.
    if (frequency == 0) return -1;
    for (int i = 0; i < 16; ++i) {
        if (kSamplingFrequencyTable[i] == frequency) return i;
    }
    return -1;
}

// -------------------------------------------------------- ADTSAudioLiveSource

ADTSAudioLiveSource* ADTSAudioLiveSource::createNew(UsageEnvironment& env, unsigned samplingFrequency) {
    int index = samplingFrequencyIndex(samplingFrequency);
    // Refuses index 0 (96000 Hz) along with -1. Past this check the index is 1 to 12, so the
    // conversion to unsigned char loses nothing.
    if (index <= 0) {
        env.setResultMsg("Bad 'sampling_frequency_index' in first frame of ADTS file");
        return nullptr;
    }
    // Until a frame has shown otherwise, the stream is taken as profile 1 (AAC LC) with two
    // channels.
    return new ADTSAudioLiveSource(env, 1, static_cast<unsigned char>(index), 2);
}

ADTSAudioLiveSource* ADTSAudioLiveSource::createNew(UsageEnvironment& env, unsigned samplingFrequency,
                                                    const AudioFormat& pushed) {
    // The object is first made only to check the stream's rate, so a bad rate gives null even when
    // the pushed format is known. With a known format it is replaced by one built from the frame
    // header, whose rate may differ from the argument.
    ADTSAudioLiveSource* checked = createNew(env, samplingFrequency);
    if (checked == nullptr || !pushed.known) return checked;
    delete checked;
    return new ADTSAudioLiveSource(env, pushed.profile, pushed.samplingFrequencyIndex, pushed.channelConfiguration);
}

bool ADTSAudioLiveSource::formatOfFrame(const unsigned char* h, int size, AudioFormat& out) {
    // The sync word is 12 bits: all of byte 0 and the high half of byte 1. Seven bytes is the
    // shortest ADTS header. When the result is false, out is left as it was.
    if (h == nullptr || size < 7 || h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return false;
    unsigned index = (h[2] >> 2) & 0x0F;
    if (kSamplingFrequencyTable[index] == 0) return false;
    out.known = true;
    out.profile = static_cast<unsigned char>(h[2] >> 6);
    out.samplingFrequencyIndex = static_cast<unsigned char>(index);
    // The 3-bit channel field straddles two bytes. With h[2] = 0x4C and h[3] = 0x80 the profile is
    // 1, the index 3 (48000 Hz) and the channels (0 << 2) | 2 = 2.
    out.channelConfiguration = static_cast<unsigned char>(((h[2] & 1) << 2) | (h[3] >> 6));
    return true;
}

ADTSAudioLiveSource::ADTSAudioLiveSource(UsageEnvironment&, unsigned char profile,
                                         unsigned char samplingFrequencyIndex, unsigned char channelConfiguration) {
    fSamplingFrequency = kSamplingFrequencyTable[samplingFrequencyIndex & 0x0F];
    // Configuration 0 names no channel count in the header, so two are assumed here, while the
    // config string below keeps the 0.
    fNumChannels = channelConfiguration == 0 ? 2 : channelConfiguration;
    // An AAC frame holds 1024 samples, so 48000 Hz gives 21333 microseconds, rounded down. The
    // test avoids dividing by a zero table entry.
    fuSecsPerFrame = fSamplingFrequency ? 1024000000u / fSamplingFrequency : 0;
    // AudioSpecificConfig: object type (profile + 1), frequency index, channels.
    unsigned char b0 = static_cast<unsigned char>(((profile + 1) << 3) | (samplingFrequencyIndex >> 1));
    unsigned char b1 = static_cast<unsigned char>(((samplingFrequencyIndex & 1) << 7) | (channelConfiguration << 3));
    // Profile 1, index 3 and two channels give 0x11 and 0x90, so "1190". Four digits and the
    // terminator exactly fill the five bytes of fConfigStr.
    std::snprintf(fConfigStr, sizeof fConfigStr, "%02X%02X", b0, b1);
}

bool ADTSAudioLiveSource::getNextFrame(MediaFrame& out) {
    if (AudioBuf == nullptr || AudioLen < 7) {
        // Shorter than an ADTS header: nothing to read the length from.
        RTSP_LOG("%s frame_length is too big:%d\n", AudioLen < 0 ? 0 : AudioLen);
        return false;
    }
    const unsigned char* h = AudioBuf;
    unsigned protectionAbsent = h[1] & 1;
    // The 13-bit length is spread over three bytes and counts the header too. With the low bits of
    // h[3] zero, h[4] = 0x20 and h[5] = 0x1F it is 256.
    unsigned frameLength = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    // A length beyond the pushed bytes would send the sink past the end of the buffer. Bytes after
    // the frame are allowed and ignored, so one push yields one frame.
    if (frameLength > static_cast<unsigned>(AudioLen)) {
        RTSP_LOG("%s frame_length is too big:%d\n", static_cast<int>(frameLength));
        return false;
    }
    // A cleared protection bit means a 2-byte CRC follows the header. A frame of 256 bytes then
    // carries 247 bytes of payload instead of 249; the comparisons keep the unsigned subtractions
    // from wrapping.
    unsigned headerSize = protectionAbsent ? 7 : 9;
    unsigned payload = frameLength > 7 ? frameLength - 7 : 0;
    if (!protectionAbsent) payload = payload > 2 ? payload - 2 : 0;
    if (payload == 0) return false;  // an empty frame sends nothing
    out.data = AudioBuf + headerSize;
    out.size = payload;
    out.endOfFrame = true;
    return true;
}

// ------------------------------------------------------- G711AAudioLiveSource

G711AAudioLiveSource* G711AAudioLiveSource::createNew(UsageEnvironment& env, unsigned samplingFrequency) {
    int index = samplingFrequencyIndex(samplingFrequency);
    if (index <= 0) {
        env.setResultMsg("Bad 'sampling_frequency_index' in first frame of G711A file");
        return nullptr;
    }
    return new G711AAudioLiveSource(env, static_cast<unsigned char>(index), 1);
}

G711AAudioLiveSource::G711AAudioLiveSource(UsageEnvironment&, unsigned char samplingFrequencyIndex,
                                           unsigned char channelConfiguration) {
    fSamplingFrequency = kSamplingFrequencyTable[samplingFrequencyIndex & 0x0F];
    fNumChannels = channelConfiguration == 0 ? 1 : channelConfiguration;
    // Uses the same 1024 samples as AAC, whatever the size of the pushed block: 128000
    // microseconds at 8000 Hz.
    fuSecsPerFrame = fSamplingFrequency ? 1024000000u / fSamplingFrequency : 0;
}

bool G711AAudioLiveSource::getNextFrame(MediaFrame& out) {
    if (AudioBuf == nullptr || AudioLen <= 0) return false;
    out.data = AudioBuf;
    out.size = static_cast<unsigned>(AudioLen);
    out.endOfFrame = true;
    return true;
}

// -------------------------------------------------------- MPEG4GenericRTPSink

MPEG4GenericRTPSink* MPEG4GenericRTPSink::createNew(RTPInterface* rtpInterface, unsigned char payloadType,
                                                    unsigned rtpTimestampFrequency, const char* sdpMediaTypeString,
                                                    const char* mpeg4Mode, const char* configString,
                                                    unsigned numChannels) {
    return new MPEG4GenericRTPSink(rtpInterface, payloadType, rtpTimestampFrequency, sdpMediaTypeString, mpeg4Mode,
                                   configString, numChannels);
}

MPEG4GenericRTPSink::MPEG4GenericRTPSink(RTPInterface* rtpInterface, unsigned char payloadType,
                                         unsigned rtpTimestampFrequency, const char* sdpMediaTypeString,
                                         const char* mpeg4Mode, const char* configString, unsigned numChannels)
    : MultiFramedRTPSink(rtpInterface, payloadType, rtpTimestampFrequency, "MPEG4-GENERIC", numChannels),
      fSDPMediaType(sdpMediaTypeString),
      fMode(mpeg4Mode),
      fConfig(configString) {}

// The sizelength and indexlength given here tell the receiver how to split the AU header, so they
// must match the 13 + 3 bits that sendFrame writes.
std::string MPEG4GenericRTPSink::auxSDPLine() {
    char line[256];
    std::snprintf(line, sizeof line,
                  "a=fmtp:%u streamtype=5;profile-level-id=1;mode=%s;sizelength=13;indexlength=3;"
                  "indexdeltalength=3;config=%s\r\n",
                  rtpPayloadType(), fMode.c_str(), fConfig.c_str());
    return line;
}

void MPEG4GenericRTPSink::sendFrame(const MediaFrame& frame, uint32_t timestamp) {
    // The payload starts after the 12 bytes of the fixed RTP header. Four more go to the AU header
    // section, which is why room is smaller than kMaxPayload.
    unsigned char* payload = fPacket + 12;
    const unsigned room = kMaxPayload - 4;
    unsigned auSize = std::min(frame.size, 8191u);  // 13 bits of AU size
    unsigned offset = 0;
    while (offset < auSize) {
        unsigned chunk = std::min(auSize - offset, room);
        payload[0] = 0;
        payload[1] = 16;  // AU-headers-length in bits: one 16-bit header
        // The size fills the upper 13 of 16 bits. For 300 bytes the two bytes are 300 >> 5 = 9 and
        // (300 & 31) << 3 = 0x60.
        payload[2] = static_cast<unsigned char>(auSize >> 5);
        payload[3] = static_cast<unsigned char>((auSize & 0x1F) << 3);  // index 0
        std::memcpy(payload + 4, frame.data + offset, chunk);
        offset += chunk;
        // The fragments share one timestamp because they belong to one AU; the marker is set when
        // offset, already advanced, reaches the end.
        sendRTPPacket(fPacket, 4 + chunk, offset == auSize, timestamp);
    }
    // Also reached for an empty frame, which sends no packet.
    fFrameComplete = 1;
}

// ----------------------------------------------------------- G711AudioRTPSink

G711AudioRTPSink* G711AudioRTPSink::createNew(UsageEnvironment&, RTPInterface* rtpInterface,
                                              unsigned char payloadType, unsigned rtpTimestampFrequency,
                                              const char* sdpMediaTypeString, unsigned numChannels) {
    return new G711AudioRTPSink(rtpInterface, payloadType, rtpTimestampFrequency, sdpMediaTypeString, numChannels);
}

G711AudioRTPSink::G711AudioRTPSink(RTPInterface* rtpInterface, unsigned char payloadType,
                                   unsigned rtpTimestampFrequency, const char* sdpMediaTypeString,
                                   unsigned numChannels)
    : MultiFramedRTPSink(rtpInterface, payloadType, rtpTimestampFrequency, "PCMA", numChannels),
      fSDPMediaType(sdpMediaTypeString) {}

void G711AudioRTPSink::sendFrame(const MediaFrame& frame, uint32_t timestamp) {
    unsigned char* payload = fPacket + 12;
    unsigned channels = fNumChannels ? fNumChannels : 1;
    // A-law takes one byte per sample, so a packet size that is a multiple of the channel count
    // never splits the samples of one instant.
    unsigned room = kMaxPayload - kMaxPayload % channels;  // whole sample frames
    unsigned offset = 0;
    while (offset < frame.size) {
        unsigned chunk = std::min(frame.size - offset, room);
        std::memcpy(payload, frame.data + offset, chunk);
        // Bytes over channels gives the instants already sent: with two channels, a packet
        // starting at offset 1000 is stamped 500 ticks later. The offset must advance only after
        // this call, since both the marker and the timestamp use the packet's start.
        sendRTPPacket(fPacket, chunk, offset + chunk == frame.size, timestamp + offset / channels);
        offset += chunk;
    }
    fFrameComplete = 1;
}

}  // namespace rtsppush
