/*
 * Splits a control line into items and an item into values, with ';' and ',' counting only outside
 * double quotes. Both splits run through SplitStringPelox, which tells whether a position is
 * quoted from the parity of the quote characters before it. A list item keeps its quotes in the
 * first split, so that GetPeloxValues can still split it correctly in the second.
 */
#include "Pelox.h"

#include <algorithm>

namespace {

const char kBlanks[] = "\r\n\t ";

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Counts in the half-open range [from, to); an odd result means that position to lies inside
// quotes. There is no escape for a quote character.
size_t CountQuotes(const std::string& text, size_t from, size_t to) {
    return static_cast<size_t>(std::count(text.begin() + from, text.begin() + to, '"'));
}

}  // namespace

bool Pelox::CheckPeloxFormat(const std::string& text, bool trim) const {
    std::string s = trim ? Trim(text) : text;
    if (s.empty() || s[0] != '{') return false;
    // Every further '{' must stand inside quotes.
    for (size_t i = s.find('{', 1); i != std::string::npos; i = s.find('{', i + 1)) {
        if (CountQuotes(s, 1, i) % 2 == 0) return false;
    }
    // The first '}' outside quotes must be the last character.
    for (size_t i = s.find('}'); i != std::string::npos; i = s.find('}', i + 1)) {
        if (CountQuotes(s, 0, i) % 2 == 0) return i == s.size() - 1;
    }
    return false;
}

bool Pelox::isArray(const std::string& text) const {
    for (size_t i = text.find(','); i != std::string::npos; i = text.find(',', i + 1)) {
        // The first unquoted ',' settles it: a,b gives true, while ,a,b gives false because that
        // comma is at index 0.
        if (CountQuotes(text, 0, i) % 2 == 0) return i != 0 && i != text.size() - 1;
    }
    return false;
}

bool Pelox::SplitStringPelox(const std::string& text, std::vector<std::string>& out,
                             const std::string& delimiter) const {
    // Trims a piece and applies the quote rule; false when it is broken.
    auto take = [&](const std::string& raw) {
        std::string piece = Trim(raw);
        if (!isArray(piece) && !piece.empty()) {
            bool begins = piece.front() == '"';
            bool ends = piece.back() == '"';
            size_t last_quote = piece.rfind('"');
            if (begins && last_quote != piece.size() - 1) return false;
            if (ends && !begins) return false;
            if (!begins && !ends && last_quote != std::string::npos) return false;
            if (begins) {
                piece.erase(0, 1);
                // A piece that is a single quote is empty after the erase, so back() must not be
                // called on it.
                if (!piece.empty() && piece.back() == '"') piece.pop_back();
            }
        }
        out.push_back(piece);
        return true;
    };

    if (text.find(delimiter) == std::string::npos) return text.empty() ? true : take(text);
    size_t start = 0;
    while (start < text.size()) {
        size_t d = text.find(delimiter, start);
        // In "a;b";c the ';' at index 2 has one quote before it and is passed over; the one at
        // index 5 has two and splits.
        while (d != std::string::npos && CountQuotes(text, start, d) % 2 != 0)
            d = text.find(delimiter, d + delimiter.size());
        if (d == std::string::npos) return take(text.substr(start));
        if (!take(text.substr(start, d - start))) return false;
        start = d + delimiter.size();
    }
    return true;  // the text ended with the delimiter: no empty last piece
}

std::vector<std::string> Pelox::GetPeloxItems(const std::string& text) const {
    std::string s = Trim(text);
    // Takes off the braces, so {h;1} becomes h;1 before the split.
    if (CheckPeloxFormat(s, false)) s = s.substr(1, s.size() - 2);
    std::vector<std::string> items;
    if (!SplitStringPelox(s, items, ";")) items.clear();
    return items;
}

std::vector<std::string> Pelox::GetPeloxValues(const std::string& item) const {
    std::vector<std::string> values;
    if (!SplitStringPelox(item, values, ",")) values.clear();
    return values;
}
