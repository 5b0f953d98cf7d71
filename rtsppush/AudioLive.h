// Pushed audio: the sources that read the frame in AudioBuf/AudioLen (an
// ADTS AAC frame, or a block of G.711 A-law bytes) and the RTP sinks that
// send it (RFC 3640 AAC-hbr with AU headers; RFC 3551 PCMA with a dynamic
// payload type).
#pragma once

#include <cstdint>
#include <string>

#include "RTPSink.h"

namespace rtsppush {

class UsageEnvironment;

// The sampling-frequency table of the ADTS header (ISO/IEC 14496-3).
extern const unsigned kSamplingFrequencyTable[16];
// The table index of the frequency; -1 when it is not in the table.
int samplingFrequencyIndex(unsigned frequency);

// What an audio track learns from the frames pushed to it.
struct AudioFormat {
    bool known = false;
    unsigned char profile = 1;  // AAC: the ADTS profile (object type - 1)
    unsigned char samplingFrequencyIndex = 0;
    unsigned char channelConfiguration = 0;
};

class ADTSAudioLiveSource : public FramedSource {
public:
    // Null (with the environment's result message set) for a frequency that
    // is not in the table, for 96000 Hz and for 0.
    static ADTSAudioLiveSource* createNew(UsageEnvironment& env, unsigned samplingFrequency);
    // The same check of the stream's sample rate; then the stream's own
    // format as its frames' ADTS header gives it, when one has been seen.
    static ADTSAudioLiveSource* createNew(UsageEnvironment& env, unsigned samplingFrequency,
                                          const AudioFormat& pushed);
    // True for an ADTS frame (sync word, a sampling frequency of the
    // table); its profile, frequency and channels in out.
    static bool formatOfFrame(const unsigned char* frame, int size, AudioFormat& out);
    // The payload of the ADTS frame in AudioBuf, once per push.
    bool getNextFrame(MediaFrame& out) override;

    unsigned samplingFrequency() const { return fSamplingFrequency; }
    unsigned numChannels() const { return fNumChannels; }
    const char* configStr() const { return fConfigStr; }
    unsigned uSecsPerFrame() const { return fuSecsPerFrame; }

    ADTSAudioLiveSource(UsageEnvironment& env, unsigned char profile, unsigned char samplingFrequencyIndex,
                        unsigned char channelConfiguration);

private:
    unsigned fSamplingFrequency;
    unsigned fNumChannels;
    unsigned fuSecsPerFrame;
    char fConfigStr[5];
};

class G711AAudioLiveSource : public FramedSource {
public:
    static G711AAudioLiveSource* createNew(UsageEnvironment& env, unsigned samplingFrequency);
    // A-law blocks carry no format: the stream's rate, one channel.
    static G711AAudioLiveSource* createNew(UsageEnvironment& env, unsigned samplingFrequency, const AudioFormat&) {
        return createNew(env, samplingFrequency);
    }
    static bool formatOfFrame(const unsigned char*, int size, AudioFormat&) { return size > 0; }
    // The whole block in AudioBuf, once per push.
    bool getNextFrame(MediaFrame& out) override;

    unsigned samplingFrequency() const { return fSamplingFrequency; }
    unsigned numChannels() const { return fNumChannels; }
    unsigned uSecsPerFrame() const { return fuSecsPerFrame; }

    G711AAudioLiveSource(UsageEnvironment& env, unsigned char samplingFrequencyIndex,
                         unsigned char channelConfiguration);

private:
    unsigned fSamplingFrequency;
    unsigned fNumChannels;
    unsigned fuSecsPerFrame;
};

// AAC in RFC 3640 "AAC-hbr": one AU header (13-bit size, 3-bit index) per
// packet; an AU larger than a packet is sent in fragments, each with the
// whole AU's size, the marker bit on the last one.
class MPEG4GenericRTPSink : public MultiFramedRTPSink {
public:
    static MPEG4GenericRTPSink* createNew(RTPInterface* rtpInterface, unsigned char payloadType,
                                          unsigned rtpTimestampFrequency, const char* sdpMediaTypeString,
                                          const char* mpeg4Mode, const char* configString, unsigned numChannels);
    const char* sdpMediaType() const override { return fSDPMediaType.c_str(); }
    std::string auxSDPLine() override;

protected:
    void sendFrame(const MediaFrame& frame, uint32_t timestamp) override;

private:
    MPEG4GenericRTPSink(RTPInterface* rtpInterface, unsigned char payloadType, unsigned rtpTimestampFrequency,
                        const char* sdpMediaTypeString, const char* mpeg4Mode, const char* configString,
                        unsigned numChannels);
    std::string fSDPMediaType, fMode, fConfig;
};

// G.711 A-law ("PCMA"): one pushed block per packet, the marker bit on the
// packet that ends the block; a block larger than a packet goes on in
// further packets with timestamps advanced by their sample offset.
class G711AudioRTPSink : public MultiFramedRTPSink {
public:
    static G711AudioRTPSink* createNew(UsageEnvironment& env, RTPInterface* rtpInterface, unsigned char payloadType,
                                       unsigned rtpTimestampFrequency, const char* sdpMediaTypeString,
                                       unsigned numChannels);
    const char* sdpMediaType() const override { return fSDPMediaType.c_str(); }
    std::string auxSDPLine() override { return ""; }

protected:
    void sendFrame(const MediaFrame& frame, uint32_t timestamp) override;

private:
    G711AudioRTPSink(RTPInterface* rtpInterface, unsigned char payloadType, unsigned rtpTimestampFrequency,
                     const char* sdpMediaTypeString, unsigned numChannels);
    std::string fSDPMediaType;
};

}  // namespace rtsppush
