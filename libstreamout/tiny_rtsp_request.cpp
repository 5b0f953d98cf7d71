/*
 * Splits the header text of one request into its request line and a table of header fields; names
 * are lowered both when stored and when looked up, which is what lets get_param ignore case.
 */
#include "tiny_rtsp_request.h"

#include <cctype>
#include <vector>

#include "tiny_util.h"

namespace {
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

bool tiny_rtsp_request::load(const std::string& text) {
    bool first = true;
    bool valid = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        // Without a further newline end is text.size(), so start moves past the size and the loop
        // ends.
        start = end + 1;
        if (line.empty()) continue;
        rm_lrln(line);
        if (first) {
            first = false;
            std::vector<std::string> parts;
            splite(line, " ", parts);
            valid = parts.size() == 3;
            if (valid) {
                method_ = parts[0];
                url_ = parts[1];
                version_ = parts[2];
            }
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // For "CSeq: 3" colon is 4 and value is 6, which stores "3" under "cseq"; a field with
        // nothing after its colon is stored as "".
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields_.insert(lower(line.substr(0, colon)),
                       value == std::string::npos ? std::string() : line.substr(value));
    }
    return valid;
}

std::string tiny_rtsp_request::get_param(const std::string& name) {
    std::string value;
    fields_.find(lower(name), value);
    return value;
}
