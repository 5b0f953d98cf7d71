// The byte rules of H.264 and H.265 that every video path needs: where the
// NAL units of an Annex-B buffer are, and what a NAL unit's header says of
// it (its type, slice, key picture, parameter set, first slice of a
// picture). Pure functions on bytes; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h26x {

enum class Codec { kH264, kH265 };

// ---- Annex-B start codes ----------------------------------------------------

// The size of the start code that begins at p: 4 for 00 00 00 01, 3 for
// 00 00 01, 0 when none begins there (also when end comes first).
unsigned StartCodeSize(const uint8_t* p, const uint8_t* end);

// The first start code at or after p that lies wholly before end: its first
// byte (a zero in front of 00 00 01, at or after p, makes it the four-byte
// code), or end when there is none.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end);

// One NAL unit of an Annex-B buffer.
struct Nal {
    const uint8_t* data = nullptr;  // its header byte first; no start code
    size_t size = 0;                // up to the next start code
    bool last = false;              // no start code follows it
};

// The NAL unit behind the first start code at or after *p: its bytes up to
// the next start code (a zero in front of that one's 00 00 01 is the
// four-byte code's, not the unit's); empty when two start codes touch. *p
// moves on to the next start code (end after the last unit). False when no
// start code is left.
bool NextNal(const uint8_t** p, const uint8_t* end, Nal* nal);

// visit(const Nal&) for each NAL unit of the buffer that is not empty, in
// order, until it returns false. Bytes in front of the first start code
// belong to no unit.
template <class Visit>
void ForEachNal(const uint8_t* data, size_t length, Visit visit) {
    const uint8_t* p = data;
    const uint8_t* const end = data + length;
    Nal nal;
    while (NextNal(&p, end, &nal))
        if (nal.size > 0 && !visit(nal)) return;
}

// ---- NAL unit headers -------------------------------------------------------

// The type in a NAL unit header's first byte: H.264 its low five bits,
// H.265 the six bits behind the forbidden bit. RTP payload headers carry
// their packet type in the same bits (and an H.264 FU header its unit's).
inline int NalType(Codec codec, uint8_t header) {
    return codec == Codec::kH265 ? (header >> 1) & 0x3F : header & 0x1F;
}

// The type of the unit an RTP fragmentation unit carries, from its FU
// header (behind the payload header): H.264 its low five bits, H.265 its
// low six.
inline int FuType(Codec codec, uint8_t fu_header) { return fu_header & (codec == Codec::kH265 ? 0x3F : 0x1F); }

// A coded slice (H.264 1 to 5, with the partitions and IDR slices; H.265
// every VCL type, 0 to 31).
bool IsSlice(Codec codec, int type);
// A slice of a key picture: H.264 IDR (5), H.265 IRAP (16 to 23: BLA, IDR,
// CRA and the reserved IRAP types).
bool IsIrap(Codec codec, int type);
// A parameter set: H.264 SPS and PPS (7, 8), H.265 VPS, SPS and PPS (32 to
// 34).
bool IsParameterSet(Codec codec, int type);
// A slice that opens its picture: H.264 first_mb_in_slice 0 (the ue(v) 0 is
// the single bit 1, the first behind the one-byte header), H.265
// first_slice_segment_in_pic_flag (the first bit behind the two-byte
// header). False for any other unit and for one too short to tell.
bool IsFirstSlice(Codec codec, const uint8_t* nal, size_t size);

// ---- encoder frames ----------------------------------------------------------

// A frame of the platform's encoders that opens a key picture: the header
// behind its 4-byte start code is the one they write before a key picture,
// an H.264 SPS (0x67) or an H.265 VPS (0x40).
inline bool OpensWithKeyHeaders(const uint8_t* frame, size_t len) {
    return frame != nullptr && len > 4 && (frame[4] == 0x67 || frame[4] == 0x40);
}

}  // namespace h26x
