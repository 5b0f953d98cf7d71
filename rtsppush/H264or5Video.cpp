/*
 * Splits each pushed H.264 or H.265 access unit into NAL units without copying them, sends them as
 * RTP packets and writes the SDP format line from the parameter sets seen on the way.
 * getNextFrame() asks the parser for one unit per call; the parser keeps its position in FrameBuf
 * between calls and resets itself after the last unit. The units handed to sendFrame() still point
 * into FrameBuf, so that buffer must stay unchanged until the frame is sent. Parameter sets and
 * the frame rate are stored in the framer as a side effect of parsing, and the sinks read them
 * there for fmtpLine().
 */
#include "H264or5Video.h"

#include <cstring>

#include "Base64.h"
#include "h26x.h"
#include "push_common.h"

namespace rtsppush {

namespace {

// Reads bits of a parameter set's payload; past the end it gives zeros.
class BitReader {
public:
    // Holds a reference, so the string must outlive the reader. startByte steps over the NAL
    // header: 1 byte for H.264, 2 for H.265.
    BitReader(const std::string& data, unsigned startByte) : fData(data), fPos(startByte * 8) {}
    unsigned bits(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    unsigned bit() {
        unsigned byte = fPos / 8;
        // Bits come most significant first: at fPos 10 this reads byte 1 shifted right by 5.
        unsigned v = byte < fData.size() ? (static_cast<unsigned char>(fData[byte]) >> (7 - fPos % 8)) & 1 : 0;
        ++fPos;
        return v;
    }
    void skip(unsigned n) { fPos += n; }
    // Exp-Golomb codes; a code longer than 31 bits counts as 0 (broken data).
    unsigned ue() {
        // Counts leading zeros, and the loop also consumes the 1 that ends them. For 00101, zeros
        // is 2, so the result is (4 - 1) + the next two bits (01) = 4.
        unsigned zeros = 0;
        while (bit() == 0) {
            // The limit of 31 keeps the shift below inside 32 bits, and the exhausted() test stops
            // early when the zeros are only those given past the end.
            if (++zeros > 31 || exhausted()) return 0;
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    int se() {
        unsigned k = ue();
        // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
        return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
    }
    bool exhausted() const { return fPos / 8 >= fData.size(); }

private:
    const std::string& fData;
    unsigned fPos;
};

// The list's values are not kept, but they must be worked out: once next becomes 0, no further
// deltas are present in the stream. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, so just one
// code is read for the whole list.
void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// profile_tier_level() of H.265 with the profile present.
void skipProfileTierLevel(BitReader& r, unsigned maxSubLayersMinus1) {
    r.skip(96);  // general profile, flags, constraints, level
    // The caller reads maxSubLayersMinus1 from 3 bits, so it is 7 at most and stays inside these
    // arrays.
    bool profilePresent[8] = {false}, levelPresent[8] = {false};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.bit();
        levelPresent[i] = r.bit();
    }
    // With sub-layers present, the flag pairs are padded to eight. For a value of 2, two pairs are
    // read and six skipped, 16 bits in all.
    if (maxSubLayersMinus1 > 0)
        for (unsigned i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
}

// The index after any start codes at i (adjacent ones make empty NAL units).
unsigned skipStartCodes(const unsigned char* buf, unsigned i, unsigned len) {
    while (unsigned n = h26x::StartCodeSize(buf + i, buf + len)) i += n;
    return i;
}

// Any number other than 264 is treated as H.265.
h26x::Codec codecOf(int hNumber) { return hNumber == 264 ? h26x::Codec::kH264 : h26x::Codec::kH265; }

}  // namespace

// Resetting the zero count at a dropped 03 lets the next group be found as well: 00 00 03 00 00 03
// becomes 00 00 00 00. The NAL header stays in the result, so offsets into it count from the
// header.
std::string removeEmulationBytes(const unsigned char* nal, unsigned size) {
    std::string out;
    out.reserve(size);
    unsigned zeros = 0;
    for (unsigned i = 0; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        out += static_cast<char>(nal[i]);
    }
    return out;
}

// --------------------------------------------------------------- StreamParser

bool StreamParser::InitInput() {
    // A null buffer or a length of zero or less still succeeds with no bytes; parse() then refuses
    // the frame because it finds no start code.
    fTotNumValidBytes = FrameLen > 0 ? static_cast<unsigned>(FrameLen) : 0;
    if (FrameBuf == nullptr) fTotNumValidBytes = 0;
    if (fTotNumValidBytes > kMaxPushedFrameSize) return false;
    fCurParserIndex = 0;
    fInputInitialised = 1;
    return true;
}

// Clearing fInputInitialised makes the next parse() take on FrameBuf afresh, and it is also what
// frameDone() reports.
void StreamParser::flushInput() {
    fCurParserIndex = 0;
    fTotNumValidBytes = 0;
    fInputInitialised = 0;
    fEndOfFrame = 0;
}

// ----------------------------------------------- H264or5LiveVideoStreamParser

H264or5LiveVideoStreamParser::H264or5LiveVideoStreamParser(int hNumber, H264or5VideoStreamFramer* usingSource,
                                                           FramedSource*, unsigned char includeStartCodeInOutput)
    : fHNumber(hNumber), fUsingSource(usingSource), fOutputStartCodeSize(includeStartCodeInOutput ? 4 : 0) {}

// The stored frame rate and the SPS and PPS flags are left alone, as they belong to the stream and
// not to one frame.
void H264or5LiveVideoStreamParser::flushInput() {
    fHaveSeenFirstStartCode = 0;
    StreamParser::flushInput();
}

// Returns one unit per call and stores where the following one begins. A zero result has several
// causes; frameRefused() tells a rejected frame from an empty unit.
unsigned H264or5LiveVideoStreamParser::parse() {
    fNalStart = nullptr;
    fRefused = false;
    if (!fInputInitialised && !InitInput()) {
        RTSP_LOG("%s fTotNumValidBytes is too big\n");
        flushInput();
        fRefused = true;
        return 0;
    }
    const unsigned char* buf = FrameBuf;
    const unsigned len = fTotNumValidBytes;
    unsigned i = fCurParserIndex;
    if (!fHaveSeenFirstStartCode) {
        // The frame must hold a four-byte start code; what precedes it is skipped.
        const unsigned char* code = h26x::FindStartCode(buf + i, buf + len);
        while (code != buf + len && h26x::StartCodeSize(code, buf + len) != 4)
            code = h26x::FindStartCode(code + 1, buf + len);
        if (code == buf + len) {
            fEndOfFrame = 1;
            flushInput();
            RTSP_LOG("%s HavenotSeenFirstStartCode before EOBUF!\n");
            fRefused = true;
            return 0;
        }
        i = static_cast<unsigned>(code - buf) + 4;
        fHaveSeenFirstStartCode = 1;
    }
    // Empty NAL units are passed over.
    const unsigned start = skipStartCodes(buf, i, len);
    // For 00 00 00 01 67 42 00 00 01 68, start is 4, end 6 and next 9: the unit is the two bytes
    // 67 42, and the following call begins at 68.
    unsigned end = len;
    unsigned next = len;
    // The NAL unit ends at the next three- or four-byte start code.
    const unsigned char* code = h26x::FindStartCode(buf + start, buf + len);
    if (code != buf + len) {
        end = static_cast<unsigned>(code - buf);
        next = end + h26x::StartCodeSize(code, buf + len);
    }
    // Start codes with nothing after them end the frame too.
    unsigned k = skipStartCodes(buf, next, len);
    // Looking ahead here puts the picture-end mark on the last unit that has data. Otherwise a
    // trailing start code would leave that unit unmarked, and the next call would find only an
    // empty one.
    bool last = k >= len;
    fCurParserIndex = k;

    unsigned size = end - start;
    // Resetting the parser does not clear this pointer, so the caller can still read the last unit
    // after flushInput() below.
    fNalStart = buf + start;
    // The type is read only when four bytes remained at the unit's start.
    unsigned char type = (len - start >= 4) ? fUsingSource->nalType(fNalStart, size) : 0;
    H264or5VideoStreamFramer& f = *fUsingSource;
    if (size > 0) {
        if (f.isVPS(type)) {
            f.fVPS.assign(reinterpret_cast<const char*>(fNalStart), size);
            // The first rate above zero is kept, and later sets are no longer analysed for it.
            if (fParsedFrameRate == 0.0) fParsedFrameRate = frameRateFromVPS(fNalStart, size);
        } else if (f.isSPS(type) && fSPSToProcess) {
            // Nothing sets this flag again, so a later SPS is still returned for sending but is
            // not stored. The PPS works the same way.
            fSPSToProcess = 0;
            f.fSPS.assign(reinterpret_cast<const char*>(fNalStart), size);
            if (fParsedFrameRate == 0.0) fParsedFrameRate = frameRateFromSPS(fHNumber, fNalStart, size);
        } else if (f.isPPS(type) && fPPSToProcess) {
            fPPSToProcess = 0;
            f.fPPS.assign(reinterpret_cast<const char*>(fNalStart), size);
        }
        // Until a set yields a rate, the framer keeps its default of 60.
        if (fParsedFrameRate > 0.0) f.fFrameRate = fParsedFrameRate;
    }
    if (last) {
        flushInput();
        f.fPictureEndMarker = 1;
        ++f.fPictureCount;
    } else {
        f.fPictureEndMarker = 0;
        f.fPictureCount = 0;
    }
    return size;
}

// The timing fields sit near the end of the set and most fields before them vary in length, so
// each must be read or skipped in exactly this order. One wrong step shifts everything after it.
double H264or5LiveVideoStreamParser::frameRateFromSPS(int hNumber, const unsigned char* nal, unsigned size) {
    if (hNumber != 264) return 0.0;  // H.265 timing is taken from the VPS
    std::string rbsp = removeEmulationBytes(nal, size);
    BitReader r(rbsp, 1);
    unsigned profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    static const unsigned kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma format, bit depths and scaling lists; for others the
    // next field follows at once.
    for (unsigned p : kHighProfiles) {
        if (p != profile) continue;
        unsigned chroma = r.ue();
        if (chroma == 3) r.skip(1);
        r.ue();
        r.ue();
        r.skip(1);
        if (r.bit()) {
            // The first six lists have 16 entries and the rest 64. Chroma format 3 has twelve
            // lists instead of eight.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
        break;
    }
    r.ue();  // log2_max_frame_num_minus4
    unsigned pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        unsigned n = r.ue();
        // The cap bounds the loop when broken data gives a huge count.
        for (unsigned i = 0; i < n && i < 256; ++i) r.se();
    }
    r.ue();      // max_num_ref_frames
    r.skip(1);   // gaps_in_frame_num_value_allowed_flag
    r.ue();      // pic_width_in_mbs_minus1
    r.ue();      // pic_height_in_map_units_minus1
    if (!r.bit()) r.skip(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    r.skip(1);   // direct_8x8_inference_flag
    if (r.bit()) {
        for (int i = 0; i < 4; ++i) r.ue();
    }
    if (!r.bit()) return 0.0;  // no VUI
    // The eight bits are read only if the flag is set; the value 255 means that an explicit 16-bit
    // width and height follow.
    if (r.bit() && r.bits(8) == 255) r.skip(32);  // aspect ratio
    if (r.bit()) r.skip(1);                       // overscan
    if (r.bit()) {                                 // video signal type
        r.skip(4);
        if (r.bit()) r.skip(24);
    }
    if (r.bit()) {  // chroma location
        r.ue();
        r.ue();
    }
    if (!r.bit()) return 0.0;
    unsigned unitsInTick = r.bits(32);
    unsigned timeScale = r.bits(32);
    if (unitsInTick == 0 || timeScale == 0) return 0.0;
    // An H.264 tick stands for a field, hence the 2: a time scale of 50 with 1 unit per tick gives
    // 25 frames per second.
    return timeScale / (2.0 * unitsInTick);
}

double H264or5LiveVideoStreamParser::frameRateFromVPS(const unsigned char* nal, unsigned size) {
    std::string rbsp = removeEmulationBytes(nal, size);
    BitReader r(rbsp, 2);
    r.skip(12);  // vps id, base layer flags, max layers
    unsigned maxSubLayersMinus1 = r.bits(3);
    r.skip(17);  // temporal id nesting, reserved 0xffff
    skipProfileTierLevel(r, maxSubLayersMinus1);
    bool orderingInfo = r.bit();
    // With the flag clear, one group of three codes stands for all sub-layers. For
    // maxSubLayersMinus1 = 2 the loop runs once, otherwise three times.
    for (unsigned i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        r.ue();
        r.ue();
        r.ue();
    }
    unsigned maxLayerId = r.bits(6);
    unsigned numLayerSetsMinus1 = r.ue();
    // Each layer set after the first has one flag per layer id from 0 to maxLayerId. The cap
    // bounds the loop on broken data.
    for (unsigned i = 1; i <= numLayerSetsMinus1 && i < 1024; ++i) r.skip(maxLayerId + 1);
    if (!r.bit()) return 0.0;
    unsigned unitsInTick = r.bits(32);
    unsigned timeScale = r.bits(32);
    if (unitsInTick == 0 || timeScale == 0) return 0.0;
    // Ticks here count whole pictures, so nothing is halved: 60000 / 1001 gives about 59.94.
    return static_cast<double>(timeScale) / unitsInTick;
}

// ---------------------------------------------------- H264or5VideoStreamFramer

H264or5VideoStreamFramer::H264or5VideoStreamFramer(int hNumber, unsigned char includeStartCodeInOutput,
                                                   unsigned char insertAccessUnitDelimiters)
    : fHNumber(hNumber), fParser(hNumber, this, nullptr, includeStartCodeInOutput) {
    (void)insertAccessUnitDelimiters;  // the pushed frames are sent as they are
}

unsigned char H264or5VideoStreamFramer::nalType(const unsigned char* nal, unsigned size) const {
    if (size == 0) return 0;
    return static_cast<unsigned char>(h26x::NalType(codecOf(fHNumber), nal[0]));
}

// out.data is borrowed from FrameBuf. Once endOfFrame is set the parser has been reset, so a
// further call would start again on whatever FrameBuf then holds.
bool H264or5VideoStreamFramer::getNextFrame(MediaFrame& out) {
    unsigned size = fParser.parse();
    if (size == 0) return false;  // refused, or nothing but a start code left
    out.data = fParser.nalStart();
    out.size = size;
    out.endOfFrame = fPictureEndMarker != 0;
    return true;
}

// ------------------------------------------------------- H264or5VideoRTPSink

H264or5VideoRTPSink::H264or5VideoRTPSink(int hNumber, RTPInterface* rtpInterface, unsigned char payloadType)
    : MultiFramedRTPSink(rtpInterface, payloadType, 90000, hNumber == 264 ? "H264" : "H265"), fHNumber(hNumber) {}

void H264or5VideoRTPSink::sendFrame(const MediaFrame& frame, uint32_t timestamp) {
    const bool last = frame.endOfFrame;
    // The first 12 bytes are left for the RTP header.
    unsigned char* payload = fPacket + 12;
    const unsigned headerSize = fHNumber == 264 ? 1 : 2;
    if (frame.size <= kMaxPayload || frame.size <= headerSize) {
        std::memcpy(payload, frame.data, frame.size);
        sendRTPPacket(fPacket, frame.size, last, timestamp);
    } else {
        // Fragmentation units: the NAL header goes into the FU headers.
        const unsigned fuHeaderSize = headerSize + 1;
        const unsigned char* rest = frame.data + headerSize;
        unsigned remaining = frame.size - headerSize;
        bool first = true;
        while (remaining > 0) {
            // With a limit of 1000, a 2500-byte H.264 unit leaves 2499 bytes after its header,
            // sent as 998, 998 and 503.
            unsigned chunk = std::min(remaining, kMaxPayload - fuHeaderSize);
            bool end = chunk == remaining;
            // Start is 0x80 and end is 0x40. A unit that gets here needs at least two chunks, so
            // both are not set together.
            unsigned char flags = static_cast<unsigned char>((first ? 0x80 : 0) | (end ? 0x40 : 0));
            if (fHNumber == 264) {
                // Keeps the top three bits and puts type 28 (FU-A) in place of the real type,
                // which moves to the next byte: 0x65 becomes 0x7C, then 0x85 in the first
                // fragment.
                payload[0] = static_cast<unsigned char>((frame.data[0] & 0xE0) | 28);
                payload[1] = static_cast<unsigned char>(flags | h26x::NalType(h26x::Codec::kH264, frame.data[0]));
            } else {
                // Type 49 marks an H.265 fragment and sits one bit up, so 0x26 becomes 0x62. The
                // second header byte is repeated as it is.
                payload[0] = static_cast<unsigned char>((frame.data[0] & 0x81) | (49 << 1));
                payload[1] = frame.data[1];
                payload[2] = static_cast<unsigned char>(flags | h26x::NalType(h26x::Codec::kH265, frame.data[0]));
            }
            std::memcpy(payload + fuHeaderSize, rest, chunk);
            // All fragments share the timestamp, and the marker goes only on the final fragment of
            // the frame's last unit.
            sendRTPPacket(fPacket, fuHeaderSize + chunk, end && last, timestamp);
            rest += chunk;
            remaining -= chunk;
            first = false;
        }
    }
    if (last) fFrameComplete = 1;
}

namespace {
std::string b64(const std::string& s) {
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
}  // namespace

std::string H264VideoRTPSink::fmtpLine(unsigned char payloadType, const std::string& sps, const std::string& pps) {
    if (sps.empty() || pps.empty()) return "";
    // The profile bytes are taken from the unescaped copy, so that an inserted 03 cannot shift
    // them: 67 64 00 28 gives 640028. The base64 text below uses the set as it came.
    std::string rbsp = removeEmulationBytes(reinterpret_cast<const unsigned char*>(sps.data()),
                                            static_cast<unsigned>(sps.size()));
    unsigned profileLevelId = 0;
    if (rbsp.size() >= 4)
        profileLevelId = (static_cast<unsigned char>(rbsp[1]) << 16) | (static_cast<unsigned char>(rbsp[2]) << 8) |
                         static_cast<unsigned char>(rbsp[3]);
    char head[96];
    std::snprintf(head, sizeof head, "a=fmtp:%u packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=",
                  payloadType, profileLevelId);
    return head + b64(sps) + "," + b64(pps) + "\r\n";
}

// An empty line means the sets are not known yet, which getAuxSDPLine() turns into SDP_PENDING.
std::string H264VideoRTPSink::auxSDPLine() {
    H264or5VideoStreamFramer* f = framer();
    if (f == nullptr) return "";
    return fmtpLine(rtpPayloadType(), f->lastSeenSPS(), f->lastSeenPPS());
}

std::string H265VideoRTPSink::fmtpLine(unsigned char payloadType, const std::string& vps, const std::string& sps,
                                       const std::string& pps) {
    if (vps.empty() || sps.empty() || pps.empty()) return "";
    // profile_tier_level starts 6 bytes into the VPS (after its 2-byte
    // NAL header and 4 bytes of fields); 12 bytes of general fields.
    std::string v = removeEmulationBytes(reinterpret_cast<const unsigned char*>(vps.data()),
                                         static_cast<unsigned>(vps.size()));
    // The 6 bytes before the profile fields plus the 12 read below.
    if (v.size() < 18) return "";
    const unsigned char* ptl = reinterpret_cast<const unsigned char*>(v.data()) + 6;
    char head[256];
    // The first byte holds 2 bits of profile space, 1 tier bit and 5 bits of profile: 0x01 is
    // space 0, tier 0, profile 1. Bytes 5 to 10 are the constraint flags and byte 11 is the level.
    std::snprintf(head, sizeof head,
                  "a=fmtp:%u profile-space=%u;profile-id=%u;tier-flag=%u;level-id=%u;"
                  "interop-constraints=%02X%02X%02X%02X%02X%02X;sprop-vps=",
                  payloadType, ptl[0] >> 6, ptl[0] & 0x1F, (ptl[0] >> 5) & 1, ptl[11], ptl[5], ptl[6], ptl[7], ptl[8],
                  ptl[9], ptl[10]);
    return head + b64(vps) + ";sprop-sps=" + b64(sps) + ";sprop-pps=" + b64(pps) + "\r\n";
}

std::string H265VideoRTPSink::auxSDPLine() {
    H264or5VideoStreamFramer* f = framer();
    if (f == nullptr) return "";
    return fmtpLine(rtpPayloadType(), f->lastSeenVPS(), f->lastSeenSPS(), f->lastSeenPPS());
}

}  // namespace rtsppush
