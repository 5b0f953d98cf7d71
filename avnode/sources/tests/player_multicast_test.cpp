// The multicast player against real multicast on the sandbox's eth0: frames
// sent as stream packets (by the pipeline's own encoder sender or packet by
// packet) are reassembled and handed on; stream requests, IGMP reports
// (seen from a second board) and the stop.
#include <stdio.h>

#include "player_multicast.h"
#include "signal_fixture.h"
#include "udpsocket.h"

using avtest::Contains;
using sigtest::Delivery;
using sigtest::Packet;
using sigtest::Pattern;
using sigtest::RecordingOwner;

namespace {

constexpr const char* kGroup = "239.1.1.1";
constexpr int kPort = 5000;

class MulticastTest : public SignalTest {
protected:
    void Open(DATA_TYPE_E kind = DATA_TYPE_VIDEO, unsigned wnd = 2, const char* url = "udp://239.1.1.1:5000") {
        player_.play(url, &owner_, wnd, kind);
        ASSERT_FALSE(player_.closed());
    }
    void Send(const std::string& pkt) { ASSERT_TRUE(sender_.SendTo(kGroup, kPort, pkt)); }
    // Sends a frame as consecutive packets in the order given (indexes).
    void SendFrame(uint8_t counter, const std::string& frame, std::vector<int> order = {}, uint8_t flags = 0,
                   uint8_t media = 'V', uint8_t rate = 30, uint8_t slot = 0) {
        const int n = static_cast<int>((frame.size() + 1299) / 1300);
        if (order.empty())
            for (int i = 0; i < n; ++i) order.push_back(i);
        for (int i : order)
            Send(Packet(counter, static_cast<uint16_t>(n), static_cast<uint16_t>(i), slot, flags, rate, 1280, 720,
                        media, frame.substr(static_cast<size_t>(i) * 1300, 1300)));
    }

    // Waits until the last frame handed on is `data`: the packets sent
    // before it (one socket, one thread) have all been handled.
    bool WaitLast(RecordingOwner& owner, const std::string& data) {
        return sigtest::WaitFor([&] {
            const auto got = owner.Got();
            return !got.empty() && got.back().data == data;
        });
    }

    RecordingOwner owner_;
    avtest::UdpPeer sender_{sigtest::Eth0()};
    player_multicast player_;
};

}  // namespace

TEST_F(MulticastTest, EncoderSenderFramesArriveWholeWithSlotRateAndCodec) {
    Open(DATA_TYPE_VIDEO, 2);
    UDPSocket sock;
    ASSERT_GE(sock.CreateUDPClient(kGroup, kPort), 0);
    VENC_INFO_S info = {PT_H265, 0, 1920, 1080, 1920, 1080, 0, 30, 4000, 0, 30, 25, 0};
    unsigned counter = 0;
    std::string frame = Pattern(2600);
    frame[4] = 0x40;  // a VPS first: a key frame
    Pipeline().gFrameID = 17;
    HimppMaster::H26xDataSendto(reinterpret_cast<const uint8_t*>(frame.data()), 2600, &info, counter, &sock, kGroup,
                                kPort);
    const std::string second = Pattern(3001, 5);
    HimppMaster::H26xDataSendto(reinterpret_cast<const uint8_t*>(second.data()), 3001, &info, counter, &sock, kGroup,
                                kPort);
    ASSERT_TRUE(owner_.WaitCount(2));
    const auto got = owner_.Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, Delivery::kLoopVideo);
    EXPECT_EQ(got[0].codec, VIDEO_H265);
    EXPECT_EQ(got[0].a, 1920);
    EXPECT_EQ(got[0].b, 1080);
    EXPECT_EQ(got[0].data, frame);
    EXPECT_EQ(got[0].pts, 17u | 25u << 16);
    EXPECT_EQ(got[0].channel, 2u);
    EXPECT_EQ(got[1].data, second);
    EXPECT_EQ(Pipeline().gStreamFrameRate[2], 25);
    EXPECT_EQ(Pipeline().gRecvPackNum & 0xFFFF, 2);
}

TEST_F(MulticastTest, InterleavedReversedAndDuplicatedPacketsGiveEachFrameOnce) {
    Open();
    const std::string a = Pattern(3500, 1), b = Pattern(2000, 2);
    // Frame 4 in reverse, interleaved with frame 5 (the other record); one
    // packet of each repeated.
    Send(Packet(4, 3, 2, 0, 0, 30, 0, 0, 'V', a.substr(2600)));
    Send(Packet(5, 2, 1, 0, 0, 30, 0, 0, 'V', b.substr(1300)));
    Send(Packet(4, 3, 1, 0, 0, 30, 0, 0, 'V', a.substr(1300, 1300)));
    Send(Packet(4, 3, 1, 0, 0, 30, 0, 0, 'V', a.substr(1300, 1300)));
    Send(Packet(5, 2, 1, 0, 0, 30, 0, 0, 'V', b.substr(1300)));
    Send(Packet(5, 2, 0, 0, 0, 30, 0, 0, 'V', b.substr(0, 1300)));
    Send(Packet(4, 3, 0, 0, 0, 30, 0, 0, 'V', a.substr(0, 1300)));
    Send(Packet(4, 3, 0, 0, 0, 30, 0, 0, 'V', a.substr(0, 1300)));  // after delivery
    Send(Packet(6, 1, 0, 0, 0, 30, 0, 0, 'V', "mark"));
    ASSERT_TRUE(WaitLast(owner_, "mark"));
    const auto got = owner_.Got();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, b);
    EXPECT_EQ(got[1].data, a);
    EXPECT_EQ(got[0].a, 0);  // sizes as sent; the decoder path takes 1920 x 1080
}

TEST_F(MulticastTest, MalformedPacketsAndIncompleteFramesAreDropped) {
    Open();
    const std::string f = Pattern(1000);
    Send(std::string(16, 'Q'));                                // header only
    Send(Packet(1, 1300, 0, 0, 0, 30, 0, 0, 'V', f));            // count above 1299
    Send(Packet(2, 1, 1, 0, 0, 30, 0, 0, 'V', f));               // index not below count
    Send(Packet(3, 1, 0, 0, 0, 30, 0, 0, 'V', f, "ZQ"));         // foreign magic
    Send(Packet(4, 2, 0, 0, 0, 30, 0, 0, 'V', Pattern(1300)));   // frame 4 never completes ...
    Send(Packet(6, 1, 0, 9, 0, 30, 0, 0, 'V', f));               // ... frame 6 (same record) does
    Send(Packet(4, 2, 1, 0, 0, 30, 0, 0, 'V', Pattern(100)));    // late half of 4: a new, incomplete frame
    Send(Packet(7, 1, 0, 3, 0, 30, 0, 0, 'V', Pattern(10, 3)));  // still alive
    ASSERT_TRUE(WaitLast(owner_, Pattern(10, 3)));
    const auto got = owner_.Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, f);
    EXPECT_EQ(got[0].pts & 0xFFFF, 9u);
    EXPECT_EQ(got[1].data, Pattern(10, 3));
}

struct FlagsCase {
    uint8_t flags;
    uint8_t rate;
    int codec;
    int used_rate;
};

TEST_F(MulticastTest, CodecFromFlagsAndRateClampedToTenToSixty) {
    Open(DATA_TYPE_VIDEO, 3);
    const FlagsCase cases[] = {{0x00, 5, VIDEO_H264, 10},  {0x01, 100, VIDEO_H264, 60}, {0x02, 25, VIDEO_H265, 25},
                               {0x04, 60, VIDEO_JPEG, 60}, {0x06, 10, VIDEO_JPEG, 10}};
    uint8_t counter = 10;
    for (const FlagsCase& c : cases) Send(Packet(counter++, 1, 0, 1, c.flags, c.rate, 0, 0, 'V', "abcdefgh"));
    ASSERT_TRUE(owner_.WaitCount(5));
    const auto got = owner_.Got();
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].codec, cases[i].codec) << i;
        EXPECT_EQ(got[i].pts, 1u | static_cast<unsigned>(cases[i].used_rate) << 16) << i;
    }
    EXPECT_EQ(Pipeline().gStreamFrameRate[3], 10);
}

TEST_F(MulticastTest, OverloadedChannelKeepsKeyFramesOfShownChannelsOnly) {
    Open(DATA_TYPE_VIDEO, 1);
    Pipeline().gdVdecPicNum[1] = 2.0;  // 2 x 60 fps = 120 >= 70
    struct {
        int windows;
        uint8_t flags;
        bool passes;
    } cases[] = {{1, 0x01, true}, {1, 0x00, false}, {0, 0x01, false}, {0, 0x00, false}};
    uint8_t counter = 20;
    for (const auto& c : cases) {
        vdec_win_num[1] = c.windows;
        const size_t before = owner_.Got().size();
        Pipeline().gStreamFrameRate[1] = 0;  // nothing is on its way here
        Send(Packet(counter++, 1, 0, 0, c.flags, 60, 0, 0, 'V', "frame"));
        // A probe behind it, dropped by the load whatever the case (not a
        // key frame): its rate, taken before the load is looked at, says
        // that the frame before it has been judged under the load.
        Send(Packet(counter++, 1, 0, 0, 0, 59, 0, 0, 'V', "probe"));
        ASSERT_TRUE(sigtest::WaitFor([] { return Pipeline().gStreamFrameRate[1] == 59; }));
        // A frame on an unloaded channel marks the end of this case.
        Pipeline().gdVdecPicNum[1] = 0.5;
        const std::string mark = "mark" + std::to_string(counter);
        Send(Packet(counter++, 1, 0, 0, 0, 60, 0, 0, 'V', mark));
        ASSERT_TRUE(WaitLast(owner_, mark));
        const auto got = owner_.Got();
        EXPECT_EQ(got.size() - before, c.passes ? 2u : 1u) << c.windows << " " << int(c.flags);
        Pipeline().gdVdecPicNum[1] = 2.0;
    }
}

TEST_F(MulticastTest, AudioFramesOfBothKinds) {
    // In a video group: audio packets in two records by counter parity.
    Open(DATA_TYPE_VIDEO, 5);
    const std::string pcm = Pattern(5200, 9);
    SendFrame(8, pcm, {3, 1, 0, 2}, 0, 'A', 0, 12);
    Send(Packet(9, 1, 0, 0, 1, 0, 44100, 0, 'A', "aac!"));
    Send(Packet(10, 1, 0, 0, 2, 0, 8000, 0, 'A', "g711"));
    ASSERT_TRUE(owner_.WaitCount(3));
    auto got = owner_.Got();
    EXPECT_EQ(got[0].kind, Delivery::kLoopAudio);
    EXPECT_EQ(got[0].data, pcm);
    EXPECT_EQ(got[0].codec, AUDIO_PCM);
    EXPECT_EQ(got[0].b, 2);
    EXPECT_EQ(got[0].pts, 12u | 60u << 16);
    EXPECT_EQ(got[0].channel, 5u);
    EXPECT_EQ(got[1].codec, AUDIO_AAC);
    EXPECT_EQ(got[1].a, 44100);
    EXPECT_EQ(got[2].codec, AUDIO_PCMA);
    player_.close_();

    // An audio-only group takes 'A' packets only. A frame longer than the
    // 5200-byte buffer is handed on cut to what the buffer holds.
    RecordingOwner audio;
    player_.play("udp://239.1.1.1:5000", &audio, 6, DATA_TYPE_AUDIO);
    ASSERT_FALSE(player_.closed());
    Send(Packet(1, 1, 0, 0, 0, 30, 0, 0, 'V', "video"));
    SendFrame(2, Pattern(6000, 4), {}, 0, 'A', 0, 0);
    SendFrame(3, "mark", {}, 0, 'A', 0, 0);
    ASSERT_TRUE(WaitLast(audio, "mark"));
    got = audio.Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, Pattern(6000, 4).substr(0, 5200));
}

TEST_F(MulticastTest, StreamRequestsAtOpenAndAfterSilence) {
    sigtest::GroupReceiver requests(kStreamRequestGroup, 19997);
    player_.play("udp://239.1.1.7:5004@1200", &owner_, 0, DATA_TYPE_VIDEO);
    ASSERT_FALSE(player_.closed());
    EXPECT_EQ(player_.m_payloadLen, 1200);
    std::vector<std::string> got;
    std::string one;
    while (got.size() < 6 && requests.Receive(one, 1000)) got.push_back(one);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(got[i].size(), 100u);
        EXPECT_EQ(std::string(got[i].c_str()), i % 2 ? "udp://239.1.1.7:5004/a" : "udp://239.1.1.7:5004/v");
        EXPECT_EQ(got[i].find_first_not_of('\0', strlen(got[i].c_str())), std::string::npos);
    }
    // Silence for 1500 ms: the video request again; once audio was seen, both.
    ASSERT_TRUE(requests.Receive(one, 2500));
    EXPECT_EQ(std::string(one.c_str()), "udp://239.1.1.7:5004/v");
    EXPECT_FALSE(requests.Receive(one, 200));
    ASSERT_TRUE(sender_.SendTo("239.1.1.7", 5004, Packet(1, 1, 0, 0, 0, 0, 0, 0, 'A', "a")));
    ASSERT_TRUE(requests.Receive(one, 2500));
    EXPECT_EQ(std::string(one.c_str()), "udp://239.1.1.7:5004/v");
    ASSERT_TRUE(requests.Receive(one, 500));
    EXPECT_EQ(std::string(one.c_str()), "udp://239.1.1.7:5004/a");
}

TEST_F(MulticastTest, BadUrlsStillAnnounceAndOtherSchemesStartNoThread) {
    sigtest::GroupReceiver requests(kStreamRequestGroup, 19997);
    player_.play("udp://239.1.1.1", &owner_, 0, DATA_TYPE_AUDIO);
    EXPECT_TRUE(player_.closed());
    EXPECT_EQ(requests.ReceiveAll().size(), 6u);
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "add audio multicast recv error")) << log;
    EXPECT_TRUE(Contains(log, "multicast url Invalid format.")) << log;

    player_.play("rtp://239.1.1.1:5000", &owner_, 0, DATA_TYPE_VIDEO);
    EXPECT_TRUE(player_.closed());
    EXPECT_GE(player_.m_videoFd, 0);  // joined, kept until close_
    EXPECT_EQ(player_.m_videoThread, pthread_t(0));
    log = Log();
    EXPECT_TRUE(Contains(log, "multicast url Invalid format.")) << log;
    EXPECT_FALSE(Contains(log, "open_multicast")) << log;
    player_.close_();
    EXPECT_EQ(player_.m_videoFd, -1);
}

TEST_F(MulticastTest, SecondOpenChangesNothingAndCloseStopsWithinASecond) {
    Open(DATA_TYPE_VIDEO, 1);
    const pthread_t tid = player_.m_videoThread;
    player_.play("udp://239.1.1.2:5002", &owner_, 3, DATA_TYPE_AUDIO);
    EXPECT_EQ(player_.m_wnd, 1u);
    EXPECT_STREQ(player_.m_videoGroup, kGroup);
    EXPECT_EQ(player_.m_videoThread, tid);
    EXPECT_EQ(player_.m_audioThread, pthread_t(0));
    Log();
    const auto start = std::chrono::steady_clock::now();
    player_.close_();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(player_.closed());
    EXPECT_EQ(player_.m_videoPair[0], -1);
    EXPECT_EQ(player_.m_videoFd, -1);
    ASSERT_TRUE(sigtest::WaitFor([&] { return Contains(Log(), "multicast[wnd:1] \"239.1.1.1\" video close succeed!"); }));
    // Open again after a close.
    Open(DATA_TYPE_VIDEO, 1);
    Send(Packet(1, 1, 0, 0, 0, 30, 0, 0, 'V', "again"));
    EXPECT_TRUE(owner_.WaitCount(1));
}

TEST(IgmpChecksum, InternetChecksumOfRfc1071) {
    // RFC 1071's example: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2 (checksum 220d
    // in network order); the sum over data and checksum is all ones.
    const uint8_t even[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t w[5];
    memcpy(w, even, 8);
    const uint16_t c = in_cksum(w, 8);
    const uint8_t* cb = reinterpret_cast<const uint8_t*>(&c);
    EXPECT_EQ(cb[0], 0x22);
    EXPECT_EQ(cb[1], 0x0d);
    w[4] = c;
    EXPECT_EQ(in_cksum(w, 10), 0);
    // A trailing odd byte counts as the low byte of a last word.
    uint8_t odd[4] = {0x12, 0x34, 0x56, 0};
    uint16_t ow[2];
    memcpy(ow, odd, 4);
    EXPECT_EQ(in_cksum(ow, 3), in_cksum(ow, 4));
}

// Reports seen by a second board on the same bridge (an IGMP raw listener
// joined to the group), and the unicast request to the stream's sender.
TEST_F(MulticastTest, PeriodicReportsAndRequestsToTheSender) {
    FILE* listener = popen(
        "sandbox-board 1 -- /usr/bin/python3 -c '\n"
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_IGMP)\n"
        "s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(\"239.1.1.1\") + bytes(4))\n"
        "s.settimeout(3)\n"
        "print(\"READY\", flush=True)\n"
        "try:\n"
        "  while True:\n"
        "    d, a = s.recvfrom(100)\n"
        "    if a[0] == \"10.77.0.2\": print(d.hex(), flush=True)\n"
        "except Exception: pass\n"
        "' 2>&1",
        "r");
    ASSERT_NE(listener, nullptr);
    char line[256];
    ASSERT_NE(fgets(line, sizeof line, listener), nullptr);
    ASSERT_EQ(std::string(line), "READY\n");

    // The sender's own port 19997 gets the unicast request.
    sigtest::GroupReceiver unicast(nullptr, 19997, sigtest::Eth0().c_str());
    Settings().gbIgmpReply = 1;
    Settings().gIgmpSendINVL = 1;
    Open(DATA_TYPE_VIDEO, 0);
    const auto start = std::chrono::steady_clock::now();
    // No report in the first interval; the stream keeps the thread busy.
    std::string one;
    bool gotUnicast = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2600)) {
        Send(Packet(1, 1, 0, 0, 0, 30, 0, 0, 'V', "x"));
        std::string from;
        while (unicast.Receive(one, 0, &from)) {
            if (std::string(one.c_str()) == "udp://239.1.1.1:5000/v") gotUnicast = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    player_.close_();
    EXPECT_TRUE(gotUnicast);
    std::vector<std::string> reports;
    while (fgets(line, sizeof line, listener) != nullptr) reports.push_back(line);
    pclose(listener);
    // The player's reports (the kernel's own ones of the joins carry other
    // fields): 28 bytes, TTL 1, IGMP, type 0x16, the group twice.
    int ours = 0;
    for (const std::string& r : reports) {
        if (r.size() < 56 || r.substr(16, 4) != "0102" || r.substr(40, 2) != "16") continue;
        uint16_t w[14];
        for (size_t i = 0; i < 28; ++i)
            reinterpret_cast<uint8_t*>(w)[i] = static_cast<uint8_t>(std::stoi(r.substr(2 * i, 2), nullptr, 16));
        EXPECT_EQ(r.substr(0, 2), "45");
        EXPECT_EQ(r.substr(32, 8), "ef010101");  // to the group
        EXPECT_EQ(r.substr(48, 8), "ef010101");  // for the group
        EXPECT_EQ(in_cksum(w + 10, 8), 0) << r;
        EXPECT_EQ(in_cksum(w, 20), 0) << r;
        ++ours;
    }
    EXPECT_GE(ours, 1);
    EXPECT_LE(ours, 3);
}
