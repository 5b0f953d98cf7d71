// The Pelox commands that open and close sources: window layouts and their
// edits, the lock frame, source connection, transmit routes, signal state
// and audio, with real SignalSource objects (streams to nowhere in the
// sandbox; the tests look at the command map's tables and the datagrams).
#include <algorithm>
#include <atomic>
#include <future>

#include "commandmap_pelox.h"
#include "hi35xx_comm_fun.h"
#include "media_pelox_save.h"
#include "pelox_test_util.h"
#include "signalsource.h"
#include "singleton.h"
#include "software_config.h"

namespace {

using namespace avtest;

const char kUrl1[] = "udp://239.0.0.1:5000";
const char kUrl2[] = "udp://239.0.0.2:5000";

bool RectIs(const hiRECT_S& r, int x, int y, unsigned w, unsigned h) {
    return r.s32X == x && r.s32Y == y && r.u32Width == w && r.u32Height == h;
}

class PeloxMediaTest : public PeloxMapTest {
protected:
    void SetUp() override {
        // Four decoder channels, so that a fifth url already finds none free. It is set before the
        // base fixture's SetUp, so that whatever is built there sees this limit.
        Settings().gVdecChnMax = 4;
        PeloxMapTest::SetUp();
        JoinWall("5");
    }
    // This is the live table and not a copy. An entry taken from it should be used before the next
    // line is run, as a new layout replaces the windows.
    const WND_INFO_MAP& Table() const { return map_->m_wndinfomap; }
    // Runs a line while the frames go on (a stopping thread ends at its next frame).
    void RunTicking(FakeIrq& irq, const std::string& line) {
        // Run may wait for a thread that wakes up at a frame, so the frames must come from beside
        // it. The flag is set after Run has returned, and the wait keeps this local alive until
        // the ticking thread has stopped using it.
        std::atomic<bool> stopped{false};
        auto ticks = std::async(std::launch::async, [&] {
            while (!stopped) irq.Tick(0, 5);
        });
        EXPECT_TRUE(Run(line)) << line;
        stopped = true;
        ticks.wait();
    }
    // Gives nullptr for a channel without a source. -1 is a real key here: it holds the source for
    // windows that got no decoder channel.
    SignalSource* SourceOf(int vdchn) const {
        auto it = map_->Signals().find(vdchn);
        return it == map_->Signals().end() ? nullptr : it->second;
    }
};

// ---- SetWindows ----

struct GeometryCase {
    const char* name;
    const char* node;   // the node rectangle in the wall
    const char* layer;  // one layer item
    hiRECT_S dest;
    hiRECT_S crop;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GeometryCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class PeloxGeometryTest : public PeloxMediaTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(PeloxGeometryTest, WindowTakesTheNodesPartOfTheLayer) {
    const GeometryCase& c = GetParam();
    // Joins the wall again with the case's rectangle in place of the default one. The wall stays
    // 3840x2160, two nodes wide and two high.
    JoinWall("5", "3840,2160", c.node);
    ASSERT_TRUE(Run(std::string("{SetWindows;5;") + c.layer + "}"));
    ASSERT_EQ(Table().size(), 1u);
    const WND_INFO_S& w = Table().at(0);
    EXPECT_TRUE(RectIs(w.stDest, c.dest.s32X, c.dest.s32Y, c.dest.u32Width, c.dest.u32Height))
        << w.stDest.s32X << "," << w.stDest.s32Y << "," << w.stDest.u32Width << "," << w.stDest.u32Height;
    EXPECT_TRUE(RectIs(w.stCrop, c.crop.s32X, c.crop.s32Y, c.crop.u32Width, c.crop.u32Height))
        << w.stCrop.s32X << "," << w.stCrop.s32Y << "," << w.stCrop.u32Width << "," << w.stCrop.u32Height;
    EXPECT_EQ(w.s32VdChn, 0);
    EXPECT_EQ(w.s32Layer, 0);
    // The layer's name is its first part, and the cases use two of them, so the first letter is
    // enough to tell which is expected.
    EXPECT_EQ(w.strName, c.layer[0] == 'c' ? "cam" : "a");
}

// stDest is in the node's pixels, stCrop in those of the source, taken as 1920x1080. Right node:
// the layer is twice the source's size, and the node shows its columns 1920 to 3839 and rows 0 to
// 1079, halved to the crop 960,0,960,540. Layer partly on the node: it has the source's size, and
// 960x540 of it fits, so the crop starts at 0,0 with that size. A crop in the item itself is used
// as given.
INSTANTIATE_TEST_SUITE_P(
    Layers, PeloxGeometryTest,
    ::testing::Values(
        GeometryCase{"RightNodeOfTwo", "1920,0,1920,1080", "cam,udp://239.0.0.1:5000,0,0,3840,2160",
                     {0, 0, 1920, 1080}, {960, 0, 960, 540}},
        GeometryCase{"LeftNodeOfTwo", "0,0,1920,1080", "cam,udp://239.0.0.1:5000,0,0,3840,2160",
                     {0, 0, 1920, 1080}, {0, 0, 960, 540}},
        GeometryCase{"LayerPartlyOnTheNode", "0,0,1920,1080", "a,udp://239.0.0.1:5000,960,540,1920,1080",
                     {960, 540, 960, 540}, {0, 0, 960, 540}},
        GeometryCase{"GivenCrop", "0,0,1920,1080", "a,udp://239.0.0.1:5000,0,0,1920,1080,0,100,50,800,600",
                     {0, 0, 1920, 1080}, {100, 50, 800, 600}},
        GeometryCase{"OddValuesRoundUpEven", "0,0,1920,1080", "a,udp://239.0.0.1:5000,1,1,101,101",
                     {2, 2, 102, 102}, {0, 0, 1920, 1080}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST_F(PeloxMediaTest, CoveredLayersGetNoWindow) {
    // Two layers with the same rectangle: the upper one is window 0.
    ASSERT_TRUE(Run(std::string("{SetWindows;5;low,") + kUrl1 + ",0,0,1920,1080;up," + kUrl2 + ",0,0,1920,1080}"));
    ASSERT_EQ(Table().size(), 1u);
    EXPECT_EQ(Table().at(0).strName, "up");
    // Two halves hide the lowest layer; one half alone does not.
    ASSERT_TRUE(Run(std::string("{SetWindows;5;low,") + kUrl1 + ",0,0,1920,1080;l," + kUrl2 +
                    ",0,0,960,1080;r," + kUrl2 + ",960,0,960,1080}"));
    ASSERT_EQ(Table().size(), 2u);
    EXPECT_EQ(Table().at(0).strName, "l");
    ASSERT_TRUE(Run(std::string("{SetWindows;5;low,") + kUrl1 + ",0,0,1920,1080;mid," + kUrl2 +
                    ",1000,100,200,200;top," + kUrl2 + ",0,0,960,1080}"));
    ASSERT_EQ(Table().size(), 3u);
    EXPECT_EQ(Table().at(0).strName, "low");
    // The lowest layer keeps its whole rectangle although another one covers its left half. A
    // layer is either dropped or shown complete; it is not cut down to the part that can be seen.
    EXPECT_TRUE(RectIs(Table().at(0).stDest, 0, 0, 1920, 1080));
}

TEST_F(PeloxMediaTest, PreDecodeLayerIsKeptAndHidesNothing) {
    // The three layers share one rectangle. "pv" is hidden by "up" and gets no window, while the
    // first one lies under both and keeps its own because of the ending of its name.
    ASSERT_TRUE(Run(std::string("{SetWindows;5;pre_predec,") + kUrl1 + ",0,0,1920,1080;pv," + kUrl2 +
                    ",0,0,1920,1080;up,udp://239.0.0.3:5000,0,0,1920,1080}"));
    // The pre-decode layer keeps its window under the others; it leaves no hold.
    ASSERT_EQ(Table().size(), 2u);
    EXPECT_EQ(Table().at(0).strName, "pre_predec");
    EXPECT_EQ(Table().at(1).strName, "up");
    // An ordinary layout leaves a hold of 14 here, as the channel test below shows. One pre-decode
    // layer in the line is enough to clear it.
    EXPECT_EQ(Pipeline().gCmdLock, 0);
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,1920,1080;b,udp://x:1,0,0,960,540}"));
    EXPECT_EQ(Table().size(), 2u);  // the lower layer is only partly covered
}

TEST_F(PeloxMediaTest, ChannelsAreSharedPerUrlAndKeptAcrossLines) {
    std::string line = "{SetWindows;5";
    // Five urls for four decoder channels, then the first url once more. The windows are 200 wide
    // and 300 apart, and the last one starts at 1700, right of the fifth's end at 1400, so none is
    // dropped for being covered.
    for (int i = 0; i < 5; ++i)
        line += ";w" + std::to_string(i) + ",udp://239.0.1." + std::to_string(i) + ":5000," +
                std::to_string(i * 300) + ",0,200,200";
    line += std::string(";again,udp://239.0.1.0:5000,1700,0,200,200}");
    ASSERT_TRUE(Run(line));
    ASSERT_EQ(Table().size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Table().at(i).s32VdChn, i);
    EXPECT_EQ(Table().at(4).s32VdChn, -1);  // no free decoder channel
    EXPECT_EQ(Table().at(5).s32VdChn, 0);   // same url, same channel
    EXPECT_EQ(map_->Signals().size(), 5u);  // channels 0..3 and one source for -1
    EXPECT_EQ(SourceOf(-1)->m_url, "");
    EXPECT_EQ(SourceOf(0)->m_url, "udp://239.0.1.0:5000");
    // One source feeds both windows of its url, so it has two output channels although it uses a
    // single decoder channel.
    EXPECT_EQ(SourceOf(0)->GetVoChnVector().size(), 2u);
    EXPECT_EQ(Pipeline().gCmdLock, 14);

    SignalSource* first = SourceOf(0);
    // Cleared by hand, so that the 14 checked below must come from the second run and is not left
    // over from the first.
    Pipeline().gCmdLock = 0;
    log_.Take();
    // Reopening a stream would interrupt the picture. The same pointer, a KEEP line and no NEW
    // line show together that the source went on untouched.
    ASSERT_TRUE(Run(line));  // the same layout: nothing is reopened
    EXPECT_EQ(SourceOf(0), first);
    std::string logged = log_.Take();
    EXPECT_FALSE(Contains(logged, "NEW |")) << logged;
    EXPECT_TRUE(Contains(logged, "KEEP |  VdChn[0]: udp://239.0.1.0:5000"));
    EXPECT_EQ(Pipeline().gCmdLock, 14);

    // A layout without the url of channel 1 frees it for a new url.
    ASSERT_TRUE(Run("{SetWindows;5;w0,udp://239.0.1.0:5000,0,0,200,200;n,udp://239.9.9.9:5000,300,0,200,200}"));
    EXPECT_EQ(Table().at(1).s32VdChn, 1);
    EXPECT_EQ(SourceOf(1)->m_url, "udp://239.9.9.9:5000");
    EXPECT_EQ(SourceOf(0), first);
    EXPECT_EQ(SourceOf(2), nullptr);
    EXPECT_TRUE(map_->VdChnStates()[2].bFree);
}

TEST_F(PeloxMediaTest, BadLayerItemsAreDroppedFromTheLayoutAndTheLine) {
    // Six items: one without a comma, one with too few parts, one of width 0, one with a negative
    // x, one good one and one beyond this node. The first four leave the stored line. The last has
    // no window here but stays in the line, since it is a valid layer of the wall.
    ASSERT_TRUE(Run(std::string("{SetWindows;5;nocomma;a,b,c;z,") + kUrl1 + ",0,0,0,1080;neg," + kUrl1 +
                    ",-1,0,10,10;ok," + kUrl1 + ",0,0,1920,1080;far," + kUrl2 + ",5000,0,10,10}"));
    std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "Pelox CMD Format(Item.Type) Error!(Usage(\"ip,url,x,y,w,h\"):nocomma)"));
    EXPECT_TRUE(Contains(logged, "Pelox CMD Format(Quantity) Error!(Usage(\"ip,url,x,y,w,h\"):a,b,c)"));
    ASSERT_EQ(Table().size(), 1u);
    EXPECT_EQ(Table().at(0).strName, "ok");
    // The layer outside this node stays in the stored line.
    EXPECT_EQ(map_->CurrentWindows(), std::string("{SetWindows;5;ok,") + kUrl1 + ",0,0,1920,1080;far," + kUrl2 +
                                          ",5000,0,10,10}");
    // With its last layer dropped the line shrinks to the bare command, the same as a request to
    // close everything.
    ASSERT_TRUE(Run(std::string("{SetWindows;5;z,") + kUrl1 + ",0,0,0,1080}"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;5}");

    // A protocol that is not supported still takes a window and a channel, but the source behind
    // it has no url and no output. The rest of a layout keeps its numbering that way.
    ASSERT_TRUE(Run("{SetWindows;5;a,http://10.0.0.1/x,0,0,1920,1080}"));
    EXPECT_TRUE(Contains(log_.Take(), "signals->protocol(http)(url:http://10.0.0.1/x) Invalid format"));
    ASSERT_EQ(Table().size(), 1u);
    EXPECT_EQ(Table().at(0).s32VdChn, 0);
    EXPECT_EQ(SourceOf(0)->m_url, "");
    EXPECT_TRUE(SourceOf(0)->GetVoChnVector().empty());
}

TEST_F(PeloxMediaTest, OtherWallsChangeNothingButTellTheConsole) {
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,1920,1080}"));
    PortPeer console(41237);
    // The node is in wall 5 and gbEnKvmMode is not set, so a line for wall 7 is dropped without a
    // word to the console port.
    ASSERT_TRUE(Run(std::string("{SetWindows;7;b,") + kUrl2 + ",0,0,1920,1080}"));
    EXPECT_EQ(Table().at(0).strName, "a");
    EXPECT_EQ(console.Receive(200), "");
    JoinWall("100");  // the node leaves wall 5 and its layout
    EXPECT_TRUE(Table().empty());
    ASSERT_TRUE(Run(std::string("{SetWindows;100;a,") + kUrl1 + ",0,0,1920,1080}"));
    // The console is told now that the node stands in wall 100 with the mode on. Its own table
    // keeps layer "a", because the line was for wall 5.
    Settings().gbEnKvmMode = 1;
    ASSERT_TRUE(Run(std::string("{SetWindows;5;b,") + kUrl2 + ",0,0,1920,1080}"));
    EXPECT_EQ(console.Receive(), "Panel:5");
    Settings().gbEnKvmMode = 0;
    EXPECT_EQ(Table().at(0).strName, "a");
}

TEST_F(PeloxMediaTest, TheTableKeepsAtMost33WindowsAndTheNextLayoutReplacesThem) {
    std::string line = "{SetWindows;5";
    // Forty small windows in four rows of ten, 100 apart and 50 wide, so none covers another. They
    // share one url and so one decoder channel, which leaves the table's size as the limit being
    // tested: windows 0 to 32.
    for (int i = 0; i < 40; ++i)
        line += ";w" + std::to_string(i) + "," + kUrl1 + "," + std::to_string((i % 10) * 100) + "," +
                std::to_string((i / 10) * 100) + ",50,50";
    ASSERT_TRUE(Run(line + "}"));
    EXPECT_EQ(Table().size(), 33u);
    EXPECT_EQ(Table().rbegin()->first, 32u);
    // Two layers replace the 33. Any window left over from the large layout would show in the
    // size.
    ASSERT_TRUE(Run(std::string("{SetWindows;5;x,") + kUrl2 + ",0,0,100,100;y," + kUrl2 + ",200,0,100,100}"));
    ASSERT_EQ(Table().size(), 2u);
    EXPECT_EQ(Table().at(0).strName, "x");
    EXPECT_EQ(Table().at(1).strName, "y");
}

TEST_F(PeloxMediaTest, CameraChangeLocksTheWholeWall) {
    PortPeer group(41234, "224.168.1.1");
    // A camera layer with a new url makes the node send a hold for the whole wall to the control
    // group, not just set its own.
    ASSERT_TRUE(Run("{SetWindows;5;IPC1,udp://239.0.0.9:5000,0,0,1920,1080}"));
    EXPECT_EQ(group.Receive(), "{SetLockFrame;5;120}");
    ASSERT_TRUE(Run("{SetWindows;5;IPC1,udp://239.0.0.9:5000,0,0,1920,1080}"));  // same url
    ASSERT_TRUE(Run("{SetWindows;5;IPC1,udp://239.0.0.8:5000,0,0,1920,1080;x_predec,udp://239.0.0.7:5000,0,0,9,9}"));
    // One wait covers both lines: the first repeats the camera's url and so changes nothing, the
    // second changes it but also carries a pre-decode layer.
    EXPECT_EQ(group.Receive(300), "");  // a pre-decode layer cleared the hold
}

TEST_F(PeloxMediaTest, CloseAllKeepsTheAudioOnAudioOnlySources) {
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,960,1080;b," + kUrl2 + ",960,0,960,1080}"));
    // The url is already shown in window 0, so its source takes over the audio in slot 2 and no
    // audio-only source is made.
    ASSERT_TRUE(Run(std::string("{SetAudios;5;2|") + kUrl1 + "}"));
    EXPECT_TRUE(SourceOf(0)->m_audioOn);
    EXPECT_EQ(SourceOf(0)->m_mixSlot, 2);
    // The bare line closes the windows and frees their channels, but the audio line still stands.
    // The sound must therefore move to an audio-only source, with its url and its mixer slot.
    ASSERT_TRUE(Run("{SetWindows;5}"));
    EXPECT_TRUE(Table().empty());
    EXPECT_TRUE(map_->Signals().empty());
    for (const auto& st : map_->VdChnStates()) EXPECT_TRUE(st.bFree);
    ASSERT_EQ(map_->AudioSources().size(), 1u);
    EXPECT_EQ(map_->AudioSources()[0]->m_url, kUrl1);
    EXPECT_EQ(map_->AudioSources()[0]->m_mixSlot, 2);
    EXPECT_EQ(map_->CurrentAudios(), std::string("{SetAudios;5;2|") + kUrl1 + "}");
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;5}");
    EXPECT_EQ(Pipeline().gCmdLock, 14);

    // The url shown again takes its audio back from the audio-only source.
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,960,1080}"));
    EXPECT_TRUE(map_->AudioSources().empty());
    EXPECT_TRUE(SourceOf(0)->m_audioOn);
    EXPECT_EQ(SourceOf(0)->m_mixSlot, 2);
}

// A layout that closes a source whose audio plays: that audio goes on from
// an audio-only source, and the audio of every other source, shown or
// audio-only, keeps playing as it did (the audio-only source and its
// stream are the same). What plays is what the saved SetAudios line says.
class PeloxAudioOfClosedSourceTest : public PeloxMediaTest, public ::testing::WithParamInterface<const char*> {
protected:
    // "slot|url" of every source whose audio plays, sorted.
    std::vector<std::string> Playing() const {
        std::vector<std::string> v;
        for (const auto& s : map_->Signals())
            if (s.second->m_audioOn) v.push_back(std::to_string(s.second->m_mixSlot) + "|" + s.second->m_url);
        for (const SignalSource* a : map_->AudioSources())
            if (a->m_audioOn) v.push_back(std::to_string(a->m_mixSlot) + "|" + a->m_url);
        // A source that moves from the windows to the audio-only list changes its place in this
        // walk. Sorting lets the texts be compared as a set, before and after the layout changes.
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_P(PeloxAudioOfClosedSourceTest, TheOtherAudioKeepsPlaying) {
    const std::string kUrl3 = "udp://239.5.5.5:7000";
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,960,1080;b," + kUrl2 + ",960,0,960,1080}"));
    // The first two urls are shown, so their windows' sources play them. The third is in no window
    // and gets an audio-only source, the one whose survival is checked by its pointer.
    const std::string audios = std::string("{SetAudios;5;0|") + kUrl1 + ",1|" + kUrl2 + ",2|" + kUrl3 + "}";
    ASSERT_TRUE(Run(audios));
    ASSERT_EQ(map_->AudioSources().size(), 1u);
    const SignalSource* only = map_->AudioSources()[0];
    const std::vector<std::string> all = {std::string("0|") + kUrl1, std::string("1|") + kUrl2, "2|" + kUrl3};
    ASSERT_EQ(Playing(), all);

    ASSERT_TRUE(Run(GetParam()));
    EXPECT_EQ(Playing(), all);
    EXPECT_TRUE(std::find(map_->AudioSources().begin(), map_->AudioSources().end(), only) !=
                map_->AudioSources().end());
    EXPECT_EQ(only->m_url, kUrl3);
    EXPECT_EQ(map_->CurrentAudios(), audios);
    ASSERT_TRUE(Run("{SaveMedia;5}"));
    // The first saved line is the windows line, which differs with the parameter. The rest must be
    // exactly the audio line, so everything up to the first newline is cut off.
    const std::string saved = ReadFile(map_->MediaPath());
    EXPECT_EQ(saved.substr(saved.find('\n') + 1), audios + "\n");
}

// The first layout closes window "a" alone, so one sound moves and another stays in its window.
// The second closes both windows and moves both sounds.
INSTANTIATE_TEST_SUITE_P(Layouts, PeloxAudioOfClosedSourceTest,
                         ::testing::Values("{SetWindows;5;b,udp://239.0.0.2:5000,960,0,960,1080}", "{SetWindows;5}"));

// ---- edits, GetWindows, SetLockFrame ----

TEST_F(PeloxMediaTest, EditsChangeOneLayerOfTheCurrentLine) {
    ASSERT_TRUE(Run("{ResizeWindows;5;0,0,0,10,10}"));  // no layout yet
    EXPECT_EQ(map_->CurrentWindows(), "");
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,1920,1080;b," + kUrl2 + ",0,0,960,540}"));
    // Layer 1 is resized twice and the later value wins, ending at 10,10,100,100. Layer 9 does not
    // exist and "0,1,2" has too few numbers; both are passed over without spoiling the rest of the
    // line.
    ASSERT_TRUE(Run("{ResizeWindows;5;1,0,0,960,540;1,10,10,100,100;9,0,0,1,1;0,1,2}"));
    EXPECT_EQ(map_->CurrentWindows(),
              std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,1920,1080;b," + kUrl2 + ",10,10,100,100}");
    // A crop needs the field before it filled as well. The layer had none, so the stored item gets
    // -1 there, followed by the four crop numbers.
    ASSERT_TRUE(Run("{RecropWindows;5;0,0,0,960,540}"));
    EXPECT_EQ(map_->CurrentWindows(),
              std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,1920,1080,-1,0,0,960,540;b," + kUrl2 + ",10,10,100,100}");
    EXPECT_TRUE(RectIs(Table().at(0).stCrop, 0, 0, 960, 540));
    // This replaces the name and the url and leaves the rectangle and the crop set before. The
    // layer is picked by its position in the line, not by its name.
    ASSERT_TRUE(Run("{ReurlWindows;5;0,cam,udp://239.0.0.5:5000}"));
    EXPECT_EQ(map_->CurrentWindows(), std::string("{SetWindows;5;cam,udp://239.0.0.5:5000,0,0,1920,1080,-1,0,0,960,540;b,") +
                                          kUrl2 + ",10,10,100,100}");
    EXPECT_EQ(SourceOf(0)->m_url, "udp://239.0.0.5:5000");
    // Nothing to change: the current layout is applied again.
    Pipeline().gCmdLock = 0;
    ASSERT_TRUE(Run("{ResizeWindows;5;9,0,0,1,1}"));
    EXPECT_EQ(Pipeline().gCmdLock, 14);
}

TEST_F(PeloxMediaTest, GetWindowsAndSetLockFrame) {
    ASSERT_TRUE(Run("{GetWindows;5}"));
    EXPECT_EQ(Reply(), "{GetWindows;5}");
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,1920,1080}"));
    UdpPeer other;
    ASSERT_TRUE(Run("{GetWindows;5;127.0.0.1," + std::to_string(other.port()) + "}"));
    std::string got;
    ASSERT_TRUE(other.Receive(got, 2000));
    EXPECT_EQ(got, std::string("{GetWindows;5;a,") + kUrl1 + ",0,0,1920,1080}");

    // A value above the limit is cut to 120, -3 is taken as it stands and a text that is no number
    // reads as -1. A missing value or another wall leaves the hold alone, which is why those rows
    // start from 9: a change to 0 would show.
    struct Case {
        const char* line;
        int before, after;
    } cases[] = {{"{SetLockFrame;5;500}", 0, 120}, {"{SetLockFrame;5;-3}", 9, -3}, {"{SetLockFrame;5}", 9, 9},
                 {"{SetLockFrame;5;x}", 9, -1},   {"{SetLockFrame;6;50}", 9, 9}, {"{SetLockFrame;5;60}", 0, 60}};
    for (const Case& c : cases) {
        Pipeline().gCmdLock = c.before;
        EXPECT_TRUE(Run(c.line));
        EXPECT_EQ(Pipeline().gCmdLock, c.after) << c.line;
    }
}

// ---- source connection ----

class PeloxConnectTest : public PeloxMediaTest {
protected:
    void SetUp() override {
        PeloxMediaTest::SetUp();
        // This is the address the encoders are told to send to and the one given to the keyboard
        // and mouse side, so the expected messages below contain it.
        Singleton<SoftwareConfig>::getInstance()->SetConfig(SoftwareConfig::kEth0Ip, "192.168.1.100");
        JoinWall("100");
    }
    // The first wait is the default one and the later ones are short, so the list ends soon after
    // the last datagram. The tests also call this just to empty a peer before their next step.
    std::vector<std::string> All(PortPeer& peer) {
        std::vector<std::string> got;
        for (std::string d = peer.Receive(); !d.empty(); d = peer.Receive(200)) got.push_back(d);
        return got;
    }
    PortPeer encoders_{12345, "224.168.1.1"};  // the control group and this board's own address
    PortPeer hid_{41236};
};

const char kStopVideo[] =
    "{\"Type\":\"System\",\"Function\":\"setMulticast\",\"Value\":{\"source_ip\":\"192.168.1.100\",\"channel\":"
    "\"chn0\",\"name\":\"main\",\"mcast_enable\":0}}";
const char kStopHdmi[] =
    "{\"Type\":\"System\",\"Function\":\"setAuMulticast\",\"Value\":{\"name\":\"hdmi0\",\"mcast_enable\":0}}";
const char kStopLine[] =
    "{\"Type\":\"System\",\"Function\":\"setAuMulticast\",\"Value\":{\"name\":\"3.5mm\",\"mcast_enable\":0}}";

// The three stop commands go out three times as a group, nine datagrams in all. UDP does not
// report a lost one, so repeats raise the chance that an encoder hears each command.
std::vector<std::string> Stops() {
    std::vector<std::string> s;
    for (int i = 0; i < 3; ++i) s.insert(s.end(), {kStopVideo, kStopHdmi, kStopLine});
    return s;
}

// Four messages: video, the two audio inputs and a request for a key frame. The last lets a
// decoder start at once instead of waiting for the next regular key frame.
std::vector<std::string> Sends(int port) {
    const std::string p = std::to_string(port);
    return {"{\"Type\":\"System\",\"Function\":\"setMulticast\",\"Value\":{\"channel\":\"chn0\",\"name\":\"main\","
            "\"mcast_enable\":1,\"mcast_ip\":\"192.168.1.100\",\"mcast_port\":" + p + "}}",
            "{\"Type\":\"System\",\"Function\":\"setAuMulticast\",\"Value\":{\"name\":\"hdmi0\",\"mcast_enable\":1,"
            "\"mcast_ip\":\"192.168.1.100\",\"mcast_port\":" + p + "}}",
            "{\"Type\":\"System\",\"Function\":\"setAuMulticast\",\"Value\":{\"name\":\"3.5mm\",\"mcast_enable\":1,"
            "\"mcast_ip\":\"192.168.1.100\",\"mcast_port\":" + p + "}}",
            "{\"Type\":\"System\",\"Function\":\"insertIDR\",\"Value\":0}"};
}

TEST_F(PeloxConnectTest, ConnectShowsTheEncodersStreamAndHandsOverKeyboardAndMouse) {
    // Nothing is shown yet, so the command makes a layout of its own, with the encoder's address
    // as the layer's name and url. That address is this board's own here, so the group messages
    // and the unicast ones reach the same peer.
    ASSERT_TRUE(Run("{Connect;10.77.0.2}"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;100;10.77.0.2,udp://10.77.0.2:31424,0,0,1920,1080}");
    std::vector<std::string> want = Stops();
    for (const std::string& s : Sends(31424)) want.push_back(s);
    EXPECT_EQ(All(encoders_), want);
    EXPECT_EQ(All(hid_), (std::vector<std::string>{"relation&0,0,192.168.1.100", "details&192.168.1.100#0,0,10.77.0.2"}));

    // With a layout shown the port comes from its first layer and the layout stays.
    ASSERT_TRUE(Run("{SetWindows;100;s,udp://239.1.1.1:5002,0,0,1920,1080}"));
    ASSERT_TRUE(Run("{Connect;10.77.0.2}"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;100;s,udp://239.1.1.1:5002,0,0,1920,1080}");
    std::vector<std::string> got = All(encoders_);
    // Nine stop messages come first, so index 9 is the first send command. It carries the port of
    // the layer shown, 5002.
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[9], Sends(5002)[0]);
    All(hid_);
    // A layer port that is no port: the encoder is asked for the node's own one.
    ASSERT_TRUE(Run("{SetWindows;100;s,udp://239.1.1.1:99999,0,0,1920,1080}"));
    ASSERT_TRUE(Run("{Connect;10.77.0.2}"));
    got = All(encoders_);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[9], Sends(31424)[0]);
    All(hid_);

    ASSERT_TRUE(Run("{Connect}"));
    EXPECT_TRUE(Table().empty());
    EXPECT_EQ(All(encoders_), Stops());
    EXPECT_EQ(All(hid_), std::vector<std::string>{"details&192.168.1.100#0,0,0.0.0.0"});

    log_.Take();
    ASSERT_TRUE(Run("{Connect;a;b}"));
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    EXPECT_EQ(encoders_.Receive(200), "");
}

// The encoder is another board on the wall's network (10.77.0.11): it gets
// the stop commands through the control group and the send commands and
// the key-frame request by unicast.
TEST_F(PeloxConnectTest, AnEncoderOnAnotherBoardIsToldToSend) {
    // The helper prints READY after it has bound its port and joined the group; a stop sent
    // earlier would be lost to it. Its receive times out after three quiet seconds, which ends the
    // script and with it the read loop below.
    FILE* encoder = popen(
        "sandbox-board 1 -- /usr/bin/python3 -c '\n"
        "import socket\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind((\"\", 12345))\n"
        "s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(\"224.168.1.1\") + bytes(4))\n"
        "s.settimeout(3)\n"
        "print(\"READY\", flush=True)\n"
        "try:\n"
        "  while True:\n"
        "    d, a = s.recvfrom(2000)\n"
        "    print(a[0] + \" \" + d.decode(), flush=True)\n"
        "except Exception: pass\n"
        "' 2>&1",
        "r");
    ASSERT_NE(encoder, nullptr);
    // Large enough for one printed line: up to 2000 bytes of datagram, the sender's address, a
    // space, the newline and the terminating zero. A split line would become two entries in the
    // list.
    char line[2048];
    ASSERT_NE(fgets(line, sizeof line, encoder), nullptr);
    ASSERT_EQ(std::string(line), "READY\n");
    ASSERT_TRUE(Run("{Connect;10.77.0.11}"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;100;10.77.0.11,udp://10.77.0.11:31424,0,0,1920,1080}");
    std::vector<std::string> got;
    while (fgets(line, sizeof line, encoder) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        got.push_back(l);
    }
    pclose(encoder);
    std::vector<std::string> want;
    // The helper puts the sender's address before each message, so this also checks that group and
    // unicast traffic leave from the same board address.
    for (const std::string& stop : Stops()) want.push_back("10.77.0.2 " + stop);
    for (const std::string& send : Sends(31424)) want.push_back("10.77.0.2 " + send);
    EXPECT_EQ(got, want);
}

TEST_F(PeloxConnectTest, ConnectRtspShowsTheFirstRtspStream) {
    ASSERT_TRUE(Run("{ConnectRtsp;10.77.0.2}"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;100;10.77.0.2,rtsp://10.77.0.2/0,0,0,1920,1080}");
    EXPECT_EQ(SourceOf(0)->m_protocol, "rtsp");
    EXPECT_EQ(All(hid_), (std::vector<std::string>{"relation&0,0,192.168.1.100", "details&192.168.1.100#0,0,10.77.0.2"}));
    // An RTSP stream is fetched by the node itself, so no encoder is told to send. Keyboard and
    // mouse are handed over as with Connect.
    EXPECT_EQ(encoders_.Receive(200), "");
    ASSERT_TRUE(Run("{ConnectRtsp}"));
    EXPECT_TRUE(Table().empty());
    EXPECT_EQ(All(hid_), std::vector<std::string>{"details&192.168.1.100#0,0,0.0.0.0"});
}

// ---- transmit and signal state ----

TEST_F(PeloxMediaTest, TransmitRoutesFollowTheLine) {
    const char kRtsp[] = "rtsp://10.77.0.2/0";
    ASSERT_TRUE(Run(std::string("{SetTransmit;5;") + kRtsp + ",udp://239.2.2.2:6000}"));
    ASSERT_EQ(map_->Transmits().size(), 1u);
    // Kept to compare later: when just the destination changes, the same route object must go on
    // with the new address instead of being built again.
    SignalSource* route = map_->Transmits()[0];
    EXPECT_STREQ(route->m_transmit.ip, "239.2.2.2");
    EXPECT_EQ(route->m_transmit.port, 6000u);
    EXPECT_EQ(route->m_url, kRtsp);
    EXPECT_EQ(route->m_protocol, "rtsp");
    EXPECT_TRUE(route->m_transmitOn);
    EXPECT_TRUE(Contains(log_.Take(), "create new one in the ts! [rtsp://10.77.0.2/0] -> [udp://239.2.2.2:6000]"));
    ASSERT_TRUE(Run("{GetTransmit;5}"));
    EXPECT_EQ(Reply(), std::string("{GetTransmit;5;") + kRtsp + ",udp://239.2.2.2:6000}");

    ASSERT_TRUE(Run(std::string("{SetTransmit;5;") + kRtsp + ",udp://239.2.2.2:6000}"));
    // Repeating the line must not interrupt a running route, so nothing may be logged as closed.
    EXPECT_FALSE(Contains(log_.Take(), "Close ("));
    ASSERT_TRUE(Run(std::string("{SetTransmit;5;") + kRtsp + ",udp://239.2.2.3:6001}"));
    EXPECT_TRUE(Contains(log_.Take(), "Close (rtsp://10.77.0.2/0) Transmit (udp://239.2.2.2:6000)"));
    ASSERT_EQ(map_->Transmits().size(), 1u);
    EXPECT_EQ(map_->Transmits()[0], route);
    EXPECT_STREQ(route->m_transmit.ip, "239.2.2.3");
    EXPECT_EQ(route->m_transmit.port, 6001u);

    // An address longer than its field is cut, never written past it.
    ASSERT_TRUE(Run(std::string("{SetTransmit;5;") + kRtsp + ",udp://239.222.222.222.222.222.222.222:7}"));
    // The address in the line has 31 characters. The field keeps 23, which with the terminating
    // zero makes 24 bytes.
    EXPECT_EQ(strlen(route->m_transmit.ip), 23u);
}

TEST_F(PeloxMediaTest, TransmitItemsThatGiveNoRoute) {
    // "a,b" has both parts and becomes a route, though without a known protocol. "z" has no
    // destination and gives none. The line is stored as it came, with both items.
    ASSERT_TRUE(Run("{SetTransmit;5;a,b;z}"));
    ASSERT_EQ(map_->Transmits().size(), 1u);
    EXPECT_EQ(map_->Transmits()[0]->m_protocol, "");
    EXPECT_EQ(map_->CurrentTransmit(), "{SetTransmit;5;a,b;z}");
    // Three parts are no source and destination. The bad item gives no route, and the earlier one
    // is gone too, since the new line no longer names it.
    ASSERT_TRUE(Run("{SetTransmit;5;a,b,c}"));
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    EXPECT_TRUE(map_->Transmits().empty());
    ASSERT_TRUE(Run("{SetTransmit;5;udp://239.1.1.1:5000,udp://239.3.3.3:6000}"));
    EXPECT_EQ(map_->Transmits()[0]->m_protocol, "multicast");
    ASSERT_TRUE(Run("{SetTransmit;5}"));
    EXPECT_TRUE(map_->Transmits().empty());
    EXPECT_EQ(map_->CurrentTransmit(), "");
    // Slot 2 of the keeper holds the transmit line. It must be emptied as well, or the next save
    // would bring the closed routes back at start-up.
    EXPECT_EQ(map_->Keeper()->Line(2), "");
    ASSERT_TRUE(Run("{GetTransmit;5}"));
    EXPECT_EQ(Reply(), "{GetTransmit;5}");
}

TEST_F(PeloxMediaTest, SignalsStateReadsTheDecoderChannels) {
    Display().l_vdecFrame[0] = 0;
    Display().l_vdecFrame[1] = -1;
    ASSERT_TRUE(Run("{GetSignalsState;5;0,1,16,-2,x}"));
    // The stored values 0 and -1 are reported as they are. 16 and -2 are outside the channel range
    // and x is no number; each gives ERR in its own place, so the answer still lines up with the
    // request.
    EXPECT_EQ(Reply(), "{GetSignalsState;5;0,-1,ERR,ERR,ERR}");
    ASSERT_TRUE(Run("{GetSignalsState;6;0}"));
    EXPECT_EQ(Reply(200), "");
    UdpPeer other;
    // The channel list comes first in this command, so the reply address is the item after it.
    ASSERT_TRUE(Run("{GetSignalsState;5;0;127.0.0.1," + std::to_string(other.port()) + "}"));
    std::string got;
    ASSERT_TRUE(other.Receive(got, 2000));
    EXPECT_EQ(got, "{GetSignalsState;5;0}");
}

// ---- audio ----

TEST_F(PeloxMediaTest, SetAudiosChoosesSourcesAndSlots) {
    // The url is in no window, so it gets a source that plays sound alone. The mix count becomes 1
    // for the one source in slot 0.
    ASSERT_TRUE(Run("{SetAudios;5;0|udp://239.5.5.5:7000}"));
    ASSERT_EQ(map_->AudioSources().size(), 1u);
    SignalSource* as = map_->AudioSources()[0];
    EXPECT_EQ(as->m_protocol, "audio");
    EXPECT_TRUE(as->m_audioOn);
    EXPECT_EQ(as->m_mixSlot, 0);
    EXPECT_EQ(AudioMixer().g_s32TotalAudioMixChn, 1);
    ASSERT_TRUE(Run("{SetAudios;5;0|udp://239.5.5.5:7000}"));
    ASSERT_EQ(map_->AudioSources().size(), 1u);
    // The same pointer shows that the repeated line did not reopen the stream, which would have
    // been heard as a gap.
    EXPECT_EQ(map_->AudioSources()[0], as);  // kept with its stream
    ASSERT_TRUE(Run("{SetAudios;6}"));       // another wall
    EXPECT_EQ(map_->AudioSources().size(), 1u);
    ASSERT_TRUE(Run("{GetAudios;5}"));
    EXPECT_EQ(Reply(), "{GetAudios;5;0|udp://239.5.5.5:7000}");

    // "bad" has no slot and is logged and skipped. Slots 1 and 3 give a mix count of 2, so it is
    // the number of sources that counts and not the highest slot.
    ASSERT_TRUE(Run("{SetAudios;5;1|rtsp://10.77.0.2/0,bad,3|udp://239.5.5.6:7000}"));
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    ASSERT_EQ(map_->AudioSources().size(), 2u);
    EXPECT_EQ(map_->AudioSources()[0]->m_protocol, "rtsp");
    EXPECT_EQ(AudioMixer().g_s32TotalAudioMixChn, 2);

    std::string ten;
    // Ten sources in slots 0 to 9. All of them are kept, but the mix count stops at 8, the number
    // of mixer slots.
    for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + std::to_string(i) + "|udp://239.6.6." + std::to_string(i) + ":7000";
    ASSERT_TRUE(Run("{SetAudios;5;" + ten + "}"));
    EXPECT_EQ(map_->AudioSources().size(), 10u);
    EXPECT_EQ(AudioMixer().g_s32TotalAudioMixChn, 8);

    // A length is planted in one mixer buffer to see it cleared. Left in place, sound from before
    // would still be waiting there when audio is turned on again.
    AudioMixer().g_stAudioMix[3].u32Len = 100;
    ASSERT_TRUE(Run("{SetAudios;5}"));
    EXPECT_TRUE(map_->AudioSources().empty());
    EXPECT_EQ(AudioMixer().g_s32TotalAudioMixChn, -1);
    EXPECT_EQ(AudioMixer().g_stAudioMix[3].u32Len, 0u);
    EXPECT_EQ(map_->CurrentAudios(), "");
    ASSERT_TRUE(Run("{GetAudios;5}"));
    EXPECT_EQ(Reply(), "{GetAudios;5}");
}

TEST_F(PeloxMediaTest, AudioOfAWindowSourceIsTurnedOnInPlace) {
    ASSERT_TRUE(Run(std::string("{SetWindows;5;a,") + kUrl1 + ",0,0,1920,1080}"));
    ASSERT_TRUE(Run(std::string("{SetAudios;5;4|") + kUrl1 + "}"));
    EXPECT_TRUE(map_->AudioSources().empty());
    EXPECT_TRUE(SourceOf(0)->m_audioOn);
    EXPECT_EQ(SourceOf(0)->m_mixSlot, 4);
    // The new line no longer names the shown url. The window's source stays open for its picture,
    // while its sound goes off and its slot returns to -1.
    ASSERT_TRUE(Run("{SetAudios;5;1|udp://239.5.5.5:7000}"));
    EXPECT_FALSE(SourceOf(0)->m_audioOn);
    EXPECT_EQ(SourceOf(0)->m_mixSlot, -1);
    EXPECT_TRUE(SourceOf(0)->m_unmuteOnce);
}

TEST_F(PeloxMediaTest, MixWeightsAndVolume) {
    // The volume goes to -10 and slot 0 to 0.5. 1.7 is cut to 1 and -3 is raised to 0. There is no
    // slot 9, and "junk" has no value, so both are passed over while the rest of the line still
    // counts.
    ASSERT_TRUE(Run("{SetAoMixWeight;-1:-10,0:0.5,1:1.7,2:-3,9:1,junk}"));
    EXPECT_EQ(map_->Volume(), -10);
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[0], 0.5f);
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[1], 1.0f);
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[2], 0.0f);
    ASSERT_TRUE(Run("{SetAoMixWeight;-1:7}"));
    EXPECT_TRUE(Contains(log_.Take(), "audio volume Invalid params.Volume:[-121, 6]"));
    EXPECT_EQ(map_->Volume(), -10);
    // The answer lists the volume and then the eight slots. Whole numbers are written without
    // decimals, and slots 3 to 7 still have the weight 1.
    const char kLine[] = "{SetAoMixWeight;-1:-10,0:0.5,1:1,2:0,3:1,4:1,5:1,6:1,7:1}";
    ASSERT_TRUE(Run("{GetAoMixWeight}"));
    EXPECT_EQ(Reply(), kLine);
    ASSERT_TRUE(Run("{SaveAoMixWeight}"));
    EXPECT_EQ(ReadFile("/data/server_data/audiomix.weight"), std::string(kLine) + "\n");
    // A weight with no short decimal form is written with six digits, so a saved and reloaded
    // value can differ slightly from the one in memory.
    AudioMixer().g_vAudioMixWeight[1] = 1.0f / 3;
    ASSERT_TRUE(Run("{GetAoMixWeight}"));
    EXPECT_TRUE(Contains(Reply(), ",1:0.333333,"));
}

// Each value at its edges and past them, and texts that are no number:
// such a text is refused with its line (it would read as -1), a number
// past a weight's edge is clamped, one past the volume's is refused.
TEST_F(PeloxMediaTest, MixWeightAndVolumeEdges) {
    const struct {
        const char* value;
        int volume;    // after the value, from -10
        float weight;  // of slot 0 after the value, from 0.5
        const char* line;  // logged ("" for none)
    } cases[] = {
        {"-1:-121", -121, 0.5f, ""},
        {"-1:6", 6, 0.5f, ""},
        {"-1:-122", -10, 0.5f, "audio volume Invalid params.Volume:[-121, 6]"},
        {"-1:7", -10, 0.5f, "audio volume Invalid params.Volume:[-121, 6]"},
        {"-1:-5.7", -5, 0.5f, ""},  // the whole number the text starts with
        {"-1:abc", -10, 0.5f, "SetAoMixWeight -1:abc: no number, refused"},
        {"-1:-", -10, 0.5f, "SetAoMixWeight -1:-: no number, refused"},
        {"0:0", -10, 0.0f, ""},
        {"0:1", -10, 1.0f, ""},
        {"0:1.5", -10, 1.0f, ""},
        {"0:-0.5", -10, 0.0f, ""},
        {"0:xyz", -10, 0.5f, "SetAoMixWeight 0:xyz: no number, refused"},
        {"0:.5", -10, 0.5f, "SetAoMixWeight 0:.5: no number, refused"},
        {"8:0", -10, 0.5f, ""},  // no slot 8: skipped
    };
    AudioMixer().g_vAudioMixWeight.assign(8, 1.0f);  // as the start-up sets them
    for (const auto& c : cases) {
        // Puts volume and slot 0 back to known values before each row, so that no row depends on
        // the one before. Both lie inside their ranges, so a refusal shows as no change and a
        // clamp as a new value.
        ASSERT_TRUE(Run("{SetAoMixWeight;-1:-10,0:0.5}"));
        log_.Take();
        ASSERT_TRUE(Run(std::string("{SetAoMixWeight;") + c.value + "}")) << c.value;
        const std::string logged = log_.Take();
        EXPECT_EQ(map_->Volume(), c.volume) << c.value;
        EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[0], c.weight) << c.value;
        if (*c.line != '\0')
            EXPECT_TRUE(Contains(logged, c.line)) << c.value << ": " << logged;
        else
            EXPECT_FALSE(Contains(logged, "refused") || Contains(logged, "Invalid")) << c.value << ": " << logged;
        // Slot 0 was checked above. The other slots must still be at 1, which catches a value
        // written to the wrong slot, above all by the row for slot 8.
        for (size_t slot = 1; slot < AudioMixer().g_vAudioMixWeight.size(); ++slot)
            EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[slot], 1.0f) << c.value << " slot " << slot;
    }
}

TEST_F(PeloxMediaTest, LevelReportsComeEveryPeriodOfFrames) {
    FakeIrq irq("/dev/interrupt3");
    Audio().gAoData = 1000;
    ASSERT_TRUE(Run("{SetAoMixWeight;-1:-10}"));
    // The period is in milliseconds and is counted in frames, 60 to the second. 1000 therefore
    // means that 59 frames pass in silence and the 60th brings the report.
    ASSERT_TRUE(Run("{GetAoData;1000}"));
    ASSERT_TRUE(irq.WaitOpens(1));
    uint32_t frame = 0;
    ASSERT_TRUE(irq.Ticks(59, &frame));
    EXPECT_EQ(Reply(100), "");
    ASSERT_TRUE(irq.Ticks(1, &frame));
    // Twice 1000 is 2000, and shifted right by 7 that leaves 15. The volume of -10 counts as 111
    // steps above the lowest, -121, and 111 * 15 is 1665.
    EXPECT_EQ(Reply(), "{GetAoData;1665}");  // (-10 + 121) * (|2 * 1000| >> 7)
    ASSERT_TRUE(Run("{GetAoData;1000}"));       // the same request changes nothing
    EXPECT_EQ(irq.Opens(), 1);

    // A new destination: the old thread ends at its next frame, the new one
    // reports to the given address.
    UdpPeer other;
    // The lowest 16-bit sample. Doubled without its sign it is 65536, which no longer fits into 16
    // bits, so the sum has to be done in a wider type: 65536 >> 7 is 512, and 111 * 512 is 56832.
    Audio().gAoData = -32768;
    RunTicking(irq, "{GetAoData;200;127.0.0.1," + std::to_string(other.port()) + "}");
    ASSERT_TRUE(irq.WaitOpens(2));
    // 200 ms are 12 frames at 60 to the second, so 13 are enough for one report with a frame to
    // spare.
    ASSERT_TRUE(irq.Ticks(13, &frame));
    std::string got;
    ASSERT_TRUE(other.Receive(got, 2000));
    EXPECT_EQ(got, "{GetAoData;56832}");  // 111 * (65536 >> 7)

    // A period of 0 ends the reports. The thread must still see a frame to stop, hence the ticks
    // beside the command, and the device is closed after that.
    RunTicking(irq, "{GetAoData;0}");
    irq.Close();
}

}  // namespace
