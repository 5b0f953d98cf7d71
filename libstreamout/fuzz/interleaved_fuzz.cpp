// A client's bytes on an RTSP connection mix requests and interleaved frames
// ('$', channel, 16-bit length, data: RTCP reports). Whatever the bytes, the
// framing stays in bounds, and what it takes off does not depend on how the
// bytes were cut into reads: fed whole or piece by piece (the first input
// byte chooses the pieces), the same messages come out, and every byte is
// either in one of them or still waiting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiny_rtsp_server.h"

namespace {

struct taken {
    int kind;
    int channel;
    std::string header, body;
    bool operator==(const taken& o) const {
        return kind == o.kind && channel == o.channel && header == o.header && body == o.body;
    }
};

// Feeds the pieces as a connection would get them; stops at a refusal (the
// connection is ended there).
std::vector<taken> frame(const std::string& bytes, size_t piece, std::string& left) {
    std::vector<taken> out;
    left.clear();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        left.append(bytes, at, piece);
        for (;;) {
            tiny_rtsp_server::rtsp_message m;
            size_t before = left.size();
            tiny_rtsp_server::message_kind k = tiny_rtsp_server::take_message(left, m);
            if (k == tiny_rtsp_server::need_more) {
                if (left.size() != before) std::abort();
                break;
            }
            if (k == tiny_rtsp_server::refused) {
                // The connection ends here: what was not read yet does not
                // count.
                out.push_back(taken{k, 0, m.header, ""});
                left.clear();
                return out;
            }
            size_t used = before - left.size();
            if (k == tiny_rtsp_server::interleaved) {
                if (m.body.size() + 4 != used || m.channel < 0 || m.channel > 255) std::abort();
                out.push_back(taken{k, m.channel, "", m.body});
            } else {
                if (m.header.size() + m.body.size() != used) std::abort();
                if (m.header.size() < 4 || m.header.compare(m.header.size() - 4, 4, "\r\n\r\n") != 0)
                    std::abort();
                out.push_back(taken{k, 0, m.header, m.body});
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = data[0] % 64 + 1;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string left_whole, left_pieces;
    std::vector<taken> whole = frame(bytes, bytes.size() ? bytes.size() : 1, left_whole);
    std::vector<taken> pieces = frame(bytes, piece, left_pieces);
    if (!(whole == pieces) || left_whole != left_pieces) std::abort();
    return 0;
}
