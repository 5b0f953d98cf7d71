#include "Base64.h"

namespace {

// A constant array rather than a std::string: it is ready before any
// constructor of another translation unit may encode or decode.
const char base64_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

// Index of a character in the alphabet, or -1 when it is not part of it.
int Base64Index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Appends the bytes of one group of up to four indices; count is the number
// of characters actually present (missing ones are 0 in quad).
void AppendGroup(std::string& out, const unsigned char quad[4], int count) {
    const unsigned char b0 = static_cast<unsigned char>((quad[0] << 2) | (quad[1] >> 4));
    const unsigned char b1 = static_cast<unsigned char>(((quad[1] & 0x0f) << 4) | (quad[2] >> 2));
    const unsigned char b2 = static_cast<unsigned char>(((quad[2] & 0x03) << 6) | quad[3]);
    if (count >= 2) out.push_back(static_cast<char>(b0));
    if (count >= 3) out.push_back(static_cast<char>(b1));
    if (count >= 4) out.push_back(static_cast<char>(b2));
}

}  // namespace

std::string base64_decode(const std::string& encoded) {
    std::string out;
    out.reserve(encoded.size() / 4 * 3 + 2);
    unsigned char quad[4] = {0, 0, 0, 0};
    int count = 0;
    for (unsigned char c : encoded) {
        const int index = Base64Index(c);  // '=' is not in the alphabet either
        if (index < 0) break;
        quad[count++] = static_cast<unsigned char>(index);
        if (count == 4) {
            AppendGroup(out, quad, 4);
            count = 0;
            quad[0] = quad[1] = quad[2] = quad[3] = 0;
        }
    }
    if (count > 0) AppendGroup(out, quad, count);
    return out;
}

std::string base64_encode(const unsigned char* data, size_t len) {
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        out.push_back(base64_chars[(v >> 18) & 0x3f]);
        out.push_back(base64_chars[(v >> 12) & 0x3f]);
        out.push_back(base64_chars[(v >> 6) & 0x3f]);
        out.push_back(base64_chars[v & 0x3f]);
    }
    const size_t rest = len - i;
    if (rest > 0) {
        unsigned v = unsigned(data[i]) << 16;
        if (rest == 2) v |= unsigned(data[i + 1]) << 8;
        out.push_back(base64_chars[(v >> 18) & 0x3f]);
        out.push_back(base64_chars[(v >> 12) & 0x3f]);
        out.push_back(rest == 2 ? base64_chars[(v >> 6) & 0x3f] : '=');
        out.push_back('=');
    }
    return out;
}
