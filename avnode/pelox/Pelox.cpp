/*
 * Tests, splits and builds brace-framed text lines whose separators count only outside double
 * quotes. Reading goes from CheckPeloxFormat through GetPeloxItems, which drops the frame, to
 * GetPeloxValues for an item that is itself a list; both getters rely on SplitStringPelox.
 * Building runs the other way: AddValueToItem fills an item, AddItem fills the line, and
 * CreatePeloxStr comes last to put the braces round it. The methods share no state; numbers leave
 * through NumText and come back through str2num.
 */
#include "Pelox.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

const char kBlanks[] = "\r\n\t ";

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(kBlanks);
    // Text made of blanks alone ends here; substr with npos as its start would throw.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Counts over the half-open range [from, to), so two ranges that meet at an edge count no quote
// twice.
size_t CountQuotes(const std::string& text, size_t from, size_t to) {
    return static_cast<size_t>(std::count(text.begin() + from, text.begin() + to, '"'));
}

void Append(std::string& text, const char* separator, const std::string& value) {
    if (!text.empty()) text += separator;
    text += value;
}

}  // namespace

bool Pelox::CheckPeloxFormat(const std::string& text, bool trim) const {
    // The length is tested before trimming, so blanks at the ends count towards kMaxLine.
    if (text.size() > kMaxLine) return false;
    std::string s = trim ? Trim(text) : text;
    if (s.empty() || s[0] != '{') return false;
    // One pass with the quote parity of the prefix: every further '{' must
    // stand inside quotes, and the first '}' outside quotes must be the last
    // character.
    bool inside = false;
    // Starts behind the opening brace. {a;"}"} passes because the quoted '}' is passed over; {a}b
    // fails because its '}' stands at index 2 of 4 characters.
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            inside = !inside;
        } else if (c == '{' && !inside) {
            return false;
        } else if (c == '}' && !inside) {
            return i == s.size() - 1;
        }
    }
    // Reached by a lone "{", by a line without '}' and by an open quote that hides the '}', as in
    // {a;"b}.
    return false;
}

bool Pelox::isArray(const std::string& text) const {
    bool inside = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            inside = !inside;
        } else if (text[i] == ',' && !inside) {
            return i != 0 && i != text.size() - 1;
        }
    }
    return false;
}

bool Pelox::SplitStringPelox(const std::string& text, std::vector<std::string>& out,
                             const std::string& delimiter) const {
    // Trims a piece and applies the quote rule; false when it is broken.
    auto take = [&](const std::string& raw) {
        std::string piece = Trim(raw);
        // A list keeps its quotes here, since its values are still to be split at ',': x,"a;b"
        // stays whole and GetPeloxValues later gives x and a;b. A piece quoted as a whole, such as
        // "a,b", is no list and loses its quotes below.
        if (!isArray(piece) && !piece.empty()) {
            bool begins = piece.front() == '"';
            bool ends = piece.back() == '"';
            size_t last_quote = piece.rfind('"');
            // Refuses text behind the closing quote, as in "a"b. The next two tests refuse a quote
            // that only ends the piece (ab") and one that stands only in its middle (a"b).
            if (begins && last_quote != piece.size() - 1) return false;
            if (ends && !begins) return false;
            if (!begins && !ends && last_quote != std::string::npos) return false;
            if (begins) {
                piece.erase(0, 1);
                // A piece that was one lone quote is empty by now, and back() on an empty string
                // is undefined.
                if (!piece.empty() && piece.back() == '"') piece.pop_back();
            }
        }
        out.push_back(piece);
        return true;
    };

    if (delimiter.empty() || text.find(delimiter) == std::string::npos)
        return text.empty() ? true : take(text);
    size_t start = 0;
    while (start < text.size()) {
        // The next delimiter with an even number of quotes since the start
        // of the piece, counted as the search moves on (one pass).
        size_t d = text.find(delimiter, start);
        size_t counted = start;
        size_t quotes = 0;
        // In a;"b;c";d the second piece starts at 2. The ';' at 4 has one quote before it and is
        // passed over; the ';' at 7 brings the count to two and ends the piece "b;c".
        while (d != std::string::npos) {
            quotes += CountQuotes(text, counted, d);
            counted = d;
            if (quotes % 2 == 0) break;
            d = text.find(delimiter, d + delimiter.size());
        }
        // What is left has no separator outside quotes and becomes the last piece. For a;"b;c that
        // is "b;c with its quote still open, which take refuses.
        if (d == std::string::npos) return take(text.substr(start));
        if (!take(text.substr(start, d - start))) return false;
        start = d + delimiter.size();
    }
    return true;  // the text ended with the delimiter: no empty last piece
}

bool Pelox::SplitString(const std::string& text, std::vector<std::string>& out,
                        const std::string& delimiter) const {
    if (text.empty()) return true;
    if (delimiter.empty()) {
        out.push_back(text);
        return true;
    }
    size_t start = 0;
    for (size_t d = text.find(delimiter); d != std::string::npos; d = text.find(delimiter, start)) {
        out.push_back(text.substr(start, d - start));
        start = d + delimiter.size();
    }
    // "a;;b;" gives a, an empty piece and b: start has then reached the end of the text, so
    // nothing more is added.
    if (start < text.size()) out.push_back(text.substr(start));
    return true;
}

std::vector<std::string> Pelox::GetPeloxItems(const std::string& text) const {
    std::string s = Trim(text);
    if (CheckPeloxFormat(s, false)) s = s.substr(1, s.size() - 2);
    std::vector<std::string> items;
    // A failed split leaves the pieces before the broken one in the list. They are dropped so that
    // half a line is not taken for a whole one.
    if (!SplitStringPelox(s, items, ";")) items.clear();
    return items;
}

std::vector<std::string> Pelox::GetPeloxValues(const std::string& item) const {
    std::vector<std::string> values;
    if (!SplitStringPelox(item, values, ",")) values.clear();
    return values;
}

std::string Pelox::NumText(int32_t value) { return std::to_string(value); }
std::string Pelox::NumText(uint32_t value) { return std::to_string(value); }
std::string Pelox::NumText(double value) {
    char buf[64];
    // %g keeps six significant digits: 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
    snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

void Pelox::CreatePeloxStr(std::string& line) const {
    if (!CheckPeloxFormat(line, true)) line = "{" + line + "}";
}

void Pelox::AddItem(std::string& line, const std::string& value) const { Append(line, ";", value); }
void Pelox::AddItem(std::string& line, int32_t value) const { Append(line, ";", NumText(value)); }
void Pelox::AddItem(std::string& line, uint32_t value) const { Append(line, ";", NumText(value)); }
void Pelox::AddItem(std::string& line, double value) const { Append(line, ";", NumText(value)); }

void Pelox::AddValueToItem(std::string& item, const std::string& value) const { Append(item, ",", value); }
void Pelox::AddValueToItem(std::string& item, int32_t value) const { Append(item, ",", NumText(value)); }
void Pelox::AddValueToItem(std::string& item, uint32_t value) const { Append(item, ",", NumText(value)); }
void Pelox::AddValueToItem(std::string& item, double value) const { Append(item, ",", NumText(value)); }

bool Pelox::ReplaceItem(std::string& line, uint32_t index, const std::string& value) const {
    if (!CheckPeloxFormat(line, true)) return false;
    std::vector<std::string> items = GetPeloxItems(line);
    // Index 0 is the header, so it can be replaced too.
    if (index >= items.size()) return false;
    items[index] = value;
    // The items are copies without the frame, so the line can be rebuilt from nothing: {A;1;2}
    // with index 1 and value 9 becomes A;9;2 and then {A;9;2}.
    line.clear();
    for (const std::string& item : items) AddItem(line, item);
    CreatePeloxStr(line);
    return true;
}
bool Pelox::ReplaceItem(std::string& line, uint32_t index, int32_t value) const {
    return ReplaceItem(line, index, NumText(value));
}
bool Pelox::ReplaceItem(std::string& line, uint32_t index, uint32_t value) const {
    return ReplaceItem(line, index, NumText(value));
}
bool Pelox::ReplaceItem(std::string& line, uint32_t index, double value) const {
    return ReplaceItem(line, index, NumText(value));
}

const char* Pelox::GetVersion() const {
    // Made once (thread-safe static initialisation), the same text for every caller.
    static const std::string version = [] {
        char buf[16];
        snprintf(buf, sizeof buf, "%i.%i.%i", 2, 0, 3);
        return std::string(buf);
    }();
    // The pointer stays valid after the call because the string is static and is not changed
    // again.
    return version.c_str();
}

namespace {

bool NumberStarts(const std::string& text) {
    if (text.empty()) return false;
    // The cast matters: isdigit is undefined for a negative char other than EOF.
    if (isdigit(static_cast<unsigned char>(text[0]))) return true;
    return text[0] == '-' && text.size() >= 2 && isdigit(static_cast<unsigned char>(text[1]));
}

template <typename T>
T ReadNumber(const std::string& text) {
    // A caller cannot tell this -1 from the text "-1". Leading blanks, '+' and '.' end here too,
    // so ".5" gives -1.
    if (!NumberStarts(text)) return -1;
    std::istringstream in(text);
    // The type decides where reading stops: "1.5" gives 1 as int64_t and 1.5 as double. A whole
    // number beyond int64_t gives the nearest limit of the type.
    T value = 0;
    in >> value;
    return value;
}

}  // namespace

template <>
double str2num<double>(const std::string& text) {
    return ReadNumber<double>(text);
}

template <>
int64_t str2num<int64_t>(const std::string& text) {
    return ReadNumber<int64_t>(text);
}
