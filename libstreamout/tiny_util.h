// Small conversions and text helpers shared by the RTSP server and the
// packetizers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Dotted IPv4 text (four decimal numbers of 0 to 255, nothing else) to a
// host-order value, first number highest. False, and the value untouched, for
// any other text.
bool ip_text_to_uint(const char* text, unsigned& value);
// The same; 0 for text that is not a dotted IPv4 address.
unsigned ip_text_to_uint(const char* text);
std::string uint_to_ip_text(unsigned value);

// Standard Base64 (RFC 4648, "=" padding) of the bytes.
std::string base64_enc(const char* data, unsigned length);
// Decodes Base64 text; length is the text length on entry and the decoded
// length on return. The result is taken as text: it ends at the first zero
// byte.
std::string base64_dec(char* text, unsigned& length);

// Appends the non-empty parts of text between separators, in order.
void splite(const std::string& text, const std::string& separator, std::vector<std::string>& out);
// Splits a header line at its first ": "; -1 when there is none (both empty).
int splite_attribute(const std::string& line, std::string& name, std::string& value);
// Cuts the line at its first carriage return; -1 when there is none.
int rm_lrln(std::string& line);

// Byte swaps: network order on the library's little-endian targets.
unsigned short livertsp_htons(unsigned short value);
unsigned long livertsp_htonl(unsigned long value);

// The process-wide SSRC counter: 1, 2, 3 ... one per packetizer made.
unsigned get_ssrc();
