// Rectangle and point algebra of the HI35xx helper layer.
#include <algorithm>
#include <cstdint>

#include "hi35xx_comm_fun.h"

namespace {

// Edges in 32-bit arithmetic, wrapping like the 32-bit board does, read as
// signed values.
int32_t Right(const hiRECT_S& r) {
    // One past the last column, so a width is the plain difference of two edges.
    return static_cast<int32_t>(static_cast<uint32_t>(r.s32X) + r.u32Width);
}

int32_t Bottom(const hiRECT_S& r) {
    return static_cast<int32_t>(static_cast<uint32_t>(r.s32Y) + r.u32Height);
}

hiRECT_S MakeRect(int32_t x, int32_t y, int32_t right, int32_t bottom) {
    hiRECT_S r;
    r.s32X = x;
    r.s32Y = y;
    // Subtracts as unsigned, the inverse of Right and Bottom. The far edges must not lie before x
    // and y, or the size wraps to a huge value.
    r.u32Width = static_cast<uint32_t>(right) - static_cast<uint32_t>(x);
    r.u32Height = static_cast<uint32_t>(bottom) - static_cast<uint32_t>(y);
    return r;
}

}  // namespace

bool operator==(const hiSIZE_S& a, const hiSIZE_S& b) {
    return a.u32Width == b.u32Width && a.u32Height == b.u32Height;
}

bool operator!=(const hiSIZE_S& a, const hiSIZE_S& b) {
    return !(a == b);
}

bool operator==(const hiRECT_S& a, const hiRECT_S& b) {
    return a.s32X == b.s32X && a.s32Y == b.s32Y && a.u32Width == b.u32Width && a.u32Height == b.u32Height;
}

bool operator!=(const hiRECT_S& a, const hiRECT_S& b) {
    return !(a == b);
}

// Tells whether the two overlap. Far edges are exclusive, so rectangles that only touch do not:
// {0, 0, 10, 10} and {10, 0, 5, 5} give false. As an overloaded operator it evaluates both
// operands.
bool operator&&(const hiRECT_S& a, const hiRECT_S& b) {
    return a.s32X < Right(b) && b.s32X < Right(a) && a.s32Y < Bottom(b) && b.s32Y < Bottom(a);
}

hiRECT_S RectAndRect(hiRECT_S a, hiRECT_S b) {
    // Without this test, rectangles apart from each other would get far edges before their near
    // ones.
    if (!(a && b))
        return hiRECT_S{0, 0, 0, 0};
    return MakeRect(std::max(a.s32X, b.s32X), std::max(a.s32Y, b.s32Y), std::min(Right(a), Right(b)),
                    std::min(Bottom(a), Bottom(b)));
}

// The smallest rectangle around both, including any gap between them.
hiRECT_S RectOrRect(hiRECT_S a, hiRECT_S b) {
    return MakeRect(std::min(a.s32X, b.s32X), std::min(a.s32Y, b.s32Y), std::max(Right(a), Right(b)),
                    std::max(Bottom(a), Bottom(b)));
}

// Cuts what is left of a into at most four pieces that do not overlap: full-width strips above and
// below the intersection, and side pieces of its height. {0, 0, 10, 10} minus {2, 3, 4, 5} gives
// {0, 0, 10, 3}, {0, 3, 2, 5}, {6, 3, 4, 5} and {0, 8, 10, 2}.
std::vector<hiRECT_S> operator-(const hiRECT_S& a, const hiRECT_S& b) {
    std::vector<hiRECT_S> pieces;
    const hiRECT_S in = RectAndRect(a, b);
    if (in == a)
        return pieces;
    if (in == hiRECT_S{0, 0, 0, 0}) {
        pieces.push_back(a);
        return pieces;
    }
    if (a.s32Y < in.s32Y)
        pieces.push_back(MakeRect(a.s32X, a.s32Y, Right(a), in.s32Y));
    if (a.s32X < in.s32X)
        pieces.push_back(MakeRect(a.s32X, in.s32Y, in.s32X, Bottom(in)));
    if (Right(a) > Right(in))
        pieces.push_back(MakeRect(Right(in), in.s32Y, Right(a), Bottom(in)));
    if (Bottom(a) > Bottom(in))
        pieces.push_back(MakeRect(a.s32X, Bottom(in), Right(a), Bottom(a)));
    return pieces;
}

// Takes b out of each rectangle of the list, so several can be removed one after another.
std::vector<hiRECT_S> operator-(const std::vector<hiRECT_S>& l, const hiRECT_S& b) {
    std::vector<hiRECT_S> pieces;
    for (const hiRECT_S& e : l) {
        std::vector<hiRECT_S> part = e - b;
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    return pieces;
}

std::ostream& operator<<(std::ostream& os, const hiPOINT_S& p) {
    return os << "{" << p.s32X << ", " << p.s32Y << "}";
}

std::ostream& operator<<(std::ostream& os, const hiRECT_S& r) {
    return os << "{" << r.s32X << ", " << r.s32Y << ", " << r.u32Width << ", " << r.u32Height << "}";
}
