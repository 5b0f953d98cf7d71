// RTSP response header map and the Base64 wrapper of the session.
#ifndef TINY_RTSP_TICK_H
#define TINY_RTSP_TICK_H

#include <cstddef>
#include <map>
#include <string>

// Header lines of an RTSP message by upper-cased name. Every part of the
// text that ends with CR LF is a line; a line without ':' is stored under
// "RET" (so the status line is found as "Ret"); otherwise the name is the
// text before the first ':' and the value everything after it, leading
// blanks included. The first line of a name wins.
class tiny_rtsp_tick {
public:
    explicit tiny_rtsp_tick(const std::string& text);
    // The value of a header (any case), or an empty text.
    std::string get_values(const std::string& name) const;

private:
    std::map<std::string, std::string> m_values;
};

// Base64 (RFC 4648 alphabet, '=' padding) over the common library's coder.
class tiny_base64 {
public:
    static std::string base64_enc(const void* data, size_t len);
    // Decodes a text; trailing zero bytes of the result are removed, as a
    // parameter set never ends in one.
    static std::string base64_dec(const std::string& text);
};

#endif  // TINY_RTSP_TICK_H
