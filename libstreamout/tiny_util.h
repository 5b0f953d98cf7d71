// Small conversions and text helpers shared by the RTSP server and the
// packetizers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Dotted IPv4 text to a host-order value (first number highest); numbers that
// cannot be read count as 0.
unsigned ip_text_to_uint(const char* text);
std::string uint_to_ip_text(unsigned value);

// Standard Base64 (RFC 4648, "=" padding) of the bytes.
std::string base64_enc(const char* data, unsigned length);
// Decodes Base64 text; length is the text length on entry and the decoded
// length on return. The result is taken as text: it ends at the first zero
// byte.
std::string base64_dec(char* text, unsigned& length);
