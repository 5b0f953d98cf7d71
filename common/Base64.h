// Base64 (RFC 4648 standard alphabet) decoding and encoding.
#pragma once

#include <cstddef>
#include <string>

// Decodes a Base64 text into bytes (any values, NULs included). Decoding
// stops at the end of the text, at the first '=' or at the first character
// that is not of the alphabet (a line break or blank ends it); padding is
// optional. A trailing group of two characters gives one byte, of three
// characters two bytes, of one character nothing.
std::string base64_decode(const std::string& encoded);

// Encodes bytes as Base64 with '=' padding to a multiple of four characters.
std::string base64_encode(const unsigned char* data, size_t len);
