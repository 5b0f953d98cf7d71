// The Pelox line form: "{" header ";" item ";" ... "}". A ';' (or ',' inside
// a list item) separates only outside double quotes. The class tests,
// splits and builds such lines; it keeps no state and logs nothing, so one
// object may serve several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Pelox {
public:
    // The longest line taken: longer texts fail the format test (a layout
    // of every window of a wall stays far below it).
    static constexpr size_t kMaxLine = 16384;

    // True when the text (trimmed of "\r\n\t " at both ends when trim is
    // set) has the frame of one Pelox line and is at most kMaxLine long.
    bool CheckPeloxFormat(const std::string& text, bool trim) const;
    // The items of a line, header first; empty when a piece breaks the
    // quote rule. A text without the frame is split whole.
    std::vector<std::string> GetPeloxItems(const std::string& text) const;
    // The values of a list item split at ','; empty when a piece breaks the quote rule.
    std::vector<std::string> GetPeloxValues(const std::string& item) const;
    // True when the text holds a ',' outside quotes that is neither its
    // first nor its last character (only the first such ',' is looked at).
    bool isArray(const std::string& text) const;
    // Quote-aware split; false when a piece breaks the quote rule (the
    // pieces appended so far stay in the list).
    bool SplitStringPelox(const std::string& text, std::vector<std::string>& out,
                          const std::string& delimiter) const;
    // Plain split: pieces between delimiters, empty ones kept, no empty
    // last piece for a text ending in the delimiter, nothing for "". Always true.
    bool SplitString(const std::string& text, std::vector<std::string>& out,
                     const std::string& delimiter) const;

    // Builders. They add no quotes or escapes: a value holding ';', ',' or
    // a quote changes the meaning of the line.
    // Frames the line with braces unless it already has the frame.
    void CreatePeloxStr(std::string& line) const;
    // Appends ";" and the value (the value alone to an empty line).
    void AddItem(std::string& line, const std::string& value) const;
    void AddItem(std::string& line, int32_t value) const;
    void AddItem(std::string& line, uint32_t value) const;
    void AddItem(std::string& line, double value) const;
    // Appends "," and the value (the value alone to an empty item).
    void AddValueToItem(std::string& item, const std::string& value) const;
    void AddValueToItem(std::string& item, int32_t value) const;
    void AddValueToItem(std::string& item, uint32_t value) const;
    void AddValueToItem(std::string& item, double value) const;
    // Replaces item `index` of a framed line and rebuilds it; false (line
    // unchanged) without the frame or for an index beyond the items.
    bool ReplaceItem(std::string& line, uint32_t index, const std::string& value) const;
    bool ReplaceItem(std::string& line, uint32_t index, int32_t value) const;
    bool ReplaceItem(std::string& line, uint32_t index, uint32_t value) const;
    bool ReplaceItem(std::string& line, uint32_t index, double value) const;

    // "2.0.3".
    const char* GetVersion() const;

    // Numbers in texts: decimal, doubles in %g form.
    static std::string NumText(int32_t value);
    static std::string NumText(uint32_t value);
    static std::string NumText(double value);
};

// The number at the start of the text, or -1 when the text is empty, starts
// with neither a digit nor '-', or is a '-' not followed by a digit. What
// follows the number is ignored ("12abc" gives 12).
template <typename T>
T str2num(const std::string& text);
template <>
double str2num<double>(const std::string& text);
template <>
int64_t str2num<int64_t>(const std::string& text);
