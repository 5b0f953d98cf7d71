// The client's reader of what a server sends (responses, requests of the
// server, stray bytes, interleaved packets) fed with any byte stream, in
// pieces as the connection would bring them. The session walks its states
// from OPTIONS on; its requests go into a socket pair that is drained.
// Input: 2 bytes that give the piece size (1..4096), then the stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_sink.h"
#include "tiny_rtsp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The session's log lines would only slow the runs down.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = 1 + ((static_cast<size_t>(data[0]) << 8) | data[1]) % 4096;
    data += 2;
    size -= 2;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    int sndbuf = 1 << 22;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    char sink_buf[65536];
    {
        tiny_rtsp client;
        FuzzSink sink;
        if (client._open_on_socket("rtsp://admin:s3cret@127.0.0.1:554/live", pair[0], &sink) != 0) std::abort();
        for (size_t off = 0; off < size; off += piece) {
            size_t n = size - off < piece ? size - off : piece;
            int r = client.on_mb(reinterpret_cast<const char*>(data + off), static_cast<int>(n));
            while (read(pair[1], sink_buf, sizeof sink_buf) > 0) {
            }
            if (r < 0) break;  // the connection would end here
        }
    }  // the client closes its end of the pair
    close(pair[1]);
    return 0;
}
