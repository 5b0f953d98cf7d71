// H.264 / H.265 in the push model: the parser that splits the pushed access
// unit (FrameBuf/FrameLen) into NAL units in place, the framer that keeps
// the stream's parameter sets, and the RTP sinks that send each NAL unit as
// a single NAL unit packet or as fragmentation units (RFC 6184, RFC 7798).
#pragma once

#include <cstdint>
#include <string>

#include "RTPSink.h"

namespace rtsppush {

// Largest pushed frame (3840 x 2160 x 1.5 bytes).
constexpr unsigned kMaxPushedFrameSize = 12441600;

// Reads the pushed frame from FrameBuf; the end of the frame is the end of
// the data.
class StreamParser {
public:
    virtual ~StreamParser() = default;
    // Takes on the frame being pushed; false when it is too big.
    bool InitInput();
    virtual void flushInput();
    unsigned bankSize() const { return kMaxPushedFrameSize; }

protected:
    unsigned char fInputInitialised = 0;
    unsigned char fEndOfFrame = 0;
    unsigned fCurParserIndex = 0;
    unsigned fTotNumValidBytes = 0;
};

class H264or5VideoStreamFramer;

// Hands the framer the NAL units of one pushed frame one at a time; the
// last one carries the picture-end mark.
class H264or5LiveVideoStreamParser : public StreamParser {
public:
    H264or5LiveVideoStreamParser(int hNumber, H264or5VideoStreamFramer* usingSource, FramedSource* inputSource,
                                 unsigned char includeStartCodeInOutput);
    // The size of the next NAL unit (0 when none: the frame was refused, is
    // used up, or the unit is empty). nalStart() points into FrameBuf.
    unsigned parse();
    void flushInput() override;
    const unsigned char* nalStart() const { return fNalStart; }
    bool frameRefused() const { return fRefused; }
    bool frameDone() const { return fInputInitialised == 0; }

    // The analysis of parameter sets, public for tests: the frame rate from
    // timing information, 0 when the set has none.
    static double frameRateFromSPS(int hNumber, const unsigned char* nal, unsigned size);
    static double frameRateFromVPS(const unsigned char* nal, unsigned size);

private:
    int fHNumber;
    H264or5VideoStreamFramer* fUsingSource;
    unsigned fOutputStartCodeSize;
    unsigned char fHaveSeenFirstStartCode = 0;
    const unsigned char* fNalStart = nullptr;
    bool fRefused = false;
    double fParsedFrameRate = 0.0;
    unsigned char fSPSToProcess = 1;
    unsigned char fPPSToProcess = 1;
};

// The source of an H.264/H.265 sink: NAL units of the pushed frame, with
// the first SPS and PPS and the latest VPS kept for the SDP description.
class H264or5VideoStreamFramer : public FramedSource {
public:
    H264or5VideoStreamFramer(int hNumber, unsigned char includeStartCodeInOutput = 0,
                             unsigned char insertAccessUnitDelimiters = 0);
    bool getNextFrame(MediaFrame& out) override;

    int hNumber() const { return fHNumber; }
    const std::string& lastSeenVPS() const { return fVPS; }
    const std::string& lastSeenSPS() const { return fSPS; }
    const std::string& lastSeenPPS() const { return fPPS; }
    double frameRate() const { return fFrameRate; }
    unsigned pictureCount() const { return fPictureCount; }

    bool isVPS(unsigned char type) const { return fHNumber == 265 && type == 32; }
    bool isSPS(unsigned char type) const { return fHNumber == 264 ? type == 7 : type == 33; }
    bool isPPS(unsigned char type) const { return fHNumber == 264 ? type == 8 : type == 34; }
    unsigned char nalType(const unsigned char* nal, unsigned size) const;

private:
    friend class H264or5LiveVideoStreamParser;
    int fHNumber;
    H264or5LiveVideoStreamParser fParser;
    std::string fVPS, fSPS, fPPS;
    double fFrameRate = 60.0;
    unsigned fPictureCount = 0;
    unsigned char fPictureEndMarker = 0;
};

// The framer of one codec (264 or 265).
template <int H>
class H26xVideoStreamFramer : public H264or5VideoStreamFramer {
public:
    static H26xVideoStreamFramer* createNew(unsigned char includeStartCodeInOutput = 0,
                                            unsigned char insertAccessUnitDelimiters = 0) {
        return new H26xVideoStreamFramer(includeStartCodeInOutput, insertAccessUnitDelimiters);
    }

private:
    H26xVideoStreamFramer(unsigned char sc, unsigned char aud) : H264or5VideoStreamFramer(H, sc, aud) {}
};
using H264VideoStreamFramer = H26xVideoStreamFramer<264>;
using H265VideoStreamFramer = H26xVideoStreamFramer<265>;

// Sends each NAL unit as a single NAL unit packet when it fits, else as
// fragmentation units (FU-A / H.265 FU); the marker bit is on the last
// packet of the pushed frame.
class H264or5VideoRTPSink : public MultiFramedRTPSink {
public:
    const char* sdpMediaType() const override { return "video"; }

protected:
    H264or5VideoRTPSink(int hNumber, RTPInterface* rtpInterface, unsigned char payloadType);
    void sendFrame(const MediaFrame& frame, uint32_t timestamp) override;
    // With the pushed flag set: 90 kHz from the pushed milliseconds alone.
    bool usesDirectTimestamps() const override { return IfSpecPTS() != 0; }
    H264or5VideoStreamFramer* framer() const { return static_cast<H264or5VideoStreamFramer*>(fSource); }

    int fHNumber;
};

class H264VideoRTPSink : public H264or5VideoRTPSink {
public:
    static H264VideoRTPSink* createNew(RTPInterface* rtpInterface, unsigned char payloadType) {
        return new H264VideoRTPSink(rtpInterface, payloadType);
    }
    std::string auxSDPLine() override;
    // The format line for the parameter sets (empty without SPS or PPS).
    static std::string fmtpLine(unsigned char payloadType, const std::string& sps, const std::string& pps);

private:
    H264VideoRTPSink(RTPInterface* i, unsigned char pt) : H264or5VideoRTPSink(264, i, pt) {}
};

class H265VideoRTPSink : public H264or5VideoRTPSink {
public:
    static H265VideoRTPSink* createNew(RTPInterface* rtpInterface, unsigned char payloadType) {
        return new H265VideoRTPSink(rtpInterface, payloadType);
    }
    std::string auxSDPLine() override;
    static std::string fmtpLine(unsigned char payloadType, const std::string& vps, const std::string& sps,
                                const std::string& pps);

private:
    H265VideoRTPSink(RTPInterface* i, unsigned char pt) : H264or5VideoRTPSink(265, i, pt) {}
};

// A NAL unit without its emulation-prevention bytes (00 00 03).
std::string removeEmulationBytes(const unsigned char* nal, unsigned size);

}  // namespace rtsppush
