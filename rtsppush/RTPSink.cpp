/*
 * Turns pushed media frames into RTP packets and keeps the sequence number, counters and timestamp
 * base that they share. For each pushed frame, buildAndSendPacket pulls portions from the source,
 * gives them one timestamp and brackets them with beginFrame and endFrame, so they leave together.
 * Timestamps are either the pushed clock alone (direct) or that clock plus a movable base.
 * presetNextTimestamp can announce a value before the next packet, and the following conversion
 * then shifts the base to match it.
 */
#include "RTPSink.h"

#include <cstring>

#include "RTPInterface.h"
#include "ServerMediaSession.h"
#include "push_common.h"

namespace rtsppush {

RTPSink::RTPSink(RTPInterface* rtpInterface, unsigned char payloadType, unsigned frequency,
                 const char* rtpPayloadFormatName, unsigned numChannels)
    : fInterface(rtpInterface),
      fPayloadType(payloadType),
      fTimestampFrequency(frequency),
      fFormatName(rtpPayloadFormatName),
      fNumChannels(numChannels),
      fSSRC(random32()),
      fSeqNo(static_cast<uint16_t>(random32())),
      fTimestampBase(random32()) {}

std::string RTPSink::rtpmapLine() const {
    char line[128];
    // The channel count is written only above 1; payload type 96 with H264 at 90000 gives
    // "a=rtpmap:96 H264/90000".
    if (fNumChannels > 1)
        std::snprintf(line, sizeof line, "a=rtpmap:%u %s/%u/%u\r\n", fPayloadType, fFormatName.c_str(),
                      fTimestampFrequency, fNumChannels);
    else
        std::snprintf(line, sizeof line, "a=rtpmap:%u %s/%u\r\n", fPayloadType, fFormatName.c_str(),
                      fTimestampFrequency);
    return line;
}

uint32_t RTPSink::rtpIncrement(int64_t us, bool direct) const {
    if (direct) {
        // The pushed 32-bit milliseconds themselves.
        constexpr int64_t kWrapUs = (int64_t{1} << 32) * 1000;
        // Reduces the time to the range of 32-bit milliseconds, so 4294967297000 us becomes 1000
        // us and -1000 us becomes 4294967295000 us.
        us %= kWrapUs;
        if (us < 0) us += kWrapUs;
    }
    // In 64 bits: a time of day in microseconds times the rate does not fit.
    const int64_t sec = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    // Seconds are rounded down, so frac stays within 0 to 999999 for negative times too: -1 us is
    // second -1 plus 999999 us. At 90000 Hz, 1500020 us gives 90000 + 45002 = 135002; the added
    // 500000 rounds to the nearest tick.
    const int64_t frac = us - sec * 1000000;
    uint64_t increment = static_cast<uint64_t>(fTimestampFrequency) * static_cast<uint64_t>(sec);
    increment += (static_cast<uint64_t>(fTimestampFrequency) * static_cast<uint64_t>(frac) + 500000) / 1000000;
    return static_cast<uint32_t>(increment);
}

uint32_t RTPSink::convertToRTPTimestamp(timeval tv, bool direct) {
    return convertMicrosToRTPTimestamp(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec, direct);
}

uint32_t RTPSink::convertMicrosToRTPTimestamp(int64_t us, bool direct) {
    uint32_t increment = rtpIncrement(us, direct);
    if (direct) return increment;
    if (fNextTimestampHasBeenPreset) {
        // The base was set to the announced timestamp: move it so that this
        // conversion yields exactly that.
        fTimestampBase -= increment;
        // The preset serves one conversion. With 5000 announced and an increment of 900 the base
        // becomes 4100; a later increment of 3900 then gives 8000.
        fNextTimestampHasBeenPreset = false;
    }
    return fTimestampBase + increment;
}

uint32_t RTPSink::presetNextTimestamp() {
    // Timestamps of the pushed time alone have no base to move.
    if (usesDirectTimestamps()) return rtpIncrement(GetHIPTS64() * 1000, true);
    // This also uses up a preset still pending, so a second announcement before any packet returns
    // the same value as the first.
    uint32_t ts = convertMicrosToRTPTimestamp(GetHIPTS64() * 1000, false);
    size_t destinations = fInterface->streamCount();
    if (fInterface->gs() != nullptr) destinations += fInterface->gs()->destinationCount();
    // With more than one destination, others may already follow the current base, so it is left
    // alone.
    if (destinations <= 1) {
        fTimestampBase = ts;
        fNextTimestampHasBeenPreset = true;
    }
    return ts;
}

bool RTPSink::timestampForReport(int64_t wallUs, uint32_t& ts) {
    // While a preset is pending the base holds the announced timestamp itself, not an offset, and
    // adding an increment would give a wrong time. ts is left unset on false.
    if (fNextTimestampHasBeenPreset || fSubsession == nullptr) return false;
    const bool direct = usesDirectTimestamps();
    // Calls rtpIncrement directly, so a report does not alter the base.
    const uint32_t increment = rtpIncrement(fSubsession->pushedClockMicros(wallUs), direct);
    ts = direct ? increment : fTimestampBase + increment;
    return true;
}

// The caller leaves 12 bytes for the header in front of the payload; payloadSize does not include
// them.
bool RTPSink::sendRTPPacket(unsigned char* packet, unsigned payloadSize, bool marker, uint32_t timestamp) {
    packet[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    packet[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | (fPayloadType & 0x7F));
    packet[2] = static_cast<unsigned char>(fSeqNo >> 8);
    packet[3] = static_cast<unsigned char>(fSeqNo);
    packet[4] = static_cast<unsigned char>(timestamp >> 24);
    packet[5] = static_cast<unsigned char>(timestamp >> 16);
    packet[6] = static_cast<unsigned char>(timestamp >> 8);
    packet[7] = static_cast<unsigned char>(timestamp);
    packet[8] = static_cast<unsigned char>(fSSRC >> 24);
    packet[9] = static_cast<unsigned char>(fSSRC >> 16);
    packet[10] = static_cast<unsigned char>(fSSRC >> 8);
    packet[11] = static_cast<unsigned char>(fSSRC);
    // A failed send is not fatal: the frame goes on with its next packet.
    bool ok = fInterface->sendPacket(packet, 12 + payloadSize);
    // Counted even after a failed send, so receivers see a gap and can tell that a packet was
    // lost.
    ++fSeqNo;
    ++fPacketCount;
    fOctetCount += payloadSize;
    return ok;
}

// ---------------------------------------------------------- MultiFramedRTPSink

MultiFramedRTPSink::MultiFramedRTPSink(RTPInterface* rtpInterface, unsigned char payloadType, unsigned frequency,
                                       const char* rtpPayloadFormatName, unsigned numChannels)
    : RTPSink(rtpInterface, payloadType, frequency, rtpPayloadFormatName, numChannels) {}

MultiFramedRTPSink::~MultiFramedRTPSink() {
    // The owner unregisters the sink before deleting it.
}

void MultiFramedRTPSink::startPlaying(FramedSource* source, OnDemandServerMediaSubsession* subsession) {
    fSource = source;
    if (subsession != nullptr) subsession->addDestination(this);
}

void MultiFramedRTPSink::stopPlaying() {
    if (fSubsession != nullptr) fSubsession->removeDestination(this);
}

uint32_t MultiFramedRTPSink::GetHIPTS() const { return fSubsession != nullptr ? fSubsession->pushedPTS() : 0; }

int64_t MultiFramedRTPSink::GetHIPTS64() const { return fSubsession != nullptr ? fSubsession->pushedPTS64() : 0; }

unsigned char MultiFramedRTPSink::IfSpecPTS() const {
    return fSubsession != nullptr ? fSubsession->pushedPTSFlag() : 0;
}

uint32_t MultiFramedRTPSink::frameTimestamp() {
    return convertMicrosToRTPTimestamp(GetHIPTS64() * 1000, usesDirectTimestamps());
}

void MultiFramedRTPSink::buildAndSendPacket(unsigned char isFirstPacket) {
    (void)isFirstPacket;
    if (fSource == nullptr) return;
    MediaFrame frame;
    bool haveTimestamp = false;
    uint32_t timestamp = 0;
    fFrameComplete = 0;
    // Every packet of the pushed frame, one portion after the other; they
    // go out together at the end.
    fInterface->beginFrame();
    // Ends when the frame is marked complete or the source has no more portions. The timestamp is
    // read once, at the first portion, and reused for the rest.
    while (!fFrameComplete && fSource->getNextFrame(frame)) {
        if (!haveTimestamp) {
            timestamp = frameTimestamp();
            haveTimestamp = true;
        }
        sendFrame(frame, timestamp);
    }
    fInterface->endFrame();
    fFrameComplete = 1;
    fFirstPacket = 0;
    // Runs after endFrame, when the packets have been handed to the sockets and a pending preset
    // has been resolved. The task is swapped out before the call, so it runs once and may install
    // a successor.
    if (haveTimestamp && fAfterNextFrame) {
        std::function<void()> task;
        task.swap(fAfterNextFrame);
        task();
    }
}

}  // namespace rtsppush
