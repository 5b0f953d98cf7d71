// Streams and their tracks: a ServerMediaSession (one stream name) holds
// on-demand subsessions (one per track). A subsession creates, per client
// stream, a source, an RTP sink, an RTP/RTCP socket pair and an RTCP
// instance (a StreamState); with reuseFirstSource every client of the track
// shares the first StreamState. Pushed frames reach the sinks registered in
// the subsession's sink list (destRTPSink) through DoPushStream.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RTPSink.h"

namespace rtsppush {

class UsageEnvironment;
class GenericMediaServer;
class Groupsock;
class RTPInterface;
class RTCPInstance;
class TcpOutput;
class OnDemandServerMediaSubsession;

// Result of building a track's SDP lines.
enum SdpResult {
    SDP_READY,    // the lines are known
    SDP_PENDING,  // waiting for pushed parameter sets
    SDP_NONE,     // the track cannot be described (it is left out)
};

// Node of a subsession's list of registered RTP sinks.
class destRTPSink {
public:
    destRTPSink(RTPSink* sink, destRTPSink* next) : fNext(next), fRtpSink(sink) {}
    // Deletes the nodes that follow too.
    virtual ~destRTPSink() { delete fNext; }
    destRTPSink(const destRTPSink&) = delete;
    destRTPSink& operator=(const destRTPSink&) = delete;

    destRTPSink* fNext;
    RTPSink* fRtpSink;
};

// Where one client session receives one track.
struct Destinations {
    bool isTCP = false;
    sockaddr_in addr{};      // UDP: the client's address
    uint16_t rtpPort = 0;    // UDP: client ports
    uint16_t rtcpPort = 0;
    std::shared_ptr<TcpOutput> tcp;  // TCP: the client's RTSP connection
    unsigned char rtpChannelId = 0;
    unsigned char rtcpChannelId = 1;
};

// The per-stream objects of a subsession.
class StreamState {
public:
    StreamState(OnDemandServerMediaSubsession& master, Groupsock* rtpGS, Groupsock* rtcpGS, FramedSource* source,
                MultiFramedRTPSink* sink, RTPInterface* rtpInterface, RTPInterface* rtcpInterface,
                RTCPInstance* rtcp);
    // Unregisters the sink (takes `mutex`), says goodbye over RTCP and
    // deletes the objects. Never called with `mutex` held.
    ~StreamState();
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // With `mutex` held: add or remove a client's destinations.
    void startPlaying(const Destinations& dests, unsigned clientSessionId);
    void endPlaying(const Destinations& dests, unsigned clientSessionId);

    MultiFramedRTPSink* sink() const { return fSink; }
    RTCPInstance* rtcp() const { return fRTCP; }
    uint16_t serverRTPPort() const;
    uint16_t serverRTCPPort() const;
    unsigned& referenceCount() { return fReferenceCount; }

private:
    OnDemandServerMediaSubsession& fMaster;
    Groupsock* fRTPgs;
    Groupsock* fRTCPgs;
    FramedSource* fSource;
    MultiFramedRTPSink* fSink;
    RTPInterface* fRTPInterface;
    RTPInterface* fRTCPInterface;
    RTCPInstance* fRTCP;
    unsigned fReferenceCount = 1;
};

class ServerMediaSession;

class OnDemandServerMediaSubsession {
public:
    virtual ~OnDemandServerMediaSubsession();
    OnDemandServerMediaSubsession(const OnDemandServerMediaSubsession&) = delete;
    OnDemandServerMediaSubsession& operator=(const OnDemandServerMediaSubsession&) = delete;

    // Sends the frame just pushed through every registered sink (the
    // pushing thread, `mutex` held).
    virtual void DoPushStream();
    // A frame has been pushed (FrameBuf or AudioBuf set; `mutex` held).
    virtual void frameArrived() {}
    // 0 video, 1 audio.
    virtual int GetStreamType();

    // Written by the push functions before DoPushStream (`mutex` held).
    // The 32-bit millisecond time is carried on into a 64-bit one (its
    // wraps counted), placed at first next to the wall clock: the callers
    // push the time of day at capture, so that both tracks of a stream and
    // the sender reports share one time base.
    void setPushed(uint32_t pts, unsigned char ptsFlag);
    uint32_t pushedPTS() const { return fPushedPTS; }
    int64_t pushedPTS64() const { return fPushedPTS64; }
    unsigned char pushedPTSFlag() const { return fPushedPTSFlag; }
    // Where the pushed-time clock stands (us) at the wall-clock instant
    // given: that instant itself while the pushed times follow the wall
    // clock, the monotonic clock's now while they follow that one (the
    // platform's capture times), else run on from the push that came
    // soonest after its time (pushed times are capture times; the push's
    // delay varies).
    int64_t pushedClockMicros(int64_t wallUs) const;

    // The sink list; changed and walked with `mutex` held.
    void addDestination(RTPSink* sink);
    static void removeDestinationFrom(destRTPSink*& list, RTPSink* sink);
    void removeDestination(RTPSink* sink);
    void removeAllDestinations();
    destRTPSink* sinkList() const { return fDestRTPSinkHead; }
    // Clients playing through the registered sinks (`mutex` held).
    unsigned playingDestinations() const;

    // Server thread. The SDP lines of the track for a DESCRIBE of askedAt.
    SdpResult sdpLines(std::string& out, int64_t askedAt);
    // SETUP: the client's stream (shared with the other clients); false
    // when no source can be made for it.
    bool getStreamParameters(unsigned clientSessionId, const Destinations& dests, StreamState*& streamToken,
                             uint16_t& serverRTPPort, uint16_t& serverRTCPPort);
    // PLAY, with `mutex` held: the client's destinations start receiving;
    // the sequence number and RTP timestamp of the next packet are returned.
    void startStream(unsigned clientSessionId, StreamState* streamToken, uint16_t& rtpSeqNum, uint32_t& rtpTimestamp);
    // TEARDOWN or end of the client session.
    void deleteStream(unsigned clientSessionId, StreamState*& streamToken);

    const std::string& trackId() const { return fTrackId; }
    unsigned trackNumber() const { return fTrackNumber; }
    UsageEnvironment& envir() const { return fEnv; }
    ServerMediaSession* parentSession() const { return fParentSession; }
    // Note that the client session is alive (an RTCP report arrived).
    void noteClientLiveness(unsigned clientSessionId);

protected:
    OnDemandServerMediaSubsession(UsageEnvironment& env, bool reuseFirstSource, uint16_t initialPortNum = 6970,
                                  bool multiplexRTCPWithRTP = false);

    virtual FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) = 0;
    virtual MultiFramedRTPSink* createNewRTPSink(RTPInterface* rtpInterface, unsigned char rtpPayloadTypeIfDynamic,
                                                 FramedSource* inputSource) = 0;
    // The track's format line; the base takes the sink's own (at once).
    virtual SdpResult getAuxSDPLine(MultiFramedRTPSink* rtpSink, FramedSource* inputSource, std::string& line);
    // Whether the track is to be described now, for a DESCRIBE that came at
    // askedAt (monotonic microseconds): SDP_READY, SDP_PENDING (not yet
    // known whether it is fed) or SDP_NONE (left out). The base: always.
    virtual SdpResult describedNow(int64_t) { return SDP_READY; }
    // Sends the pushed frame through every sink of the list.
    void pushToSinks();

private:
    friend class ServerMediaSession;
    void closeTemporary();

    UsageEnvironment& fEnv;
    bool fReuseFirstSource;
    uint16_t fInitialPortNum;
    ServerMediaSession* fParentSession = nullptr;
    unsigned fTrackNumber = 0;
    std::string fTrackId;

    uint32_t fPushedPTS = 0;
    int64_t fPushedPTS64 = 0;
    bool fHavePushed = false;
    bool fPushedFollowsWallClock = true;
    int64_t fPushedAtMonoUs = 0;
    // Pushed time minus the monotonic time of its push (us), the largest of
    // this window of pushes and of the one before (5 s each): the pushed
    // clock against the monotonic clock.
    int64_t fLeadNow = 0, fLeadBefore = 0, fLeadSince = 0;
    // Pushed times within 10 s of the monotonic clock: the pushed clock is
    // that clock plus this (us), carried into the 64-bit pushed times.
    bool fPushedFollowsMonotonic = false;
    int64_t fMonotonicToPushedUs = 0;
    unsigned char fPushedPTSFlag = 0;
    destRTPSink* fDestRTPSinkHead = nullptr;

    std::string fSDPLines;
    // The source and sink that learn the SDP lines of a DESCRIBE.
    FramedSource* fTmpSource = nullptr;
    RTPInterface* fTmpInterface = nullptr;
    MultiFramedRTPSink* fTmpSink = nullptr;
    unsigned fEstBitrate = 0;

    StreamState* fLastStreamToken = nullptr;
    std::map<unsigned, Destinations> fDestinationsHashTable;
};

class ServerMediaSession {
public:
    static ServerMediaSession* createNew(UsageEnvironment& env, GenericMediaServer* ourServer, const char* streamName,
                                         const char* info, const char* description, bool isSSM = false,
                                         const char* miscSDPLines = nullptr);
    ~ServerMediaSession();
    ServerMediaSession(const ServerMediaSession&) = delete;
    ServerMediaSession& operator=(const ServerMediaSession&) = delete;

    // Takes ownership; the track numbers count from 1.
    bool addSubsession(OnDemandServerMediaSubsession* subsession);
    const std::vector<OnDemandServerMediaSubsession*>& subsessions() const { return fSubsessions; }
    unsigned numSubsessions() const { return static_cast<unsigned>(fSubsessions.size()); }
    const std::string& streamName() const { return fStreamName; }
    GenericMediaServer* server() const { return fOurServer; }
    // The whole description for a client that reaches the server at
    // localAddress with a DESCRIBE that came at askedAt (monotonic
    // microseconds); SDP_PENDING while a track waits for its parameters.
    SdpResult generateSDPDescription(const std::string& localAddress, std::string& out, int64_t askedAt);
    OnDemandServerMediaSubsession* lookupSubsession(const std::string& trackId) const;

    // Guarded by the server's session table lock.
    unsigned fReferenceCount = 0;
    bool fDeleteWhenUnreferenced = false;
    bool fRemoved = false;  // no longer in the name table

private:
    ServerMediaSession(UsageEnvironment& env, GenericMediaServer* ourServer, const char* streamName, const char* info,
                       const char* description, bool isSSM, const char* miscSDPLines);

    [[maybe_unused]] UsageEnvironment& fEnv;
    GenericMediaServer* fOurServer;
    std::string fStreamName;
    std::string fInfo;
    std::string fDescription;
    std::string fMiscSDPLines;
    [[maybe_unused]] bool fIsSSM;
    uint32_t fCreationId;
    std::vector<OnDemandServerMediaSubsession*> fSubsessions;
};

}  // namespace rtsppush
