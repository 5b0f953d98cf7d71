#include "log_mask.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "software_config.h"

namespace {

const char kMask[] = "***";

// Characters that end the user and host part of a URL. A password may
// hold ';', ',' or even '@', so the user part ends at the last '@' before
// the first of these.
bool EndsAuthority(char c) {
    return std::strchr("/?#\"'", c) != nullptr || std::isspace(static_cast<unsigned char>(c));
}

bool IsSecretName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.find("passw") != std::string::npos || name.find("pwd") != std::string::npos;
}

// Position just behind the JSON string that starts with the quote at pos
// (escapes honoured); npos when it is not closed.
size_t JsonStringEnd(const std::string& s, size_t pos) {
    for (size_t i = pos + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

}  // namespace

std::string MaskUrlCredentials(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos) break;
        size_t start = scheme + 3;
        size_t end = start;
        while (end < text.size() && !EndsAuthority(text[end])) ++end;
        size_t at = text.rfind('@', end == start ? start : end - 1);
        size_t colon = text.find(':', start);
        if (at == std::string::npos || at < start || colon >= at) {
            out.append(text, pos, end - pos);
            pos = end;
            continue;
        }
        out.append(text, pos, colon + 1 - pos);
        out.append(kMask);
        pos = at;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string MaskCommandText(const std::string& text) {
    std::string in = MaskUrlCredentials(text);
    std::string out;
    out.reserve(in.size());
    size_t pos = 0;
    while (pos < in.size()) {
        size_t q = in.find('"', pos);
        if (q == std::string::npos) break;
        size_t name_end = JsonStringEnd(in, q);
        if (name_end == std::string::npos) break;
        out.append(in, pos, name_end - pos);
        pos = name_end;
        std::string name = in.substr(q + 1, name_end - q - 2);
        size_t k = name_end;
        while (k < in.size() && std::isspace(static_cast<unsigned char>(in[k]))) ++k;
        if (k >= in.size() || in[k] != ':' || !IsSecretName(name)) continue;
        ++k;
        while (k < in.size() && std::isspace(static_cast<unsigned char>(in[k]))) ++k;
        if (k >= in.size() || in[k] != '"') continue;
        size_t value_end = JsonStringEnd(in, k);
        if (value_end == std::string::npos) value_end = in.size();
        out.append(in, pos, k + 1 - pos);
        out.append(kMask);
        out.push_back('"');
        pos = value_end;
    }
    out.append(in, pos, std::string::npos);
    return out;
}

std::string MaskSettingValue(int id, const std::string& value) {
    if (id == SoftwareConfig::kRtspPasswd || id == SoftwareConfig::kAstPasswd)
        return value.empty() ? value : std::string(kMask);
    return MaskUrlCredentials(value);
}
