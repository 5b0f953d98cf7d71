// Rectangle and point algebra: worked examples, edge cases and a brute-force
// pixel property test of the difference.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "hi35xx_comm_fun.h"

namespace {

using Rects = std::vector<hiRECT_S>;

// The origin is signed and the size unsigned, in the field order of hiRECT_S, so a rectangle may
// start left of or above zero but has no negative extent.
hiRECT_S R(int x, int y, unsigned w, unsigned h) {
    return hiRECT_S{x, y, w, h};
}

// The tests compare rectangles as text so that a failure shows both values. They therefore depend
// on operator<<, whose format the Printing test pins down.
std::string Str(const hiRECT_S& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

// Items follow each other without a separator, and an empty list gives "[]". Comparing two such
// strings checks the order of the pieces too.
std::string Str(const Rects& l) {
    std::string s = "[";
    for (const hiRECT_S& r : l)
        s += Str(r);
    return s + "]";
}

TEST(RectAlgebra, EqualityOfSizesAndRectangles) {
    EXPECT_TRUE((hiSIZE_S{1920, 1080} == hiSIZE_S{1920, 1080}));
    EXPECT_TRUE((hiSIZE_S{1920, 1080} != hiSIZE_S{1920, 1088}));
    EXPECT_FALSE((hiSIZE_S{1, 2} != hiSIZE_S{1, 2}));
    EXPECT_TRUE(R(1, 2, 3, 4) == R(1, 2, 3, 4));
    // Each rectangle differs from {1, 2, 3, 4} in a single field, so a comparison that ignored one
    // field would fail here.
    for (const hiRECT_S& other : {R(0, 2, 3, 4), R(1, 0, 3, 4), R(1, 2, 0, 4), R(1, 2, 3, 0)}) {
        EXPECT_TRUE(R(1, 2, 3, 4) != other) << Str(other);
        EXPECT_FALSE(R(1, 2, 3, 4) == other) << Str(other);
    }
}

// `overlap` is the expected value of the overloaded a && b, `in` that of RectAndRect, which is all
// zero without an overlap.
struct AndCase {
    hiRECT_S a, b;
    bool overlap;
    hiRECT_S in;
};

TEST(RectAlgebra, OverlapAndIntersection) {
    // In the last row a ends at x = -5 and y = -5 and b starts at (-7, -8), which leaves 2 columns
    // and 3 rows.
    const AndCase cases[] = {
        {R(0, 0, 10, 10), R(10, 0, 10, 10), false, R(0, 0, 0, 0)},       // shared edge only
        {R(0, 0, 10, 10), R(10, 10, 5, 5), false, R(0, 0, 0, 0)},        // shared corner only
        {R(0, 0, 100, 100), R(20, 30, 40, 50), true, R(20, 30, 40, 50)},  // b inside a
        {R(5, 5, 10, 10), R(5, 5, 10, 10), true, R(5, 5, 10, 10)},        // identical
        {R(-100, 0, 200, 100), R(0, 0, 1920, 1080), true, R(0, 0, 100, 100)},
        {R(10, 10, 0, 5), R(0, 0, 100, 100), true, R(10, 10, 0, 5)},      // zero width inside
        {R(10, 10, 0, 5), R(500, 500, 10, 10), false, R(0, 0, 0, 0)},
        {R(-10, -10, 5, 5), R(-7, -8, 10, 10), true, R(-7, -8, 2, 3)},
    };
    for (const AndCase& c : cases) {
        EXPECT_EQ(c.a && c.b, c.overlap) << Str(c.a) << " " << Str(c.b);
        EXPECT_EQ(c.b && c.a, c.overlap) << Str(c.a) << " " << Str(c.b);
        EXPECT_EQ(Str(RectAndRect(c.a, c.b)), Str(c.in)) << Str(c.a) << " " << Str(c.b);
    }
}

// The union is the bounding box: the second pair spans x from -5 to 5 and y from -20 to 20, hence
// 10 by 40.
TEST(RectAlgebra, UnionCountsEmptyRectanglesWithTheirPosition) {
    EXPECT_EQ(Str(RectOrRect(R(0, 0, 10, 10), R(100, 100, 0, 0))), "{0, 0, 100, 100}");
    EXPECT_EQ(Str(RectOrRect(R(-5, 10, 10, 10), R(0, -20, 5, 5))), "{-5, -20, 10, 40}");
}

struct DiffCase {
    hiRECT_S a, b;
    Rects expect;
};

TEST(RectAlgebra, DifferenceKeepsThePieceOrder) {
    // The top and bottom bands take the full width of a, the side strips only the rows shared with
    // b; pieces without area are left out. An empty a far from b comes back unchanged, except the
    // all-zero rectangle, which gives no piece.
    const DiffCase cases[] = {
        // worked example: top band, left strip, right strip, bottom band
        {R(0, 0, 100, 100), R(20, 30, 40, 50),
         {R(0, 0, 100, 30), R(0, 30, 20, 50), R(60, 30, 40, 50), R(0, 80, 100, 20)}},
        {R(0, 0, 10, 10), R(10, 0, 10, 10), {R(0, 0, 10, 10)}},                       // touching: a
        {R(3, 4, 10, 10), R(3, 4, 10, 10), {}},                                       // a - a
        {R(0, 0, 100, 100), R(0, 0, 50, 50), {R(50, 0, 50, 50), R(0, 50, 100, 50)}},  // top-left
        {R(10, 10, 10, 10), R(0, 0, 100, 100), {}},                                   // b covers a
        {R(10, 10, 0, 5), R(0, 0, 100, 100), {}},                                     // empty inside
        {R(10, 10, 0, 5), R(500, 500, 10, 10), {R(10, 10, 0, 5)}},                    // empty far
        {R(0, 0, 0, 0), R(-5, -5, 10, 10), {}},
        {R(0, 0, 0, 0), R(50, 50, 10, 10), {}},
        {R(-100, 0, 200, 100), R(0, 0, 1920, 1080), {R(-100, 0, 100, 100)}},          // left only
    };
    for (const DiffCase& c : cases)
        EXPECT_EQ(Str(c.a - c.b), Str(c.expect)) << Str(c.a) << " - " << Str(c.b);
}

// The expected list is built with the single-rectangle difference, so this checks only the
// joining: two rectangles are cut by b and the third, far away, stays whole.
TEST(RectAlgebra, ListDifferenceConcatenatesInListOrder) {
    const Rects l = {R(0, 0, 100, 100), R(200, 0, 100, 100), R(1000, 1000, 5, 5)};
    const hiRECT_S b = R(50, 50, 200, 20);
    Rects expect = l[0] - b;
    for (const hiRECT_S& r : l[1] - b)
        expect.push_back(r);
    expect.push_back(l[2]);
    EXPECT_EQ(Str(l - b), Str(expect));
    EXPECT_EQ(Str(Rects{} - b), "[]");
}

TEST(RectAlgebra, Printing) {
    std::ostringstream os;
    os << R(-5, 7, 640, 360);
    EXPECT_EQ(os.str(), "{-5, 7, 640, 360}");
    std::ostringstream pt;
    pt << hiPOINT_S{-3, 12} << hiPOINT_S{0, 0};
    EXPECT_EQ(pt.str(), "{-3, 12}{0, 0}");
    EXPECT_EQ(Str(R(0, 0, 1920, 1080)), "{0, 0, 1920, 1080}");
}

// Right and bottom edges are exclusive: x = -5 with width 3 covers -5, -4 and -3. Without the
// casts the sum would be unsigned and negative coordinates would compare wrongly.
bool Covers(const hiRECT_S& r, int x, int y) {
    return x >= r.s32X && x < r.s32X + static_cast<int>(r.u32Width) && y >= r.s32Y &&
           y < r.s32Y + static_cast<int>(r.u32Height);
}

// For many random pairs on a small signed grid, every pixel of a outside b
// lies in exactly one piece, no other pixel lies in any piece, and there are
// at most four pieces.
TEST(RectAlgebra, DifferenceCoversExactlyAMinusB) {
    std::mt19937 rng(20240611);
    // The farthest pixel a rectangle can cover is 12 + 14 - 1 = 25, so the scan from -14 to 29
    // sees every piece with a margin. Size 0 brings in empty rectangles.
    std::uniform_int_distribution<int> pos(-12, 12), size(0, 14);
    for (int iter = 0; iter < 20000; ++iter) {
        const hiRECT_S a = R(pos(rng), pos(rng), size(rng), size(rng));
        const hiRECT_S b = R(pos(rng), pos(rng), size(rng), size(rng));
        const Rects pieces = a - b;
        ASSERT_LE(pieces.size(), 4u);
        for (int y = -14; y < 30; ++y) {
            for (int x = -14; x < 30; ++x) {
                // Hits are counted, not just noted, so that two overlapping pieces show up as 2.
                int hits = 0;
                for (const hiRECT_S& p : pieces)
                    hits += Covers(p, x, y) ? 1 : 0;
                const int want = (Covers(a, x, y) && !Covers(b, x, y)) ? 1 : 0;
                ASSERT_EQ(hits, want) << Str(a) << " - " << Str(b) << " = " << Str(pieces) << " at " << x
                                      << "," << y;
            }
        }
        // The overlap test agrees with the pixels.
        bool shared = false;
        for (int y = -14; y < 30 && !shared; ++y) {
            for (int x = -14; x < 30 && !shared; ++x)
                shared = Covers(a, x, y) && Covers(b, x, y);
        }
        // Empty rectangles are left out because a && b can be true for one lying inside the other,
        // although they share no pixel.
        if (a.u32Width && a.u32Height && b.u32Width && b.u32Height) {
            ASSERT_EQ(a && b, shared) << Str(a) << " " << Str(b);
        }
    }
}

}  // namespace
