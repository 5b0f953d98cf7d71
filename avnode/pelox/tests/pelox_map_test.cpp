// The Pelox command map without media: dispatch and replies, media.pelox
// and the single-line files, the video wall, node discovery, client
// texts, scenes and scene polling, file transfer and the subtitle relay.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "case_files.h"
#include "common.h"
#include "media_pelox_save.h"
#include "our_md5.h"
#include "pelox_test_util.h"
#include "slow_machine.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

namespace {

using namespace avtest;
using Clock = std::chrono::steady_clock;

const char kServer[] = "/data/server_data";
const char kStorage[] = "/data/server_data/storage";

// F_OK asks for existence alone, so a directory counts as well as a file. The storage checks below
// rely on that when they look for a removed subdirectory.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// ---- dispatch and replies ----

TEST_F(PeloxMapTest, UnknownHeaderIsLoggedWithTheSortedHeaderList) {
    std::vector<std::string> headers = map_->SupportedHeaders();
    // The count pins the size of the dispatch table: a header added or taken away must change this
    // number too. The sort check matters because the logged list below is compared as one text.
    EXPECT_EQ(headers.size(), 38u);
    EXPECT_TRUE(std::is_sorted(headers.begin(), headers.end()));
    std::string list;
    // A space follows each name, the last one included, so the text expected in the log has a
    // space before its closing newline.
    for (const std::string& h : headers) list += h + " ";

    EXPECT_FALSE(Run("{NoSuchHeader;1}"));
    std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "(NoSuchHeader)Invalid Pelox CMD Header!")) << logged;
    EXPECT_TRUE(Contains(logged, "The CMD Header supported by the Pelox protocol: \n" + list + "\n")) << logged;
    EXPECT_FALSE(Run("{getnodes}"));  // headers are case-sensitive
    EXPECT_EQ(Reply(200), "");
}

// Counts matches that do not overlap, since the search goes on behind the last match: "aa" is
// found twice in "aaaa". The searched text must not be empty, as the position would then move on
// by 0 and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The header counts as an item. SetVideoWall needs four (header, id, size, rectangle) and gets
// three here, while GetNodes is complete with its header alone. The refusal must leave both the
// state in memory and the stored file as they were; "-1" is the id of a node that has joined no
// wall.
TEST_F(PeloxMapTest, TooFewItemsAreRefused) {
    EXPECT_FALSE(Run("{SetVideoWall;1;2}"));
    EXPECT_EQ(Count(log_.Take(), "Pelox CMD Format Error!"), 1u);  // one refusal, one line
    EXPECT_EQ(map_->VideoWallId(), "-1");
    EXPECT_FALSE(Exists(std::string(kServer) + "/config_videowall.pelox"));
    EXPECT_TRUE(Run("{GetNodes}"));  // one item is GetNodes' minimum
    EXPECT_TRUE(Contains(Reply(), "{GetNodes;-1;"));
}

// A short line of a header that answers is refused with one log line; it
// is answered where that header has an answer for what is missing (no
// channel list: no states; no file or no receive item: upload failed; no
// scene key: no scene),
// to the sender, and only by a node of the wall it names.
TEST_F(PeloxMapTest, ShortRequestsAreRefusedOnceAndAnsweredWhereTheyHaveAnAnswer) {
    // The node must stand in a known wall, so that a row naming wall 6 is silent for its wall and
    // not for a missing one. What joining logged is thrown away, because the loop counts log lines
    // exactly.
    JoinWall("5");
    log_.Take();
    const struct {
        const char* line;
        const char* reply;  // "" for none
    } cases[] = {
        {"{GetSignalsState;5}", "{GetSignalsState;5;}"},
        {"{GetSignalsState;6}", ""},  // another wall
        {"{GetSignalsState}", ""},    // no wall named
        {"{UploadFile;5;a.txt}", "{UploadFile;5;1}"},
        {"{UploadFile;x}", "{UploadFile;5;1}"},  // UploadFile does not look at the wall
        {"{GetScene;5}", "{GetScene;5;}"},   // answered as a key that names no scene
        {"{GetScene;5;}", "{GetScene;5;}"},  // a last empty item is no item
        {"{GetScene;6;}", ""},
        {"{SetVideoWall;5;1920,1080}", ""},
        {"{SetScenesPolling;5}", ""},
    };
    for (const auto& c : cases) {
        OutsideLog().Forget();  // each row's refusal the first of its kind from the sender
        EXPECT_FALSE(Run(c.line)) << c.line;
        EXPECT_EQ(Count(log_.Take(), "Pelox CMD Format Error!"), 1u) << c.line;
        // Where an answer is due the wait may be long, as it ends with the answer. Proving silence
        // costs the full wait on each run, so those rows use the short one.
        EXPECT_EQ(Reply(*c.reply != '\0' ? 2000 : 200), c.reply) << c.line;
    }
    EXPECT_EQ(map_->VideoWallId(), "5");
}

TEST_F(PeloxMapTest, RepliesGoToTheSenderOrToTheGivenAddress) {
    JoinWall("5");
    UdpPeer other;
    // A reply address is one item of the form "ip,port". It follows the wall id in GetTransmit, so
    // the answer goes to this second peer and not to the sender.
    const std::string there = "127.0.0.1," + std::to_string(other.port());
    EXPECT_TRUE(Run("{GetTransmit;5}"));
    EXPECT_EQ(Reply(), "{GetTransmit;5}");
    EXPECT_TRUE(Run("{GetTransmit;5;" + there + "}"));
    std::string got;
    ASSERT_TRUE(other.Receive(got, 2000));
    EXPECT_EQ(got, "{GetTransmit;5}");
    // Three ways to spoil the address: no port, a third part, and an extra item behind it. Run
    // stays true for them, unlike for a line with too few items; the refusal shows in the log
    // alone.
    for (const char* bad : {"{GetTransmit;5;127.0.0.1}", "{GetTransmit;5;127.0.0.1,1,2}", "{GetTransmit;5;a;b}"}) {
        log_.Take();
        OutsideLog().Forget();  // each refusal the first of its kind from the sender
        EXPECT_TRUE(Run(bad));
        EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!")) << bad;
    }
    EXPECT_TRUE(Run("{GetTransmit;6}"));  // another wall: no answer
    SetSender("", 0);                     // no message yet: nothing to answer to
    EXPECT_TRUE(Run("{GetTransmit;5}"));
    // One wait covers everything since the last answer that was read: the three malformed
    // addresses, the line for wall 6 and the line without a sender. A reply to any of them would
    // turn up here.
    EXPECT_EQ(Reply(300), "");
    EXPECT_FALSE(other.Receive(got, 0));
}

// ---- saved state ----

TEST_F(PeloxMapTest, VideoWallIsStoredAndReplayedAtConstruction) {
    JoinWall("3", "3840,2160", "1920,0,1920,1080");
    EXPECT_EQ(map_->VideoWallId(), "3");
    EXPECT_EQ(map_->WallSize().u32Width, 3840u);
    EXPECT_EQ(map_->NodeRect().s32X, 1920);
    const std::string file = std::string(kServer) + "/config_videowall.pelox";
    // The file holds the command itself, so start-up can replay it like a received line. The order
    // is id, wall size, then this node's rectangle in the wall.
    EXPECT_EQ(ReadFile(file), "{SetVideoWall;3;3840,2160;1920,0,1920,1080}\n");

    // A malformed size keeps the old one; the id and the rectangle are
    // taken, and the line is stored with the size kept.
    EXPECT_TRUE(Run("{SetVideoWall;4;3840;0,0,960,540}"));
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    EXPECT_EQ(map_->VideoWallId(), "4");
    EXPECT_EQ(map_->WallSize().u32Width, 3840u);
    EXPECT_EQ(map_->NodeRect().u32Width, 960u);
    EXPECT_EQ(ReadFile(file), "{SetVideoWall;4;3840,2160;0,0,960,540}\n");

    // The first map is gone before the second is built, so the values checked below can have come
    // from the file and from nowhere else.
    map_.reset();
    CommandMap_Pelox again;
    EXPECT_EQ(again.VideoWallId(), "4");
    EXPECT_EQ(again.NodeRect().u32Height, 540u);
    EXPECT_EQ(again.WallSize().u32Height, 2160u);
}

TEST_F(PeloxMapTest, MediaFileHoldsTheNonEmptySlots) {
    MediaPeloxSave* keeper = map_->Keeper();
    // With every slot empty the file is still written, as a single newline and not with zero
    // length.
    keeper->SavePelox();
    EXPECT_EQ(ReadFile("/data/media.pelox"), "\n");
    // Slots are filled directly, past the commands, to test the file format alone. Slot 1 stays
    // empty and must leave no blank line between the lines of slots 0 and 2.
    keeper->SetLine(0, "{SetWindows;1}");
    keeper->SetLine(2, "{SetTransmit;1;a,b}");
    keeper->SavePelox();
    EXPECT_EQ(ReadFile("/data/media.pelox"), "{SetWindows;1}\n{SetTransmit;1;a,b}\n");
}

TEST_F(PeloxMapTest, BurstOfChangesIsWrittenOnceAfterItSettles) {
    const std::string file = "/data/media.pelox";
    unlink(file.c_str());  // an earlier case's, or an earlier round's
    // Wall -1 is the id of a node that has joined none, so these lines are accepted without
    // JoinWall. Each of the three is a change that starts the settling time anew.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Run("{SetWindows;-1}"));
    // Taken after the last of the three changes, since the delay is counted from there and not
    // from the first one.
    const auto last = Clock::now();
    while (!Exists(file) && Clock::now() - last < std::chrono::seconds(6))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double after = std::chrono::duration<double>(Clock::now() - last).count();
    ASSERT_TRUE(Exists(file));
    // The settling time is two seconds. The lower bound leaves 0.1 s, because the clock is read
    // slightly after the last change was noted. The upper bound adds an allowance that grows on a
    // slow machine; if Scaled returns 2500 unchanged, the limit is 4.5 s.
    EXPECT_GE(after, 1.9);
    EXPECT_LE(after, 2 + nodetest::Scaled(2500) / 1000.0);
    EXPECT_EQ(ReadFile(file), "{SetWindows;-1}\n");
    // The keeper's counter is back at 0 once the file is written, so no second write is pending.
    EXPECT_EQ(map_->Keeper()->Counter(), 0);
}

TEST_F(PeloxMapTest, SaveMediaWritesAtOnceForItsWallOnly) {
    JoinWall("2");
    // With automatic saving off, a media.pelox can come from SaveMedia alone. The setting is
    // static and outlives this map, so it must be turned on again at the end. The checks in
    // between are EXPECTs, which carry on after a failure and so do not skip that line.
    CommandMap_Pelox::setAutoSave(false);
    EXPECT_TRUE(Run("{SetWindows;2}"));
    // A line for another wall counts as handled, so Run is true, yet nothing may be written.
    EXPECT_TRUE(Run("{SaveMedia;9}"));
    EXPECT_FALSE(Exists("/data/media.pelox"));
    EXPECT_TRUE(Run("{SaveMedia;2}"));
    EXPECT_EQ(ReadFile("/data/media.pelox"), "{SetWindows;2}\n");
    CommandMap_Pelox::setAutoSave(true);
}

TEST_F(PeloxMapTest, StartUpReplayTakesCrLfLinesAndSkipsNull) {
    // The blank line and the text that is no command are passed over without failing the load. The
    // carriage return must be cut off as well, or it would show up in the current windows line
    // checked below.
    WriteFile("/data/media.pelox", "{SetWindows;-1}\r\n  \r\nnot a line\r\n");
    // Key -1 in the weights is the volume, the other keys are mixer slots. So this line gives
    // volume -10 and weight 0.5 for slot 0.
    WriteFile(std::string(kServer) + "/audiomix.weight", "{SetAoMixWeight;-1:-10,0:0.5}\n");
    EXPECT_TRUE(map_->LoadInitialMediaPelox());
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;-1}");
    EXPECT_EQ(map_->Volume(), -10);
    // The old map is destroyed before the file is replaced, so no map is alive that could still
    // write its own lines over the new content.
    map_.reset();
    WriteFile("/data/media.pelox", "null");
    map_ = std::make_unique<CommandMap_Pelox>();
    EXPECT_TRUE(map_->LoadInitialMediaPelox());
    EXPECT_EQ(map_->CurrentWindows(), "");
}

// ---- nodes and client texts ----

TEST_F(PeloxMapTest, GetNodesReportsIdentityAndFingerprints) {
    JoinWall("3");
    // kEnEncode stands twice, 0 and then 1. The reply's S, where GetNodes2 below answers D for
    // kEnEncode=1, shows that the first value counts.
    WriteFile("/data/software.ini", "kEnEncode=0\nkEnKvmOSD=1\nkEnEncode=1\n");
    WriteFile("/data/node_name", "hall\n");
    // The second item of the reply starts with the MD5 of this file;
    // 900150983cd24fb0d6963f7d28e17f72 is the digest of the three bytes "abc". The customer file
    // is removed next, so that the last item must read null.
    WriteFile(std::string(kStorage) + "/config_host.cfg", "abc");
    unlink("/version/customerID");
    // The board's own text depends on where the test runs, so the expected reply is built with the
    // same helper instead of a fixed string.
    std::string board;
    ReadHardwareInfo(board, 0);
    EXPECT_TRUE(Run("{GetNodes}"));
    EXPECT_EQ(Reply(), "{GetNodes;3;900150983cd24fb0d6963f7d28e17f72,0;" + board + ",SK,hall;null}");
    UdpPeer other;
    EXPECT_TRUE(Run("{GetNodes;127.0.0.1," + std::to_string(other.port()) + "}"));
    std::string got;
    ASSERT_TRUE(other.Receive(got, 2000));
    EXPECT_TRUE(Contains(got, ",SK,hall;null}"));
    EXPECT_TRUE(Run("{GetNodes;3}"));  // item 1 is read as a reply address only
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    // The bad address is not replaced by the sender's: a reply item that cannot be read means no
    // answer at all.
    EXPECT_EQ(Reply(200), "");
}

TEST_F(PeloxMapTest, GetNodes2ListsStorageFilesAndDsItems) {
    WriteFile("/data/software.ini", "kEnEncode=1\n");
    WriteFile("/version/customerID", "cust-9\n");
    std::string board;
    ReadHardwareInfo(board, 0);
    // The node name is read from its file here, because this case does not write one and must
    // match whatever the sandbox starts with.
    const std::string head = "{GetNodes2;-1;" + board + ",D," + ReadSthFile("/data/node_name", true) + ";cust-9";
    EXPECT_TRUE(Run("{GetNodes2}"));
    // Two nulls stand for the two empty lists: the .ds items and the stored files with their
    // fingerprints.
    EXPECT_EQ(Reply(), head + ";null;null}");

    WriteFile(std::string(kStorage) + "/a.ds", "a");
    WriteFile(std::string(kStorage) + "/b.txt", "b");
    WriteFile(std::string(kStorage) + "/README", "r");
    std::filesystem::create_directory(std::string(kStorage) + "/sub");
    std::string list;
    // The expected list walks the directory through the same getFiles, so both sides have the same
    // order. The buffer of 33 holds the 32 hex digits of an MD5 and the terminating zero.
    for (const std::string& name : getFiles(kStorage)) {
        char md5[33];
        our_MD5File((std::string(kStorage) + "/" + name).c_str(), md5);
        list += (list.empty() ? "" : ",") + name + " " + md5;
    }
    EXPECT_TRUE(Run("{GetNodes2}"));
    EXPECT_EQ(Reply(), head + ";a.ds;" + list + "}");
}

TEST_F(PeloxMapTest, ClientTextsAreStoredJoinedAndReloaded) {
    const std::string file = std::string(kServer) + "/client.info";
    // The text "x;y" holds the item separator, so the parser cuts it in two. It must be joined
    // again before it is stored, and it must come back whole in the GetClientInfo answer.
    EXPECT_TRUE(Run("{SaveClientInfo;c7,x;y}"));
    EXPECT_EQ(ReadFile(file), "c7 | x;y\n\n");
    EXPECT_TRUE(Run("{GetClientInfo;c7}"));
    EXPECT_EQ(Reply(), "{GetClientInfo;x;y}");
    EXPECT_TRUE(Run("{GetClientInfo;c8}"));
    EXPECT_EQ(Reply(), "{GetClientInfo}");
    // A key without a comma and text is refused and the stored entry survives. The bare command
    // further down is something else: it clears the whole table and leaves a file with one
    // newline.
    EXPECT_TRUE(Run("{SaveClientInfo;c7}"));
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    EXPECT_EQ(ReadFile(file), "c7 | x;y\n\n");
    EXPECT_TRUE(Run("{SaveClientInfo}"));
    EXPECT_EQ(ReadFile(file), "\n");
    EXPECT_TRUE(map_->ClientInfo().empty());

    map_.reset();
    // For a key that stands twice the first line wins, and a line without the separator is
    // skipped. That leaves one entry, c1 with "a".
    WriteFile(file, "c1 | a\nc1 | b\nbroken\n\n");
    map_ = std::make_unique<CommandMap_Pelox>();
    ASSERT_EQ(map_->ClientInfo().size(), 1u);
    EXPECT_EQ(map_->ClientInfo().at("c1"), "a");
}

// ---- scenes ----

class PeloxSceneTest : public PeloxMapTest {
protected:
    // The base fixture comes first, since JoinWall runs a line through the map. The scene commands
    // below name wall 3 and would change nothing on a node outside it.
    void SetUp() override {
        PeloxMapTest::SetUp();
        JoinWall("3");
    }
    const std::string map_file_ = std::string(kServer) + "/scenes.map";
};

TEST_F(PeloxSceneTest, SaveSceneStoresTheCurrentLines) {
    EXPECT_TRUE(Run("{SetWindows;3}"));
    // No audio has been set, so the scene gets a bare SetAudios line of this wall. Calling the
    // scene later therefore turns the audio off instead of leaving it as it is.
    EXPECT_TRUE(Run("{SaveScene;3;k1,Scene one}"));
    EXPECT_EQ(ReadFile(map_file_), "k1 | Scene one | {SetWindows;3} | {SetAudios;3}\n\n");
    // Saving under a known key replaces the entry. The table keeps one scene, now with the new
    // name.
    EXPECT_TRUE(Run("{SaveScene;3;k1,Renamed}"));
    ASSERT_EQ(map_->Scenes().size(), 1u);
    EXPECT_EQ(map_->Scenes().at("k1").strName, "Renamed");

    EXPECT_FALSE(Run("{SaveScene;3;k1}"));
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    // Three parts are no "key,name" pair, and the next line is for another wall. Both count as
    // handled, and the one size check after them proves that neither stored a scene.
    EXPECT_TRUE(Run("{SaveScene;3;a,b,c}"));
    EXPECT_TRUE(Run("{SaveScene;4;k2,x}"));
    EXPECT_EQ(map_->Scenes().size(), 1u);

    EXPECT_TRUE(Run("{GetScenes;3}"));
    EXPECT_EQ(Reply(), "{GetScenes;3;k1,Renamed,{SetWindows;3},{SetAudios;3}}");
    EXPECT_TRUE(Run("{GetSceneNames;3}"));
    EXPECT_EQ(Reply(), "{GetSceneNames;3;k1,Renamed}");
    EXPECT_TRUE(Run("{GetScene;3;k1}"));
    EXPECT_EQ(Reply(), "{GetScene;3;k1,Renamed,{SetWindows;3},{SetAudios;3}}");
    EXPECT_TRUE(Run("{GetScene;3;nokey}"));
    EXPECT_EQ(Reply(), "{GetScene;3;nokey}");

    // The unknown k9 is logged but does not stop the list, so k1 is gone from the table and from
    // the file.
    EXPECT_TRUE(Run("{DeleteScene;3;k1,k9}"));
    EXPECT_TRUE(Contains(log_.Take(), "The scene(k9) was not found"));
    EXPECT_EQ(ReadFile(map_file_), "\n");
    EXPECT_TRUE(Run("{GetScenes;3}"));
    EXPECT_EQ(Reply(), "{GetScenes;3}");
}

TEST_F(PeloxSceneTest, EditStateClosesTheTable) {
    EXPECT_TRUE(Run("{SaveScene;3;k1,one}"));
    // While the state is not 0, clearing and deleting are refused. Setting -1 reads back as 0 and
    // opens the table again, so the last ClearScenes takes effect.
    EXPECT_TRUE(Run("{SetSceneState;3;10}"));
    EXPECT_TRUE(Run("{GetSceneState;3}"));
    EXPECT_EQ(Reply(), "{GetSceneState;3;10}");
    log_.Take();
    EXPECT_TRUE(Run("{ClearScenes;3}"));
    EXPECT_TRUE(Run("{DeleteScene;3;k1}"));
    EXPECT_TRUE(Contains(log_.Take(), "Operate Error!"));
    EXPECT_EQ(map_->Scenes().size(), 1u);
    EXPECT_TRUE(Run("{SetSceneState;3;-1}"));
    EXPECT_TRUE(Run("{GetSceneState;3}"));
    EXPECT_EQ(Reply(), "{GetSceneState;3;0}");
    EXPECT_TRUE(Run("{ClearScenes;3}"));
    EXPECT_TRUE(map_->Scenes().empty());
}

TEST_F(PeloxMapTest, ConsoleNodeIsToldOfOtherWallsScenes) {
    // The node stands in wall 100 while the commands name wall 5. They must not touch its own
    // table, which is still empty at the end. They are passed on as a short notice, and just while
    // gbEnKvmMode is set.
    JoinWall("100");
    PortPeer console(41237);
    Settings().gbEnKvmMode = 0;
    EXPECT_TRUE(Run("{SaveScene;5;k1,x}"));
    EXPECT_EQ(console.Receive(200), "");
    Settings().gbEnKvmMode = 1;
    EXPECT_TRUE(Run("{SaveScene;5;k1,x}"));
    EXPECT_EQ(console.Receive(), "Scene:5");
    EXPECT_TRUE(Run("{DeleteScene;5;k1}"));
    EXPECT_EQ(console.Receive(), "Scene:5");
    EXPECT_TRUE(Run("{CallScene;5;k1}"));
    EXPECT_EQ(console.Receive(), "Panel:5");
    Settings().gbEnKvmMode = 0;
    EXPECT_TRUE(map_->Scenes().empty());
}

TEST_F(PeloxSceneTest, LoadKeepsOnlyTheLinesOfTheWall) {
    map_.reset();
    // Line by line for wall 3: k1 loses its windows line, which names wall 4, but keeps its audio
    // line. k2 has nothing of wall 3 and is dropped. The second k1 is a duplicate and loses,
    // although both its lines would fit. The last line has no fields.
    WriteFile(map_file_,
              "k1 | one | {SetWindows;4} | {SetAudios;3}\n"
              "k2 | two | {SetWindows;4} | {SetAudios;4}\n"
              "k1 | dup | {SetWindows;3} | {SetAudios;3}\n"
              "broken line\n\n");
    map_ = std::make_unique<CommandMap_Pelox>();
    auto scenes = map_->Scenes();
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(scenes.at("k1").strName, "one");
    EXPECT_EQ(scenes.at("k1").strWndCmd, "");
    // Loading writes the cleaned table back, so the dropped lines are gone from the file as well.
    EXPECT_EQ(ReadFile(map_file_), "k1 | one |  | {SetAudios;3}\n\n");
}

TEST_F(PeloxSceneTest, CallSceneReplaysTheStoredLines) {
    EXPECT_TRUE(Run("{SetWindows;3}"));
    EXPECT_TRUE(Run("{SetAoMixWeight;-1:0}"));
    EXPECT_TRUE(Run("{SaveScene;3;k1,one}"));
    // Any other layout will do here. The source need not open; what counts is that the current
    // line differs, so that the call below has something to put back.
    EXPECT_TRUE(Run("{SetWindows;3;a,bad://x,0,0,100,100}"));
    EXPECT_NE(map_->CurrentWindows(), "{SetWindows;3}");
    EXPECT_TRUE(Run("{CallScene;3;k1}"));
    EXPECT_EQ(map_->CurrentWindows(), "{SetWindows;3}");
    EXPECT_EQ(map_->CurrentAudios(), "");
    log_.Take();
    EXPECT_TRUE(Run("{CallScene;3;nokey}"));
    EXPECT_TRUE(Contains(log_.Take(), "The scene(nokey) was not found"));
}

// ---- scene polling ----

class PeloxPollingTest : public PeloxSceneTest {
protected:
    void SetUp() override {
        PeloxSceneTest::SetUp();
        // k1 and k3 are stored and k2 is left out on purpose. The tests put k2 into their lists to
        // see how a missing scene is skipped.
        EXPECT_TRUE(Run("{SaveScene;3;k1,one}"));
        EXPECT_TRUE(Run("{SaveScene;3;k3,three}"));
    }
    // Stops the polling; the thread ends at its next interrupt, so the
    // frames go on while the stop waits for it.
    void Stop() {
        std::atomic<bool> stopped{false};
        auto ticks = std::async(std::launch::async, [&] {
            while (!stopped) irq_.Tick(1, 5);
        });
        // Run returns once the polling thread has ended, and that thread wakes up at an interrupt.
        // The flag is therefore set after Run: without the ticks beside it, Run would wait for an
        // interrupt that does not come.
        EXPECT_TRUE(Run("{SetScenesPolling;3;0}"));
        stopped = true;
        ticks.wait();
        irq_.Close();
    }
    FakeIrq irq_{"/dev/interrupt2"};
    PortPeer group_{41234, "224.168.1.1"};
};

TEST_F(PeloxPollingTest, ScenesAreCalledEveryPeriodWrapsAndMissingKeysSkipped) {
    EXPECT_TRUE(Run("{SetScenesPolling;3;5;k1,k2,k3}"));
    ASSERT_TRUE(irq_.WaitOpens(1));
    EXPECT_EQ(ReadFile(std::string(kServer) + "/scenes.polling"), "{SetScenesPolling;3;5;k1,k2,k3}\n");
    ASSERT_TRUE(irq_.Tick(17));  // the first scene comes at the first interrupt
    EXPECT_EQ(group_.Receive(), "{CallScene;3;k1}");
    // A wrap is an interrupt with number 0; the 30 after it must not count. Four wraps are one
    // short of the period of 5, so no scene may be called yet.
    for (int wrap = 0; wrap < 4; ++wrap) {
        ASSERT_TRUE(irq_.Tick(0));
        ASSERT_TRUE(irq_.Tick(30));
    }
    EXPECT_EQ(group_.Receive(100), "");
    ASSERT_TRUE(irq_.Tick(0));  // fifth wrap: k2 is missing, k3 follows at the next interrupt
    EXPECT_EQ(group_.Receive(100), "");
    ASSERT_TRUE(irq_.Tick(1));
    EXPECT_EQ(group_.Receive(), "{CallScene;3;k3}");
    for (int wrap = 0; wrap < 5; ++wrap) ASSERT_TRUE(irq_.Tick(0));
    EXPECT_EQ(group_.Receive(), "{CallScene;3;k1}");  // next pass

    // Paused: the count restarts, so the next call comes period + 1 wraps after the resume.
    EXPECT_TRUE(Run("{PauseScenesPolling;3;1}"));
    EXPECT_EQ(map_->PollPause(), 1);
    // Eight wraps are more than a whole period. If they counted while paused, a scene would be due
    // right after the resume, and the five quiet wraps below would fail.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(irq_.Tick(0));
    EXPECT_TRUE(Run("{PauseScenesPolling;3;0}"));
    for (int wrap = 0; wrap < 5; ++wrap) ASSERT_TRUE(irq_.Tick(0));
    EXPECT_EQ(group_.Receive(100), "");
    ASSERT_TRUE(irq_.Tick(0));
    EXPECT_EQ(group_.Receive(100), "");  // k2 missing
    ASSERT_TRUE(irq_.Tick(5));
    EXPECT_EQ(group_.Receive(), "{CallScene;3;k3}");

    EXPECT_TRUE(Run("{SetScenesPolling;3;5;k1,k3}"));
    EXPECT_TRUE(Contains(log_.Take(), "Scene polling has been started."));
    Stop();
    EXPECT_EQ(ReadFile(std::string(kServer) + "/scenes.polling"), "{SetScenesPolling;3;0}\n");
    EXPECT_EQ(ReadFile(std::string(kServer) + "/spol.pause"), "{PauseScenesPolling;3;0}\n");
}

TEST_F(PeloxPollingTest, AListWithOneStoredSceneIsPlayedOnce) {
    EXPECT_TRUE(Run("{SetScenesPolling;3;5;k1,k2}"));
    ASSERT_TRUE(irq_.WaitOpens(1));
    ASSERT_TRUE(irq_.Tick(9));
    EXPECT_EQ(group_.Receive(), "{CallScene;3;k1}");
    for (int wrap = 0; wrap < 5; ++wrap) ASSERT_TRUE(irq_.Tick(0));
    // After the five wraps k2 is due but missing, which leaves a single playable scene, so the
    // thread ends by itself instead of calling k1 again and again.
    EXPECT_FALSE(irq_.Tick(0, 300));  // the thread has ended: nobody reads
    EXPECT_EQ(group_.Receive(100), "");
    log_.Take();
    // An ended thread still counts as started until a stop has joined it. That is why this start
    // is refused and the one after the stop opens the interrupt device a second time.
    EXPECT_TRUE(Run("{SetScenesPolling;3;5;k1,k3}"));
    EXPECT_TRUE(Contains(log_.Take(), "Scene polling has been started."));
    EXPECT_TRUE(Run("{SetScenesPolling;3;0}"));  // joins the ended thread
    EXPECT_TRUE(Run("{SetScenesPolling;3;5;k1,k3}"));
    EXPECT_TRUE(irq_.WaitOpens(2));
    Stop();
}

TEST_F(PeloxPollingTest, MalformedStartFormAndOddPauseValues) {
    EXPECT_FALSE(Run("{SetScenesPolling;3;5;k1}"));
    EXPECT_TRUE(Contains(log_.Take(), "Pelox CMD Format Error!"));
    // The line with a single key starts nothing but is stored all the same. The device count of 0
    // at the end shows that no thread came of it.
    EXPECT_EQ(ReadFile(std::string(kServer) + "/scenes.polling"), "{SetScenesPolling;3;5;k1}\n");
    EXPECT_TRUE(Run("{PauseScenesPolling;3;1}"));
    // A pause value other than 0 or 1 changes nothing: the pause stays at 1, and 1 is what goes
    // into the file, not the 7.
    EXPECT_TRUE(Run("{PauseScenesPolling;3;7}"));
    EXPECT_EQ(map_->PollPause(), 1);
    // Stored as the pause stands, so that the next start comes back paused.
    EXPECT_EQ(ReadFile(std::string(kServer) + "/spol.pause"), "{PauseScenesPolling;3;1}\n");
    EXPECT_EQ(irq_.Opens(), 0);
}

TEST_F(PeloxPollingTest, RestartComesBackPaused) {
    map_.reset();
    WriteFile(std::string(kServer) + "/scenes.polling", "{SetScenesPolling;3;5;k1,k3}\n");
    WriteFile(std::string(kServer) + "/spol.pause", "{PauseScenesPolling;3;1}\n");
    map_ = std::make_unique<CommandMap_Pelox>();
    EXPECT_EQ(map_->PollPause(), 1);
    // The constructor restores the pause, while the polling itself starts with this call.
    // Unpaused, k1 would be called at the first interrupt; three wraps without a call show that
    // the pause holds from the start.
    map_->LoadInitialMediaPelox();
    ASSERT_TRUE(irq_.WaitOpens(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(irq_.Tick(0));
    EXPECT_EQ(group_.Receive(100), "");
    EXPECT_EQ(irq_.Opens(), 1);
    Stop();
}

// ---- file transfer ----

TEST_F(PeloxMapTest, UploadTakesPiecesInIndexOrder) {
    // The sender repeats its pieces until the upload is over: the receiver
    // binds its port only once the command runs.
    std::atomic<bool> done{false};
    auto send = std::async(std::launch::async, [&done] {
        UdpPeer peer;
        while (!done) {
            // One round sends the last piece first and piece 0 twice. The file must still come out
            // as "abc", one letter for each index, with nothing doubled or swapped.
            for (int index : {2, 0, 0, 1}) peer.SendTo("127.0.0.1", 6000, Piece(3, index, std::string(1, 'a' + index)));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // These checks are EXPECTs for a reason: an ASSERT that returned here would leave done false,
    // and the future's destructor would wait for the sending thread without end.
    EXPECT_TRUE(Run("{UploadFile;3;kvm.txt;0,6000,1400}"));
    EXPECT_EQ(Reply(), "{UploadFile;-1;0}");
    done = true;
    send.wait();
    EXPECT_EQ(ReadFile(std::string(kStorage) + "/kvm.txt"), "abc");
}

TEST_F(PeloxMapTest, UploadFromAGroup) {
    std::atomic<bool> done{false};
    auto send = std::async(std::launch::async, [&done] {
        UdpPeer peer("10.77.0.2");
        while (!done) {  // until the receiver has joined and taken it
            // A piece is 1400 bytes on the wire: 4 for the count, 4 for the index and 1392 of
            // data. So this one is exactly full.
            peer.SendTo("224.1.2.3", 6001, Piece(1, 0, std::string(1392, 'z')));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_TRUE(Run("{UploadFile;3;pic.dat;224.1.2.3,6001,1400}"));
    EXPECT_EQ(Reply(), "{UploadFile;-1;0}");
    done = true;
    send.wait();
    EXPECT_EQ(ReadFile(std::string(kStorage) + "/pic.dat"), std::string(1392, 'z'));
}

TEST_F(PeloxMapTest, UploadFailures) {
    const auto start = Clock::now();
    EXPECT_TRUE(Run("{UploadFile;3;a.txt;0,6002,1400}"));  // nothing arrives
    EXPECT_EQ(Reply(3000), "{UploadFile;-1;1}");
    // With nothing arriving the receiver waits close to a second before it gives up. The malformed
    // lines below must fail in under half a second, which shows that they are refused before any
    // waiting.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    for (const char* bad : {"{UploadFile;3;../x;0,6002,1400}", "{UploadFile;3;..;0,6002,1400}",
                            "{UploadFile;3;a.txt;0,6002}", "{UploadFile;3;a.txt;0,6002,70000}"}) {
        const auto t = Clock::now();
        EXPECT_TRUE(Run(bad));
        EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(500)) << bad;
        EXPECT_EQ(Reply(), "{UploadFile;-1;1}") << bad;
    }
    // Seen from the storage directory, "../x" would land here. Nor may a failed upload leave an
    // a.txt behind in the storage.
    EXPECT_FALSE(Exists("/data/server_data/x"));
    EXPECT_FALSE(Exists(std::string(kStorage) + "/a.txt"));
}

// One received piece: the two header numbers and the size of what follows them.
struct Got {
    int32_t count, index;
    size_t data;
};
// Collects datagrams until none comes for a while, so it also empties the peer for the next step.
// It expects at least the 8 header bytes in each; they are copied out with memcpy because the text
// buffer need not be aligned for integers.
std::vector<Got> Pieces(UdpPeer& peer) {
    std::vector<Got> got;
    std::string d;
    while (peer.Receive(d, 300)) {
        Got g{};
        memcpy(&g.count, d.data(), 4);
        memcpy(&g.index, d.data() + 4, 4);
        g.data = d.size() - 8;
        got.push_back(g);
    }
    return got;
}

TEST_F(PeloxMapTest, DownloadSendsPiecesOrTheResendList) {
    WriteFile(std::string(kStorage) + "/pic.dat", std::string(2500, 'p'));
    UdpPeer peer;
    const std::string to = "127.0.0.1," + std::to_string(peer.port());
    // A length of 1008 leaves 1000 bytes of data after the 8-byte header, so 2500 bytes make three
    // pieces of 1000, 1000 and 500.
    EXPECT_TRUE(Run("{DownloadFile;3;pic.dat;" + to + ",1008}"));
    std::vector<Got> got = Pieces(peer);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].count, 3);
        EXPECT_EQ(got[i].index, i);
        EXPECT_EQ(got[i].data, i < 2 ? 1000u : 500u);
    }
    const auto start = Clock::now();
    // The last item lists the indexes to send again, so piece 0 stays out while the other two keep
    // their numbers.
    EXPECT_TRUE(Run("{DownloadFile;3;pic.dat;" + to + ",1008,2000;1,2}"));
    got = Pieces(peer);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].index, 1);
    EXPECT_EQ(got[1].index, 2);

    // A length of 8 would be all header and carry no data. The next line tries to leave the
    // storage directory. One check proves that neither sent anything.
    EXPECT_FALSE(Run("{DownloadFile;3;pic.dat;" + to + ",8}"));
    EXPECT_TRUE(Contains(log_.Take(), "The send_len must not be <= 8"));
    EXPECT_FALSE(Run("{DownloadFile;3;../../media.pelox;" + to + ",1008}"));
    EXPECT_TRUE(Pieces(peer).empty());

    // A missing file is answered with a single piece holding the text "null", so the client need
    // not wait for a timeout. An empty file sends no piece at all.
    EXPECT_TRUE(Run("{DownloadFile;3;missing;" + to + ",1008}"));
    std::string d;
    ASSERT_TRUE(peer.Receive(d, 1000));
    EXPECT_EQ(d, Piece(1, 0, "null"));
    WriteFile(std::string(kStorage) + "/empty", "");
    EXPECT_TRUE(Run("{DownloadFile;3;empty;" + to + ",1008}"));
    EXPECT_TRUE(Pieces(peer).empty());
}

TEST_F(PeloxMapTest, DeleteFilesEmptiesTheStorageButDotEntries) {
    WriteFile(std::string(kStorage) + "/kvm.txt", "k");
    WriteFile(std::string(kStorage) + "/.keep", "");
    // Two levels with a file inside, so that emptying the storage has to work recursively;
    // removing plain files or empty directories would not be enough.
    std::filesystem::create_directories(std::string(kStorage) + "/sub/deeper");
    WriteFile(std::string(kStorage) + "/sub/deeper/f", "f");
    EXPECT_TRUE(Run("{DeleteFiles}"));
    EXPECT_EQ(getFiles(kStorage), std::vector<std::string>{".keep"});
    EXPECT_FALSE(Exists(std::string(kStorage) + "/sub"));
}

// ---- subtitle relay ----

TEST_F(PeloxMapTest, SubtitleIsRelayedAsJsonToTheOwnControlPort) {
    PortPeer control(41234);
    JoinWall("3", "3840,2160", "1920,0,1920,1080");
    // The numbers come from both sides: 980 and 100 are the line's y and height, while
    // total_length 3840 is the wall's width and pos_x 1920 this node's left edge in it. The cycle
    // of 5 gives "move":true.
    EXPECT_TRUE(Run("{SubtitleOsd;3;0,980,100;0,#000000,5,left}"));
    EXPECT_EQ(control.Receive(),
              "[{\"Type\":\"System\",\"Function\":\"setAdvancedConfig\",\"Value\":{\"en_title_osd\":true}},"
              "{\"Type\":\"OSD\",\"Function\":\"setSubtitleOSD\",\"Value\":{\"transparent\":false,\"videowall_id\":\"3\","
              "\"total_length\":3840,\"pos_x\":1920,\"pos_y\":980,\"osd_high\":100,\"background_color\":\"#000000\","
              "\"cycle\":5,\"direction\":\"left\"}},{\"Type\":\"OSD\",\"Function\":\"ctrlSubtitleOSD\",\"Value\":"
              "{\"enable\":true,\"text_x_start\":0,\"move\":true}}]");
    // readlink does not terminate the text. The zero-filled buffer and the size less one make sure
    // that a zero follows the target.
    char target[256] = {0};
    ASSERT_GT(readlink("./osd1.yuv", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/data/server_data/storage/osd1.yuv");

    JoinWall("3", "3840,2160", "0,0,1920,1080");
    log_.Take();
    // Values out of range are replaced and logged instead of refusing the line: x -5 becomes 0, y
    // 2000 becomes 0, height 500 becomes 300, "red" becomes #000000 and "up" becomes left. The
    // cycle of 0 means that the text stands still.
    EXPECT_TRUE(Run("{SubtitleOsd;3;-5,2000,500;1,red,0,up}"));
    std::string json = control.Receive();
    for (const char* part : {"\"transparent\":true", "\"text_x_start\":0", "\"osd_high\":300", "\"pos_y\":0",
                             "\"background_color\":\"#000000\"", "\"direction\":\"left\"", "\"move\":false"})
        EXPECT_TRUE(Contains(json, part)) << part << " in " << json;
    std::string logged = log_.Take();
    for (const char* w : {"osd_start_x", "osd_high", "osd_start_y", "background_color", "direction"})
        EXPECT_TRUE(Contains(logged, std::string("subtitle osd \"") + w + "\" overflow.")) << w;

    // Without further items the command turns the subtitle off. The message is still complete,
    // with position and height at 0.
    EXPECT_TRUE(Run("{SubtitleOsd;3}"));
    json = control.Receive();
    EXPECT_TRUE(Contains(json, "\"enable\":false,\"text_x_start\":0,\"move\":false")) << json;
    EXPECT_TRUE(Contains(json, "\"pos_y\":0,\"osd_high\":0")) << json;
    EXPECT_TRUE(Run("{SubtitleOsd;4;0,0,100;0,#112233,3,right}"));
    EXPECT_FALSE(Run("{SubtitleOsd;3;0,0;0,#112233,3,right}"));
    // Covers both lines above: the one for wall 4, which is taken without effect, and the one
    // whose position has two numbers instead of three, which is refused.
    EXPECT_EQ(control.Receive(200), "");
}

}  // namespace
