/*
 * Sends RTCP sender reports for one RTP sink at randomised intervals, builds the BYE packet, and
 * passes on the address of whoever sends RTCP back. start() sets the first delayed task, and each
 * report then schedules the next. Reports read the sink's counters and timestamp under `mutex`.
 * When the sink has no timestamp base yet, the report is handed to it as a callback to run after
 * its next frame.
 */
#include "RTCPInstance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "RTPInterface.h"
#include "RTPSink.h"
#include "push_common.h"

namespace rtsppush {

namespace {
constexpr int64_t kReportIntervalMicros = 5000000;  // RFC 3550 minimum interval
constexpr unsigned kMaxRTCPPacket = 1500;
// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr uint32_t kNtpOffset = 2208988800u;

void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

std::string hostCNAME() {
    char name[256] = {0};
    // An empty or failed host name falls back to a fixed one, so the CNAME is never empty.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "rtsppush");
    return name;
}
}  // namespace

RTCPInstance::RTCPInstance(UsageEnvironment& env, RTPInterface* rtcpInterface, RTPSink* sink,
                           std::function<void(const sockaddr_in&)> onReport)
    : fEnv(env), fInterface(rtcpInterface), fSink(sink), fOnReport(std::move(onReport)), fCNAME(hostCNAME()) {
    if (fInterface->gs() != nullptr && fInterface->gs()->socketNum() >= 0) {
        fEnv.taskScheduler().setBackgroundHandling(fInterface->gs()->socketNum(), BasicTaskScheduler::SOCKET_READABLE,
                                                   [this](int) { incomingReportHandler1(); });
    }
}

RTCPInstance::~RTCPInstance() {
    // The sink no longer plays (it was unregistered under `mutex`).
    fSink->setAfterNextFrame(nullptr);
    // The task and the socket handler both capture this, so they must be gone before the object
    // is.
    fEnv.taskScheduler().unscheduleDelayedTask(fReportTask);
    if (fInterface->gs() != nullptr) fEnv.taskScheduler().disableBackgroundHandling(fInterface->gs()->socketNum());
}

void RTCPInstance::start() {
    if (fStarted) return;
    fStarted = true;
    scheduleNextReport(kReportIntervalMicros / 2);
}

// A mean of 5 s gives delays from 2.5 to 7.5 s; the halved mean from start() gives 1.25 to 3.75 s.
void RTCPInstance::scheduleNextReport(int64_t meanMicros) {
    // Randomised between 0.5 and 1.5 times the mean (RFC 3550 6.3.1).
    int64_t delay = meanMicros / 2 + static_cast<int64_t>(random32() % static_cast<uint32_t>(meanMicros));
    fReportTask = fEnv.taskScheduler().scheduleDelayedTask(delay, [this] {
        // The task has fired, so its id is cleared before a new one is stored.
        fReportTask = 0;
        sendReport();
    });
}

// out must have room for 296 bytes, the size reached with a 255-byte name.
unsigned RTCPInstance::buildSenderReport(unsigned char* out, uint32_t ssrc, int64_t wallUs, uint32_t rtpTimestamp,
                                         uint32_t packets, uint32_t octets, const std::string& cname) {
    const uint64_t sec = static_cast<uint64_t>(wallUs / 1000000);
    const uint64_t usec = static_cast<uint64_t>(wallUs % 1000000);
    // SR: V=2, RC=0, PT=200, length 6 (28 bytes).
    out[0] = 0x80;
    out[1] = 200;
    out[2] = 0;
    out[3] = 6;
    put32(out + 4, ssrc);
    put32(out + 8, static_cast<uint32_t>(sec) + kNtpOffset);
    // Turns microseconds into a 32-bit binary fraction of a second: 500000 gives 0x80000000.
    put32(out + 12, static_cast<uint32_t>((usec << 32) / 1000000));
    put32(out + 16, rtpTimestamp);
    put32(out + 20, packets);
    put32(out + 24, octets);
    // SDES with one chunk: SSRC, CNAME item, end, padded to 32 bits.
    unsigned char* s = out + 28;
    // The item's length field is a single byte.
    size_t nameLen = std::min<size_t>(cname.size(), 255);
    unsigned itemBytes = static_cast<unsigned>(2 + nameLen + 1);  // type, length, text, end
    // Rounds the item up to whole words after the SSRC. A 4-byte name takes 7 bytes, padded to 8,
    // so chunk is 12 and the packet 44 bytes.
    unsigned chunk = 4 + ((itemBytes + 3) & ~3u);
    // The zeros also serve as the end item and the padding.
    std::memset(s, 0, 4 + chunk);
    s[0] = 0x81;
    s[1] = 202;
    s[2] = static_cast<unsigned char>((chunk / 4) >> 8);
    s[3] = static_cast<unsigned char>(chunk / 4);
    put32(s + 4, ssrc);
    s[8] = 1;  // CNAME
    s[9] = static_cast<unsigned char>(nameLen);
    std::memcpy(s + 10, cname.data(), nameLen);
    return 28 + 4 + chunk;
}

unsigned RTCPInstance::buildBye(unsigned char* out, uint32_t ssrc) {
    out[0] = 0x81;
    out[1] = 203;
    out[2] = 0;
    out[3] = 1;
    put32(out + 4, ssrc);
    return 8;
}

void RTCPInstance::sendBuiltPacket(const unsigned char* packet, unsigned size) { fInterface->sendPacket(packet, size); }

// The caller must hold `mutex`.
void RTCPInstance::sendReportLocked() {
    const int64_t wallUs = wallClockMicros();
    uint32_t ts = 0;
    if (!fSink->timestampForReport(wallUs, ts)) {
        // The base is set by the next packet: report once it is known.
        fSink->setAfterNextFrame([this] { sendReportLocked(); });
        return;
    }
    unsigned char packet[kMaxRTCPPacket];
    unsigned size =
        buildSenderReport(packet, fSink->SSRC(), wallUs, ts, fSink->packetCount(), fSink->octetCount(), fCNAME);
    sendBuiltPacket(packet, size);
}

void RTCPInstance::sendReport() {
    {
        MutexHolder hold(&mutex);
        sendReportLocked();
    }
    // Runs even if the report was deferred, which keeps the cycle going.
    scheduleNextReport(kReportIntervalMicros);
}

void RTCPInstance::sendBYE() {
    unsigned char packet[16];
    unsigned size = buildBye(packet, fSink->SSRC());
    sendBuiltPacket(packet, size);
}

void RTCPInstance::incomingReportHandler1() {
    unsigned char buf[kMaxRTCPPacket];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT keeps the event loop from blocking if no datagram is there after all.
    ssize_t n = recvfrom(fInterface->gs()->socketNum(), buf, sizeof buf, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
    // Eight bytes cover the header and SSRC, and the top two bits must show version 2. A failed
    // read gives -1 and ends here too.
    if (n < 8 || (buf[0] & 0xC0) != 0x80) return;  // not RTCP: ignored
    if (fOnReport) fOnReport(from);
}

}  // namespace rtsppush
