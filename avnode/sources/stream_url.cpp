// StreamUrl: the parts of a received stream's url.
#include "stream_url.h"

#include <cstdlib>

namespace {

// A decimal number at `pos` (blanks before it skipped); false when none.
bool ReadNumber(const std::string& s, size_t& pos, long& out) {
    const char* begin = s.c_str() + pos;
    char* end = nullptr;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    out = v;
    // Moves past blanks, sign and digits, so the caller can test the character right behind the
    // number. On failure neither pos nor out changes.
    pos += static_cast<size_t>(end - begin);
    return true;
}

}  // namespace

StreamUrl StreamUrl::Parse(const std::string& url) {
    StreamUrl u;
    u.text = url;
    const size_t scheme_end = url.find_first_of(":/");
    u.scheme = url.substr(0, scheme_end);
    // Without ':' or '/' the scheme is the whole text, and this comparison at its end fails.
    if (u.scheme.empty() || url.compare(u.scheme.size(), 3, "://") != 0) return u;
    // Three for "://": with the scheme "rtp" the host begins at index 6.
    const size_t host_begin = u.scheme.size() + 3;
    const size_t host_end = url.find(':', host_begin);
    u.host = url.substr(host_begin, host_end == std::string::npos ? std::string::npos : host_end - host_begin);
    if (u.host.empty()) return u;
    if (host_end == std::string::npos) return u;
    size_t pos = host_end + 1;
    long port = 0;
    if (!ReadNumber(url, pos, port)) return u;
    u.port = static_cast<int>(port);
    if (pos >= url.size() || url[pos] != '@') return u;
    ++pos;
    long length = 0;
    if (ReadNumber(url, pos, length)) u.length = length;
    return u;
}

// Works on a copy whose text stays the full url. A cut scheme also clears the host, while a cut
// host keeps its first host_max characters and loses port and length.
StreamUrl StreamUrl::Within(size_t scheme_max, size_t host_max) const {
    StreamUrl u = *this;
    if (u.scheme.size() > scheme_max) {
        u.scheme.resize(scheme_max);
        u.host.clear();
        u.port = 0;
        u.length = 0;
    } else if (u.host.size() > host_max) {
        u.host.resize(host_max);
        u.port = 0;
        u.length = 0;
    }
    return u;
}
