// The push server's pure helpers: request parsing and its bounds, the
// Transport header, Digest, the pushed-frame parser, the ADTS source, RTP
// timestamps, RTCP packets, SDP format lines and the build time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "AudioLive.h"
#include "Base64.h"
#include "H264or5Video.h"
#include "LiveSubsessions.h"
#include "RTCPInstance.h"
#include "RTPInterface.h"
#include "RTSPRequest.h"
#include "UsageEnvironment.h"
#include "crtsps_internal.h"
#include "push_common.h"
#include "testkit.h"

using namespace rtsppush;
using rptest::bytes;

namespace {

// ------------------------------------------------------------ requests

struct ParseCase {
    // Becomes the test's suffix through the lambda at the end of the suite, so each name must be
    // unique and hold just letters, digits and underscores, as gtest requires.
    const char* name;
    // A std::string rather than a C string, so that a case can give its length and hold raw bytes
    // such as those of "binary".
    std::string text;
    ParseStatus status;
    // Null in method or cseq means that the field is not checked. Several refused requests still
    // name a CSeq: the parser has to deliver it even with a Bad or TooLarge status.
    const char* method;
    const char* cseq;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

class RequestParse : public ::testing::TestWithParam<ParseCase> {};

// Parses each case from a fresh RTSPRequest. The exact value of consumed is not tested, just that
// a complete request never claims more bytes than it was given.
TEST_P(RequestParse, StatusMethodAndCSeq) {
    const ParseCase& c = GetParam();
    RTSPRequest r;
    size_t consumed = 0;
    ParseStatus st = parseRTSPRequest(c.text.data(), c.text.size(), r, consumed);
    EXPECT_EQ(c.status, st);
    if (c.method != nullptr) {
        EXPECT_EQ(c.method, r.method);
    }
    if (c.cseq != nullptr) {
        EXPECT_EQ(c.cseq, r.header("CSeq"));
    }
    if (st == ParseStatus::Complete) {
        EXPECT_LE(consumed, c.text.size());
    }
}

// Ends after the CSeq line without the blank line that closes the headers. On its own it is
// therefore an incomplete request, and the cases built on it add further headers or the closing
// CRLF themselves.
const std::string kHeader = "OPTIONS rtsp://h/0 RTSP/1.0\r\nCSeq: 7\r\n";
// The body cases turn on Content-Length: "body" promises 4 bytes and has exactly "ab" plus CRLF,
// while "body_incomplete" promises 9 and has 2, so the parser must wait. "huge_body" must be
// refused from its header alone, not reported as Incomplete until the bytes arrive. In the cases
// that expect a CSeq, that line stands before the offending header or follows the bad request
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestParse,
    ::testing::Values(
        ParseCase{"complete", kHeader + "\r\n", ParseStatus::Complete, "OPTIONS", "7"},
        ParseCase{"lf_only", "OPTIONS * RTSP/1.0\nCSeq: 2\n\n", ParseStatus::Complete, "OPTIONS", "2"},
        ParseCase{"incomplete", kHeader, ParseStatus::Incomplete, nullptr, nullptr},
        ParseCase{"body", "SET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nab\r\n",
                  ParseStatus::Complete, "SET_PARAMETER", "3"},
        ParseCase{"body_incomplete", "SET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 9\r\n\r\nab",
                  ParseStatus::Incomplete, nullptr, nullptr},
        ParseCase{"no_version", "OPTIONS rtsp://h/0\r\nCSeq: 4\r\n\r\n", ParseStatus::Bad, nullptr, "4"},
        ParseCase{"http", "GET / HTTP/1.1\r\nCSeq: 5\r\n\r\n", ParseStatus::Bad, nullptr, "5"},
        ParseCase{"binary", std::string("\x01\x02\x03 \xff\r\n", 7), ParseStatus::Bad, nullptr, nullptr},
        ParseCase{"bad_length", "PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 6\r\nContent-Length: x\r\n\r\n", ParseStatus::Bad,
                  nullptr, "6"},
        ParseCase{"huge_body", "PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 8\r\nContent-Length: 99999999\r\n\r\n",
                  ParseStatus::TooLarge, nullptr, "8"},
        ParseCase{"long_url", "DESCRIBE rtsp://h/" + repeat('a', 2000) + " RTSP/1.0\r\nCSeq: 9\r\n\r\n",
                  ParseStatus::TooLarge, nullptr, "9"},
        ParseCase{"long_header", kHeader + "X-Pad: " + repeat('b', 9000) + "\r\n\r\n", ParseStatus::TooLarge,
                  nullptr, "7"},
        ParseCase{"many_headers",
                  [] {
                      // The 100 extra headers add just 790 bytes, less than the URL of "long_url",
                      // so this case aims at the number of headers and not at their size.
                      std::string s = kHeader;
                      for (int i = 0; i < 100; ++i) s += "X" + std::to_string(i) + ": 1\r\n";
                      return s + "\r\n";
                  }(),
                  ParseStatus::TooLarge, nullptr, "7"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterized tests run under the name Cases/RequestParse, so this plain suite can share the
// name RequestParse with them. The path comes without its leading slash and without the query; a
// URL with no path, or "*", gives an empty string.
TEST(RequestParse, UrlPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://10.0.0.5:554/0", "0"},       {"rtsp://10.0.0.5/0/track1", "0/track1"},
        {"rtsp://h:554/", ""},                {"*", ""},
        {"rtsp://h/stream?x=1", "stream"},    {"/0", "0"},
        {"rtsp://h", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, urlPath(c.first)) << c.first;
}

// A single port or channel implies the next one for RTCP: interleaved=4 gives 4 and 5,
// client_port=6000 gives 6000 and 6001. In a comma-separated list an unusable entry is passed
// over, so multicast followed by TCP ends with channels 2 and 3. Unicast UDP without a client_port
// is refused.
TEST(RequestParse, TransportHeaders) {
    struct Case {
        const char* text;
        bool ok, tcp;
        int rtp, rtcp;  // client ports or channels
    };
    const Case cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, true, 0, 1},
        {"RTP/AVP/TCP;unicast;interleaved=4", true, true, 4, 5},
        {"RTP/AVP;unicast;client_port=5000-5001", true, false, 5000, 5001},
        {"RTP/AVP/UDP;unicast;client_port=6000", true, false, 6000, 6001},
        {"RTP/AVP;multicast;port=5000-5001", false, false, 0, 0},
        {"RTP/AVP;multicast,RTP/AVP/TCP;unicast;interleaved=2-3", true, true, 2, 3},
        {"RAW/RAW/UDP;unicast;client_port=1-2", false, false, 0, 0},
        {"RTP/AVP;unicast", false, false, 0, 0},
        {"", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        // A new spec per case, so that no port or channel of the case before can satisfy the
        // checks.
        TransportSpec t;
        ASSERT_EQ(c.ok, parseTransportHeader(c.text, t)) << c.text;
        // Nothing is asked of the spec's fields after a refusal; callers must go by the return
        // value.
        if (!c.ok) continue;
        EXPECT_EQ(c.tcp, t.tcp) << c.text;
        // The transport decides which pair of fields holds the numbers: channels for TCP, client
        // ports for UDP.
        EXPECT_EQ(c.rtp, c.tcp ? t.rtpChannel : t.clientRTPPort) << c.text;
        EXPECT_EQ(c.rtcp, c.tcp ? t.rtcpChannel : t.clientRTCPPort) << c.text;
    }
}

// Expected digests computed with Python's hashlib.
TEST(Digest, ResponseAndHeaderParsing) {
    // The form of Digest without qop: MD5 of MD5(user:realm:password), the nonce and
    // MD5(method:uri), joined by colons. The arguments are user, realm, password, nonce, method
    // and URI, and swapping two of them changes the result.
    EXPECT_EQ("670fd8c2df070c60b045671b8b24ff02",
              digestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                             "GET", "/dir/index.html"));
    EXPECT_EQ("285bde4a5629c626b0cfb4aadd400209",
              digestResponse("admin", "RTSP Push Server", "pw", "0123456789abcdef0123456789abcdef", "DESCRIBE",
                             "rtsp://127.0.0.1:554/0"));
    // The realm holds a comma inside its quotes, so a parser that simply splits the header at
    // commas would fail here.
    DigestCredentials c;
    ASSERT_TRUE(parseDigestAuthorization(
        "Digest username=\"admin\", realm=\"R, x\", nonce=\"abc\", uri=\"rtsp://h/0\", response=\"0f\"", c));
    EXPECT_EQ("admin", c.username);
    EXPECT_EQ("R, x", c.realm);
    EXPECT_EQ("abc", c.nonce);
    EXPECT_EQ("rtsp://h/0", c.uri);
    EXPECT_EQ("0f", c.response);
    // Refused are another scheme, a quoted value that never closes, and a header that lacks the
    // other fields. The struct still holds the values of the good header, so the return value is
    // what counts.
    EXPECT_FALSE(parseDigestAuthorization("Basic YWRtaW46cHc=", c));
    EXPECT_FALSE(parseDigestAuthorization("Digest username=\"a\", nonce=\"unterminated", c));
    EXPECT_FALSE(parseDigestAuthorization("Digest realm=\"r\"", c));
}

// ------------------------------------------------------------- parser

struct Nal {
    // Plain copies of what a test checks. A pointer into the frame would dangle, because
    // parseFrame's own copy of the frame dies when it returns.
    unsigned size;
    unsigned char firstByte;
    bool end;
};

// Runs one pushed frame through a framer; the NAL units it gives.
std::vector<Nal> parseFrame(H264or5VideoStreamFramer& f, bytes frame) {
    // The framer takes its input from these two globals, not from an argument. The frame parameter
    // is a by-value copy and stays alive for the whole loop below.
    FrameBuf = frame.data();
    FrameLen = static_cast<int>(frame.size());
    std::vector<Nal> out;
    MediaFrame m;
    // Two ways out: a false return, which leaves the list as it is (empty for a frame that is
    // refused at once), or the NAL unit flagged as the frame's last.
    while (f.getNextFrame(m)) {
        out.push_back(Nal{m.size, m.data[0], m.endOfFrame});
        if (m.endOfFrame) break;
    }
    // Cleared before the vector they point into is destroyed, so that later code finds no stale
    // pointer.
    FrameBuf = nullptr;
    FrameLen = 0;
    return out;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Start codes in their long and short form. The tests mix them because the parser treats them
// differently at the head of a frame.
const bytes kSC4 = {0, 0, 0, 1}, kSC3 = {0, 0, 1};
const bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0xC0, 0x44};  // no VUI
const bytes kPps = {0x68, 0xCE, 0x0F, 0xC8};
// 0x65 has 5 in its low five bits, the H.264 type of an IDR slice. The 0x5A filler can never form
// a start code, so n is exactly the size the parser should report. n must be at least 1.
bytes idr(size_t n) {
    bytes b(n, 0x5A);
    b[0] = 0x65;
    return b;
}

// The frame opens with a four-byte code and uses a three-byte one further in. Sizes count the NAL
// unit's header byte but not its start code, and the end flag belongs to the last unit alone.
TEST(LiveParser, SplitsAccessUnitIntoNalUnits) {
    auto f = std::unique_ptr<H264VideoStreamFramer>(H264VideoStreamFramer::createNew());
    auto nals = parseFrame(*f, concat({kSC4, kSps, kSC4, kPps, kSC3, idr(5000)}));
    ASSERT_EQ(3u, nals.size());
    EXPECT_EQ(kSps.size(), nals[0].size);
    EXPECT_EQ(0x67, nals[0].firstByte);
    EXPECT_FALSE(nals[0].end);
    EXPECT_EQ(kPps.size(), nals[1].size);
    EXPECT_FALSE(nals[1].end);
    EXPECT_EQ(5000u, nals[2].size);
    EXPECT_TRUE(nals[2].end);
    // The framer keeps the parameter sets as they passed, without start codes. The SDP format
    // lines are built from these strings.
    EXPECT_EQ(std::string(kSps.begin(), kSps.end()), f->lastSeenSPS());
    EXPECT_EQ(std::string(kPps.begin(), kPps.end()), f->lastSeenPPS());
    EXPECT_DOUBLE_EQ(60.0, f->frameRate());  // no timing information
    // One picture for three NAL units: the SPS and PPS do not count as pictures.
    EXPECT_EQ(1u, f->pictureCount());
}

// Odd but possible pushes. A frame has to contain a four-byte start code before anything is
// parsed, while bytes ahead of that code are dropped. Empty units between adjacent codes, or after
// a final code, are not delivered.
TEST(LiveParser, EdgeFrames) {
    struct Case {
        const char* name;
        bytes frame;
        std::vector<unsigned> sizes;  // the last one ends the frame
        // Text the server must print for this case; null when the output is not checked.
        const char* log;
    };
    // In "trailing_zeros_before_code" the first unit measures 12: its 10 bytes plus the two extra
    // zeros, since just the four bytes 00 00 00 01 nearest the next unit are taken as the code.
    const Case cases[] = {
        {"three_byte_first_code", concat({kSC3, idr(100)}), {}, "HavenotSeenFirstStartCode before EOBUF!"},
        {"no_start_code", idr(50), {}, "HavenotSeenFirstStartCode before EOBUF!"},
        {"junk_before_code", concat({{9, 9, 9}, kSC4, idr(10)}), {10}, nullptr},
        {"adjacent_codes", concat({kSC4, kSC4, kSC3, idr(10), kSC4, kSC3, idr(20)}), {10, 20}, nullptr},
        {"trailing_code", concat({kSC4, idr(10), kSC4}), {10}, nullptr},
        {"trailing_zeros_before_code", concat({kSC4, idr(10), {0, 0}, kSC4, idr(5)}), {12, 5}, nullptr},
        {"short_tail", concat({kSC4, idr(10), kSC4, {0x67, 1}}), {10, 2}, nullptr},
        {"only_start_code", kSC4, {}, nullptr},
    };
    for (const auto& c : cases) {
        // Made before the framer runs, since it catches standard output while it lives. One per
        // case keeps a message of an earlier case from passing for this one's.
        rptest::LogCapture log;
        auto f = std::unique_ptr<H264VideoStreamFramer>(H264VideoStreamFramer::createNew());
        auto nals = parseFrame(*f, c.frame);
        ASSERT_EQ(c.sizes.size(), nals.size()) << c.name;
        for (size_t i = 0; i < nals.size(); ++i) {
            EXPECT_EQ(c.sizes[i], nals[i].size) << c.name << " " << i;
            EXPECT_EQ(i + 1 == nals.size(), nals[i].end) << c.name << " " << i;
        }
        if (c.log != nullptr) {
            EXPECT_NE(std::string::npos, log.text().find(c.log)) << c.name;
        }
        // A two-byte tail counts as type 0: not taken for an SPS.
        if (std::string(c.name) == "short_tail") {
            EXPECT_EQ("", f->lastSeenSPS());
        }
        // The parser is ready for the next frame whatever happened.
        auto next = parseFrame(*f, concat({kSC4, idr(30)}));
        ASSERT_EQ(1u, next.size()) << c.name;
        EXPECT_TRUE(next[0].end) << c.name;
    }
}

// The limit covers the whole pushed frame, start code included: 4 + (kMaxPushedFrameSize - 4)
// bytes just fit, and the byte appended below makes the frame one too long. An oversized frame
// yields nothing rather than a cut NAL unit, and the same framer takes the next one.
TEST(LiveParser, FrameSizeLimit) {
    rptest::LogCapture log;
    auto f = std::unique_ptr<H264VideoStreamFramer>(H264VideoStreamFramer::createNew());
    bytes big = concat({kSC4, idr(kMaxPushedFrameSize - 4)});
    auto nals = parseFrame(*f, big);
    ASSERT_EQ(1u, nals.size());
    EXPECT_EQ(kMaxPushedFrameSize - 4, nals[0].size);
    big.push_back(0x5A);
    EXPECT_TRUE(parseFrame(*f, big).empty());
    EXPECT_NE(std::string::npos, log.text().find("fTotNumValidBytes is too big"));
    EXPECT_EQ(1u, parseFrame(*f, concat({kSC4, idr(8)})).size());
}

TEST(LiveParser, KeepsFirstParameterSetsAndReadsFrameRate) {
    auto units = rptest::accessUnits(rptest::readFile(rptest::mediaDir() + "/video.h264"), false);
    auto f = std::unique_ptr<H264VideoStreamFramer>(H264VideoStreamFramer::createNew());
    for (int i = 0; i < 3; ++i) parseFrame(*f, units[i]);
    EXPECT_DOUBLE_EQ(25.0, f->frameRate());  // x264's VUI: 50 / (2 x 1)
    std::string first = f->lastSeenSPS();
    // Without this check the comparison at the end would also hold for two empty strings.
    ASSERT_FALSE(first.empty());
    // A later SPS (another key frame) does not replace the first one.
    bytes other = kSps;
    parseFrame(*f, concat({kSC4, other, kSC4, kPps, kSC4, idr(10)}));
    EXPECT_EQ(first, f->lastSeenSPS());

    auto hevc = rptest::accessUnits(rptest::readFile(rptest::mediaDir() + "/video.h265"), true);
    auto h = std::unique_ptr<H265VideoStreamFramer>(H265VideoStreamFramer::createNew());
    // The first access unit of the H.265 file has to carry all three parameter sets, since nothing
    // else is pushed to this framer.
    parseFrame(*h, hevc[0]);
    EXPECT_FALSE(h->lastSeenVPS().empty());
    EXPECT_FALSE(h->lastSeenSPS().empty());
    EXPECT_FALSE(h->lastSeenPPS().empty());
    EXPECT_DOUBLE_EQ(60.0, h->frameRate());  // x265 has no timing in its VPS
    // A VPS with timing information: 25 / 1.
    const bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x3F, 0xBA, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x19};
    EXPECT_DOUBLE_EQ(25.0, H264or5LiveVideoStreamParser::frameRateFromVPS(vps.data(), vps.size()));
    // 0.0 means that the VPS has no timing. The same VPS made frameRate() give 60.0 above, so the
    // default is put in by the framer and not by this function.
    EXPECT_DOUBLE_EQ(0.0, H264or5LiveVideoStreamParser::frameRateFromVPS(
                              reinterpret_cast<const unsigned char*>(h->lastSeenVPS().data()),
                              static_cast<unsigned>(h->lastSeenVPS().size())));
}

TEST(SdpLines, FormatLinesFromParameterSets) {
    std::string sps(kSps.begin(), kSps.end()), pps(kPps.begin(), kPps.end());
    // profile-level-id is the three bytes after the SPS header byte, 42 C0 1E in kSps, written as
    // hexadecimal.
    EXPECT_EQ("a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=" +
                  base64_encode(kSps.data(), kSps.size()) + "," + base64_encode(kPps.data(), kPps.size()) + "\r\n",
              H264VideoRTPSink::fmtpLine(96, sps, pps));
    // With a parameter set missing there is no line at all instead of a partial one; the H.265
    // version below does the same without its VPS.
    EXPECT_EQ("", H264VideoRTPSink::fmtpLine(96, sps, ""));

    auto hevc = rptest::accessUnits(rptest::readFile(rptest::mediaDir() + "/video.h265"), true);
    auto h = std::unique_ptr<H265VideoStreamFramer>(H265VideoStreamFramer::createNew());
    parseFrame(*h, hevc[0]);
    std::string line = H265VideoRTPSink::fmtpLine(96, h->lastSeenVPS(), h->lastSeenSPS(), h->lastSeenPPS());
    // Position 0 makes this a check of the line's beginning. The base64 text after sprop-vps=
    // depends on the media file and is left out.
    EXPECT_EQ(0u, line.find("a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;level-id=63;"
                            "interop-constraints=900000000000;sprop-vps="))
        << line;
    EXPECT_EQ("", H265VideoRTPSink::fmtpLine(96, "", h->lastSeenSPS(), h->lastSeenPPS()));
}

// ----------------------------------------------------------------- audio

TEST(AdtsSource, ConfigFromSampleRate) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew();
    UsageEnvironment env(*s);
    // The config packs 5 bits of object type, 4 of frequency index and 4 of channel count, then 3
    // zero bits. For 48000: 00010 0011 0010 000 = 0x1190 (type 2, index 3, stereo).
    const std::pair<unsigned, const char*> ok[] = {{48000, "1190"}, {44100, "1210"}, {8000, "1590"}, {88200, "1090"}};
    for (const auto& c : ok) {
        std::unique_ptr<ADTSAudioLiveSource> src(ADTSAudioLiveSource::createNew(env, c.first));
        ASSERT_NE(nullptr, src) << c.first;
        EXPECT_STREQ(c.second, src->configStr()) << c.first;
        EXPECT_EQ(2u, src->numChannels());
        // An AAC frame has 1024 samples, so at 48000 Hz it lasts 1024000000 / 48000 = 21333 us,
        // the fraction dropped.
        EXPECT_EQ(1024000000u / c.first, src->uSecsPerFrame());
    }
    // 96000 is a regular AAC rate, yet it is refused here like 0 and 12345: the accepted rates are
    // the server's own choice.
    for (unsigned bad : {96000u, 0u, 12345u}) {
        // Emptied first, so that the message found afterwards must come from the calls below.
        env.setResultMsg("");
        EXPECT_EQ(nullptr, ADTSAudioLiveSource::createNew(env, bad)) << bad;
        EXPECT_STREQ("Bad 'sampling_frequency_index' in first frame of ADTS file", env.getResultMsg());
        EXPECT_EQ(nullptr, G711AAudioLiveSource::createNew(env, bad)) << bad;
        EXPECT_STREQ("Bad 'sampling_frequency_index' in first frame of G711A file", env.getResultMsg());
    }
    delete s;
}

// The track's format from the ADTS header of its frames, the stream's rate
// only checked: mono is described as mono, another rate as that rate.
TEST(AdtsSource, FormatFromFrameHeader) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew();
    UsageEnvironment env(*s);
    struct Case {
        bytes header;
        bool ok;
        // The rate the stream was opened with, as opposed to the rate in the frame's header.
        unsigned openRate;
        const char* config;  // of the source made (null: none)
        unsigned rate, channels;
    };
    // The third byte 0x4C is 01 0011 0 0: LC, then frequency index 3 for 48 kHz; 0x50 has index 4
    // for 44.1 kHz. The top two bits of the fourth byte finish the channel count: 0x80 gives 2,
    // 0x40 gives 1.
    const Case cases[] = {
        {{0xFF, 0xF1, 0x4C, 0x80, 0, 0, 0}, true, 48000, "1190", 48000, 2},   // LC, 48 kHz, stereo
        {{0xFF, 0xF1, 0x4C, 0x40, 0, 0, 0}, true, 48000, "1188", 48000, 1},   // mono
        {{0xFF, 0xF1, 0x50, 0x80, 0, 0, 0}, true, 48000, "1210", 44100, 2},   // 44.1 kHz in a 48 kHz stream
        {{0xFF, 0xF1, 0x5C, 0x80, 0, 0, 0}, true, 48000, "1390", 22050, 2},   // 22.05 kHz
        {{0xFF, 0xF1, 0x4C, 0x80, 0, 0, 0}, true, 96000, nullptr, 0, 0},      // the stream's rate is refused
        {{0xFF, 0xF1, 0x74, 0x80, 0, 0, 0}, false, 48000, "1190", 48000, 2},  // frequency index 13: not ADTS
        {{0x12, 0x34, 0x4C, 0x80, 0, 0, 0}, false, 48000, "1190", 48000, 2},  // no sync word
        {{0xFF, 0xF1, 0x4C}, false, 48000, "1190", 48000, 2},                 // shorter than a header
    };
    for (const auto& c : cases) {
        AudioFormat f;
        EXPECT_EQ(c.ok, ADTSAudioLiveSource::formatOfFrame(c.header.data(), static_cast<int>(c.header.size()), f));
        EXPECT_EQ(c.ok, f.known);
        // When no format was found, f stays unknown and the source falls back on the opening rate
        // in stereo, hence 1190 for the three bad headers. A good header does not rescue an
        // opening rate that is refused.
        std::unique_ptr<ADTSAudioLiveSource> src(ADTSAudioLiveSource::createNew(env, c.openRate, f));
        if (c.config == nullptr) {
            EXPECT_EQ(nullptr, src);
            continue;
        }
        ASSERT_NE(nullptr, src);
        EXPECT_STREQ(c.config, src->configStr());
        EXPECT_EQ(c.rate, src->samplingFrequency());
        EXPECT_EQ(c.channels, src->numChannels());
    }
    delete s;
}

// An ADTS frame whose header may claim a length other than the bytes really pushed. The 13-bit
// length is spread over three bytes: 100 gives b[3] = 0, b[4] = 12 and b[5] = 4 << 5 = 0x80.
// pushed must be at least 6 for these writes.
bytes adts(unsigned frameLength, bool crc, size_t pushed) {
    bytes b(pushed, 0x11);
    b[0] = 0xFF;
    // The lowest bit set means no CRC. With a CRC the header grows from 7 to 9 bytes, which moves
    // the payload.
    b[1] = crc ? 0xF0 : 0xF1;
    b[3] = static_cast<unsigned char>((frameLength >> 11) & 3);
    b[4] = static_cast<unsigned char>(frameLength >> 3);
    b[5] = static_cast<unsigned char>((frameLength & 7) << 5);
    return b;
}

TEST(AdtsSource, PayloadOfPushedFrame) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew();
    UsageEnvironment env(*s);
    std::unique_ptr<ADTSAudioLiveSource> src(ADTSAudioLiveSource::createNew(env, 48000));
    struct Case {
        bytes frame;
        bool ok;
        unsigned offset, size;
    };
    // Payload = frame length less header: 100 - 7 = 93 without CRC, 100 - 9 = 91 with it. A 9-byte
    // frame with CRC leaves nothing and is refused.
    const Case cases[] = {
        {adts(100, false, 100), true, 7, 93},
        {adts(100, true, 100), true, 9, 91},
        {adts(9, true, 9), false, 0, 0},      // CRC only: empty payload
        {adts(200, false, 100), false, 0, 0},  // longer than pushed
        {bytes{0xFF, 0xF1, 0}, false, 0, 0},   // shorter than a header
    };
    rptest::LogCapture log;
    for (const auto& c : cases) {
        bytes f = c.frame;
        AudioBuf = f.data();
        AudioLen = static_cast<int>(f.size());
        MediaFrame m;
        ASSERT_EQ(c.ok, src->getNextFrame(m)) << f.size();
        if (c.ok) {
            // The source hands out a pointer into the pushed buffer itself, not a copy, so the
            // data is good only as long as that buffer.
            EXPECT_EQ(f.data() + c.offset, m.data);
            EXPECT_EQ(c.size, m.size);
        }
    }
    AudioBuf = nullptr;
    AudioLen = 0;
    EXPECT_NE(std::string::npos, log.text().find("frame_length is too big:200"));
    delete s;
}

// ------------------------------------------------------------ timestamps

class TestSink : public MultiFramedRTPSink {
public:
    // A sink with a free choice of clock rate, to test the timestamp arithmetic of the base class
    // alone.
    TestSink(RTPInterface* i, unsigned freq) : MultiFramedRTPSink(i, 96, freq, "X") {}
    const char* sdpMediaType() const override { return "video"; }
    uint32_t base() const { return fTimestampBase; }

protected:
    // Left empty because nothing is sent: the tests give the sink an interface without a real
    // connection behind it.
    void sendFrame(const MediaFrame&, uint32_t) override {}
};

TEST(RtpTimestamps, ConversionDirectAndPreset) {
    RTPInterface none(nullptr);
    TestSink sink(&none, 90000);
    timeval tv{1, 500000};
    // 1.5 s x 90000 = 135000. With true the result is the bare product; with false the sink's
    // timestamp base is added.
    EXPECT_EQ(135000u, sink.convertToRTPTimestamp(tv, true));
    EXPECT_EQ(sink.base() + 135000u, sink.convertToRTPTimestamp(tv, false));
    // 0.5 us rounds up at 1 MHz, 7 us at 90 kHz gives 0.63: 1.
    TestSink fine(&none, 90000);
    EXPECT_EQ(1u, fine.convertToRTPTimestamp(timeval{0, 7}, true));
    // The wrap of the 32-bit millisecond clock keeps 90 kHz timestamps
    // continuous (4294967.296 s x 90000 = 90 x 2^32).
    uint32_t justBefore = sink.convertToRTPTimestamp(msToTimeval(0xFFFFFFFFu), true);
    // From 0xFFFFFFFF to 39 is 40 ms across the wrap: one to reach 0 and 39 more, times 90 ticks.
    uint32_t after = sink.convertToRTPTimestamp(msToTimeval(39), true);
    EXPECT_EQ(3600u, after - justBefore);
    // A preset (PLAY) makes the next conversion yield the preset value.
    uint32_t announced = sink.presetNextTimestamp();  // no subsession: pushed time 0
    EXPECT_EQ(announced, sink.convertToRTPTimestamp(msToTimeval(5000), false));
    // The preset shifts the base once. Later conversions run on from it at the normal rate, here
    // 1000 ms = 90000 ticks.
    EXPECT_EQ(announced + 90000u, sink.convertToRTPTimestamp(msToTimeval(6000), false));
}

// The pushed 32-bit milliseconds go on past their wrap, placed next to the
// wall clock, so that the 44.1 kHz family of rates (whose timestamps do not
// come round with the wrap) stays continuous and on the reports' base.
TEST(RtpTimestamps, PushedTimesCarriedPastTheirWrap) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew();
    UsageEnvironment env(*s);
    std::unique_ptr<OnDemandServerMediaSubsession> track(
        H264VideoLiveServerMediaSubsession::createNew(env, STREAM_TYPE_VIDEO, 1));
    const int64_t wall = wallClockMicros() / 1000;
    // Just the low 32 bits are passed, as pushers do. The track has to find the upper bits again
    // from the wall clock.
    track->setPushed(static_cast<uint32_t>(wall), 0);
    EXPECT_EQ(wall, track->pushedPTS64());
    // The wall clock's milliseconds: the clock of the reports is the wall clock.
    const int64_t at = wallClockMicros();
    EXPECT_EQ(at, track->pushedClockMicros(at));
    // Times of another clock: their own, running on from the last push.
    track.reset(H264VideoLiveServerMediaSubsession::createNew(env, STREAM_TYPE_VIDEO, 1));
    track->setPushed(0xFFFFFFF0u, 0);
    const int64_t first = track->pushedPTS64();
    track->setPushed(0x10u, 0);
    // 16 ms from 0xFFFFFFF0 to the wrap and 16 more to 0x10 make 32.
    EXPECT_EQ(first + 32, track->pushedPTS64());
    track->setPushed(0x08u, 0);  // a step back stays a step back
    EXPECT_EQ(first + 24, track->pushedPTS64());
    int64_t clock = track->pushedClockMicros(wallClockMicros());
    EXPECT_GE(clock, (first + 24) * 1000);
    // Five seconds of room, since a loaded machine may take a while between the push and this
    // call.
    EXPECT_LT(clock, (first + 24) * 1000 + 5000000);
    // 44.1 kHz across the wrap: 32 ms later is 1411 ticks later (not 0.1 x 2^32).
    RTPInterface none(nullptr);
    // 2^32 ms at 44.1 kHz is 44.1 x 2^32 ticks. The odd tenth does not vanish modulo 2^32 as the
    // whole 90 of a 90 kHz clock does, so the time must be in 64 bits before it is converted.
    TestSink sink(&none, 44100);
    uint32_t before = sink.convertMicrosToRTPTimestamp(first * 1000, false);
    EXPECT_EQ(1411u, sink.convertMicrosToRTPTimestamp((first + 32) * 1000, false) - before);
    delete s;
}

// Capture times pushed late: the reports' clock is the capture clock's
// now, not the last capture time plus the time since its push. Times of
// the monotonic clock (the platform's) are taken as that clock; times of a
// clock of their own, each pushed after a delay that varies (the last one
// late), run on from the push that came soonest after its time.
TEST(RtpTimestamps, ReportsClockIsTheCaptureClock) {
    BasicTaskScheduler* s = BasicTaskScheduler::createNew();
    UsageEnvironment env(*s);
    std::unique_ptr<OnDemandServerMediaSubsession> track(
        ADTSAudioLiveServerMediaSubsession::createNew(env, STREAM_TYPE_AUDIO, 1, 48000));
    const int64_t mono = monotonicMicros() / 1000;
    track->setPushed(static_cast<uint32_t>(mono - 40), 0);  // captured 40 ms ago
    const int64_t pushed = track->pushedPTS64();
    // The monotonic clock is read on both sides of the call, so the bounds hold however long the
    // call takes.
    const int64_t before = monotonicMicros();
    const int64_t clock = track->pushedClockMicros(wallClockMicros());
    const int64_t after = monotonicMicros();
    // The time since the capture, as the monotonic clock has it.
    EXPECT_GE(clock - pushed * 1000, before - (mono - 40) * 1000);
    EXPECT_LE(clock - pushed * 1000, after - (mono - 40) * 1000);

    track.reset(ADTSAudioLiveServerMediaSubsession::createNew(env, STREAM_TYPE_AUDIO, 1, 48000));
    constexpr int64_t kBaseMs = 1000000000;  // far from the wall clock
    const int64_t t0 = monotonicMicros();
    int64_t promptest = INT64_MAX;  // the least delay of a push (us)
    int64_t first = 0;              // the first pushed time, carried into 64 bits (ms)
    for (int i = 0; i < 12; ++i) {
        const int64_t captured = t0 + i * 20000;
        // Planned delays are 0 and 10 ms in turn and 40 ms for the last push. Judging by that last
        // push alone would put the clock about 40 ms behind.
        const int64_t delay = i == 11 ? 40000 : i % 2 * 10000;
        // Sleeps until the planned moment; the max keeps the wait from going negative when the
        // loop is already late.
        std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, captured + delay - monotonicMicros())));
        // Measured instead of taken from the plan, because a sleep may overrun.
        promptest = std::min(promptest, monotonicMicros() - captured);
        track->setPushed(static_cast<uint32_t>(kBaseMs + i * 20), 0);
        if (i == 0)
            first = track->pushedPTS64();
    }
    // The capture clock before and after the call.
    const int64_t from = first * 1000 + (monotonicMicros() - t0);
    const int64_t own = track->pushedClockMicros(wallClockMicros());
    const int64_t to = first * 1000 + (monotonicMicros() - t0);
    EXPECT_LE(own, to + 1000);
    // An estimate run on from the promptest push lags the true clock by that push's delay, and the
    // extra 1000 us is tolerance. It may not run ahead either, as the check above demands.
    EXPECT_GE(own, from - promptest - 1000);
    delete s;
}

TEST(Rtcp, SenderReportAndByeLayout) {
    unsigned char p[256];
    // 1.5 s after 1970: NTP seconds 2208988801, fraction one half.
    unsigned n = RTCPInstance::buildSenderReport(p, 0x11223344, 1500000, 0xAABBCCDD, 7, 900, "node-a");
    // RTCP lengths count 32-bit words, so the CNAME has to be padded to a multiple of four.
    ASSERT_EQ(0u, n % 4);
    EXPECT_EQ(0x80, p[0]);
    EXPECT_EQ(200, p[1]);
    // The length field holds the words less one: 28 / 4 - 1 = 6.
    EXPECT_EQ(6, p[3]);  // 28 bytes
    EXPECT_EQ(0x11, p[4]);
    // Compared with an explicit length because the expected bytes contain zeros. 0x83AA7E81 is
    // 2208988801, and 0x80000000 is half of 2^32.
    EXPECT_EQ(0, std::memcmp(p + 8, "\x83\xaa\x7e\x81\x80\x00\x00\x00", 8));
    EXPECT_EQ(0xAA, p[16]);
    EXPECT_EQ(7, p[23]);
    // The counters are big-endian, so the last byte of the octet count is 900 & 0xFF = 132.
    EXPECT_EQ(900 & 0xFF, p[27]);
    EXPECT_EQ(202, p[29]);  // SDES
    unsigned sdesWords = (p[30] << 8) | p[31];
    // The SDES packet starts at byte 28 right behind the report: 4 bytes of header and its counted
    // words must end exactly at n.
    EXPECT_EQ(n, 28 + 4 + sdesWords * 4);
    EXPECT_EQ(1, p[36]);  // CNAME
    EXPECT_EQ(6, p[37]);
    EXPECT_EQ(0, std::memcmp(p + 38, "node-a", 6));
    // The BYE overwrites the same buffer: a 4-byte header and the SSRC.
    EXPECT_EQ(8u, RTCPInstance::buildBye(p, 0x11223344));
    EXPECT_EQ(203, p[1]);
}

TEST(CompileTime, FormatsBuildDate) {
    char out[32];
    FormatCompileTime("Aug 16 2022", "16:03:25", out, sizeof out);
    EXPECT_STREQ("20220816160325", out);
    // The compiler's date pads a one-digit day with a space, which must come out as 0.
    FormatCompileTime("Jan  1 2024", "00:00:09", out, sizeof out);
    EXPECT_STREQ("20240101000009", out);
    // An unknown month becomes 00 and the rest is still written.
    FormatCompileTime("Xyz 16 2022", "16:03:25", out, sizeof out);
    EXPECT_STREQ("20220016160325", out);
    // The real build time varies, so just its length is checked: 8 digits of date and 6 of time.
    EXPECT_EQ(14u, std::strlen(GetCompileTime()));
}

}  // namespace
