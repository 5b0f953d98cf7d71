// Sources and RTP sinks of the push model. Nothing is pulled: a pushed frame
// is driven through every registered sink by its subsession's DoPushStream in
// the pushing thread (with `mutex` held); the sink asks its source for the
// frame's portions, packs and sends every packet at once, and takes the RTP
// timestamps from the pushed presentation time.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>

namespace rtsppush {

class RTPInterface;
class OnDemandServerMediaSubsession;

// One portion of a pushed frame, in place (never copied).
struct MediaFrame {
    const unsigned char* data = nullptr;
    unsigned size = 0;
    bool endOfFrame = true;  // the last portion of the pushed frame
};

class FramedSource {
public:
    virtual ~FramedSource() = default;
    // The next portion of the frame being pushed; false when there is none
    // (the frame was refused or is used up). Called only during a push.
    virtual bool getNextFrame(MediaFrame& out) = 0;
};

class RTPSink {
public:
    virtual ~RTPSink() = default;
    RTPSink(const RTPSink&) = delete;
    RTPSink& operator=(const RTPSink&) = delete;

    unsigned char rtpPayloadType() const { return fPayloadType; }
    unsigned rtpTimestampFrequency() const { return fTimestampFrequency; }
    uint32_t SSRC() const { return fSSRC; }
    uint16_t currentSeqNo() const { return fSeqNo; }
    uint32_t packetCount() const { return fPacketCount; }
    uint32_t octetCount() const { return fOctetCount; }
    RTPInterface& rtpInterface() { return *fInterface; }

    virtual const char* sdpMediaType() const = 0;  // "video" / "audio"
    virtual std::string rtpmapLine() const;        // "a=rtpmap:..." with CRLF
    // The format-specific SDP line ("a=fmtp:...\r\n"), empty while unknown.
    virtual std::string auxSDPLine() { return ""; }

    // Pushed presentation time (ms) and flag of the sink's subsession; the
    // time carried on past the wraps of its 32 bits.
    virtual uint32_t GetHIPTS() const { return 233; }
    virtual int64_t GetHIPTS64() const { return 233; }
    virtual unsigned char IfSpecPTS() const { return 0; }

    // Increment = frequency x seconds + rounded frequency x microseconds /
    // 1000000. direct: the increment alone (no base, preset untouched)
    // from the time taken modulo 2^32 ms, as the pushed times wrap.
    uint32_t convertToRTPTimestamp(timeval tv, bool direct);
    uint32_t convertMicrosToRTPTimestamp(int64_t us, bool direct);
    // Called when a client's stream starts playing: the base moves so that
    // the next packet carries exactly the returned timestamp (unless other
    // destinations already play this sink, whose timestamps must not jump).
    uint32_t presetNextTimestamp();
    // The RTP timestamp of the wall-clock instant given (us since 1970) on
    // the time base of the packets, for a sender report; false while there
    // is none: the sink plays nothing, or the base moves with its next
    // packet (a preset).
    bool timestampForReport(int64_t wallUs, uint32_t& ts);
    // A task for the end of the next frame that the sink sends (a sender
    // report that waits for the base of a preset); `mutex` held. Null:
    // none.
    void setAfterNextFrame(std::function<void()> task) { fAfterNextFrame = std::move(task); }

    // The subsession the sink is registered with (null when not playing).
    OnDemandServerMediaSubsession* subsession() const { return fSubsession; }

protected:
    RTPSink(RTPInterface* rtpInterface, unsigned char payloadType, unsigned frequency, const char* rtpPayloadFormatName,
            unsigned numChannels);
    // Builds the 12-byte header at packet and sends header + payload.
    bool sendRTPPacket(unsigned char* packet, unsigned payloadSize, bool marker, uint32_t timestamp);
    // Whether the timestamps are the pushed time alone, without the base.
    virtual bool usesDirectTimestamps() const { return false; }
    uint32_t rtpIncrement(int64_t us, bool direct) const;

    friend class OnDemandServerMediaSubsession;
    RTPInterface* fInterface;
    unsigned char fPayloadType;
    unsigned fTimestampFrequency;
    std::string fFormatName;
    unsigned fNumChannels;
    uint32_t fSSRC;
    uint16_t fSeqNo;
    uint32_t fTimestampBase;
    bool fNextTimestampHasBeenPreset = false;
    uint32_t fPacketCount = 0;
    uint32_t fOctetCount = 0;
    OnDemandServerMediaSubsession* fSubsession = nullptr;
    std::function<void()> fAfterNextFrame;
};

// A sink that sends the pushed frame in packets of at most kMaxPacketSize
// bytes, one portion of the frame (a NAL unit, an audio frame, or a fragment of one) per packet.
class MultiFramedRTPSink : public RTPSink {
public:
    static constexpr unsigned kMaxPacketSize = 1456;  // RTP header included
    static constexpr unsigned kPreferredPacketSize = 1000;

    ~MultiFramedRTPSink() override;

    // Registers the sink with the subsession so that pushes reach it.
    // Called with `mutex` held.
    virtual void startPlaying(FramedSource* source, OnDemandServerMediaSubsession* subsession);
    // Unregisters it. Called with `mutex` held.
    void stopPlaying();
    bool isPlaying() const { return fSubsession != nullptr; }

    // Sends every packet of the frame just pushed (called by DoPushStream
    // with `mutex` held). A loop, not a chain of calls: a large key frame
    // makes hundreds of packets.
    void buildAndSendPacket(unsigned char isFirstPacket);

    uint32_t GetHIPTS() const override;
    int64_t GetHIPTS64() const override;
    unsigned char IfSpecPTS() const override;
    // Set at creation, cleared after the first push that reached the sink.
    unsigned char firstPacket() const { return fFirstPacket; }

protected:
    MultiFramedRTPSink(RTPInterface* rtpInterface, unsigned char payloadType, unsigned frequency,
                       const char* rtpPayloadFormatName, unsigned numChannels = 1);
    // Packs and sends one portion of the frame (in as many packets as it
    // needs). Sets fFrameComplete when the portion ended the pushed frame.
    virtual void sendFrame(const MediaFrame& frame, uint32_t timestamp) = 0;
    // The timestamp of the frame's packets.
    uint32_t frameTimestamp();
    // Room for payload in one packet.
    static constexpr unsigned kMaxPayload = kMaxPacketSize - 12;

    FramedSource* fSource = nullptr;
    unsigned char fPacket[kMaxPacketSize];
    unsigned char fFrameComplete = 1;
    unsigned char fFirstPacket = 1;
};

}  // namespace rtsppush
