// The push server's request text parsers on anything: one request at the
// start of the bytes (request line, headers, body) with its bounds, and the
// values a request carries (Transport, Authorization, Session, URLs), on the
// whole input and on each header of a request found.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RTSPRequest.h"

using namespace rtsppush;

namespace {

void values(const std::string& text, const std::string& url) {
    TransportSpec t;
    if (parseTransportHeader(text, t)) {
        // Only what the server can serve is taken.
        if (t.multicast || (!t.tcp && t.clientRTPPort == 0)) std::abort();
        if (t.rtpChannel > 255 || t.rtcpChannel > 255 || (t.rtpChannel < 0) != (t.rtcpChannel < 0)) std::abort();
    }
    DigestCredentials c;
    if (parseDigestAuthorization(text, c) && (c.username.empty() || c.nonce.empty() || c.response.empty()))
        std::abort();
    unsigned id = 0;
    parseSessionId(text, id);
    std::string path = urlPath(text);
    if (!path.empty() && path[0] == '/') std::abort();
    digestUriNamesRequest(text, url);
    digestUriNamesRequest(url, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    RTSPRequest r;
    size_t consumed = 0;
    ParseStatus st = parseRTSPRequest(text, size, r, consumed);
    if (st == ParseStatus::Complete) {
        if (consumed == 0 || consumed > size) std::abort();
        if (r.url.size() > kMaxUrlBytes || r.body.size() > kMaxRequestBodyBytes) std::abort();
        if (r.headers.size() > kMaxHeaderLines || r.method.empty() || r.version.compare(0, 5, "RTSP/") != 0)
            std::abort();
        for (const auto& h : r.headers) values(h.second, r.url);
    } else if (consumed != 0) {
        std::abort();
    }
    values(std::string(text, size), r.url);
    return 0;
}
