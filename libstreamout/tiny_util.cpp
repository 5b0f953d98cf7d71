/*
 * Converts IPv4 addresses, Base64 text and byte order, cuts up header lines and hands out SSRC
 * numbers. The helpers keep no state of their own except one atomic counter.
 */
#include "tiny_util.h"

#include <atomic>
#include <cstdio>

#include "Base64.h"

bool ip_text_to_uint(const char* text, unsigned& value) {
    if (!text) return false;
    unsigned result = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        unsigned n = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            // The three-digit limit also keeps n from overflowing. Leading zeros are read as
            // decimal, so "010" is ten.
            if (++digits > 3) return false;
            n = n * 10 + static_cast<unsigned>(*p - '0');
        }
        if (digits == 0 || n > 255) return false;
        result = (result << 8) | n;
    }
    if (*p != '\0') return false;
    value = result;
    return true;
}

unsigned ip_text_to_uint(const char* text) {
    unsigned value = 0;
    return ip_text_to_uint(text, value) ? value : 0;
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

void splite(const std::string& text, const std::string& separator, std::vector<std::string>& out) {
    // An empty separator would match at start every time without moving forward, so the whole text
    // is taken as one part.
    if (separator.empty()) {
        if (!text.empty()) out.push_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        size_t end = pos == std::string::npos ? text.size() : pos;
        // Leading, trailing and doubled separators leave an empty range that is skipped: "a,,b"
        // split at "," gives "a" and "b".
        if (end > start) out.push_back(text.substr(start, end - start));
        if (pos == std::string::npos) return;
        start = pos + separator.size();
    }
}

int splite_attribute(const std::string& line, std::string& name, std::string& value) {
    size_t pos = line.find(": ");
    if (pos == std::string::npos) {
        name.clear();
        value.clear();
        return -1;
    }
    name = line.substr(0, pos);
    value = line.substr(pos + 2);
    return 0;
}

int rm_lrln(std::string& line) {
    size_t pos = line.find('\r');
    if (pos == std::string::npos) return -1;
    // Everything from the carriage return on goes, not just the line ending.
    line.erase(pos);
    return 0;
}

unsigned short livertsp_htons(unsigned short value) {
    // The cast drops the bits shifted above 16: 0x1234 becomes 0x3412.
    return static_cast<unsigned short>((value >> 8) + (value << 8));
}

unsigned long livertsp_htonl(unsigned long value) {
    // unsigned long may be 64 bits wide, so only the low 32 are kept. Each half is swapped and the
    // halves trade places: 0x11223344 becomes 0x44332211.
    unsigned long v = value & 0xFFFFFFFFul;
    return (static_cast<unsigned long>(livertsp_htons(static_cast<unsigned short>(v >> 16))) +
            (static_cast<unsigned long>(livertsp_htons(static_cast<unsigned short>(v & 0xFFFF)))
             << 16));
}

namespace {
std::atomic<unsigned> g_ssrc{1};
}

// fetch_add returns the value before the increment, so concurrent callers get different numbers.
unsigned get_ssrc() { return g_ssrc.fetch_add(1); }
