// RTSP request parsing (RFC 2326) with fixed bounds, the Transport header,
// and Digest authentication (RFC 2617 without qop, as RTSP clients use it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rtsppush {

// Bounds of one request.
constexpr size_t kMaxRequestHeaderBytes = 8192;
constexpr size_t kMaxRequestBodyBytes = 8192;
constexpr size_t kMaxUrlBytes = 1024;
constexpr size_t kMaxHeaderLines = 64;

struct RTSPRequest {
    std::string method;
    std::string url;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (case-insensitive), "" when absent.
    std::string header(const char* name) const;
    bool hasHeader(const char* name) const;
};

enum class ParseStatus {
    Incomplete,  // more bytes are needed
    Complete,    // one request in out, `consumed` bytes used
    Bad,         // not an RTSP request
    TooLarge,    // a bound was passed
};

// Parses one request at the start of data. On Bad/TooLarge, out holds what
// could be read (its CSeq, for the error reply).
ParseStatus parseRTSPRequest(const char* data, size_t size, RTSPRequest& out, size_t& consumed);

// The path of an rtsp URL without scheme, host and port, without the
// leading "/" and without a query; "" for "rtsp://host:port/" or "*".
std::string urlPath(const std::string& url);

// One transport choice of a SETUP Transport header (the header may offer several, separated by commas).
struct TransportSpec {
    bool tcp = false;
    bool multicast = false;
    uint16_t clientRTPPort = 0;
    uint16_t clientRTCPPort = 0;
    int rtpChannel = -1;  // interleaved=a-b; -1 when not given
    int rtcpChannel = -1;
};
// The first transport choice of the header that this server can serve
// (unicast RTP/AVP over UDP or TCP); false when there is none.
bool parseTransportHeader(const std::string& value, TransportSpec& out);

// The parameters of a Digest Authorization header.
struct DigestCredentials {
    std::string username, realm, nonce, uri, response;
};
bool parseDigestAuthorization(const std::string& value, DigestCredentials& out);
// MD5(MD5(user:realm:password):nonce:MD5(method:uri)) as lower-case hex.
std::string digestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& method, const std::string& uri);

// The uri of a Digest answer must name the resource of the request: the
// Request-URI itself, or the stream it belongs to (clients that answer
// every request of a stream with the stream's URL). An answer for another
// stream is no good.
bool digestUriNamesRequest(const std::string& uri, const std::string& requestUri);

// The client session id of a Session header ("1A2B3C4D;timeout=65"): up to
// eight hex digits; false for anything else.
bool parseSessionId(const std::string& sessionHeader, unsigned& id);

// Case-insensitive text compare.
bool equalsNoCase(const std::string& a, const char* b);

}  // namespace rtsppush
