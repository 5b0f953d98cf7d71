// The session's reader of a server's byte stream: whatever the reads cut
// it into (a byte, a packet and a byte, a read of its own size), the same
// units come out, and answers and requests of the server between the
// packets are taken as they come.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtp_kit.h"
#include "tiny_rtsp.h"

namespace {

using kit::Bytes;

Bytes answer(int cseq, const std::string& headers, const std::string& body = "") {
    Bytes a = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty()) a += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return a + "\r\n" + body;
}

// What a server sends: the answers up to PLAY, then n pictures (FU-A video
// on channel 0, one G.711 frame each on channel 2), with a request of the
// server and a keep-alive answer among them.
Bytes server_stream(int n) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAH9kAUAW7ARAAAAMAEAAAAwMg8YMkgA==,aMuMsg==\r\n"
        "a=control:trackID=1\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n";
    Bytes s = answer(1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n") + answer(2, "", sdp) +
              answer(3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1234;timeout=60\r\n") +
              answer(4, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: 1234\r\n") +
              answer(5, "Session: 1234\r\nRange: npt=0.000-\r\n");
    kit::VideoPacketizer vp(false, 0, 96, 1400);
    for (int i = 0; i < n; ++i) {
        // Units of many sizes: packets end anywhere in a read.
        Bytes nal = Bytes(1, static_cast<char>(i == 0 ? 0x65 : 0x41)) +
                    Bytes(static_cast<size_t>(300 + 977 * i % 5000), static_cast<char>('A' + i % 26));
        vp.add_nal(nal, 3600u * static_cast<uint32_t>(i), &s);
        kit::RtpHeader a;
        a.channel = 2;
        a.pt = 8;
        a.seq = static_cast<uint16_t>(i);
        a.ts = 160u * static_cast<uint32_t>(i);
        s += kit::interleaved(a, Bytes(160, static_cast<char>('a' + i % 26)));
        if (i == n / 3) s += "SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 3\r\n\r\nx=1";
        if (i == n / 2) s += answer(6, "Session: 1234\r\n");
    }
    return s;
}

// The units the reader hands on when the stream comes in pieces of the
// sizes given (used in turn).
std::vector<kit::Frame> read_in_pieces(const Bytes& stream, const std::vector<size_t>& pieces) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    kit::Collector cb;
    {
        tiny_rtsp client;
        EXPECT_EQ(client._open_on_socket("rtsp://127.0.0.1:554/live", pair[0], &cb), 0);
        char sink[65536];
        size_t k = 0;
        for (size_t off = 0; off < stream.size();) {
            const size_t n = std::min(pieces[k++ % pieces.size()], stream.size() - off);
            const int r = client.on_mb(stream.data() + off, static_cast<int>(n));
            while (read(pair[1], sink, sizeof sink) > 0) {
            }
            EXPECT_GE(r, 0) << "at byte " << off;
            if (r < 0) break;
            off += n;
        }
    }
    close(pair[1]);
    return cb.frames();
}

TEST(Reader, SameUnitsWhateverTheReadsCut) {
    // The session's own log lines are not what this case looks at.
    std::fflush(stdout);
    const Bytes stream = server_stream(60);
    const std::vector<kit::Frame> want = read_in_pieces(stream, {static_cast<size_t>(tiny_tcp::kReadBytes)});
    size_t video = 0, audio = 0;
    for (const auto& f : want) (f.video ? video : audio) += 1;
    ASSERT_EQ(video, 60u);
    ASSERT_EQ(audio, 60u);
    const std::vector<std::vector<size_t>> cuts = {
        {1}, {2}, {3}, {4}, {5}, {1403}, {1404}, {1405}, {4095}, {stream.size()},
        {1, 4096, 3, 1500, 7, 2800, 4, 4096, 4096, 2},  // a packet completed from the ring, then whole ones
        {517, 29, 4096, 1, 1, 1, 1, 3001},
    };
    for (const auto& cut : cuts) {
        const std::vector<kit::Frame> got = read_in_pieces(stream, cut);
        ASSERT_EQ(got.size(), want.size()) << "first piece " << cut[0];
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].video, want[i].video) << i;
            EXPECT_EQ(got[i].data, want[i].data) << "unit " << i << ", first piece " << cut[0];
            EXPECT_EQ(got[i].pts, want[i].pts) << i;
        }
    }
}

}  // namespace
