/*
 * Cuts an RTSP message into a map of upper-cased header names once, in the constructor, so that a
 * lookup only has to upper-case the name asked for; next to it stand thin wrappers of the common
 * Base64 coder.
 */
#include "tiny_rtsp_tick.h"

#include <cctype>

#include "Base64.h"

namespace {
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

tiny_rtsp_tick::tiny_rtsp_tick(const std::string& text) {
    size_t pos = 0;
    for (;;) {
        size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            m_values.emplace("RET", line);
        } else {
            // emplace keeps an entry that is there already: after "CSeq: 1" and "cseq: 2" the map
            // holds " 1" under "CSEQ".
            m_values.emplace(upper(line.substr(0, colon)), line.substr(colon + 1));
        }
    }
}

std::string tiny_rtsp_tick::get_values(const std::string& name) const {
    auto it = m_values.find(upper(name));
    return it == m_values.end() ? std::string() : it->second;
}

std::string tiny_base64::base64_enc(const void* data, size_t len) {
    return base64_encode(static_cast<const unsigned char*>(data), len);
}

std::string tiny_base64::base64_dec(const std::string& text) {
    std::string out = base64_decode(text);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}
