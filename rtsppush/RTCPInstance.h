// RTCP of one stream (RFC 3550): sender reports with a CNAME every few
// seconds while the stream plays, a BYE when it ends, and the reception of
// the clients' reports over UDP (which keeps their sessions alive).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "UsageEnvironment.h"

namespace rtsppush {

class RTPInterface;
class RTPSink;

class RTCPInstance {
public:
    // onReport: a report came from that address (UDP).
    RTCPInstance(UsageEnvironment& env, RTPInterface* rtcpInterface, RTPSink* sink, std::function<void(const sockaddr_in&)> onReport);
    ~RTCPInstance();
    RTCPInstance(const RTCPInstance&) = delete;
    RTCPInstance& operator=(const RTCPInstance&) = delete;

    // Starts the periodic reports (once).
    void start();
    // With `mutex` held: a sender report now (a stream starts playing, so
    // its clients can map RTP time from the start), or, while the sink's
    // base waits for its next packet, right after that packet's frame; and
    // a BYE.
    void sendReportLocked();
    void sendBYE();

    // Packet building, public for tests: a sender report and SDES chunk.
    // The report of the wall-clock instant wallUs (us since 1970).
    static unsigned buildSenderReport(unsigned char* out, uint32_t ssrc, int64_t wallUs, uint32_t rtpTimestamp,
                                      uint32_t packets, uint32_t octets, const std::string& cname);
    static unsigned buildBye(unsigned char* out, uint32_t ssrc);

private:
    void sendReport();
    void scheduleNextReport(int64_t meanMicros);
    void sendBuiltPacket(const unsigned char* packet, unsigned size);
    void incomingReportHandler1();

    UsageEnvironment& fEnv;
    RTPInterface* fInterface;
    RTPSink* fSink;
    std::function<void(const sockaddr_in&)> fOnReport;
    std::string fCNAME;
    BasicTaskScheduler::TaskToken fReportTask = 0;
    bool fStarted = false;
};

}  // namespace rtsppush
