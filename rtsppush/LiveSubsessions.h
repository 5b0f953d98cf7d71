// The tracks of a pushed stream: live H.264 / H.265 video (track 1) and AAC
// or G.711 A-law audio (track 2). Their sources never read by themselves:
// DoPushStream sends the frame just pushed through the registered sinks.
#pragma once

#include <string>

#include "AudioLive.h"
#include "H264or5Video.h"
#include "ServerMediaSession.h"
#include "crtsps.h"
#include "push_common.h"

namespace rtsppush {

// What the two video tracks share: learning the format line (parameter
// sets) from the pushed stream for the first DESCRIBE.
class VideoLiveServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    ~VideoLiveServerMediaSubsession() override;
    void DoPushStream() override { pushToSinks(); }
    int GetStreamType() override { return fStreamType; }

protected:
    VideoLiveServerMediaSubsession(UsageEnvironment& env, stream_type type, unsigned char reuseFirstSource);
    // Registers the temporary sink so that pushes feed it, then answers
    // once its parameter sets are known (SDP_PENDING until then).
    SdpResult getAuxSDPLine(MultiFramedRTPSink* rtpSink, FramedSource* inputSource, std::string& line) override;

    stream_type fStreamType;
    std::string fAuxSDPLine;
    MultiFramedRTPSink* fDummyRTPSink = nullptr;
};

// One video track class per codec: its framer and its sink.
template <class Framer, class Sink>
class VideoLiveSubsession : public VideoLiveServerMediaSubsession {
public:
    static VideoLiveSubsession* createNew(UsageEnvironment& env, stream_type type, unsigned char reuseFirstSource) {
        return new VideoLiveSubsession(env, type, reuseFirstSource);
    }

protected:
    // Estimated bitrate 40000 kbps; the framer has no input source and
    // gives NAL units without start codes.
    FramedSource* createNewStreamSource(unsigned, unsigned& estBitrate) override {
        estBitrate = 40000;
        return Framer::createNew(0, 0);
    }
    // No parameter sets given: they are learnt from the pushed stream.
    MultiFramedRTPSink* createNewRTPSink(RTPInterface* rtpInterface, unsigned char payloadType,
                                         FramedSource*) override {
        return Sink::createNew(rtpInterface, payloadType);
    }

private:
    using VideoLiveServerMediaSubsession::VideoLiveServerMediaSubsession;
};

using H264VideoLiveServerMediaSubsession = VideoLiveSubsession<H264VideoStreamFramer, H264VideoRTPSink>;
using H265VideoLiveServerMediaSubsession = VideoLiveSubsession<H265VideoStreamFramer, H265VideoRTPSink>;

class ADTSAudioLiveSource;
class G711AAudioLiveSource;
// The sink of each audio source: AAC-hbr with the source's configuration,
// or PCMA; the source's frequency is the RTP clock rate.
MultiFramedRTPSink* createAudioSink(UsageEnvironment& env, RTPInterface* rtpInterface, unsigned char payloadType,
                                    ADTSAudioLiveSource* source);
MultiFramedRTPSink* createAudioSink(UsageEnvironment& env, RTPInterface* rtpInterface, unsigned char payloadType,
                                    G711AAudioLiveSource* source);

// What the audio tracks share: they are described only while they are
// fed. A track that had a frame in the last kFedMicros is described; one
// that has none makes the DESCRIBE wait for one, kFedMicros at most from
// the request (a client that joins as the stream starts, or while its
// audio starts late after its video, is offered the audio too); after that
// it is left out (a client that waits for every track would wait for ever).
class AudioFeedWatch {
public:
    static constexpr int64_t kFedMicros = 2000000;
    // `mutex` held.
    void noteFed() { fLastFed = monotonicMicros(); }
    // `mutex` held; askedAt: when the DESCRIBE came (monotonic).
    SdpResult describedNow(int64_t askedAt) const {
        int64_t now = monotonicMicros();
        if (fLastFed != 0 && now - fLastFed <= kFedMicros) return SDP_READY;
        if (now - askedAt < kFedMicros) return SDP_PENDING;
        return SDP_NONE;
    }

private:
    int64_t fLastFed = 0;
};

// One audio track class per source; the source is made for the stream's
// sample rate (none for a rate it refuses: the track is then left out) and
// takes the format that the pushed frames show.
template <class Source>
class AudioLiveSubsession : public OnDemandServerMediaSubsession {
public:
    static AudioLiveSubsession* createNew(UsageEnvironment& env, stream_type type, unsigned char reuseFirstSource,
                                          unsigned sampleRate) {
        return new AudioLiveSubsession(env, type, reuseFirstSource, sampleRate);
    }
    void DoPushStream() override { pushToSinks(); }
    int GetStreamType() override { return fStreamType; }
    // The first frame that shows a format gives the track's description.
    void frameArrived() override {
        AudioFormat format;
        if (!Source::formatOfFrame(AudioBuf, AudioLen, format)) return;
        if (!fPushedFormat.known) fPushedFormat = format;
        fFeed.noteFed();
    }

protected:
    FramedSource* createNewStreamSource(unsigned, unsigned& estBitrate) override {
        estBitrate = 128;  // kbps
        AudioFormat format;
        {
            MutexHolder hold(&mutex);
            format = fPushedFormat;
        }
        return Source::createNew(envir(), fSampleRate, format);
    }
    MultiFramedRTPSink* createNewRTPSink(RTPInterface* rtpInterface, unsigned char payloadType,
                                         FramedSource* inputSource) override {
        return createAudioSink(envir(), rtpInterface, payloadType, static_cast<Source*>(inputSource));
    }
    SdpResult describedNow(int64_t askedAt) override {
        MutexHolder hold(&mutex);
        // The description waits for the format of the first frame.
        return fFeed.describedNow(askedAt);
    }

private:
    AudioLiveSubsession(UsageEnvironment& env, stream_type type, unsigned char reuseFirstSource, unsigned sampleRate)
        : OnDemandServerMediaSubsession(env, reuseFirstSource != 0, 6970, false),
          fStreamType(type),
          fSampleRate(sampleRate) {}
    stream_type fStreamType;
    unsigned fSampleRate;
    AudioFormat fPushedFormat;  // `mutex`
    AudioFeedWatch fFeed;       // `mutex`
};

using ADTSAudioLiveServerMediaSubsession = AudioLiveSubsession<ADTSAudioLiveSource>;
using G711AAudioLiveServerMediaSubsession = AudioLiveSubsession<G711AAudioLiveSource>;

}  // namespace rtsppush
