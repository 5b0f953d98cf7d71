// RTSP requests arrive from any client: whatever bytes a connection sends,
// in whatever pieces, the server frames and answers them within bounds. The
// input's first byte chooses how it is cut into reads; the rest is what the
// client sends. A live H.264+AAC stream "/1" is there to describe, set up and
// play; the replies are flushed (and the connection forgotten) after each
// input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "asio_service.h"
#include "tiny_rtsp_server.h"

namespace {

struct fixture {
    fixture() : service(asio_service::create()), server(service, tiny_rtsp_limits()) {
        server.open_live_source(1, 1, "/1", nullptr);
        unsigned char au[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce,
                              0, 0, 0, 1, 0x65, 0x88, 0x80};
        unsigned char adts[] = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 1, 2, 3, 4};
        server.push_live_video_data(1, au, sizeof au, 0);
        server.push_live_audio_data(1, adts, sizeof adts, 0);
    }
    asio_service::asio_service* service;
    tiny_rtsp_server server;
    uint64_t next_id = 101;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    if (size == 0) return 0;
    size_t piece = data[0] % 32 + 1;
    data += 1;
    size -= 1;
    uint64_t id = f.next_id;
    f.next_id += 2;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        axis::shared_buffer b;
        b.resize(static_cast<uint32_t>(n));
        std::memcpy(b.raw_data(), data + at, n);
        f.server.on_tcp_recv(id, b);
        // A reply written after a PLAY carries media too: push a frame now
        // and then.
        if (at % (8 * piece) == 0) {
            unsigned char au[] = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
            f.server.push_live_video_data(1, au, sizeof au, static_cast<unsigned>(at));
        }
    }
    // The queued replies go to a connection that does not exist: their
    // writes report it closed, which forgets its session and its text.
    f.service->get_io_service().poll();
    f.server.on_tcp_close(id);
    f.service->get_io_service().poll();
    return 0;
}
