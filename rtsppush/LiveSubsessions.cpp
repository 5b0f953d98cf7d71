/*
 * Learns a video track's SDP format line from the live stream and chooses the RTP sink for each
 * audio source. The first request for the line starts a sink on the source; later requests ask
 * that same sink until the pushed frames have supplied the parameter sets, and the finished line
 * is then cached.
 */
#include "LiveSubsessions.h"

#include "AudioLive.h"
#include "H264or5Video.h"
#include "push_common.h"

namespace rtsppush {

VideoLiveServerMediaSubsession::VideoLiveServerMediaSubsession(UsageEnvironment& env, stream_type type,
                                                               unsigned char reuseFirstSource)
    : OnDemandServerMediaSubsession(env, reuseFirstSource != 0, 6970, false), fStreamType(type) {}

VideoLiveServerMediaSubsession::~VideoLiveServerMediaSubsession() = default;

SdpResult VideoLiveServerMediaSubsession::getAuxSDPLine(MultiFramedRTPSink* rtpSink, FramedSource* inputSource,
                                                        std::string& line) {
    if (!fAuxSDPLine.empty()) {
        line = fAuxSDPLine;
        return SDP_READY;
    }
    MutexHolder hold(&mutex);
    // Kept across calls, so that repeated requests while pending do not start a second sink.
    if (fDummyRTPSink == nullptr) {
        // From now on every push passes through this sink too.
        fDummyRTPSink = rtpSink;
        rtpSink->startPlaying(inputSource, this);
    }
    // The pushing threads write the parameter sets under `mutex`.
    std::string aux = fDummyRTPSink->auxSDPLine();
    // fDummyRTPSink stays set here, and the next call asks it again.
    if (aux.empty()) return SDP_PENDING;
    fAuxSDPLine = aux;
    fDummyRTPSink = nullptr;
    line = fAuxSDPLine;
    return SDP_READY;
}

MultiFramedRTPSink* createAudioSink(UsageEnvironment&, RTPInterface* rtpInterface, unsigned char payloadType,
                                    ADTSAudioLiveSource* source) {
    // The overload is picked by the source's type, so AudioLiveSubsession needs no codec test of
    // its own.
    return MPEG4GenericRTPSink::createNew(rtpInterface, payloadType, source->samplingFrequency(), "audio", "AAC-hbr",
                                          source->configStr(), source->numChannels());
}

MultiFramedRTPSink* createAudioSink(UsageEnvironment& env, RTPInterface* rtpInterface, unsigned char payloadType,
                                    G711AAudioLiveSource* source) {
    return G711AudioRTPSink::createNew(env, rtpInterface, payloadType, source->samplingFrequency(), "audio",
                                       source->numChannels());
}

}  // namespace rtsppush
