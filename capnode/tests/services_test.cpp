// capnode's service threads and start-up helpers inside the sandbox: the
// command line and identity files, the password cipher, the stream-request
// parser and its table, the mark server (commands, mapping, replies over
// UDP 12346), input monitoring with its pipeline rebuilds, the frame-sync
// tick (shared memory, registers, /tmp/sync) and input sync on 49067, and
// control receive from the real message queue.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "AES.h"
#include "Base64.h"
#include "capnode_main.h"
#include "case_files.h"
#include "commandmap.h"
#include "common.h"
#include "frame_sync.h"
#include "hi35xx_comm_fun.h"
#include "input_monitor.h"
#include "main_msg.h"
#include "mark_server.h"
#include "proc_view.h"
#include "mpp_common.h"
#include "pipeline_fixture.h"
#include "recv_message.h"
#include "stream_request.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using namespace capnode;
using namespace captest;

namespace {

// Any failure of stat counts as absent. The frame-sync case needs this to tell a file that was
// never written from one that holds some text.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ---- Start-up helpers ----------------------------------------------------------------

TEST(StartUp, LogLevelFromTheCommandLine) {
    // A level of -1 stands for a command line that is refused. That covers an unknown letter and
    // also more than one argument, even if each would do alone, as with "i" followed by "d".
    struct Case {
        std::vector<const char*> args;
        int level;
    };
    for (const Case& c : {Case{{"capnode"}, 2}, Case{{"capnode", "i"}, 3}, Case{{"capnode", "di"}, 3},
                          Case{{"capnode", "d"}, 4}, Case{{"capnode", "v"}, 5}, Case{{"capnode", "x"}, -1},
                          Case{{"capnode", "i", "d"}, -1}}) {
        // Unlike the argv of a real main, this vector has no null pointer behind the last
        // argument, so the function under test has to go by the count it is given.
        std::vector<char*> argv;
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(LogLevelFromArgs(static_cast<int>(argv.size()), argv.data()), c.level) << argv.size();
    }
}

TEST(StartUp, JsonValuesAndKernelText) {
    // The same buffer serves all the calls, so each check also shows what the call before it left
    // behind. The result tells whether the text parsed and the key was there, not whether a value
    // was copied: the number 7 returns true and leaves BRD-31 in place.
    char out[16] = "keep";
    EXPECT_TRUE(GetJsonValue("{\"board\":\"BRD-31\"}", "board", out, sizeof out));
    EXPECT_STREQ(out, "BRD-31");
    EXPECT_TRUE(GetJsonValue("{\"board\":7}", "board", out, sizeof out));
    EXPECT_STREQ(out, "BRD-31");  // not a string: left as it was
    EXPECT_FALSE(GetJsonValue("{\"Board\":\"x\"}", "board", out, sizeof out));
    EXPECT_FALSE(GetJsonValue("not json", "board", out, sizeof out));
    // The value has 22 characters and the buffer 16 bytes, so 15 characters and the closing NUL
    // remain. The cut is not reported as a failure.
    EXPECT_TRUE(GetJsonValue("{\"board\":\"a-very-long-board-name\"}", "board", out, sizeof out));
    EXPECT_STREQ(out, "a-very-long-boa");
    // The wanted text lies between the word Hisilicon with its blank and the closing bracket. A
    // missing word, or a bracket directly behind it, gives the empty string.
    EXPECT_EQ(KernelText("Linux version 4.9.37 (Hisilicon v500 r001) #1"), "v500 r001");
    EXPECT_EQ(KernelText("Linux version 5.10 (gcc) #1"), "");
    EXPECT_EQ(KernelText("Hisilicon)"), "");
}

TEST(StartUp, VersionAndIdentityFiles) {
    // The chip number ends up in the file in decimal: 0x3531d100 is written as 892457216, which is
    // why the check below builds its text with to_string.
    ASSERT_TRUE(GenerateVersion(sw_version, 0x3531d100, "in"));
    const std::string v = ReadFile("/version/version");
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(v.rfind("{\n\"software_version\": \"1.8.1.", 0), 0u) << v;
    EXPECT_TRUE(Contains(v, "_alpha\",\n\"hardware_version\": \"" + std::to_string(0x3531d100) + "_\",\n"
                            "\"mode\": \"in\"\n}\n"))
        << v;
    // The offset of 6 skips "1.8.1." itself, and the 14 characters behind it must all be digits,
    // the same length as BuildTimeDigits returns.
    const std::string digits = v.substr(v.find("1.8.1.") + 6, 14);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    EXPECT_EQ(std::string(BuildTimeDigits()).size(), 14u);

    ASSERT_TRUE(GenerateUuid());
    const std::string id = ReadFile("/uuid/uuid");
    // Sixteen bytes as pairs of hex digits make 32 characters, the dashes between them 15 more,
    // and the newline brings the total to 48.
    ASSERT_EQ(id.size(), 48u);
    // With two digits and a dash in each group of three, the dashes fall on 2, 5, 8 and so on up
    // to 44. Letters must be upper case.
    for (size_t i = 0; i < 47; ++i)
        EXPECT_TRUE(i % 3 == 2 ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::islower(id[i]))
            << id;
    EXPECT_EQ(id[47], '\n');
    ASSERT_TRUE(GenerateUuid());
    EXPECT_EQ(ReadFile("/uuid/uuid"), id);  // never rewritten
}

// What the management side stores: Base64 of the AES-256/ECB text, padded
// with n bytes of value n.
std::string Encipher(const std::string& plain, const std::string& key_text) {
    // The key is zero-filled first and at most 31 characters are copied, so a short text is padded
    // with zeros and the last byte stays 0 whatever the length. AesDecrypt has to build its key
    // the same way for the texts to match.
    unsigned char key[32] = {0};
    std::memcpy(key, key_text.data(), std::min<size_t>(key_text.size(), 31));
    // The padding is 1 to 16 bytes and never 0: a 7-character text gets nine bytes of value 9, and
    // a text of exactly 16 would get a whole extra block. The last byte therefore tells how much
    // to strip.
    const size_t pad = 16 - plain.size() % 16;
    const std::string data = plain + std::string(pad, static_cast<char>(pad));
    AES aes;
    // The key length is 32 bytes and the block 16. No chaining block is passed, as ECB enciphers
    // each block by itself.
    aes.MakeKey(reinterpret_cast<const char*>(key), nullptr, 32, 16);
    std::string out(data.size(), '\0');
    // The padded size is a multiple of 16, so each step covers one whole block of both strings and
    // the last one ends exactly at their end.
    for (size_t i = 0; i < data.size(); i += 16)
        aes.EncryptBlock(&data[i], &out[i]);
    return base64_encode(reinterpret_cast<const unsigned char*>(out.data()), out.size());
}

TEST(StartUp, RtspPasswordCipher) {
    // One string takes the result of all the calls, so each expectation also shows that the text
    // of the call before was replaced, not appended to.
    std::string clear;
    AesDecrypt(Encipher("s3cret!", "RTSPAvMatrix-Node-Settings-Key"), "RTSP", clear);
    EXPECT_EQ(clear, "s3cret!");
    // The key template is a deployment setting: the environment first.
    setenv("CAPNODE_KEY_TEMPLATE", "other-template", 1);
    AesDecrypt(Encipher("pw2", "RTSPother-template"), "RTSP", clear);
    EXPECT_EQ(clear, "pw2");
    // The variable has to go before the file is tried, because the environment is looked at first
    // and would hide the file's template.
    unsetenv("CAPNODE_KEY_TEMPLATE");
    // The newline at the end of the file is not part of the template: the text below is enciphered
    // with a key that lacks it, and still has to decipher.
    WriteFile("/data/key_template", "file-template\n");
    AesDecrypt(Encipher("pw3", "RTSPfile-template"), "RTSP", clear);
    EXPECT_EQ(clear, "pw3");
    // Decoded bytes that are not whole blocks give the empty password.
    AesDecrypt(base64_encode(reinterpret_cast<const unsigned char*>("0123456789"), 10), "RTSP", clear);
    // Ten decoded bytes are less than one block. The string held "pw3" until now, so the failing
    // call has emptied it.
    EXPECT_EQ(clear, "");
}

TEST(StartUp, MarkCommandBodies) {
    std::string a, b;
    // The first output is what stands between the braces and the second what stands between the
    // square brackets; text outside both is dropped.
    EXPECT_EQ(GetInfo("abc{ToPt;0;1,1}xyz[tail]", a, b), 0);
    EXPECT_EQ(a, "ToPt;0;1,1");
    EXPECT_EQ(b, "tail");
    // Without a closing brace the body runs to the end of the text. The second output, "tail" from
    // the call before, must come back empty.
    GetInfo("{open", a, b);
    EXPECT_EQ(a, "open");
    EXPECT_EQ(b, "");
    GetInfo("no braces [x", a, b);
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "x");
}

// ---- Stream requests ------------------------------------------------------------------

TEST(StreamRequest, Parser) {
    viParam = VI_PARAM_S{};
    // Only the first two stream ports count. Port 7000 is filled in at index 2 as well, so a
    // request for it must give -1 although the number is in the array.
    viParam.s32StreamCnt = 2;
    viParam.s32McastPort[0] = 6000;
    viParam.s32McastPort[1] = 5000;
    viParam.s32McastPort[2] = 7000;
    viParam.s32SnapMcastPort = 6300;
    viParam.s32AuMcastPort = 6100;
    struct Case {
        std::string text;
        // Expected table: the stream's index for video, 3 for snapshots, 4 for audio, and -1 where
        // nothing matches.
        int table;
    };
    // The port and the letter behind the slash decide together: 6300 with /s is table 3, but 6300
    // with /v is nothing, as no stream uses that port. The address is not compared with anything,
    // only its length is limited: 20 characters pass and 21 do not. Words such as /video count by
    // their first letter.
    for (const Case& c : {Case{"udp://224.168.10.1:6000/v", 0}, Case{"udp://224.168.10.1:5000/v", 1},
                          Case{"xx udp://1.2.3.4:5000/video", 1}, Case{"udp://1.2.3.4:7000/v", -1},
                          Case{"udp://1.2.3.4:6300/s", 3}, Case{"udp://1.2.3.4:6100/a", 4},
                          Case{"udp://1.2.3.4:6300/v", -1}, Case{"udp://1.2.3.4:6000/x", -1},
                          Case{"udp://1.2.3.4:70000/v", -1}, Case{"udp://1.2.3.4:-1/v", -1},
                          Case{"udp://1.2.3.4:/v", -1}, Case{"udp://1.2.3.4:6000", -1},
                          Case{"tcp://1.2.3.4:6000/v", -1}, Case{"udp://123456789012345678901:6000/v", -1},
                          Case{"udp://12345678901234567890:6000/v", 0}, Case{"udp://1.2.3.4:6000/", -1}}) {
        // Each text is tried twice, once with zeros filling it up to 100 bytes and once with the
        // length ending at its last character. Both must give the same table.
        std::string padded = c.text;
        padded.resize(100, '\0');
        EXPECT_EQ(CompareWithOurself(padded.data(), padded.size()), c.table) << c.text;
        EXPECT_EQ(CompareWithOurself(c.text.data(), c.text.size()), c.table) << c.text;
    }
}

TEST(StreamRequest, LeaseTable) {
    // The lease depends on the input frame rate: the 600 expected below is ten times this 60.
    viParam.u32ViFrmRate = 60;
    EXPECT_EQ(MakeIpList(0, "10.0.0.1"), 0);
    EXPECT_EQ(UcastList[0].lease[0].load(), 600);
    // The lease is lowered by hand so that the renewal shows. The same address must get slot 0
    // back with a full lease and not take a second slot.
    UcastList[0].lease[0] = 5;
    EXPECT_EQ(MakeIpList(0, "10.0.0.1"), 0);  // renewed
    EXPECT_EQ(UcastList[0].lease[0].load(), 600);
    EXPECT_EQ(MakeIpList(0, "10.0.0.2"), 1);
    // A slot whose lease ran out is free again, its old address kept.
    UcastList[0].lease[0] = 0;
    // Slot 0 is the first one without a lease, so the new address goes there and not to the unused
    // slot 2.
    EXPECT_EQ(MakeIpList(0, "10.0.0.3"), 0);
    for (int i = 2; i < kUcastSlots; ++i)
        MakeIpList(0, ("10.1.0." + std::to_string(i)).c_str());
    // Slots 0 and 1 are held by the two addresses above and the loop filled the rest. Its
    // addresses all differ, since a repeated one would only renew its slot and leave another free.
    EXPECT_EQ(MakeIpList(0, "10.9.9.9"), -1);  // full
    // There is no table 7, and the index must be refused with the same -1 as a full table.
    EXPECT_EQ(MakeIpList(7, "10.9.9.9"), -1);
}

// ---- Mark server ------------------------------------------------------------------------

class Marks : public ::testing::Test {
protected:
    // The order matters: the simulator is reset, the video buffer system started, the block pool
    // made, and only then are frames built on its blocks and painted. The server comes last
    // because it is handed the finished frames.
    void SetUp() override {
        mpp::sim::Reset();
        // This table is shared by the whole process, so entries of an earlier case must not
        // survive the simulator's reset.
        std::memset(l_stVbMem, 0, sizeof l_stVbMem);
        VB_CONF_S conf;
        std::memset(&conf, 0, sizeof conf);
        conf.u32MaxPoolCnt = 16;
        conf.astCommPool[0].u32BlkSize = 1 << 20;
        conf.astCommPool[0].u32BlkCnt = 2;
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), HI_SUCCESS);
        ASSERT_EQ(HI35xx_VB_PoolInit(SIZE_S{1920, 1080}, 7), HI_SUCCESS);
        HI35xx_StructureVFrmInfo(&st0_, 0, 1920, 1080);
        HI35xx_StructureVFrmInfo(&st1_, 1, 1920, 1080);
        HI35xx_StructureVFrmInfo(&work_, 4, 1920, 1080);
        // The two picture frames get opposite backgrounds, black and white. A mark then has to
        // look the same in both, while an erasure has to bring back a different value in each.
        HI35xx_PaddingYUV420FrameYUV(&st0_, 0, 0, 1920, 1080, YUV_COLOR_S{0, 0, 0});
        HI35xx_PaddingYUV420FrameYUV(&st1_, 0, 0, 1920, 1080, YUV_COLOR_S{255, 255, 255});
        viParam = VI_PARAM_S{};
        viParam.s32CapW = 1920;
        viParam.s32CapH = 1080;
        // The flag is a global that the server sets and clears, so a case that ended in the middle
        // of a mark would otherwise leak into the next.
        start_mark_flag = 0;
        // Replies go to this callback instead of a socket. They are kept as "ip:port text" in the
        // order given, so a case can compare the whole list at once.
        server_ = std::make_unique<MarkServer>(nullptr, st0_, st1_, work_,
                                               [this](const std::string& ip, int port, const std::string& text) {
                                                   replies_.push_back(ip + ":" + std::to_string(port) + " " + text);
                                               });
    }
    void TearDown() override { mpp::sim::Reset(); }
    // The text goes straight into the handler, so a command has taken full effect when this
    // returns and no waiting is needed. The sender matters only where the log lines are bounded
    // for each address.
    void Send(const std::string& text, const std::string& from = "10.77.0.3") {
        server_->Handle(text.data(), text.size(), from);
    }
    // Works because the first frame starts with luma 0, so any other value there was drawn. It
    // cannot be used on the second frame, which is white.
    bool Marked(int x, int y) const { return mpp::sim::PixelAt(st0_, x, y).y != 0; }

    VIDEO_FRAME_INFO_S st0_, st1_, work_;
    std::unique_ptr<MarkServer> server_;
    std::vector<std::string> replies_;
};

TEST_F(Marks, CoordinatesMapIntoTheCaptureRectangle) {
    // The first four numbers are the capture rectangle, then comes the point on a 1920x1080
    // canvas, then the point expected in the input picture.
    struct Case {
        int cx, cy, cw, ch, x, y, ox, oy;
    };
    // A point is scaled by the rectangle's size over the canvas, moved by its corner and rounded
    // down to an even number. In the second case 959 * 1280 / 1920 is 639, plus 100 is 739, which
    // becomes 738. The third shows the rounding alone, 1919 to 1918.
    for (const Case& c : {Case{0, 0, 1280, 720, 960, 540, 640, 360}, Case{100, 50, 1280, 720, 959, 0, 738, 50},
                          Case{0, 0, 1920, 1080, 1919, 1079, 1918, 1078}}) {
        viParam.s32CapX = c.cx;
        viParam.s32CapY = c.cy;
        viParam.s32CapW = c.cw;
        viParam.s32CapH = c.ch;
        int ox, oy;
        MarkServer::MapPoint(c.x, c.y, &ox, &oy);
        EXPECT_EQ(ox, c.ox);
        EXPECT_EQ(oy, c.oy);
    }
    viParam.s32CapW = 1280;
    viParam.s32CapH = 720;
    int w, h;
    // Sizes are scaled without the corner: 3 * 1280 / 1920 and 3 * 720 / 1080 both give 2.
    MarkServer::MapSize(3, 3, &w, &h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
}

TEST_F(Marks, NumbersDecideWhatIsTaken) {
    Send("{StartMark;9,9}");
    EXPECT_EQ(start_mark_flag.load(), 1);
    // The last field is the colour with red in the high byte: 16711680 is 0xFF0000. This only sets
    // the starting point and the pen; nothing is drawn until a ToPt.
    Send("{StartPt;9;100,100,4,16711680}");
    // Number 8 is below the running mark's 9, so all three are ignored. Taken, they would have
    // cleared the flag, changed the number or drawn a line through the pixel tested below.
    for (const char* stale : {"{EndMark;8}", "{StartMark;8,8}", "{ToPt;8;10,10}"})
        Send(stale);
    EXPECT_EQ(server_->MarkNumber(), 9);
    EXPECT_EQ(start_mark_flag.load(), 1);
    EXPECT_FALSE(Marked(60, 100));
    // The line runs from 100,100 back to 10,100, so the pixel at 60,100 lies on it.
    Send("{ToPt;9;10,100}");
    EXPECT_TRUE(Marked(60, 100));
    EXPECT_GT(mpp::sim::PixelAt(st0_, 60, 100).v, 200);  // red
    EXPECT_EQ(mpp::sim::PixelAt(st0_, 60, 100), mpp::sim::PixelAt(st1_, 60, 100));  // one colour in both
    // Asked once during the mark and once after it ended, to show that EndMark sets both numbers
    // back to 0. The address and port in the command say where the reply goes, not the sender's.
    Send("{GetMark;10.0.0.5,7000}");
    Send("{EndMark;9}");
    EXPECT_EQ(start_mark_flag.load(), 0);
    Send("{GetMark;10.0.0.5,7000}");
    Send("{GetVISize;0;10.0.0.5,7001}");
    EXPECT_EQ(replies_, (std::vector<std::string>{"10.0.0.5:7000 {GetMark;9,9}", "10.0.0.5:7000 {GetMark;0,0}",
                                                  "10.0.0.5:7001 {GetVISize;0;1920,1080}"}));
    // After StartMark;9,0 any number from 0 is taken.
    Send("{StartMark;9,0}");
    // Number 0 would have been refused while 9 was in force. The line drawn next, from 0,500 to
    // 100,500, proves that it is now taken, and that text around the braces does no harm.
    Send("{StartPt;0;0,500,2,255}");
    Send("abc{ToPt;0;100,500}xyz");
    EXPECT_TRUE(Marked(50, 500));
}

TEST_F(Marks, BadCommandsAndTheirFields) {
    Send("{StartPt;5;100,100,4,16711680}");
    Send("{StartPt;5;300,300}");  // two numbers: the point stays
    // The line goes from 100,100 to 400,100. Had the short StartPt moved the point, the line would
    // begin at 300,300, and that pixel is checked to be untouched.
    Send("{ToPt;5;400,100}");
    EXPECT_TRUE(Marked(300, 100));
    EXPECT_FALSE(Marked(300, 300));
    for (const char* bad : {"{}", "{EndMark}", "{ToPt}", "tiny", "no brace at all", "{StartMark;5}",
                            "{GetMark;10.0.0.5}", "{GetVISize;10.0.0.5,7000}", "{Nonsense;1;2,3}"})
        Send(bad);
    // The two queries in the list each lack a field, so neither may be answered. The number stays
    // 0 too, since StartMark needs both of its values.
    EXPECT_TRUE(replies_.empty());
    EXPECT_EQ(server_->MarkNumber(), 0);
    Send("{ToPt;5;" + std::string(200, '1') + "}");  // longer than the body buffer
    // The long command is dropped whole; no line is drawn to a point read as 0,0.
    EXPECT_FALSE(Marked(0, 0));
}

// Any console may send marks: the receive line of a command, taken or
// not, is written at most once a second per cause and sender, and so are
// the failure lines of its drawing (a point outside the picture); the text
// is shown escaped. The commands are still carried out every time.
TEST_F(Marks, ReceiveLinesAreBoundedPerSender) {
    // The capture has to stand before the first command, or the lines written once for each sender
    // would be missed.
    StdoutCapture out;
    // Taken before the loop, so that the time measured covers all the sends and the upper bounds
    // below are never too tight.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        Send("{StartPt;0;10,10,2,255}", "10.77.0.40");
        Send("{Nonsense;1}", "10.77.0.40");
        Send("{ToPt;0;" + std::string(200, '1') + "}", "10.77.0.40");
        Send("{ToPt;0;99998,99998}", "10.77.0.40");
    }
    Send("{Nonsense;1}", "10.77.0.41");
    // The text holds a real newline and a real escape character, which must reach the log only in
    // their written form.
    Send("{Bad\n\x1b[2J}", "10.77.0.42");
    // (A machine that stalls this loop for a second lets one more through.)
    const size_t late = static_cast<size_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const std::string text = out.Text();
    // The whole seconds counted above are 0 in an ordinary run, which leaves an upper bound of one
    // line; a run of 2.3 seconds would allow two more. The lower bounds hold however slow the
    // machine is.
    const auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_GE(count("recv udp data: {StartPt;0;10,10,2,255}\n"), 1u);
    EXPECT_LE(count("recv udp data: {StartPt;0;10,10,2,255}\n"), 1u + late);
    // Two addresses sent the same text, so two lines are due: the bound is kept for each sender
    // and not for the text.
    EXPECT_GE(count("recv udp data: {Nonsense;1}\n"), 2u);  // one per sender
    EXPECT_LE(count("recv udp data: {Nonsense;1}\n"), 2u + late);
    EXPECT_GE(count("mark command longer than 127 characters dropped\n"), 1u);
    EXPECT_LE(count("mark command longer than 127 characters dropped\n"), 1u + late);
    EXPECT_EQ(count("recv udp data: {Bad\\n\\x1b[2J}\n"), 1u);
    EXPECT_EQ(count("\x1b"), 0u);
    // The point 99998,99998 is far outside the picture, so each of the twenty drawings fails, but
    // the failures are reported under the same bound.
    EXPECT_GE(count("HI_MPI_VGS_AddDrawLineTask failed"), 1u);
    EXPECT_LE(count("HI_MPI_VGS_AddDrawLineTask failed"), 1u + late);
}

TEST_F(Marks, OutlinesErasuresAndClear) {
    Send("{StartPt;0;0,0,4,65280}");
    // The fields are corner and size, so the outline spans 200,200 to 600,500 and the pixel at
    // 400,350 lies well inside it.
    Send("{ToFrame;0;200,200,400,300}");
    EXPECT_TRUE(Marked(400, 200));   // top edge
    EXPECT_TRUE(Marked(200, 350));   // left edge
    EXPECT_FALSE(Marked(400, 350));  // inside
    // A narrow erasure (20 columns) goes through the work frame and erases
    // exactly its rectangle.
    Send("{ToClear;0;190,190,20,100}");
    // The erasure covers columns 190 to 209 and rows 190 to 289. The left edge at 200,250 is gone,
    // while the top edge at column 212, just outside, is still there.
    EXPECT_FALSE(Marked(200, 250));
    EXPECT_TRUE(Marked(212, 200));
    // The erased place in the second frame is white again, so each frame got its own background
    // back and not that of the other.
    EXPECT_EQ(mpp::sim::PixelAt(st1_, 200, 250).y, 255);
    Send("{ClearMark;0}");
    EXPECT_FALSE(Marked(400, 200));
    EXPECT_EQ(mpp::sim::PixelAt(st1_, 400, 200).y, 255);
}

TEST_F(Pipeline, MarkServerAnswersOverUdp) {
    Configure();
    Start();
    Run(VGSLineServerProc, 12346);
    UdpPeer console;
    std::string reply;
    // The server may not listen yet: ask again.
    for (int i = 0; i < 10 && reply.empty(); ++i) {
        console.SendTo("127.0.0.1", 12346, "{GetVISize;0;127.0.0.1," + std::to_string(console.port()) + "}");
        // The short wait doubles as the pause between attempts: a datagram sent before the server
        // has bound its port is lost, and only asking again gets an answer.
        console.Receive(reply, 300);
    }
    EXPECT_EQ(reply, "{GetVISize;0;1920,1080}");
    console.SendTo("127.0.0.1", 12346, "{StartMark;5,7}");
    // Both commands come from one socket, so the query is behind the StartMark in the server's
    // queue and must already see its numbers. No retry is needed, as the server has answered once.
    console.SendTo("127.0.0.1", 12346, "{GetMark;127.0.0.1," + std::to_string(console.port()) + "}");
    ASSERT_TRUE(console.Receive(reply, 2000));
    EXPECT_EQ(reply, "{GetMark;5,7}");
    EXPECT_EQ(start_mark_flag.load(), 1);
}

// ---- Input monitoring -------------------------------------------------------------------

TEST(InputClassify, Decisions) {
    // The running input is set to 1920x1080 at 30 frames. A report is judged against this, so the
    // same size at 60 counts as a change and at 30 does not.
    viParam = VI_PARAM_S{};
    viParam.u32ViWidth = 1920;
    viParam.u32ViHeight = 1080;
    viParam.u32ViFrmRate = 30;
    struct Case {
        msg_struct m;
        int remembered;
        int vtype, vimodule;
        InputDecision d;
    };
    using D = InputDecision;
    // One report can mean different things depending on the input's settings: 1920x540 interlaced
    // is a rebuild with module 1, no signal with module 0 and nothing to do with module 2.
    // Likewise 200x200 is accepted only with type 2. The width limit shows at 1279, which counts
    // as no signal.
    for (const Case& c : {
             Case{{1920, 1080, 60, 0, 0, 48000}, 0, 1, 0, D::kRebuild},
             Case{{1920, 1080, 30, 0, 0, 0}, 1080, 1, 0, D::kNothing},
             Case{{1920, 540, 60, 1, 0, 0}, 0, 1, 1, D::kRebuild},
             Case{{1920, 540, 60, 1, 0, 0}, 0, 1, 0, D::kNoSignal},
             Case{{1920, 540, 60, 1, 0, 0}, 0, 1, 2, D::kNothing},
             Case{{200, 200, 60, 0, 0, 0}, 0, 2, 0, D::kRebuild},
             Case{{200, 200, 60, 0, 0, 0}, 0, 1, 0, D::kNoSignal},
             Case{{1280, 100, 60, 0, 0, 0}, 0, 1, 0, D::kNoSignal},
             Case{{1279, 720, 60, 0, 0, 0}, 0, 1, 0, D::kNoSignal},
             Case{{0, 0, 0, 0, 0, 0}, 0, 1, 0, D::kNoSignal},
             Case{{1920, 1080, 60, 3, 0, 0}, 0, 1, 0, D::kNothing},
         }) {
        v_type[0] = c.vtype;
        vi_module = c.vimodule;
        EXPECT_EQ(ClassifyReport(c.m, c.remembered), c.d) << c.m.video_width << "x" << c.m.video_height;
    }
    // Group n is bit n-1 of the mask: 5 gives 1 << 4, which is 16, and 32 gives the top bit.
    // Numbers outside 1 to 32 have no bit and give 0.
    EXPECT_EQ(netlink_group_mask(0), 0u);
    EXPECT_EQ(netlink_group_mask(5), 16u);
    EXPECT_EQ(netlink_group_mask(32), 0x80000000u);
    EXPECT_EQ(netlink_group_mask(33), 0u);
}

// Whether the stream delivery was paused while an action ran.
class PauseWatch {
public:
    // The flag is sampled every 5 ms from a second thread, because HandleReport sets it back
    // before it returns. Once a pause was seen it stays noted; one shorter than the interval could
    // be missed.
    PauseWatch() : thread_([this] {
          while (!stop_) {
              if (!l_startloop)
                  paused_ = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}
    ~PauseWatch() {
        stop_ = true;
        thread_.join();
    }
    bool Paused() const { return paused_; }

private:
    // These must stay declared before the thread. Members are initialised in this order, and the
    // thread reads both as soon as it starts.
    std::atomic<bool> stop_{false}, paused_{false};
    std::thread thread_;
};

// Counts what the simulator has recorded since recording was switched on or the list was last
// cleared, so a case has to do one of these before the calls it wants to count.
size_t Calls(const std::string& name) {
    return mpp::sim::CallsNamed(name).size();
}

TEST_F(Pipeline, ValidTimingRebuildsThePipeline) {
    // The first setting makes stream 0 follow the size of the input, which is why its width is
    // expected to become 1280 below.
    Configure("kChn0_M_VENC_SAME_INPUT=1\nkChn0_M_DstFrmRate=50\n");
    Start();
    auto master = Singleton<HimppMaster>::getInstance();
    InputMonitor monitor(*master, false);
    mpp::sim::SetRecording(true);
    {
        // The watch is created before the report is handled and asked before it is destroyed; its
        // own scope ends the polling thread before the rest of the case.
        PauseWatch watch;
        monitor.HandleReport(msg_struct{1280, 720, 50, 0, 0, 48000});
        EXPECT_TRUE(watch.Paused());
    }
    EXPECT_TRUE(l_startloop.load());
    EXPECT_EQ(vi_flag.load(), 1);
    EXPECT_EQ(ReadFile("/tmp/vi0"), "VI0:1280*720@50P\n");
    EXPECT_EQ(viParam.u32ViWidth, 1280);
    EXPECT_EQ(viParam.s32CapW, 1280);
    EXPECT_EQ(StreamW(0), 1280);
    EXPECT_EQ(viParam.s32DstFrmRate[0], 50);
    // The new timing must reach the settings file as well as the memory, both for the input and
    // for the stream that follows it.
    const std::string saved = ReadFile("/data/venc.ini");
    for (const char* line : {"kChn0_VI_W=1280\n", "kChn0_VI_H=720\n", "kChn0_SrcFrmRate=50\n", "kChn0_M_VENC_W=1280\n",
                             "kChn0_M_VENC_H=720\n", "kChn0_M_DstFrmRate=50\n"})
        EXPECT_TRUE(Contains(saved, line)) << line;
    EXPECT_EQ(Calls("HI_MPI_VENC_CreateChn"), 2u);  // the streams again (no snapshots here)
    VI_CHN_ATTR_S vi;
    ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &vi), HI_SUCCESS);
    EXPECT_EQ(vi.stCapRect.u32Width, 1280u);
    // The same report again does nothing.
    mpp::sim::ClearCalls();
    monitor.HandleReport(msg_struct{1280, 720, 50, 0, 0, 48000});
    EXPECT_TRUE(mpp::sim::Calls().empty());
    // Two reports without a signal: the second switches to the picture.
    monitor.HandleReport(msg_struct{0, 0, 0, 0, 0, 0});
    // A single report without a signal is let pass, so a short dropout does not disturb the
    // picture. The second one switches, and the third, further down, must not switch again.
    EXPECT_EQ(Calls("HI_MPI_VI_EnableUserPic"), 0u);
    monitor.HandleReport(msg_struct{0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Calls("HI_MPI_VI_EnableUserPic"), 1u);
    // The text without a signal has no newline at its end, unlike the one written for a valid
    // timing.
    EXPECT_EQ(ReadFile("/tmp/vi0"), "VI0:0@0");
    EXPECT_EQ(vi_flag.load(), 0);
    EXPECT_EQ(viParam.u32ViFrmRate, 30);
    monitor.HandleReport(msg_struct{0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Calls("HI_MPI_VI_EnableUserPic"), 1u);
}

TEST_F(Pipeline, InterlacedInputAndCropLargerThanTheInput) {
    Configure("kChn0_VI_Module=1\nkChn0_VI_Crop_Enable=1\nkChn0_VI_Width=2560\nkChn0_VI_Height=1440\n"
              "kChn0_M_VENC_SAME_INPUT=1\n");
    Start();
    auto master = Singleton<HimppMaster>::getInstance();
    InputMonitor monitor(*master, false);
    // For an interlaced input the report gives the lines of one field, so 540 stands for a picture
    // of 1080 lines.
    monitor.HandleReport(msg_struct{1920, 540, 60, 1, 0, 48000});
    EXPECT_EQ(ReadFile("/tmp/vi0"), "VI0:1920*1080@60I\n");
    EXPECT_EQ(viParam.u32ViHeight, 1080);
    EXPECT_EQ(viParam.enScanMode, 1);
    EXPECT_EQ(viParam.s32CapW, 1920);  // the crop does not fit: full frame
    EXPECT_EQ(StreamW(0), 1920);
    // The height is remembered as it was reported and not doubled, so that the next report can be
    // compared with it directly.
    EXPECT_EQ(monitor.RememberedHeight(), 540);
}

TEST_F(Pipeline, SdiNoSignalAndTheInputSelector) {
    Configure("kViInputModel=AUTO\n", "BRD-06");
    Start();
    auto master = Singleton<HimppMaster>::getInstance();
    mpp::sim::SetRecording(true);
    InputMonitor sdi(*master, true);
    for (int i = 0; i < 4; ++i)
        sdi.HandleReport(msg_struct{0, 0, 0, 0, 0, 0});
    // Four reports give three switches: unlike the other monitor, this one sets the picture again
    // on each report after the first.
    EXPECT_EQ(Calls("HI_MPI_VI_EnableUserPic"), 3u);  // every report after the first

    // Static, because the lambda below captures nothing and could not reach a local vector. It is
    // therefore cleared by hand, in case the test runs more than once in a process.
    static std::vector<std::string> commands;
    commands.clear();
    // The hook takes the command line in place of the board's shell and reports success with 0.
    g_run_board_command = [](const char* cmd) {
        commands.push_back(cmd);
        return 0;
    };
    mpp::sim::ClearCalls();
    InputMonitor hdmi(*master, false);
    for (int i = 0; i < 9; ++i)
        hdmi.HandleReport(msg_struct{0, 0, 0, 0, 0, 0});
    // Nine reports without a signal bring exactly two switches of the selector, first to high and
    // then back to low.
    EXPECT_EQ(commands, (std::vector<std::string>{"/home/public/gpio 10_3 out high\n",
                                                   "/home/public/gpio 10_3 out low\n"}));
    EXPECT_EQ(Calls("HI_MPI_VI_EnableUserPic"), 3u);  // once, then after each switch
}

// ---- Frame sync ----------------------------------------------------------------------------

TEST(FrameSync, SlotAndLockState) {
    // The file may be left from an earlier case, and both its text and its absence are checked
    // here.
    std::remove(g_sync_path);
    gb_master = 1;
    TickState st;
    // The master needs no record and takes its slot from the frame number alone: 125 mod 60 is 5.
    EXPECT_EQ(TickOnce(st, 125, nullptr), 5);
    EXPECT_FALSE(captest::Contains(ReadFile(g_sync_path), "1"));
    gb_master = 0;
    TickState slave;
    TransMit rec = {120, 3, 2, 1};
    // The frame number is divided by m1 and moved by tick_delta: 101 / 2 is 50, plus 3 is 53, and
    // the 60 added before the modulo changes nothing for a sum that is not negative. The slot is
    // 53.
    EXPECT_EQ(TickOnce(slave, 101, &rec), (101 / 2 + 3 + 60) % 60);
    EXPECT_TRUE(slave.lock);
    EXPECT_EQ(ReadFile(g_sync_path), "1");
    rec.m1 = 0;  // a 0 keeps the divisor in use
    rec.clock_swing_sum = 121;
    EXPECT_EQ(TickOnce(slave, 101, &rec), (101 / 2 + 3 + 60) % 60);
    rec.clock_swing_sum = 16000;  // far out: lock lost, parameters frozen
    rec.tick_delta = 30;
    // The new tick_delta of 30 would give slot 20. The slot stays at 53, because the parameters
    // are no longer taken over once the lock is lost.
    EXPECT_EQ(TickOnce(slave, 101, &rec), (101 / 2 + 3 + 60) % 60);
    EXPECT_FALSE(slave.lock);
    EXPECT_EQ(ReadFile(g_sync_path), "0");

    // The start record read for ever: never locked, "0" after 1200 frames.
    std::remove(g_sync_path);
    TickState stale;
    TransMit start = {50000, 0, 1, 1};
    // Frames 0 to 1199 must pass without the file being written. Divisor 1 and shift 0 leave the
    // slot at the frame number mod 60 meanwhile.
    for (uint32_t f = 0; f < 1200; ++f)
        EXPECT_EQ(TickOnce(stale, f, &start), static_cast<int>(f % 60));
    EXPECT_FALSE(Exists(g_sync_path));
    TickOnce(stale, 1200, &start);
    EXPECT_EQ(ReadFile(g_sync_path), "0");
    // /tmp/sync removed while locked: the lock goes.
    TickState gone;
    TransMit good = {10, 0, 1, 1};
    TickOnce(gone, 1, &good);
    good.clock_swing_sum = 11;
    std::remove(g_sync_path);
    TickOnce(gone, 2, &good);
    EXPECT_FALSE(gone.lock);
}

TEST(FrameSync, ViSyncRules) {
    // 255 marks a frame to skip. With 60 in and 30 out the odd frames are skipped and the even
    // ones keep their number. At 50 in, at equal rates and with an output rate of 0, frame 7 keeps
    // its number.
    EXPECT_EQ(ViSyncFrameNumber(7, 60, 30), 255u);
    EXPECT_EQ(ViSyncFrameNumber(8, 60, 30), 8u);
    EXPECT_EQ(ViSyncFrameNumber(7, 50, 30), 7u);
    EXPECT_EQ(ViSyncFrameNumber(7, 60, 0), 7u);
    EXPECT_EQ(ViSyncFrameNumber(7, 30, 30), 7u);
    const char msg[] = "tovar";
    // The size of the array is 6, as it includes the closing NUL of the tag.
    EXPECT_TRUE(AcceptViSync("192.168.1.10", msg, sizeof msg, "192.168.1.100"));
    EXPECT_FALSE(AcceptViSync("192.168.1.2", msg, sizeof msg, "192.168.1.100"));
    EXPECT_TRUE(AcceptViSync("10.9.9.9", msg, sizeof msg, "127.0.0.1"));
    EXPECT_FALSE(AcceptViSync("10.9.9.9", "other", 6, "127.0.0.1"));
}

class SyncThreads : public ::testing::Test {
protected:
    void SetUp() override {
        mpp::sim::Reset();
        board::ResetRegisters();
        board::ResetClock();
        // Both flags must be set before a case starts its threads, since the threads run only as
        // long as these hold.
        g_tickrunning = true;
        g_viMulticastsync_running = true;
    }
    void TearDown() override {
        // The order matters: the flags are cleared, then the clock leaves manual mode so that a
        // thread waiting for a step can go on and see them, and only then are the threads joined.
        // The simulator is reset last, when none of them can still be using it.
        g_tickrunning = false;
        g_viMulticastsync_running = false;
        board::SetManual(false);
        for (std::thread& t : threads_)
            t.join();
        mpp::sim::Reset();
    }
    std::vector<std::thread> threads_;
};

TEST_F(SyncThreads, TickFollowsTheDaemonsRecord) {
    // Manual mode has to be on before the tick thread starts, so that frames advance only through
    // Step and the slot can be foretold.
    board::SetManual(true);
    gb_master = 0;
    threads_.emplace_back([] { GetTimeTick(nullptr); });
    // Whichever side comes first creates the segment; the other gets the same one through the key.
    const int id = shmget(kFrameSyncShmKey, kFrameSyncShmSize, IPC_CREAT | 0664);
    ASSERT_GE(id, 0);
    TransMit* shm = static_cast<TransMit*>(shmat(id, nullptr, 0));
    // The start record first (the thread waits a second before it).
    ASSERT_TRUE(WaitUntil([&] { return shm->clock_swing_sum == 50000; }, 3000));
    *shm = TransMit{120, 3, 2, 1};
    // The record is already in place when the frame number moves to 101, so this tick must use it
    // and give slot 53, as in the case above.
    board::Step(101);
    ASSERT_TRUE(WaitUntil([] { return glFrameID.load() == (101 / 2 + 3 + 60) % 60; }, 3000)) << glFrameID.load();
    EXPECT_EQ(board::ReadRegister(kRegFrameSlot), static_cast<uint32_t>((101 / 2 + 3 + 60) % 60));
    EXPECT_EQ(ReadFile("/tmp/sync"), "1");
    // As master the slot is the frame number mod 60.
    gb_master = 1;
    // The step adds to the count: 101 and 20 make 121, which is slot 1 for a master.
    board::Step(20);
    ASSERT_TRUE(WaitUntil([] { return glFrameID.load() == 121 % 60; }, 3000)) << glFrameID.load();
    shmdt(shm);
    // The flag goes first and the step after it, so that the thread wakes once more and finds that
    // it has to end.
    g_tickrunning = false;
    board::Step(1);
}

TEST_F(SyncThreads, ViSyncMessagesToPeersAndIntoTheRegister) {
    viParam.u32ViFrmRate = 60;
    viParam.s32DstFrmRate[0] = 30;
    CopyText(ip_map[0], "10.77.0.2");
    ip_num = 1;
    vi_master = 1;
    vi_sync_time = 3;
    CopyText(masterIP, "10.77.0.22");  // holds the sender's address as a part
    {
        // The receiver is bound before the sender starts, so the first message received is also
        // the first one sent and the copies below can be grouped in threes from index 0. It closes
        // at the end of the scope, which frees the port for the server under test.
        UdpReceiver rx(49067);
        threads_.emplace_back([] { ViMulticastClient(nullptr); });
        std::vector<ViSyncMessage> got;
        std::string d;
        while (got.size() < 12 && rx.Receive(d, 2000)) {
            ASSERT_EQ(d.size(), 21u);
            ViSyncMessage m;
            std::memcpy(&m, d.data(), sizeof m);
            got.push_back(m);
        }
        ASSERT_EQ(got.size(), 12u);
        EXPECT_STREQ(got[0].tag, "tovar");
        size_t skipped = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            // The index i - i % 3 is the first copy of a group: 3, 4 and 5 are all compared with
            // 3. The plus hands over a value instead of a reference to the member.
            EXPECT_EQ(+got[i].frame_num, +got[i - i % 3].frame_num) << i;  // three copies of each
            skipped += got[i].frame_num == 255;
        }
        EXPECT_GT(skipped, 0u);  // every odd frame of 60 in, 30 out
        // Sending must have stopped before the port changes hands; otherwise messages still on
        // their way would be taken by the server started next.
        vi_master = 0;
        EXPECT_TRUE(WaitUntil([&] { return rx.CountFor(200) == 0; }));
    }
    // The receiver takes the master's frame number into the register.
    threads_.emplace_back([] { ViMulticastServer(nullptr); });
    UdpPeer master("10.77.0.2"), stranger("127.0.0.1");
    ViSyncMessage m;
    std::memset(&m, 0, sizeof m);
    // Six bytes, so the closing NUL goes along. The rest of the message was zeroed before.
    std::memcpy(m.tag, "tovar", 6);
    m.frame_num = 1234;
    const std::string msg(reinterpret_cast<const char*>(&m), sizeof m);
    // The message is sent again on each round, as those that arrive before the server has bound
    // its port are lost.
    ASSERT_TRUE(WaitUntil([&] {
        master.SendTo("10.77.0.2", 49067, msg);
        return board::ReadRegister(kRegViSyncFrame) == 1234;
    }, 3000));
    // A different number is used, so that the register would show it if the wrong sender were
    // heeded. The text after it comes from the right address but lacks the tag. Neither may change
    // the 1234.
    m.frame_num = 99;
    stranger.SendTo("127.0.0.1", 49067, std::string(reinterpret_cast<const char*>(&m), sizeof m));
    master.SendTo("10.77.0.2", 49067, "garbage without the marker");
    // Both handled once the receiver has read one more behind them.
    master.SendTo("10.77.0.2", 49067, "garbage without the marker");
    EXPECT_TRUE(WaitUntil([] { return nodetest::UdpQueuedBytes(49067) == 0; }, 3000));
    EXPECT_EQ(board::ReadRegister(kRegViSyncFrame), 1234u);
}

// ---- Control receive ------------------------------------------------------------------------

// One record into the control queue, as the front-end writes it.
void Queue(const std::string& text, const char* ip = "10.77.0.9", int port = 41000) {
    const int id = CreateMessageQueue(kMainMsgPath);
    // The buffer holds the type, the header, the text and one more byte. All of it starts as zero,
    // so the text is closed by a NUL.
    std::vector<char> buf(sizeof(long) + kMainMsgBodyHeader + text.size() + 1, 0);
    MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(buf.data());
    rec->msgtype = kMainMsgType;
    rec->clientport = port;
    // At most the size of the field is copied. A shorter address keeps a zero behind it, while one
    // of the full 24 characters fills the field and leaves no NUL, which a case below relies on.
    std::memcpy(rec->clientip, ip, std::min(std::strlen(ip), sizeof rec->clientip));
    std::memcpy(rec->msgtext, text.data(), text.size());
    // The size given to msgsnd leaves out the leading long, since the message type is not counted
    // as part of the body.
    ASSERT_EQ(msgsnd(id, rec, buf.size() - sizeof(long), 0), 0) << strerror(errno);
}

TEST(ControlReceive, TextsFromTheQueue) {
    StdoutCapture out;
    // Set before the thread starts, as its loop runs only while this holds.
    l_recvrunning = true;
    std::thread t([] { recvMessageProc(nullptr); });
    Queue("{PeloxLine;1}");
    ASSERT_TRUE(out.WaitFor("Illegal format of JSON"));
    EXPECT_TRUE(Contains(out.Text(), "Error before:"));
    EXPECT_STREQ(gClientIP, "10.77.0.9");
    EXPECT_EQ(gClientPort, 41000);
    Queue("", "10.77.0.10");  // another sender: its line is not the first one's to bound
    ASSERT_TRUE(out.WaitFor("Illegal format of JSON\n[CheckJsonFormat]"));
    // The envelope reaches the command map; a Function without a handler
    // is a missing first-level keyword, and so is an unknown key.
    Queue("[[{\"Type\":\"System\",\"Function\":\"setGop\",\"Value\":0,\"Other\":1}]]", "10.77.0.8", 42000);
    // "Other" is the last key of the envelope, so once its line is out the keys before it have
    // been handled too, and the checks below need no wait of their own.
    ASSERT_TRUE(out.WaitFor("First-level keyword - \"Other\" not found"));
    EXPECT_TRUE(Contains(out.Text(), "First-level keyword - \"Value\" not found"));
    EXPECT_EQ(Singleton<CommandMap>::getInstance()->Function(), "setGop");
    EXPECT_EQ(Singleton<CommandMap>::getInstance()->Type(), "System");
    EXPECT_EQ(gClientPort, 42000);
    // An address field of 24 characters without a NUL: 23 of them are kept.
    // A malformed text behind it marks its end: the port is set before the
    // text is handled, so the port alone does not show that it was.
    Queue("{\"Type\":7}", "123456789012345678901234", 1);
    Queue("{TypeSeven}", "123456789012345678901234", 1);
    ASSERT_TRUE(out.WaitFor("Error before: ypeSeven}"));
    EXPECT_EQ(gClientPort, 1);
    EXPECT_STREQ(gClientIP, "12345678901234567890123");
    // The Type in the record before was a number and not a string, so the "System" left from the
    // earlier envelope has been replaced by "null".
    EXPECT_EQ(Singleton<CommandMap>::getInstance()->Type(), "null");
    l_recvrunning = false;
    // The thread may be waiting for a message and would not notice the cleared flag by itself. One
    // more record wakes it, so the join can return.
    Queue("{}");
    t.join();
}

}  // namespace
