// The Pelox line form: "{" header ";" item ";" ... "}". A ';' (or ',' inside
// a list item) separates only outside double quotes. This is the part of
// the parser that the control receive thread needs: the frame test and the
// split into items. The parser keeps no state and logs nothing.
#pragma once

#include <string>
#include <vector>

class Pelox {
public:
    // True when the text (trimmed of "\r\n\t " at both ends when trim is
    // set) has the frame of one Pelox line.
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
};
