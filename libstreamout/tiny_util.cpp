#include "tiny_util.h"

#include <cstdio>

#include "Base64.h"

unsigned ip_text_to_uint(const char* text) {
    int a = 0, b = 0, c = 0, d = 0;
    if (text) std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d);
    return (static_cast<unsigned>(a) << 24) | (static_cast<unsigned>(b & 0xff) << 16) |
           (static_cast<unsigned>(c & 0xff) << 8) | static_cast<unsigned>(d & 0xff);
}

std::string uint_to_ip_text(unsigned value) {
    char text[128];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", (value >> 24) & 0xff, (value >> 16) & 0xff,
                  (value >> 8) & 0xff, value & 0xff);
    return text;
}

std::string base64_enc(const char* data, unsigned length) {
    return base64_encode(reinterpret_cast<const unsigned char*>(data), length);
}

std::string base64_dec(char* text, unsigned& length) {
    std::string bytes = base64_decode(std::string(text ? text : "", text ? length : 0));
    length = static_cast<unsigned>(bytes.size());
    return std::string(bytes.c_str());
}
