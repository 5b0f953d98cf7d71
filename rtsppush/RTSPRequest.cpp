/*
 * Turns the raw bytes of an RTSP connection into requests and takes apart the header values that
 * the server acts on. parseRTSPRequest looks at the start of the buffer and keeps nothing between
 * calls, so the caller passes the same bytes again, with more appended, while the result is
 * Incomplete, and drops `consumed` bytes once it is Complete. The Transport, Digest and Session
 * parsers then work on header text of the parsed request. digestResponse computes the answer a
 * Digest client should have sent, and digestUriNamesRequest checks that this answer was meant for
 * the resource requested.
 */
#include "RTSPRequest.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "our_md5.h"

namespace rtsppush {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    }
    return true;
}

// Reads "5000-5001" as 5000 and 5001, and a lone "5000" as the same pair, since the second number
// defaults to the first plus one. On false, a and b may already be set, so callers use them after
// true alone.
bool parsePortPair(const std::string& v, int& a, int& b) {
    char* end = nullptr;
    long x = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || x < 0 || x > 65535) return false;
    a = static_cast<int>(x);
    b = a + 1;
    if (*end == '-') {
        const char* p = end + 1;
        long y = std::strtol(p, &end, 10);
        if (end == p || y < 0 || y > 65535) return false;
        b = static_cast<int>(y);
    }
    return true;
}

std::string md5Hex(const std::string& s) {
    char out[OUR_MD5_HEX_LEN];
    our_MD5Data(s.data(), s.size(), out);
    return out;
}

}  // namespace

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string RTSPRequest::header(const char* name) const {
    for (const auto& h : headers) {
        if (equalsNoCase(h.first, name)) return h.second;
    }
    return "";
}

bool RTSPRequest::hasHeader(const char* name) const {
    for (const auto& h : headers) {
        if (equalsNoCase(h.first, name)) return true;
    }
    return false;
}

ParseStatus parseRTSPRequest(const char* data, size_t size, RTSPRequest& out, size_t& consumed) {
    out = RTSPRequest();
    consumed = 0;
    // The end of the header block; a lone LF ending lines is accepted too.
    size_t limit = std::min(size, kMaxRequestHeaderBytes);
    size_t headEnd = std::string::npos, bodyStart = 0;
    // A blank line shows up as LF LF or CR LF CR LF. headEnd leaves out the line end before it,
    // bodyStart is the first byte after it, and the scan stops at the bound on header bytes
    // however much has arrived.
    for (size_t i = 0; i + 1 < limit; ++i) {
        if (data[i] == '\n' && data[i + 1] == '\n') {
            headEnd = i;
            bodyStart = i + 2;
            break;
        }
        if (i + 3 < limit && data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
            headEnd = i;
            bodyStart = i + 4;
            break;
        }
    }
    std::string head(data, headEnd == std::string::npos ? limit : headEnd);
    // Lines of what arrived (also for the CSeq of an error reply).
    std::vector<std::string> lines;
    // <= rather than <, so that even an empty head gives one line and lines[0] below exists.
    for (size_t p = 0; p <= head.size();) {
        size_t e = head.find('\n', p);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(p, e - p);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        p = e + 1;
    }
    auto fillHeaders = [&](size_t upTo) {
        for (size_t i = 1; i < upTo && i < lines.size(); ++i) {
            size_t colon = lines[i].find(':');
            if (colon == std::string::npos || colon == 0) continue;
            if (out.headers.size() >= kMaxHeaderLines) break;
            out.headers.emplace_back(trim(lines[i].substr(0, colon)), trim(lines[i].substr(colon + 1)));
        }
    };
    if (headEnd == std::string::npos) {
        if (size >= kMaxRequestHeaderBytes) {
            // The last line may be cut off by the bound, so it is left out; the complete ones
            // before it can still yield a CSeq.
            fillHeaders(lines.size() > 1 ? lines.size() - 1 : 0);
            return ParseStatus::TooLarge;
        }
        // A request line that cannot begin an RTSP request is refused early.
        size_t firstEnd = head.find('\n');
        // Judged once the first line is complete, or once more than 1024 + 64 = 1088 bytes came
        // without a line end, so that a peer speaking something else is not waited for up to the
        // full header bound.
        if (firstEnd != std::string::npos || head.size() > kMaxUrlBytes + 64) {
            std::string first = lines[0];
            size_t sp = first.find(' ');
            if (sp == std::string::npos || !isToken(first.substr(0, sp))) return ParseStatus::Bad;
        }
        return ParseStatus::Incomplete;
    }
    // Request line: METHOD SP URL SP RTSP/1.0
    const std::string& first = lines[0];
    size_t sp1 = first.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : first.find(' ', sp1 + 1);
    // Before the checks, so that a refused request still carries its CSeq to the error reply.
    fillHeaders(lines.size());
    if (lines.size() - 1 > kMaxHeaderLines) return ParseStatus::TooLarge;
    if (sp1 == std::string::npos || sp2 == std::string::npos) return ParseStatus::Bad;
    out.method = first.substr(0, sp1);
    out.url = first.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = trim(first.substr(sp2 + 1));
    if (!isToken(out.method) || out.url.empty() || out.version.compare(0, 5, "RTSP/") != 0) return ParseStatus::Bad;
    if (out.url.size() > kMaxUrlBytes) return ParseStatus::TooLarge;
    size_t bodyLen = 0;
    std::string cl = out.header("Content-Length");
    // Without the header the body is empty. "12" gives 12, "12x" and "-1" are Bad, and a number
    // too big for long comes back from strtol as its largest value and so ends as TooLarge.
    if (!cl.empty()) {
        char* end = nullptr;
        long v = std::strtol(cl.c_str(), &end, 10);
        if (end == cl.c_str() || *end != '\0' || v < 0) return ParseStatus::Bad;
        if (static_cast<unsigned long>(v) > kMaxRequestBodyBytes) return ParseStatus::TooLarge;
        bodyLen = static_cast<size_t>(v);
    }
    if (size < bodyStart + bodyLen) return ParseStatus::Incomplete;
    out.body.assign(data + bodyStart, bodyLen);
    consumed = bodyStart + bodyLen;
    return ParseStatus::Complete;
}

std::string urlPath(const std::string& url) {
    std::string path = url;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);
    if (path == "*") return "";
    while (!path.empty() && path[0] == '/') path.erase(0, 1);
    return path;
}

// Each comma-separated choice is read into a fresh TransportSpec, so nothing carries over from a
// rejected one, and out is written just for the choice taken. Unknown parameters are skipped.
bool parseTransportHeader(const std::string& value, TransportSpec& out) {
    size_t p = 0;
    while (p <= value.size()) {
        size_t comma = value.find(',', p);
        if (comma == std::string::npos) comma = value.size();
        std::string spec = value.substr(p, comma - p);
        p = comma + 1;
        TransportSpec t;
        bool rtp = false;
        size_t q = 0;
        bool firstPart = true;
        while (q <= spec.size()) {
            size_t semi = spec.find(';', q);
            if (semi == std::string::npos) semi = spec.size();
            std::string part = trim(spec.substr(q, semi - q));
            q = semi + 1;
            if (firstPart) {
                firstPart = false;
                if (equalsNoCase(part, "RTP/AVP") || equalsNoCase(part, "RTP/AVP/UDP")) {
                    rtp = true;
                } else if (equalsNoCase(part, "RTP/AVP/TCP")) {
                    rtp = true;
                    t.tcp = true;
                }
                continue;
            }
            int a = 0, b = 0;
            if (equalsNoCase(part, "multicast")) {
                t.multicast = true;
            } else if (part.compare(0, 12, "client_port=") == 0) {
                if (parsePortPair(part.substr(12), a, b)) {
                    t.clientRTPPort = static_cast<uint16_t>(a);
                    t.clientRTCPPort = static_cast<uint16_t>(b);
                }
            } else if (part.compare(0, 12, "interleaved=") == 0) {
                // A channel is one byte on the wire, hence 255. "interleaved=255" would pair with
                // 256 and is ignored, leaving both at -1 for the server to choose.
                if (parsePortPair(part.substr(12), a, b) && a <= 255 && b <= 255) {
                    t.rtpChannel = a;
                    t.rtcpChannel = b;
                }
            }
        }
        if (!rtp || t.multicast) continue;
        if (!t.tcp && t.clientRTPPort == 0) continue;
        out = t;
        return true;
    }
    return false;
}

bool parseDigestAuthorization(const std::string& value, DigestCredentials& out) {
    out = DigestCredentials();
    std::string v = trim(value);
    // The scheme word needs a blank after it, so "DigestX" does not pass; since trim removed
    // trailing blanks, a bare "Digest" is too short.
    if (v.size() < 7 || strncasecmp(v.c_str(), "Digest", 6) != 0 || (v[6] != ' ' && v[6] != '\t')) return false;
    size_t p = 7;
    while (p < v.size()) {
        while (p < v.size() && (v[p] == ' ' || v[p] == '\t' || v[p] == ',')) ++p;
        size_t eq = v.find('=', p);
        if (eq == std::string::npos) break;
        std::string key = trim(v.substr(p, eq - p));
        std::string val;
        p = eq + 1;
        // A quoted value runs to its closing quote, so commas and equals signs inside it, as in a
        // uri, stay part of it. Without a closing quote the header is refused.
        if (p < v.size() && v[p] == '"') {
            size_t close = v.find('"', p + 1);
            if (close == std::string::npos) return false;
            val = v.substr(p + 1, close - p - 1);
            p = close + 1;
        } else {
            size_t comma = v.find(',', p);
            if (comma == std::string::npos) comma = v.size();
            val = trim(v.substr(p, comma - p));
            p = comma;
        }
        if (equalsNoCase(key, "username"))
            out.username = val;
        else if (equalsNoCase(key, "realm"))
            out.realm = val;
        else if (equalsNoCase(key, "nonce"))
            out.nonce = val;
        else if (equalsNoCase(key, "uri"))
            out.uri = val;
        else if (equalsNoCase(key, "response"))
            out.response = val;
    }
    return !out.username.empty() && !out.nonce.empty() && !out.response.empty();
}

bool digestUriNamesRequest(const std::string& uri, const std::string& requestUri) {
    if (uri == requestUri) return true;
    auto path = [](const std::string& url) {
        std::string p = urlPath(url);
        while (!p.empty() && p.back() == '/') p.pop_back();
        return p;
    };
    std::string u = path(uri), r = path(requestUri);
    // The added "/" makes the match end at a path segment: "live" covers "live/track1" but not
    // "live2". Host and query play no part, and an empty path matches just an empty one.
    return u == r || (!u.empty() && r.compare(0, u.size() + 1, u + "/") == 0);
}

bool parseSessionId(const std::string& sessionHeader, unsigned& id) {
    std::string text = sessionHeader.substr(0, sessionHeader.find(';'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    // Eight hex digits fit the 32 bits of the id, so the conversion below cannot overflow it.
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    id = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

std::string digestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& method, const std::string& uri) {
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5Hex(method + ":" + uri);
    return md5Hex(ha1 + ":" + nonce + ":" + ha2);
}

}  // namespace rtsppush
