/*
 * Serves pushed media to RTSP clients: describes the tracks of a stream, sets up the sockets and
 * RTP/RTCP objects that carry them, and sends each pushed frame through the registered sinks. A
 * DESCRIBE runs generateSDPDescription, which gathers the sdpLines of each track. Then
 * getStreamParameters has to come before startStream, because it stores the destinations that
 * startStream looks up, and deleteStream ends the client's part. Pushing takes another path:
 * setPushed records the frame's time and pushToSinks walks the sink list. That list is shared
 * between the pushing and the server thread and is guarded by `mutex`.
 */
#include "ServerMediaSession.h"

#include <arpa/inet.h>

#include <algorithm>

#include "RTCPInstance.h"
#include "RTPInterface.h"
#include "RTSPServer.h"
#include "UsageEnvironment.h"
#include "push_common.h"

namespace rtsppush {

// ---------------------------------------------------------------- StreamState

StreamState::StreamState(OnDemandServerMediaSubsession& master, Groupsock* rtpGS, Groupsock* rtcpGS,
                         FramedSource* source, MultiFramedRTPSink* sink, RTPInterface* rtpInterface,
                         RTPInterface* rtcpInterface, RTCPInstance* rtcp)
    : fMaster(master),
      fRTPgs(rtpGS),
      fRTCPgs(rtcpGS),
      fSource(source),
      fSink(sink),
      fRTPInterface(rtpInterface),
      fRTCPInterface(rtcpInterface),
      fRTCP(rtcp) {}

StreamState::~StreamState() {
    {
        // Pushes walk the sink list with this lock held, so once the sink has stopped under it no
        // push can still be using the sink when it is deleted below.
        MutexHolder hold(&mutex);
        fSink->stopPlaying();
        // Has to come before the deletes, while the RTCP interface and its socket still exist.
        fRTCP->sendBYE();
    }
    // Users go before what they use: the RTCP instance was built on the sink and the RTCP
    // interface, the sink on the source and the RTP interface, and the interfaces on the two
    // sockets.
    delete fRTCP;
    delete fSink;
    delete fSource;
    delete fRTPInterface;
    delete fRTCPInterface;
    delete fRTPgs;
    delete fRTCPgs;
}

uint16_t StreamState::serverRTPPort() const { return fRTPgs->port(); }
uint16_t StreamState::serverRTCPPort() const { return fRTCPgs->port(); }

// Adds one client to a stream that others may already be receiving. For TCP, dests.tcp must be
// set; for UDP the session id tags the destination so that endPlaying can find it again.
void StreamState::startPlaying(const Destinations& dests, unsigned clientSessionId) {
    if (dests.isTCP) {
        fRTPInterface->addStreamSocket(dests.tcp, dests.rtpChannelId);
        fRTCPInterface->addStreamSocket(dests.tcp, dests.rtcpChannelId);
    } else {
        // Two copies of the client's address, since RTP and RTCP differ in the port; sin_port is
        // in network byte order.
        sockaddr_in rtp = dests.addr;
        rtp.sin_port = htons(dests.rtpPort);
        sockaddr_in rtcp = dests.addr;
        rtcp.sin_port = htons(dests.rtcpPort);
        fRTPgs->addDestination(rtp, clientSessionId);
        fRTCPgs->addDestination(rtcp, clientSessionId);
    }
    // On a shared stream only the first client starts the sink; later ones just add their
    // destination to the running stream. The RTCP start below is called for each client.
    if (!fSink->isPlaying()) fSink->startPlaying(fSource, &fMaster);
    fRTCP->start();
}

// Takes away this client's destinations only. The sink plays on for other clients and is stopped
// by the destructor, once deleteStream has dropped the last reference.
void StreamState::endPlaying(const Destinations& dests, unsigned clientSessionId) {
    if (dests.isTCP) {
        fRTPInterface->removeStreamSocket(dests.tcp->socketNum(), dests.rtpChannelId);
        fRTCPInterface->removeStreamSocket(dests.tcp->socketNum(), dests.rtcpChannelId);
    } else {
        fRTPgs->removeDestinations(clientSessionId);
        fRTCPgs->removeDestinations(clientSessionId);
    }
}

// ---------------------------------------------- OnDemandServerMediaSubsession

OnDemandServerMediaSubsession::OnDemandServerMediaSubsession(UsageEnvironment& env, bool reuseFirstSource,
                                                             uint16_t initialPortNum, bool multiplexRTCPWithRTP)
    : fEnv(env), fReuseFirstSource(reuseFirstSource), fInitialPortNum(initialPortNum) {
    (void)multiplexRTCPWithRTP;  // RTCP always has a port of its own
    // RTP takes the even port and RTCP the odd one above it, so an odd start moves up by one: 6971
    // becomes 6972.
    if (fInitialPortNum & 1) ++fInitialPortNum;
}

// Client streams are not deleted here. They must have gone through deleteStream before, because a
// StreamState and its RTCP callback keep pointing to this object.
OnDemandServerMediaSubsession::~OnDemandServerMediaSubsession() {
    closeTemporary();
    removeAllDestinations();
}

// Extends the 32-bit time to 64 bits, then decides which clock the pushed times follow: the wall
// clock, the monotonic clock or one of their own. The choice is made anew at every push, and
// pushedClockMicros reads the result.
void OnDemandServerMediaSubsession::setPushed(uint32_t pts, unsigned char ptsFlag) {
    // Pushed times within this of the wall clock are taken as wall-clock time.
    constexpr int64_t kWallClockSlackUs = 10000000;
    const int64_t wallUs = wallClockMicros();
    if (!fHavePushed) {
        const int64_t nowMs = wallUs / 1000;
        // The signed 32-bit difference picks the 64-bit time nearest to now. With nowMs 4294967300
        // (low 32 bits: 4) and pts 4294967290 the difference is -10, which gives 4294967290, just
        // before the wrap.
        fPushedPTS64 = nowMs + static_cast<int32_t>(pts - static_cast<uint32_t>(nowMs));
        fHavePushed = true;
    } else {
        // Unsigned subtraction carries over the wrap: from 4294967290 to 5 is a step of 11. Read
        // as signed, it also allows small steps back, but a jump of 2^31 ms or more would count in
        // the wrong direction.
        fPushedPTS64 += static_cast<int32_t>(pts - fPushedPTS);
    }
    fPushedPTS = pts;
    fPushedPTSFlag = ptsFlag;
    fPushedAtMonoUs = monotonicMicros();
    const int64_t off = fPushedPTS64 * 1000 - wallUs;
    fPushedFollowsWallClock = off <= kWallClockSlackUs && off >= -kWallClockSlackUs;
    // Times of the monotonic clock (the platform's capture times), as close.
    const int64_t monoMs = fPushedAtMonoUs / 1000;
    // Only the low 32 bits can be compared, as pts has no more. The result is in milliseconds,
    // hence the slack divided by 1000 below.
    const int32_t offMono = static_cast<int32_t>(pts - static_cast<uint32_t>(monoMs));
    fPushedFollowsMonotonic = !fPushedFollowsWallClock && offMono <= kWallClockSlackUs / 1000 &&
                              offMono >= -kWallClockSlackUs / 1000;
    // monoMs + offMono is the pushed time written as a 64-bit monotonic time. Both terms have pts
    // as their low 32 bits, so the difference is a whole number of 2^32 ms wraps and the delay of
    // a single push does not shift it.
    fMonotonicToPushedUs = (fPushedPTS64 - (monoMs + offMono)) * 1000;
    // A push's delay after its time varies (an audio frame waits for its
    // last sample, a thread for its turn): the push with the least delay of
    // the last 5 to 10 s places the clock. A jump of the pushed times by
    // more than a second places it anew at once.
    constexpr int64_t kLeadWindowUs = 5000000, kLeadJumpUs = 1000000;
    // The later a push comes after its time, the smaller the lead. A time of 1000 ms pushed at
    // monotonic 1005 ms gives -5000 us, pushed at 1040 ms it gives -40000 us; the maximum keeps
    // the first, the least delayed.
    const int64_t lead = fPushedPTS64 * 1000 - fPushedAtMonoUs;
    const int64_t best = std::max(fLeadNow, fLeadBefore);
    // fLeadSince is 0 until the first push. Then, and after a jump, both windows take the new
    // lead, or the old maximum would go on placing the clock.
    if (fLeadSince == 0 || lead > best + kLeadJumpUs || lead < best - kLeadJumpUs) {
        fLeadNow = fLeadBefore = lead;
        fLeadSince = fPushedAtMonoUs;
    } else if (fPushedAtMonoUs - fLeadSince >= kLeadWindowUs) {
        // Keeping the previous window avoids starting again from one possibly late push. Dropping
        // the window before it lets the maximum fall again when the pushed clock runs slower than
        // the monotonic one.
        fLeadBefore = fLeadNow;
        fLeadNow = lead;
        fLeadSince = fPushedAtMonoUs;
    } else {
        fLeadNow = std::max(fLeadNow, lead);
    }
}

// Before the first push the wall-clock flag has its initial value, true, so wallUs comes back
// unchanged. The other two branches ignore wallUs and read the monotonic clock themselves.
int64_t OnDemandServerMediaSubsession::pushedClockMicros(int64_t wallUs) const {
    if (fPushedFollowsWallClock) return wallUs;
    if (fPushedFollowsMonotonic) return monotonicMicros() + fMonotonicToPushedUs;
    return monotonicMicros() + std::max(fLeadNow, fLeadBefore);
}

void OnDemandServerMediaSubsession::DoPushStream() { RTSP_LOG("%s i am virtual:DoPushStream\n"); }

int OnDemandServerMediaSubsession::GetStreamType() {
    RTSP_LOG("%s i am virtual:GetStreamType\n");
    return 0;
}

void OnDemandServerMediaSubsession::pushToSinks() {
    for (destRTPSink* d = fDestRTPSinkHead; d != nullptr; d = d->fNext) {
        if (d->fRtpSink == nullptr) {
            RTSP_LOG("%s fRtpSink is NULL\n");
            continue;
        }
        // The list accepts any RTPSink, but this cast holds only for a MultiFramedRTPSink, so no
        // other kind may be registered.
        auto* sink = static_cast<MultiFramedRTPSink*>(d->fRtpSink);
        sink->buildAndSendPacket(sink->firstPacket());
    }
}

// A sink already in the list is left alone, since a second node would send each frame twice. The
// list owns its nodes, not the sinks.
void OnDemandServerMediaSubsession::addDestination(RTPSink* sink) {
    for (destRTPSink* d = fDestRTPSinkHead; d != nullptr; d = d->fNext) {
        if (d->fRtpSink == sink) return;
    }
    fDestRTPSinkHead = new destRTPSink(sink, fDestRTPSinkHead);
    sink->fSubsession = this;
}

void OnDemandServerMediaSubsession::removeDestinationFrom(destRTPSink*& list, RTPSink* sink) {
    // Points to the link that leads to the current node, be it the head or some fNext, so removing
    // the first node needs no special case.
    destRTPSink** link = &list;
    while (*link != nullptr) {
        destRTPSink* node = *link;
        if (node->fRtpSink == sink) {
            *link = node->fNext;
            node->fNext = nullptr;  // delete this node alone
            delete node;
        } else {
            link = &node->fNext;
        }
    }
}

void OnDemandServerMediaSubsession::removeDestination(RTPSink* sink) {
    removeDestinationFrom(fDestRTPSinkHead, sink);
    // The sink may have been registered with another subsession since; its pointer to that one
    // must stay.
    if (sink->fSubsession == this) sink->fSubsession = nullptr;
}

unsigned OnDemandServerMediaSubsession::playingDestinations() const {
    unsigned n = 0;
    for (destRTPSink* d = fDestRTPSinkHead; d != nullptr; d = d->fNext) {
        if (d->fRtpSink == nullptr) continue;
        RTPInterface& i = d->fRtpSink->rtpInterface();
        // Counts TCP streams and UDP destinations together. An interface made without a socket,
        // like the temporary one of sdpLines, has no gs() and adds only its streams.
        n += static_cast<unsigned>(i.streamCount() + (i.gs() != nullptr ? i.gs()->destinationCount() : 0));
    }
    return n;
}

void OnDemandServerMediaSubsession::removeAllDestinations() {
    for (destRTPSink* d = fDestRTPSinkHead; d != nullptr; d = d->fNext) {
        // Clear the sinks' back pointers while the nodes still exist; deleting the head then
        // deletes the whole chain.
        if (d->fRtpSink != nullptr && d->fRtpSink->fSubsession == this) d->fRtpSink->fSubsession = nullptr;
    }
    delete fDestRTPSinkHead;
    fDestRTPSinkHead = nullptr;
}

SdpResult OnDemandServerMediaSubsession::getAuxSDPLine(MultiFramedRTPSink* rtpSink, FramedSource*,
                                                       std::string& line) {
    line = rtpSink->auxSDPLine();
    return SDP_READY;
}

// Can be called at any time and more than once: the pointers are nulled, and deleting a null
// pointer does nothing. The sink goes first, because it was built on the source and the interface.
void OnDemandServerMediaSubsession::closeTemporary() {
    if (fTmpSink != nullptr) {
        {
            MutexHolder hold(&mutex);
            fTmpSink->stopPlaying();
        }
        delete fTmpSink;
        fTmpSink = nullptr;
    }
    delete fTmpSource;
    fTmpSource = nullptr;
    delete fTmpInterface;
    fTmpInterface = nullptr;
}

// Builds the lines once and caches them. describedNow is asked before the cache, so a track whose
// lines are known can still be left out or pending.
SdpResult OnDemandServerMediaSubsession::sdpLines(std::string& out, int64_t askedAt) {
    SdpResult now = describedNow(askedAt);
    if (now != SDP_READY) return now;
    if (!fSDPLines.empty()) {
        out = fSDPLines;
        return SDP_READY;
    }
    // Still set when an earlier call ended without the format line; that call's source and sink
    // are then used again.
    if (fTmpSource == nullptr) {
        unsigned estBitrate = 0;
        fTmpSource = createNewStreamSource(0, estBitrate);
        if (fTmpSource == nullptr) return SDP_NONE;
        fTmpInterface = new RTPInterface(nullptr);  // sends nowhere
        // Dynamic payload types start at 96: track 1 gets 96, track 2 gets 97. The track number
        // comes from addSubsession, which must have run before.
        fTmpSink = createNewRTPSink(fTmpInterface, static_cast<unsigned char>(96 + fTrackNumber - 1), fTmpSource);
        fEstBitrate = estBitrate;
    }
    std::string aux;
    SdpResult r = getAuxSDPLine(fTmpSink, fTmpSource, aux);
    // The temporary objects stay open here, so that the next DESCRIBE can go on with them.
    if (r != SDP_READY) return r;
    char head[160];
    std::snprintf(head, sizeof head, "m=%s 0 RTP/AVP %u\r\nc=IN IP4 0.0.0.0\r\nb=AS:%u\r\n", fTmpSink->sdpMediaType(),
                  fTmpSink->rtpPayloadType(), fEstBitrate);
    // The control name is the track id that lookupSubsession compares with. The sink is still
    // needed for this line, so closeTemporary comes after it.
    fSDPLines = head + fTmpSink->rtpmapLine() + aux + "a=control:" + fTrackId + "\r\n";
    closeTemporary();
    out = fSDPLines;
    return SDP_READY;
}

// Shares the last stream or builds a new one, then stores the client's destinations. Nothing is
// sent to the client until startStream.
bool OnDemandServerMediaSubsession::getStreamParameters(unsigned clientSessionId, const Destinations& dests,
                                                        StreamState*& streamToken, uint16_t& serverRTPPort,
                                                        uint16_t& serverRTCPPort) {
    StreamState* state = nullptr;
    if (fReuseFirstSource && fLastStreamToken != nullptr) {
        state = fLastStreamToken;
        // A new StreamState starts at 1 for the client that caused it, so only clients that join
        // later are counted here.
        ++state->referenceCount();
    } else {
        unsigned estBitrate = 0;
        FramedSource* source = createNewStreamSource(clientSessionId, estBitrate);
        if (source == nullptr) return false;
        Groupsock* rtp = nullptr;
        Groupsock* rtcp = nullptr;
        // The lowest free even/odd port pair from the initial port upwards.
        for (unsigned port = fInitialPortNum; port + 1 <= 65535; port += 2) {
            // Both ports must be free as a pair: if 6970 opens but 6971 does not, both are given
            // up and 6972 is tried. The counter is wider than 16 bits, so it passes 65535 and ends
            // the loop instead of wrapping.
            rtp = new Groupsock(static_cast<uint16_t>(port));
            if (rtp->socketNum() >= 0) {
                rtcp = new Groupsock(static_cast<uint16_t>(port + 1));
                if (rtcp->socketNum() >= 0) break;
                delete rtcp;
                rtcp = nullptr;
            }
            delete rtp;
            rtp = nullptr;
        }
        // No pair was free. Up to here only the source has been made, so it alone needs deleting.
        if (rtp == nullptr) {
            delete source;
            return false;
        }
        auto* rtpInterface = new RTPInterface(rtp);
        auto* rtcpInterface = new RTPInterface(rtcp);
        MultiFramedRTPSink* sink =
            createNewRTPSink(rtpInterface, static_cast<unsigned char>(96 + fTrackNumber - 1), source);
        // The callback keeps `this` and the RTCP socket, so both must outlive the instance;
        // ~StreamState deletes the instance before the socket. UDP destinations are added by
        // startPlaying, so a report that comes earlier matches none.
        auto* rtcpInstance = new RTCPInstance(fEnv, rtcpInterface, sink, [this, rtcp](const sockaddr_in& from) {
            // A report from a client's RTCP port keeps its session alive
            // (and only that one: several clients may share an address).
            for (const auto& d : rtcp->destinations()) {
                if (d.addr.sin_addr.s_addr == from.sin_addr.s_addr && d.addr.sin_port == from.sin_port)
                    noteClientLiveness(d.sessionId);
            }
        });
        state = new StreamState(*this, rtp, rtcp, source, sink, rtpInterface, rtcpInterface, rtcpInstance);
        if (fReuseFirstSource) fLastStreamToken = state;
    }
    // startStream and deleteStream look the client up here. Another SETUP by the same session
    // replaces the entry.
    fDestinationsHashTable[clientSessionId] = dests;
    streamToken = state;
    serverRTPPort = state->serverRTPPort();
    serverRTCPPort = state->serverRTCPPort();
    return true;
}

void OnDemandServerMediaSubsession::startStream(unsigned clientSessionId, StreamState* streamToken,
                                                uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) {
    // For an unknown client or a null stream the two output values stay untouched, so the caller
    // has to initialise them.
    auto it = fDestinationsHashTable.find(clientSessionId);
    if (streamToken == nullptr || it == fDestinationsHashTable.end()) return;
    streamToken->startPlaying(it->second, clientSessionId);
    // Read after the destination was added and under the same `mutex`, so no push can come in
    // between and the values fit the next packet this client gets.
    rtpSeqNum = streamToken->sink()->currentSeqNo();
    rtpTimestamp = streamToken->sink()->presetNextTimestamp();
}

void OnDemandServerMediaSubsession::deleteStream(unsigned clientSessionId, StreamState*& streamToken) {
    {
        MutexHolder hold(&mutex);
        auto it = fDestinationsHashTable.find(clientSessionId);
        if (it != fDestinationsHashTable.end()) {
            if (streamToken != nullptr) streamToken->endPlaying(it->second, clientSessionId);
            // With the entry gone, a repeated call does not remove the destinations twice.
            fDestinationsHashTable.erase(it);
        }
    }
    // Outside the lock: deleting the stream takes `mutex` itself.
    if (streamToken != nullptr) {
        // The count is unsigned; the test keeps it from wrapping below zero. With two clients on a
        // shared stream it goes from 2 to 1 here and the stream lives on.
        if (streamToken->referenceCount() > 0) --streamToken->referenceCount();
        if (streamToken->referenceCount() == 0) {
            // Otherwise the next SETUP would share a deleted stream.
            if (fLastStreamToken == streamToken) fLastStreamToken = nullptr;
            delete streamToken;
        }
        streamToken = nullptr;
    }
}

void OnDemandServerMediaSubsession::noteClientLiveness(unsigned clientSessionId) {
    if (fParentSession != nullptr && fParentSession->server() != nullptr)
        fParentSession->server()->noteClientLiveness(clientSessionId);
}

// --------------------------------------------------------- ServerMediaSession

ServerMediaSession* ServerMediaSession::createNew(UsageEnvironment& env, GenericMediaServer* ourServer,
                                                  const char* streamName, const char* info, const char* description,
                                                  bool isSSM, const char* miscSDPLines) {
    return new ServerMediaSession(env, ourServer, streamName, info, description, isSSM, miscSDPLines);
}

// Null strings are replaced, as std::string cannot be built from null. fInfo falls back to
// fStreamName, which works because fStreamName is declared, and so initialised, before it.
ServerMediaSession::ServerMediaSession(UsageEnvironment& env, GenericMediaServer* ourServer, const char* streamName,
                                       const char* info, const char* description, bool isSSM,
                                       const char* miscSDPLines)
    : fEnv(env),
      fOurServer(ourServer),
      fStreamName(streamName != nullptr ? streamName : ""),
      fInfo(info != nullptr ? info : fStreamName),
      fDescription(description != nullptr ? description : ""),
      fMiscSDPLines(miscSDPLines != nullptr ? miscSDPLines : ""),
      fIsSSM(isSSM),  // source-specific multicast is not served
      fCreationId(random32() & 0x7FFFFFFF) {}

ServerMediaSession::~ServerMediaSession() {
    for (auto* s : fSubsessions) delete s;
}

bool ServerMediaSession::addSubsession(OnDemandServerMediaSubsession* subsession) {
    // A subsession belongs to one session at most, since the session's destructor deletes it; a
    // second owner would delete it again. On false the caller keeps it.
    if (subsession == nullptr || subsession->fParentSession != nullptr) return false;
    subsession->fParentSession = this;
    fSubsessions.push_back(subsession);
    subsession->fTrackNumber = static_cast<unsigned>(fSubsessions.size());
    subsession->fTrackId = "track" + std::to_string(subsession->fTrackNumber);
    return true;
}

OnDemandServerMediaSubsession* ServerMediaSession::lookupSubsession(const std::string& trackId) const {
    for (auto* s : fSubsessions) {
        if (s->trackId() == trackId) return s;
    }
    return nullptr;
}

SdpResult ServerMediaSession::generateSDPDescription(const std::string& localAddress, std::string& out,
                                                     int64_t askedAt) {
    std::string media;
    bool pending = false;
    // Goes on after a pending track, so that every track is asked in the same DESCRIBE and can
    // start to learn its parameters.
    for (auto* s : fSubsessions) {
        std::string lines;
        SdpResult r = s->sdpLines(lines, askedAt);
        if (r == SDP_PENDING) pending = true;
        if (r == SDP_READY) media += lines;
    }
    // One pending track holds back the whole description, even when others are ready; a track that
    // returns SDP_NONE is just left out.
    if (pending) return SDP_PENDING;
    if (media.empty()) return SDP_NONE;
    char head[512];
    std::snprintf(head, sizeof head,
                  "v=0\r\n"
                  "o=- %u 1 IN IP4 %s\r\n"
                  "s=%s\r\n"
                  "i=%s\r\n"
                  "t=0 0\r\n"
                  "a=type:broadcast\r\n"
                  "a=control:*\r\n"
                  "a=range:npt=0-\r\n",
                  fCreationId, localAddress.c_str(), fDescription.c_str(), fInfo.substr(0, 200).c_str());
    out = head + fMiscSDPLines + media;
    return SDP_READY;
}

}  // namespace rtsppush
