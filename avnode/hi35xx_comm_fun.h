// HI35xx helper layer of avnode: rectangle algebra on the platform's
// geometry records and thin wrappers over the media platform (system,
// decoder, scaler, capture, encoder, output, 2-D engines, display frame
// pools and write-back).
#pragma once

#include <ostream>
#include <vector>

#include "mpp.h"

// ---- Rectangle and point algebra -------------------------------------------
// A rectangle covers columns x .. x + width - 1 and rows y .. y + height - 1;
// its right and bottom edges (x + width, y + height) are exclusive. Edges are
// formed in 32-bit arithmetic and compared as signed numbers.

bool operator==(const hiSIZE_S& a, const hiSIZE_S& b);
bool operator!=(const hiSIZE_S& a, const hiSIZE_S& b);
bool operator==(const hiRECT_S& a, const hiRECT_S& b);
bool operator!=(const hiRECT_S& a, const hiRECT_S& b);

// True when the two rectangles share at least one pixel (touching edges do
// not count).
bool operator&&(const hiRECT_S& a, const hiRECT_S& b);

// Intersection, or {0, 0, 0, 0} when the rectangles do not overlap.
hiRECT_S RectAndRect(hiRECT_S a, hiRECT_S b);
// Smallest rectangle that holds both (empty rectangles count with their
// position).
hiRECT_S RectOrRect(hiRECT_S a, hiRECT_S b);

// a - b: disjoint rectangles covering exactly the pixels of a outside b, in
// the order top band, left strip, right strip, bottom band.
std::vector<hiRECT_S> operator-(const hiRECT_S& a, const hiRECT_S& b);
// The pieces of (each element of l) - b, concatenated in the order of l.
std::vector<hiRECT_S> operator-(const std::vector<hiRECT_S>& l, const hiRECT_S& b);

// "{x, y}" and "{x, y, width, height}".
std::ostream& operator<<(std::ostream& os, const hiPOINT_S& p);
std::ostream& operator<<(std::ostream& os, const hiRECT_S& r);
