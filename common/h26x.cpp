/*
 * Splits an Annex-B buffer into NAL units and sorts units by type. NextNal drives the scan:
 * FindStartCode locates a code, StartCodeSize tells how far to skip, and a second search finds
 * where the unit ends. The classifiers take a type number from NalType. No state is kept between
 * calls; the caller's pointer holds the position.
 */
#include "h26x.h"

#include <cstring>

namespace h26x {

namespace {

// The first 00 00 01 at or after p whose 01 lies before end (its first
// zero), or end. Once p is aligned it looks at a 32-bit word at a time and
// passes over words without a zero byte.
const uint8_t* FindThreeByteCode(const uint8_t* p, const uint8_t* end) {
    const size_t n = static_cast<size_t>(end - p);
    size_t i = 0;
    const size_t align = (4 - (reinterpret_cast<uintptr_t>(p) & 3)) & 3;
    for (; i < align && i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return p + i;
    // Each pass tests the four starts q to q+3, and the last of them reads q[5], hence six bytes
    // must remain. Starts 0 and 1 both need q[1] zero, starts 2 and 3 need q[3] zero.
    for (; i + 6 <= n; i += 4) {
        uint32_t x;
        std::memcpy(&x, p + i, 4);
        if (((x - 0x01010101u) & ~x & 0x80808080u) == 0) continue;
        const uint8_t* q = p + i;
        if (q[1] == 0) {
            if (q[0] == 0 && q[2] == 1) return q;
            if (q[2] == 0 && q[3] == 1) return q + 1;
        }
        if (q[3] == 0) {
            if (q[2] == 0 && q[4] == 1) return q + 2;
            if (q[4] == 0 && q[5] == 1) return q + 3;
        }
    }
    for (; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return p + i;
    return end;
}

}  // namespace

unsigned StartCodeSize(const uint8_t* p, const uint8_t* end) {
    const ptrdiff_t n = end - p;
    if (n >= 3 && p[0] == 0 && p[1] == 0) {
        if (p[2] == 1) return 3;
        if (n >= 4 && p[2] == 0 && p[3] == 1) return 4;
    }
    return 0;
}

const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end) {
    const uint8_t* out = FindThreeByteCode(p, end);
    // The p < out test keeps the step back from reading in front of p.
    if (p < out && out < end && out[-1] == 0) --out;
    return out;
}

bool NextNal(const uint8_t** p, const uint8_t* end, Nal* nal) {
    const uint8_t* code = FindStartCode(*p, end);
    if (code == end) {
        *p = end;
        return false;
    }
    const uint8_t* data = code + StartCodeSize(code, end);
    // For 00 00 01 67 AA 00 00 00 01 68 the first unit is 67 AA (size 2), and *p moves to offset
    // 5.
    const uint8_t* next = FindStartCode(data, end);
    nal->data = data;
    nal->size = static_cast<size_t>(next - data);
    nal->last = next == end;
    *p = next;
    return true;
}

bool IsSlice(Codec codec, int type) {
    return codec == Codec::kH265 ? type >= 0 && type <= 31 : type >= 1 && type <= 5;
}

bool IsIrap(Codec codec, int type) { return codec == Codec::kH265 ? type >= 16 && type <= 23 : type == 5; }

bool IsParameterSet(Codec codec, int type) {
    return codec == Codec::kH265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

bool IsFirstSlice(Codec codec, const uint8_t* nal, size_t size) {
    const size_t header = codec == Codec::kH265 ? 2 : 1;
    if (size <= header || !IsSlice(codec, NalType(codec, nal[0]))) return false;
    return (nal[header] & 0x80) != 0;
}

}  // namespace h26x
