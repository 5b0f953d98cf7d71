// JPEG snapshots: the JPEG packet writer, the request rules of UDP 41235,
// preview pictures of the input on request (UDP 54321) and by multicast,
// and write-back snapshots of the output on request and continuously, each
// reassembled by a real receiver and read by ffprobe/ffmpeg.
#include <chrono>

#include "common.h"
#include "media_fixture.h"
#include "recv_snap.h"
#include "stream_util.h"
#include "udpsocket.h"

namespace {

using avtest::Bytes;

std::string MakePicture(const std::string& name, const std::string& filter) {
    const std::string path = "/tmp/" + name + ".jpg";
    const std::string cmd = "ffmpeg -v error -y " + filter + " -frames:v 1 -pix_fmt yuvj420p " + path;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return path;
}

// The RGB colour of a pixel of a JPEG file (ffmpeg decodes it).
std::vector<int> PixelOf(const std::string& path, int x, int y) {
    const std::string out = avtest::Run("ffmpeg -v error -i " + path + " -vf format=rgb24,crop=1:1:" + std::to_string(x) + ":" +
                                        std::to_string(y) + " -f rawvideo -pix_fmt rgb24 -");
    if (out.size() < 3)
        return {};
    return {static_cast<uint8_t>(out[0]), static_cast<uint8_t>(out[1]), static_cast<uint8_t>(out[2])};
}

// A picture as it arrived: the JPEG and the 4-byte tail behind it.
struct Picture {
    Bytes jpeg;
    Bytes tail;
};

Picture Split(const Bytes& all) {
    Picture p;
    if (all.size() >= 4) {
        p.jpeg.assign(all.begin(), all.end() - 4);
        p.tail.assign(all.end() - 4, all.end());
    }
    return p;
}

bool IsJpeg(const Bytes& b) {
    return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
}

class SnapTest : public MediaTest {
protected:
    // The output shows a picture file over its whole area.
    void ShowOnOutput(const std::string& path) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(Master().ShowJpeg(Settings().gVoChnMax, path.c_str(), hiRECT_S{0, 0, Pipeline().gVoSize.u32Width, Pipeline().gVoSize.u32Height}, 1),
                  0);
        testing::internal::GetCapturedStdout();
    }

    // The write-back snapshot encoder as the start-up makes it.
    void StartWriteBack(HI_U32 payload, HI_U32 w, HI_U32 h) {
        VENC_INFO_S rec;
        HI35xx_COMM_VENC_Attr(&rec, static_cast<PAYLOAD_TYPE_E>(payload), 1920, 1080, w, h, 60, 30, 30, 2, 0,
                              static_cast<HI_U32>(80 / 100.0 * 20000), 0);
        ASSERT_EQ(Master().SnapInit(4, rec), 0);
        if (payload == PT_JPEG || payload == PT_MJPEG) {
            ASSERT_EQ(Master().SetVencJpegQuality(4, 80), 0);
        }
        if (payload == PT_MJPEG) {
            ASSERT_EQ(Master().SetVencFrmRate(4, 30, 60), 0);
        }
        ASSERT_EQ(Master().StartWbcSnap(hiSIZE_S{1920, 1080}, 60), 0);
    }

    // Write-back snapshots go to 127.0.0.1:port; the request thread runs.
    void ServeSnapshotsTo(unsigned port) {
        snprintf(Snapshot().gSnapSvrIp, sizeof Snapshot().gSnapSvrIp, "127.0.0.1");
        Snapshot().gSnapSvrPort = port;
        StartRequests();
    }

    // The request thread (once per process: it serves until the end).
    void StartRequests() {
        static bool started = false;
        if (started)
            return;
        started = true;
        ASSERT_NE(CreateThread(recvMessageProc_Snap, 88, 1, true, nullptr), 0u);
        ASSERT_TRUE(avtest::WaitFor([] { return Handles().gSnapSocket != nullptr; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

TEST_F(SnapTest, JpegPacketsOfOnePicture) {
    avtest::McastReceiver rx("", 47101);
    UDPSocket sock;
    sock.CreateUDPClient(nullptr, 0);
    struct Row {
        int len;
        std::vector<size_t> sizes;
    };
    const Row rows[] = {{2400, {1208, 1208}}, {2401, {1208, 1208, 9}}, {1, {9}}, {1200, {1208}}, {0, {}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.len);
        Bytes pic(static_cast<size_t>(r.len));
        for (size_t i = 0; i < pic.size(); ++i)
            pic[i] = static_cast<uint8_t>(i * 13 + 1);
        ASSERT_EQ(Master().JPEGDataSendto(pic.data(), r.len, &sock, "127.0.0.1", 47101), 0);
        const std::vector<Bytes> got = rx.Collect(300, r.sizes.size() + 1);
        ASSERT_EQ(got.size(), r.sizes.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].size(), r.sizes[k]);
            EXPECT_EQ(avtest::Le32(got[k], 0), r.sizes.size());
            EXPECT_EQ(avtest::Le32(got[k], 4), k);
        }
        if (!got.empty()) {
            EXPECT_EQ(avtest::ReassembleJpeg(got).at(0), pic);
        }
    }

    // Without a port the picture goes back to the last sender; with a pause
    // a picture of ten packets takes at least ten pauses.
    UDPSocket server;
    ASSERT_GE(server.CreateUDPServer(47102), 0);
    avtest::UdpPeer peer;
    ASSERT_TRUE(peer.SendTo("127.0.0.1", 47102, "hello"));
    char buf[16];
    ASSERT_EQ(server.RecvFrom(buf, sizeof buf), 5);
    Master().SetSnapPackInterval(500);
    Bytes ten(12000, 0x55);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Master().JPEGDataSendto(ten.data(), static_cast<int>(ten.size()), &server, "127.0.0.1", 0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(5000));
    EXPECT_EQ(peer.Drain().size(), 10u);
}

TEST_F(SnapTest, RequestRules) {
    struct Row {
        const char* text;
        int send, get, oneshot;
        const char* ip;
        int port;
    };
    Snapshot().gbSnapOneShot = 0;
    snprintf(Snapshot().gSnapSvrIp, sizeof Snapshot().gSnapSvrIp, "10.0.0.1");
    Snapshot().gSnapSvrPort = 7000;
    const Row rows[] = {
        {"SNAP:SEND\n", 0, 0, 0, "10.0.0.1", 7000},  // nothing but the exact text
        {"SNAP:SEND", 1, 0, 0, "10.0.0.1", 7000},
        {"SNAP:GET_ONE", 1, 1, 0, "10.0.0.1", 7000},
        {"JPEG:192.168.1.50,6000", 1, 1, 1, "192.168.1.50", 6000},
        {"JPEG:192.168.1.60,6001", 1, 1, 1, "192.168.1.50", 6000},  // one is pending
        {"snap:send", 1, 1, 1, "192.168.1.50", 6000},
    };
    Snapshot().gbSnapSend = Snapshot().gbSnapGet = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        HandleSnapRequest(r.text, static_cast<int>(strlen(r.text)));
        EXPECT_EQ(Snapshot().gbSnapSend, r.send);
        EXPECT_EQ(Snapshot().gbSnapGet, r.get);
        EXPECT_EQ(Snapshot().gbSnapOneShot, r.oneshot);
        EXPECT_STREQ(Snapshot().gSnapSvrIp, r.ip);
        EXPECT_EQ(Snapshot().gSnapSvrPort, r.port);
    }
    // No comma: back to the requester, the address stays.
    Snapshot().gbSnapOneShot = 0;
    HandleSnapRequest("JPEG:192.168.1.70", 17);
    EXPECT_EQ(Snapshot().gSnapSvrPort, 0);
    EXPECT_STREQ(Snapshot().gSnapSvrIp, "192.168.1.50");
    EXPECT_EQ(Snapshot().gbSnapOneShot, 1);
    // An address text is cut to 22 characters; bytes beyond 99 do not count.
    Snapshot().gbSnapOneShot = 0;
    HandleSnapRequest("JPEG:123456789012345678901234567,80", 35);
    EXPECT_STREQ(Snapshot().gSnapSvrIp, "1234567890123456789012");
    EXPECT_EQ(Snapshot().gSnapSvrPort, 80);
    std::string big = "SNAP:SEND" + std::string(120, 'x');
    Snapshot().gbSnapSend = 0;
    HandleSnapRequest(big.c_str(), static_cast<int>(big.size()));
    EXPECT_EQ(Snapshot().gbSnapSend, 0);

    // The thread on UDP 41235: requests set the flags; an empty datagram
    // is ignored and the thread goes on, and a flood of them logs a line a
    // second, not one a datagram.
    Snapshot().gbSnapSend = Snapshot().gbSnapGet = 0;
    StartRequests();
    avtest::UdpPeer peer;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(peer.SendTo("127.0.0.1", kSnapRequestPort, ""));
    // Sent again until taken: the flood may have filled the socket's buffer.
    for (int i = 0; i < 50 && Snapshot().gbSnapGet == 0; ++i) {
        ASSERT_TRUE(peer.SendTo("127.0.0.1", kSnapRequestPort, "SNAP:GET_ONE"));
        avtest::WaitFor([] { return Snapshot().gbSnapGet == 1; }, 100);
    }
    EXPECT_EQ(Snapshot().gbSnapGet, 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string logged = Log();
    size_t lines = 0;
    for (size_t at = logged.find("empty snapshot request ignored"); at != std::string::npos;
         at = logged.find("empty snapshot request ignored", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << logged.substr(0, 2000);
}

// Preview pictures of the input: on request on UDP 54321 to the address
// and port of the request, or back to the requester; by multicast when the
// preview target is on. Each is a JPEG of the preview size with the audio
// levels behind it.
TEST_F(SnapTest, PreviewPicturesOfTheInput) {
    Settings().gbEnEncodeMode = 1;
    BringUp();
    mpp::sim::SetRecording(false);
    mpp::sim::ViSetInput(Master().ViDev(), mpp::sim::ViInputInfo{640, 360, 30, false, true});
    ASSERT_EQ(Master().ViModuleDestroy(), 0);
    ASSERT_EQ(Master().ViModuleInit(hiRECT_S{0, 0, 640, 360}, VI_SCAN_PROGRESSIVE, 0x006020), 0);
    VENC_INFO_S rec;
    memset(&rec, 0, sizeof rec);
    rec.u32Payload = PT_JPEG;
    rec.u32MaxWidth = 1920;
    rec.u32MaxHeight = 1080;
    rec.u32Width = 320;
    rec.u32Height = 180;
    ASSERT_EQ(Master().SnapInit(3, rec), 0);
    ASSERT_EQ(Master().SetVencJpegQuality(3, 70), 0);
    EXPECT_EQ(Master().SetVencFrmRate(3, 15, 0), 0);  // no input rate known yet: nothing set
    InputTiming().now_f = 30;
    ASSERT_EQ(Master().SetVencFrmRate(3, 15, 0), 0);
    Audio().audio_left = 0x1234;
    Audio().audio_right = -2;
    ASSERT_EQ(Master().StartVenc(), 0);

    avtest::McastReceiver rx("", 47110);
    avtest::UdpPeer requester;
    Bytes got;
    std::vector<Bytes> packets;
    ASSERT_TRUE(avtest::WaitFor(
        [&] {
            requester.SendTo("127.0.0.1", 54321, "JPEG:127.0.0.1,47110");
            packets = rx.Collect(400);
            return !avtest::ReassembleJpeg(packets).empty();
        },
        10000));
    Picture p = Split(avtest::ReassembleJpeg(packets).at(0));
    ASSERT_TRUE(IsJpeg(p.jpeg));
    EXPECT_EQ(p.tail, (Bytes{0x34, 0x12, 0xFE, 0xFF}));
    avtest::WriteBytes("/tmp/preview.jpg", p.jpeg);
    const std::string probe = avtest::Probe("/tmp/preview.jpg");
    EXPECT_TRUE(avtest::Contains(probe, "codec_name=mjpeg")) << probe;
    EXPECT_TRUE(avtest::Contains(probe, "width=320")) << probe;
    EXPECT_TRUE(avtest::Contains(probe, "height=180")) << probe;

    // No comma: the picture goes back to the requester.
    ASSERT_TRUE(avtest::WaitFor(
        [&] {
            requester.SendTo("127.0.0.1", 54321, "JPEG:127.0.0.1");
            std::string one;
            Bytes all;
            while (requester.Receive(one, 300))
                all.insert(all.end(), one.begin() + 8, one.end());
            return all.size() > 4 && IsJpeg(Bytes(all.begin(), all.end() - 4));
        },
        10000));

    // Preview target on: pictures go out by multicast, one after another.
    avtest::McastReceiver group("224.1.2.5", 47111);
    Master().SetVencMcastStreamParam(VENC_MULTICAST_JPEG, avtest::Target(true, "224.1.2.5", 47111));
    const std::vector<Bytes> pics = avtest::ReassembleJpeg(group.Collect(2500));
    ASSERT_GE(pics.size(), 3u);
    for (const Bytes& b : pics)
        EXPECT_TRUE(IsJpeg(Split(b).jpeg));
}

// Write-back snapshots of the output as JPEG on request: "SNAP:GET_ONE"
// then "SNAP:SEND" send exactly one picture, "JPEG:<ip>,<port>" one to
// that address; a crop keeps the top-left part of the output.
TEST_F(SnapTest, WriteBackSnapshotsOnRequest) {
    BringUp();
    mpp::sim::SetRecording(false);
    // Red top-left quarter on blue.
    ShowOnOutput(MakePicture("quarter", "-f lavfi -i color=c=0x0000FF:s=1920x1080 -f lavfi -i "
                                        "color=c=0xFF0000:s=960x540 -filter_complex overlay=0:0"));
    avtest::McastReceiver server("", 47120);
    ServeSnapshotsTo(47120);
    StartWriteBack(PT_JPEG, 640, 360);
    avtest::UdpPeer client;
    // The platform drops an output frame now and then when its buffers are
    // short; a request whose grab found none is asked again (at most three
    // times), and the one that got through gives exactly one picture.
    auto ask = [](const std::function<void()>& request, avtest::McastReceiver& at) {
        std::vector<Bytes> pics;
        for (int attempt = 0; attempt < 3 && pics.empty(); ++attempt) {
            request();
            // Until a picture is through (a slow machine grabs and encodes
            // late), then whatever else would come.
            std::vector<Bytes> packets = at.CollectUntil(
                [](const std::vector<Bytes>& got) { return !avtest::ReassembleJpeg(got).empty(); }, 3000);
            for (const Bytes& more : at.Collect(300))
                packets.push_back(more);
            pics = avtest::ReassembleJpeg(packets);
        }
        return pics;
    };
    auto getThenSend = [&] {
        ASSERT_TRUE(client.SendTo("127.0.0.1", kSnapRequestPort, "SNAP:GET_ONE"));
        ASSERT_TRUE(avtest::WaitFor([] { return Snapshot().gbSnapGet == 0; }));
        EXPECT_TRUE(server.Collect(300).empty());  // taken, not sent
        ASSERT_TRUE(client.SendTo("127.0.0.1", kSnapRequestPort, "SNAP:SEND"));
    };

    std::vector<Bytes> pics = ask(getThenSend, server);
    ASSERT_EQ(pics.size(), 1u);
    Picture p = Split(pics[0]);
    ASSERT_TRUE(IsJpeg(p.jpeg));
    EXPECT_EQ(p.tail, (Bytes{0, 0, 0, 0}));
    avtest::WriteBytes("/tmp/snap.jpg", p.jpeg);
    EXPECT_TRUE(avtest::Contains(avtest::Probe("/tmp/snap.jpg"), "width=640"));
    std::vector<int> px = PixelOf("/tmp/snap.jpg", 100, 100);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_GT(px[0], 200);  // red
    px = PixelOf("/tmp/snap.jpg", 480, 270);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_GT(px[2], 200);  // blue

    // One picture to the address of a "JPEG:" request; a crop of 960 x 540
    // encodes the top-left quarter only.
    Master().SetSnapCropSize(hiSIZE_S{960, 540});
    avtest::McastReceiver other("", 47121);
    pics = ask([&] { ASSERT_TRUE(client.SendTo("127.0.0.1", kSnapRequestPort, "JPEG:127.0.0.1,47121")); }, other);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(Snapshot().gbSnapOneShot, 0);
    avtest::WriteBytes("/tmp/crop.jpg", Split(pics[0]).jpeg);
    px = PixelOf("/tmp/crop.jpg", 480, 270);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_GT(px[0], 200);  // red: the quarter fills the picture
    EXPECT_LT(px[2], 100);

    // Without a destination port the picture goes back to the requester.
    Snapshot().gSnapSvrPort = 0;
    bool back = false;
    for (int attempt = 0; attempt < 3 && !back; ++attempt) {
        ASSERT_TRUE(client.SendTo("127.0.0.1", kSnapRequestPort, "SNAP:GET_ONE"));
        ASSERT_TRUE(avtest::WaitFor([] { return Snapshot().gbSnapGet == 0; }));
        ASSERT_TRUE(client.SendTo("127.0.0.1", kSnapRequestPort, "SNAP:SEND"));
        Bytes all;
        std::string one;
        while (client.Receive(one, 500))
            all.insert(all.end(), one.begin() + 8, one.end());
        back = IsJpeg(Split(all).jpeg);
    }
    EXPECT_TRUE(back);
}

// Each "JPEG:" request is answered with one picture of the output as it is
// at the request, the first one too; no picture of an earlier request comes
// late.
TEST_F(SnapTest, WriteBackSnapshotShowsTheOutputAtItsRequest) {
    BringUp();
    mpp::sim::SetRecording(false);
    avtest::McastReceiver server("", 47122);
    ServeSnapshotsTo(47122);
    StartWriteBack(PT_JPEG, 320, 180);
    avtest::UdpPeer client;
    struct {
        const char* colour;
        int channel;  // the one of red, green, blue above 200
    } steps[] = {{"0xFF0000", 0}, {"0x00FF00", 1}, {"0x0000FF", 2}, {"0xFF0000", 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.colour);
        ShowOnOutput(MakePicture(std::string("wb") + (step.colour + 2),
                                 std::string("-f lavfi -i color=c=") + step.colour + ":s=1920x1080"));
        ASSERT_TRUE(client.SendTo("127.0.0.1", kSnapRequestPort, "JPEG:127.0.0.1,47122"));
        std::vector<Bytes> packets = server.CollectUntil(
            [](const std::vector<Bytes>& got) { return !avtest::ReassembleJpeg(got).empty(); }, 10000);
        ASSERT_TRUE(avtest::WaitFor([] { return Snapshot().gbSnapOneShot == 0; }));
        for (const Bytes& more : server.Collect(nodetest::Scaled(300)))
            packets.push_back(more);
        const std::vector<Bytes> pics = avtest::ReassembleJpeg(packets);
        ASSERT_EQ(pics.size(), 1u);
        avtest::WriteBytes("/tmp/wb.jpg", Split(pics[0]).jpeg);
        const std::vector<int> px = PixelOf("/tmp/wb.jpg", 160, 90);
        ASSERT_EQ(px.size(), 3u);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(px[static_cast<size_t>(c)] > 200, c == step.channel) << px[0] << "," << px[1] << "," << px[2];
    }
    EXPECT_TRUE(server.Collect(nodetest::Scaled(500)).empty());
}

// Continuous write-back snapshots, also while no display writes frame
// slots: MJPEG pictures and an H.264 stream to the snapshot server.
TEST_F(SnapTest, ContinuousWriteBackSnapshots) {
    for (HI_U32 payload : {static_cast<HI_U32>(PT_MJPEG), static_cast<HI_U32>(PT_H264)}) {
        SCOPED_TRACE(payload);
        TearDown();
        SetUp();
        BringUp();
        mpp::sim::SetRecording(false);
        avtest::McastReceiver server("", 47130);
        ServeSnapshotsTo(47130);
        StartWriteBack(payload, 320, 180);
        const std::vector<Bytes> packets = server.CollectUntil(
            [payload](const std::vector<Bytes>& got) {
                return payload == PT_MJPEG ? avtest::ReassembleJpeg(got).size() >= 5
                                           : avtest::Reassemble(got).size() >= 10;
            },
            10000);
        if (payload == PT_MJPEG) {
            const std::vector<Bytes> pics = avtest::ReassembleJpeg(packets);
            ASSERT_GE(pics.size(), 5u);
            EXPECT_TRUE(IsJpeg(Split(pics.back()).jpeg));
        } else {
            const std::vector<avtest::StreamFrame> frames = avtest::Reassemble(packets);
            ASSERT_GE(frames.size(), 10u);
            Bytes stream;
            for (const auto& f : frames)
                stream.insert(stream.end(), f.data.begin(), f.data.end());
            avtest::WriteBytes("/tmp/wbc.h264", stream);
            const std::string probe = avtest::Probe("/tmp/wbc.h264");
            EXPECT_TRUE(avtest::Contains(probe, "codec_name=h264")) << probe;
            EXPECT_TRUE(avtest::Contains(probe, "width=320")) << probe;
        }
        Master().StopWbcSnap();
        EXPECT_TRUE(avtest::WaitFor([this] { return Master().RunningThreads() == 0; }));
        EXPECT_TRUE(avtest::Contains(Log(), "Snap Stream close succeed!"));
    }
}

// A continuous write-back stream whose output makes no picture (a write-back
// queue of depth 0) says so once at its first tick without a picture, not
// at every tick (60 a second), and goes on.
TEST_F(SnapTest, ContinuousWriteBackWithoutPicturesSaysSoOnce) {
    BringUp();
    mpp::sim::SetRecording(false);
    avtest::McastReceiver server("", 47131);
    ServeSnapshotsTo(47131);
    StartWriteBack(PT_H264, 320, 180);
    // The thread enables the write-back with a queue of 1.
    ASSERT_TRUE(avtest::WaitFor([] {
        HI_U32 depth = 0;
        return HI_MPI_VO_GetWbcDepth(0, &depth) == HI_SUCCESS && depth == 1;
    }));
    ASSERT_EQ(HI_MPI_VO_SetWbcDepth(0, 0), HI_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string log = Log();
    size_t lines = 0;
    for (size_t at = log.find("Get Wbc(0) frame err"); at != std::string::npos;
         at = log.find("Get Wbc(0) frame err", at + 1))
        ++lines;
    EXPECT_LE(lines, 1u) << log.substr(0, 2000);
    Master().StopWbcSnap();
    EXPECT_TRUE(avtest::WaitFor([this] { return Master().RunningThreads() == 0; }));
}

}  // namespace
