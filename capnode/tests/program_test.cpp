// capnode as a program run in the sandbox: start-up to running with its
// threads, identity files, streams on multicast and RTSP, snapshots, the
// input monitor's netlink (and on the SDI board UDP) reports, control texts
// from the real queue, and the orderly end on a signal with status 255.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cap_test_util.h"
#include "common.h"
#include "frontend_launch.h"
#include "main_msg.h"
#include "proc_view.h"
#include "sandbox_env.h"
#include "slow_machine.h"
#include "tone_check.h"

using namespace captest;

namespace {

// The program with its standard output and error in a file.
class Program {
public:
    explicit Program(const std::vector<std::string>& args = {}, const std::string& dir = "/tmp") {
        std::remove(kOut);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(kOut, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            std::vector<char*> argv = {const_cast<char*>(CAPNODE_BIN)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(CAPNODE_BIN, argv.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Output() const { return ReadFile(kOut); }
    bool WaitFor(const std::string& text, int ms = 20000) const {
        return WaitUntil([&] { return Contains(Output(), text); }, ms);
    }
    int Threads() const {
        int n = 0;
        if (DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str())) {
            while (dirent* e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }
    pid_t pid() const { return pid_; }
    // Sends the signal and waits for the end; the exit status (-1: killed).
    int Stop(int sig, int ms = 20000) {
        kill(pid_, sig);
        int status = 0;
        const bool done = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        ended_ = done;
        if (!done)
            return -2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static constexpr const char* kOut = "/tmp/capnode.out";
    pid_t pid_ = -1;
    bool ended_ = false;
};

const std::string kSettings =
    "kChn0_M_VENC_SAME_INPUT=0\nkChn0_M_VENC_W=320\nkChn0_M_VENC_H=180\nkChn0_M_VENC_Type=96\n"
    "kChn0_M_McastEnable=1\nkChn0_M_McastIp=224.1.2.1\nkChn0_M_McastPort=6000\n"
    "kChn0_S0_VENC_W=256\nkChn0_S0_VENC_H=144\nkChn0_S1_VENC_En=0\n";

void Board(const char* id) {
    WriteFile("/version/hardware_info", std::string("{\"board\":\"") + id + "\",\"ver\":\"1\"}");
}

// One record into the program's control queue (the key of its directory),
// as the front-end writes it for a datagram from ip:port.
void Queue(const std::string& text, const std::string& ip = "10.77.0.2", int port = 41000) {
    const int id = CreateMessageQueue("/tmp");
    std::vector<char> buf(sizeof(long) + kMainMsgBodyHeader + text.size() + 1, 0);
    MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(buf.data());
    rec->msgtype = kMainMsgType;
    rec->clientport = port;
    std::memcpy(rec->clientip, ip.data(), std::min(ip.size(), sizeof rec->clientip - 1));
    std::memcpy(rec->msgtext, text.data(), text.size());
    ASSERT_EQ(msgsnd(id, rec, buf.size() - sizeof(long), 0), 0);
}

TEST(Program, StartsRunsAndEndsOnASignal) {
    Board("BRD-40");
    WriteFile("/data/venc.ini", kSettings);
    UdpReceiver stream(6000, "224.1.2.1");
    Program p;
    ASSERT_TRUE(p.WaitFor("venc=1, maxfd=")) << p.Output();
    const std::string out = p.Output();
    for (const char* line : {"MASTER MODEL", "SLAVE MODEL", "starting udp server at port: 12346",
                             "himpp audio module init succeed!", ">>> sw_version: 1.8.1.", "snap init succeed"})
        EXPECT_TRUE(Contains(out, line)) << line;
    EXPECT_FALSE(Contains(out, "pthread_create() failed"));
    EXPECT_GE(p.Threads(), 15);
    // A thread names itself once it runs: on a busy machine a moment later.
    // (One look that finds every name right is the judgement: a channel of
    // the platform started again has its old thread and its new one, of one
    // name, side by side while the old one ends.)
    std::string name_faults;
    nodetest::WaitFor(
        [&] {
            name_faults = avtest::ThreadNameFaults(p.pid(), "capnode");
            return name_faults.empty();
        },
        5000);
    EXPECT_EQ(name_faults, "");
    // Identity files and settings.
    EXPECT_TRUE(Contains(ReadFile("/version/version"), "\"mode\": \"in\"\n}\n"));
    const std::string id = ReadFile("/uuid/uuid");
    EXPECT_EQ(id.size(), 48u);
    EXPECT_EQ(ReadFile("/data/net.ini"), "");
    const std::string venc = ReadFile("/data/venc.ini");
    EXPECT_EQ(std::count(venc.begin(), venc.end(), '\n'), 237);
    EXPECT_TRUE(Contains(venc, "\nkChn0_M_VENC_W=320\n"));

    // Streams: packets of the main stream, RTSP read by ffprobe, a snapshot.
    std::string pkt;
    ASSERT_TRUE(stream.Receive(pkt, 10000));
    EXPECT_EQ(pkt.substr(0, 2), "QZ");
    EXPECT_EQ(static_cast<uint8_t>(pkt[15]), 'V');
    EXPECT_TRUE(Contains(Shell("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width "
                               "-of csv=p=0 rtsp://10.77.0.2:554/0 2>&1"),
                         "h264,320"));
    UdpPeer viewer;
    // Asked again until it comes, for a time that grows with the machine:
    // the first snapshot waits for the snapshot channel's first picture.
    std::string snap;
    nodetest::WaitFor(
        [&] {
            viewer.SendTo("10.77.0.2", 54321, "JPEG:");
            viewer.Receive(snap, 500);
            return !snap.empty();
        },
        10000);
    EXPECT_GT(snap.size(), 8u);
    // The senders joined their groups without leaving one they never joined.
    EXPECT_FALSE(Contains(p.Output(), "IP_DROP_MEMBERSHIP")) << p.Output();

    // The HDMI receiver reports a timing (the board tool that sends the
    // driver's report): the pipeline is rebuilt for it.
    ASSERT_EQ(nodetest::RunShell(INPUT_TIMING_BIN " 1280 720 60"), 0);
    ASSERT_TRUE(WaitUntil([] { return ReadFile("/tmp/vi0") == "VI0:1280*720@60P\n"; }, 15000)) << p.Output();
    EXPECT_TRUE(p.WaitFor("IT66021FN message:width:1280 height:720 frameRate:60"));
    // A control text that is not JSON.
    Queue("{SetWindows;100}");
    EXPECT_TRUE(p.WaitFor("Illegal format of JSON"));

    EXPECT_EQ(p.Stop(SIGTERM), 255);
    const std::string end = p.Output();
    for (const char* line : {"handle signal -->0xf", "rtsp stop start", "rtsp stop end", "HimppMaster exit",
                             "error:program termination abnormally!"})
        EXPECT_TRUE(Contains(end, line)) << line;
    EXPECT_FALSE(Contains(end, "save config succeed"));  // level 2: no debug lines

    // A second start keeps the identity and logs at the level it is given.
    Program again({"d"});
    ASSERT_TRUE(again.WaitFor("venc=1, maxfd=")) << again.Output();
    EXPECT_EQ(ReadFile("/uuid/uuid"), id);
    EXPECT_TRUE(Contains(again.Output(), "save config succeed"));
    EXPECT_EQ(again.Stop(SIGINT), 255);
}

// A listener on the RTSP port, as a node that was just ended may still hold.
int HoldPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not the program's
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The RTSP port held at start: the listen is tried again, and the node
// serves once the port is free; held for good, the node ends and says why.
TEST(Program, RtspListenIsTriedAgainWhileThePortIsHeld) {
    Board("BRD-40");
    WriteFile("/data/venc.ini", kSettings);
    int held = HoldPort(554);
    ASSERT_GE(held, 0);
    {
        Program p;
        ASSERT_TRUE(p.WaitFor("tried again for up to 10 s")) << p.Output();
        close(held);
        ASSERT_TRUE(p.WaitFor("venc=1, maxfd=")) << p.Output();
        EXPECT_TRUE(Contains(Shell("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width "
                                   "-of csv=p=0 rtsp://10.77.0.2:554/0 2>&1"),
                             "h264,320"));
        EXPECT_EQ(p.Stop(SIGTERM), 255);
    }
    held = HoldPort(554);
    ASSERT_GE(held, 0);
    Program q;
    EXPECT_TRUE(q.WaitFor("rtsp server start failed!", 60000)) << q.Output();
    EXPECT_EQ(q.Stop(SIGTERM), 255);
    close(held);
}

// Control datagrams through the front-end into the program's queue: the
// command acts on the running streams and the program answers by UDP.
TEST(Program, AnswersJsonCommandsFromTheFrontEnd) {
    Board("BRD-40");
    WriteFile("/data/venc.ini", kSettings + "kChn0_SnapEnable=0\n");
    Program p;
    ASSERT_TRUE(p.WaitFor("venc=1, maxfd=")) << p.Output();
    frontendtest::Frontend frontend("/tmp");
    ASSERT_TRUE(frontend.ready());
    UdpPeer client("10.77.0.2");
    UdpReceiver moved(6008, "224.1.2.8", "224.1.2.8");
    client.SendTo("10.77.0.2", 41234,
                  "{\"Type\":\"Video\",\"Function\":\"setMulticast\",\"Value\":{\"channel\":\"chn0\","
                  "\"name\":\"main\",\"mcast_ip\":\"224.1.2.8\",\"mcast_port\":6008}}");
    std::string reply;
    ASSERT_TRUE(client.Receive(reply, 10000)) << p.Output();
    EXPECT_EQ(reply, "{\"Type\":\"ACK\",\"Function\":\"setMulticast\",\"Value\":0}");
    std::string pkt;
    ASSERT_TRUE(moved.Receive(pkt, 10000));
    EXPECT_EQ(pkt.substr(0, 2), "QZ");
    EXPECT_TRUE(Contains(ReadFile("/data/venc.ini"), "\nkChn0_M_McastIp=224.1.2.8\n"));
    client.SendTo("10.77.0.2", 12345, "{\"Type\":\"Fast\",\"Function\":\"SEQ\",\"Value\":[\"kChn0_M_McastPort\"]}");
    ASSERT_TRUE(client.Receive(reply, 10000));
    EXPECT_EQ(reply, "{\"Type\":\"Fast\",\"Function\":\"ACK\",\"Value\":{\"kChn0_M_McastPort\":\"6008\"}}");
    EXPECT_EQ(p.Stop(SIGTERM), 255);
}

// Records the program has not taken out of its control queue yet.
int QueuedRecords() {
    msqid_ds st{};
    return msgctl(CreateMessageQueue("/tmp"), IPC_STAT, &st) == 0 ? static_cast<int>(st.msg_qnum) : -1;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The counts of the lines left out that a log gives for a sender ("(N more
// from SENDER dropped)"), summed.
long DroppedFrom(const std::string& log, const std::string& sender) {
    long sum = 0;
    const std::string tail = " more from " + sender + " dropped)";
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        const size_t open = log.rfind('(', at);
        sum += std::atol(log.c_str() + open + 1);
    }
    return sum;
}

// Floods of bad input at the control queue, the mark port and the snapshot
// port, each cause from a sender of its own: each logs a line a second at
// most, the lines left out are counted (every bad datagram is written or
// counted), the outside bytes of a line are escaped, and the good requests
// behind the floods are served.
TEST(Program, FloodsOfBadInputLogBoundedLines) {
    Board("BRD-40");
    WriteFile("/data/venc.ini", kSettings);
    Program p;
    ASSERT_TRUE(p.WaitFor("venc=1, maxfd=")) << p.Output();
    ASSERT_TRUE(WaitUntil([] { return nodetest::UdpQueuedBytes(12346) >= 0 && nodetest::UdpQueuedBytes(54321) >= 0; }));
    struct Flood {
        const char* line;  // what its lines show
        std::string sender;
        std::function<void()> send;  // one bad datagram or record
        int sent = 0;
    };
    UdpPeer marks_peer("127.0.0.61"), long_peer("127.0.0.62"), snap_peer("127.0.0.63");
    const std::string too_long = "{ToPt;0;" + std::string(200, '1') + "}";
    Flood floods[] = {
        {"Illegal format of JSON", "10.77.1.1", [] { Queue("{SetWindows;100}", "10.77.1.1"); }},
        {"First-level keyword - \"Value\" not found", "10.77.1.2",
         [] { Queue("{\"Function\":\"noSuchCommand\",\"Value\":1}", "10.77.1.2"); }},
        {"First-level keyword - \"Bogus\" not found", "10.77.1.3", [] { Queue("{\"Bogus\":1}", "10.77.1.3"); }},
        {"recv udp data: {Nonsense;1;2,3}", "127.0.0.61",
         [&] { marks_peer.SendTo("127.0.0.1", 12346, "{Nonsense;1;2,3}"); }},
        {"mark command longer than 127 characters dropped", "127.0.0.62",
         [&] { long_peer.SendTo("127.0.0.1", 12346, too_long); }},
        {"snapshot request without address and port: JPEG:10.0.0.1", "127.0.0.63",
         [&] { snap_peer.SendTo("127.0.0.1", 54321, "JPEG:10.0.0.1"); }},
    };
    // Everything sent so far handled (the UDP queues and the control queue
    // empty, and a moment for the datagram taken last).
    const auto handled = [] {
        return WaitUntil([] {
            return QueuedRecords() == 0 && nodetest::UdpQueuedBytes(12346) == 0 &&
                   nodetest::UdpQueuedBytes(54321) == 0;
        });
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 120; ++round) {  // 3000 of each, in rounds the buffers hold
        for (int i = 0; i < 25; ++i)
            for (Flood& f : floods) {
                f.send();
                ++f.sent;
            }
        ASSERT_TRUE(handled()) << "round " << round;
    }
    // Good requests behind the floods: a command answered, a mark query
    // answered, a snapshot sent.
    UdpPeer client("10.77.0.2");
    Queue("{\"Type\":\"T\",\"Function\":\"SEQ\",\"Value\":[\"kSysTTL\"]}", "10.77.0.2", client.port());
    std::string reply;
    ASSERT_TRUE(client.Receive(reply, nodetest::Scaled(10000))) << p.Output().substr(0, 4000);
    EXPECT_EQ(reply, "{\"Type\":\"T\",\"Function\":\"ACK\",\"Value\":{\"kSysTTL\":\"1\"}}");
    client.SendTo("127.0.0.1", 12346, "{GetVISize;0;10.77.0.2," + std::to_string(client.port()) + "}");
    ASSERT_TRUE(client.Receive(reply, nodetest::Scaled(5000)));
    EXPECT_EQ(reply.compare(0, 11, "{GetVISize;"), 0) << reply;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string snap;
    nodetest::WaitFor(
        [&] {
            client.SendTo("10.77.0.2", 54321, "JPEG:");
            client.Receive(snap, 500);
            return !snap.empty();
        },
        10000);
    EXPECT_GT(snap.size(), 8u);

    // At most a line a second of each (and the first at once).
    std::string out = p.Output();
    const size_t bound = static_cast<size_t>(seconds) + 2;
    for (const Flood& f : floods) {
        EXPECT_GE(CountOf(out, f.line), 1u) << f.line;
        EXPECT_LE(CountOf(out, f.line), bound) << f.line << " in " << seconds << " s";
    }
    // One more of each at a time until its line comes again, with the
    // count of those left out: every one sent is written or counted (but
    // the one sent last, which may have come in behind the line while it
    // was written: its count waits for the next line).
    for (Flood& f : floods) {
        const std::string counted = " more from " + f.sender + " dropped)";
        const size_t before = CountOf(out, counted);
        ASSERT_TRUE(WaitUntil(
            [&] {
                f.send();
                ++f.sent;
                handled();
                return CountOf(p.Output(), counted) > before;
            },
            5000))
            << f.line;
    }
    ASSERT_TRUE(handled());
    out = p.Output();
    for (const Flood& f : floods) {
        const long counted = static_cast<long>(CountOf(out, f.line)) + DroppedFrom(out, f.sender);
        EXPECT_LE(counted, f.sent) << f.line;
        EXPECT_GE(counted, f.sent - 1) << f.line;
    }

    // Outside bytes in a line are escaped: a key, a text that is no JSON, a
    // mark command and a snapshot request holding a line feed and ESC.
    UdpPeer odd("127.0.0.64");
    Queue("{\"Ev\\nil\\u001b[2J\":1}", "127.0.0.64");
    Queue("{Ev\nil\x1b[2J", "127.0.0.64");
    odd.SendTo("127.0.0.1", 12346, "{Ev\nil\x1b[2J}");
    odd.SendTo("127.0.0.1", 54321, "JPEG:Ev\nil\x1b[2J");
    for (const char* line : {"First-level keyword - \"Ev\\nil\\x1b[2J\" not found\n", "\\nil\\x1b[2J\n[CheckJsonFormat]",
                             "recv udp data: {Ev\\nil\\x1b[2J}\n",
                             "snapshot request without address and port: JPEG:Ev\\nil\\x1b[2J\n"})
        EXPECT_TRUE(p.WaitFor(line, 5000)) << line;
    EXPECT_FALSE(Contains(p.Output(), "il\x1b[2J"));
    EXPECT_EQ(p.Stop(SIGTERM), 255);
}

// Packets of the main stream in four seconds from the first (0 when none
// come): the stream flows, and floods nobody.
int PacketsInFourSeconds(UdpReceiver& rx, int seconds = 4) {
    std::string pkt;
    if (!rx.Receive(pkt, 10000))
        return 0;
    int n = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until)
        n += rx.Receive(pkt, 100) ? 1 : 0;
    return n;
}

// Commands with values out of their keys' ranges are refused while the
// streams go on, and settings files holding such values (saved by hand or
// by an earlier version) bring the node up streaming on the defaults.
TEST(Program, BadValuesNeitherStopTheNodeNorComeBackAtTheNextStart) {
    Board("BRD-40");
    WriteFile("/data/venc.ini", kSettings + "kChn0_Osd_Enable=1\n");
    UdpReceiver stream(6000, "224.1.2.1");
    {
        Program p;
        ASSERT_TRUE(p.WaitFor("venc=1, maxfd=")) << p.Output();
        frontendtest::Frontend frontend("/tmp");
        ASSERT_TRUE(frontend.ready());
        UdpPeer client("10.77.0.2");
        for (const char* bad : {
                 "\"setOsd\",\"Value\":{\"osd_size\":100000}",
                 "\"setMulticast\",\"Value\":{\"channel\":\"chn0\",\"name\":\"main\",\"mcast_num\":100000}",
                 "\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"sub0\",\"venc_h\":-4}",
                 "\"setVenc\",\"Value\":{\"channel\":\"chn0\",\"name\":\"main\",\"venc_type\":264}",
                 "\"setSnap\",\"Value\":{\"channel\":\"chn0\",\"snap_w\":100000}",
             }) {
            client.SendTo("10.77.0.2", 41234, std::string("{\"Type\":\"Video\",\"Function\":") + bad + "}");
            std::string reply;
            ASSERT_TRUE(client.Receive(reply, 15000)) << bad << p.Output();
            EXPECT_TRUE(Contains(reply, "\"Value\":100001}")) << bad << " " << reply;
            const int n = PacketsInFourSeconds(stream);
            EXPECT_GE(n, 2) << bad;
            EXPECT_LT(n, 1600) << bad;
        }
        EXPECT_EQ(p.Stop(SIGTERM), 255);
    }
    const std::string saved = ReadFile("/data/venc.ini");
    for (const char* line : {"\nkChn0_Osd_Size=60\n", "\nkChn0_M_McastNum=1\n", "\nkChn0_S0_VENC_H=144\n",
                             "\nkChn0_M_VENC_Type=96\n", "\nkChn0_Snap_W=320\n"})
        EXPECT_TRUE(Contains(saved, line)) << line;

    // The same values in the file: replaced by the defaults at the start.
    WriteFile("/data/venc.ini", "kChn0_Osd_Size=100000\nkChn0_M_McastNum=100000\nkChn0_S0_VENC_H=-4\n"
                                "kChn0_M_VENC_Type=264\nkChn0_Snap_W=100000\n" + saved);
    Program again;
    ASSERT_TRUE(again.WaitFor("venc=1, maxfd=")) << again.Output();
    EXPECT_TRUE(again.WaitFor("kChn0_Osd_Size=\"100000\" is out of range"));
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "the input timing goes on a netlink user socket, which qemu-user does not open";
    ASSERT_EQ(nodetest::RunShell(INPUT_TIMING_BIN " 1920 1080 60"), 0);  // a signal: the overlay is drawn
    ASSERT_TRUE(again.WaitFor("osd_x=")) << again.Output();
    const int n = PacketsInFourSeconds(stream, 10);  // the rebuild for the timing comes first
    EXPECT_GE(n, 2);
    EXPECT_LT(n, 4000);
    EXPECT_TRUE(Contains(Shell("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,height "
                               "-of csv=p=0 rtsp://10.77.0.2:554/1 2>&1"),
                         ",540"));
    EXPECT_TRUE(Contains(ReadFile("/data/venc.ini"), "\nkChn0_M_VENC_Type=265\n"));
    EXPECT_EQ(again.Stop(SIGTERM), 255);
}

// The left channel of interleaved 16-bit stereo samples in a file, from
// `skip` samples on.
std::vector<int16_t> LeftChannel(const std::string& path, size_t skip) {
    const std::string bytes = ReadFile(path);
    std::vector<int16_t> left;
    for (size_t i = 4 * skip; i + 4 <= bytes.size(); i += 4) {
        int16_t v;
        std::memcpy(&v, bytes.data() + i, sizeof v);
        left.push_back(v);
    }
    return left;
}

// 20 s of the main stream's AAC audio at 44.1 kHz from the RTSP server
// (over TCP and over UDP), recorded by ffmpeg and at the same time played
// by GStreamer's rtspsrc with audiorate downstream, which follows the
// timestamps (it fills what they leave out with silence and drops what
// they overlap); rtspsrc takes them from RTP alone (buffer-mode none: its
// default slaves them to the packets' arrival, and a busy machine's late
// arrivals reset that clock and broke the tone there), and applies no
// offset between the streams (max-ts-offset of 1 ns: at the sender reports
// rtpbin moved the audio by the video's later arrival, 100 to 160 ms on a
// busy machine, a lip sync that the file showed as a gap).
// ffmpeg: 20 s long, at the rate announced, no packet
// missed and no time stamp going back (ffmpeg warns of both), the
// timestamps stepping by the frames' 1024 samples (to the millisecond that
// the pushes carry, with no drift), the decoded tone whole. GStreamer: the
// 1000 Hz tone of the left channel whole, no break.
class Recording : public testing::TestWithParam<const char*> {};

TEST_P(Recording, TwentySecondsOf44kAacFromRtsp) {
    Board("BRD-40");
    WriteFile("/data/venc.ini", "kAiSampleRate=44100\nkChn0_AiCoderFormat=0\nkChn0_SnapEnable=0\n" + kSettings);
    Program p;
    ASSERT_TRUE(p.WaitFor("venc=1, maxfd=")) << p.Output();
    // Under qemu-user the capture and AAC encoding gave about 4.5 s of
    // audio frames in the 20 s.
    if (nodetest::UnderUserEmulator())
        GTEST_SKIP() << "the audio work under qemu-user runs slower than real time";
    std::thread gst([] {
        Shell(std::string("timeout -k 10 -s INT 22 gst-launch-1.0 -e -q rtspsrc location=rtsp://10.77.0.2:554/0 "
                          "buffer-mode=none max-ts-offset=1 protocols=") +
              GetParam() +
              " ! rtpmp4gdepay ! aacparse ! avdec_aac ! audioconvert ! audio/x-raw,format=S16LE,channels=2 ! "
              "audiorate ! filesink location=/tmp/gst.raw 2>&1");
    });
    const std::string warnings =
        Shell(std::string("ffmpeg -nostdin -v warning -rtsp_transport ") + GetParam() +
              " -i rtsp://10.77.0.2:554/0 -map 0:a -c copy -t 20 -y /tmp/rec.mp4 2>&1");
    gst.join();
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,time_base -of csv=p=0 /tmp/rec.mp4"),
              "aac,44100,1/44100\n");
    const double duration =
        std::atof(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 /tmp/rec.mp4").c_str());
    EXPECT_GT(duration, 12.0);
    EXPECT_LT(duration, 20.1);
    // The audio frames held: all 20 s on an idle machine (as the length
    // above). The board
    // stand-in's audio clock skips the time a starved capture thread fell
    // behind (more than 100 ms), so a busy machine loses stretches there;
    // the bound leaves room for that, far above the few seconds that
    // sender reports on another time base leave of a recording.
    std::istringstream lines(Shell("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 /tmp/rec.mp4"));
    std::vector<long> pts;
    for (long t; lines >> t;)
        pts.push_back(t);
    EXPECT_GT(static_cast<double>(pts.size()) * 1024 / 44100, 12.0);
    // Each frame's timestamp 1024 samples after the one before, within the
    // millisecond (44.1 samples) of the pushes, and so all along: a skip of
    // the capture clock (a starved machine, above) is the one larger step
    // allowed. The first frame is left out: ffmpeg puts the track on the
    // sender reports' time base at the first report, which may come after
    // it.
    int skips = 0;
    for (size_t i = 2; i < pts.size(); ++i) {
        const long step = pts[i] - pts[i - 1];
        if (step > 2048) {
            ++skips;
            continue;
        }
        EXPECT_NEAR(step, 1024, 45) << "frame " << i;
    }
    if (skips == 0 && pts.size() > 2) {
        EXPECT_NEAR(pts.back() - pts[1], 1024.0 * double(pts.size() - 2), 45);
    }
    // The samples whole: as ffmpeg decodes the recording, and as
    // GStreamer played them by their timestamps (the first second left
    // out: the decoders' start).
    Shell("ffmpeg -nostdin -v error -i /tmp/rec.mp4 -f s16le -ac 2 -y /tmp/rec.raw 2>&1");
    for (const char* file : {"/tmp/rec.raw", "/tmp/gst.raw"}) {
        const std::vector<int16_t> left = LeftChannel(file, 44100);
        const avtest::ToneJudgement tone = avtest::JudgeTone(left.data(), left.size(), 1000, 44100);
        EXPECT_GT(left.size(), 10u * 44100) << file;
        EXPECT_GT(tone.amplitude, 1000) << file;
        std::string at;
        for (size_t b : tone.breaks)
            at += " " + std::to_string(double(b) / 44100) + " s";
        // A skip of the capture clock is a gap in time, not in the samples.
        if (skips == 0 || std::string(file) == "/tmp/rec.raw") {
            EXPECT_TRUE(tone.breaks.empty()) << file << ": " << tone.breaks.size() << " breaks, at" << at;
        }
    }
    EXPECT_EQ(p.Stop(SIGTERM), 255);
}

INSTANTIATE_TEST_SUITE_P(Transports, Recording, testing::Values("tcp", "udp"));

TEST(Program, SdiBoardServesTimingReportsOnUdp) {
    Board("BRD-31");
    WriteFile("/data/venc.ini", kSettings + "kChn0_SnapEnable=0\n");
    Program p;
    ASSERT_TRUE(p.WaitFor("udpsv mcsocket creage ok")) << p.Output();
    ASSERT_TRUE(WaitUntil([] { return nodetest::UdpQueuedBytes(22467) >= 0; }));
    UdpPeer sdi;
    // Reports without a usable signal, again and again and each another
    // (and datagrams too short for a report): the no-signal picture, and
    // the store's refusal of their timings logged a line a second at most.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < 50; ++i) {
            const int32_t none[6] = {-(round * 50 + i), 0, 0, 0, 0, 0};
            sdi.SendTo("127.0.0.1", 22467,
                       i % 10 == 0 ? std::string("x") : std::string(reinterpret_cast<const char*>(none), sizeof none));
        }
        ASSERT_TRUE(WaitUntil([] { return nodetest::UdpQueuedBytes(22467) == 0; })) << "round " << round;
    }
    ASSERT_TRUE(WaitUntil([] { return ReadFile("/tmp/vi0") == "VI0:0@0"; })) << p.Output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t refused = CountOf(p.Output(), "is out of range: refused");
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 3 * (static_cast<size_t>(seconds) + 2)) << seconds << " s";  // three keys a report
    int32_t report[6] = {1920, 1080, 30, 0, 0, 48000};
    sdi.SendTo("127.0.0.1", 22467, std::string(reinterpret_cast<const char*>(report), sizeof report));
    ASSERT_TRUE(WaitUntil([] { return ReadFile("/tmp/vi0") == "VI0:1920*1080@30P\n"; }, 15000)) << p.Output();
    EXPECT_TRUE(p.WaitFor("gs2971a message:width:1920 height:1080 frameRate:30"));
    EXPECT_EQ(p.Stop(SIGHUP), 255);
}

}  // namespace
