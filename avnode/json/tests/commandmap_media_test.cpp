// The JSON dispatch (Function table, envelope switches, replies), the saved
// and broadcast media state, and the signal, window and audio source
// commands, driven with control texts through the walk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "case_files.h"
#include "commandmap_fixture.h"
#include "hi35xx_comm_fun.h"
#include "media_fixture.h"
#include "signalsource.h"
#include "udpsocket.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using avtest::Contains;

namespace {

// A signal that plays nothing ("pte"), so that no network source is needed.
std::string Signal(int id, const std::string& url = "pte://x") {
    return "{\"id\":" + std::to_string(id) + ",\"url\":\"" + url + "\",\"protocol\":\"pte\"}";
}
// Builds a window element with y 0, height 540 and a crop of 1920 by 1080, so tests vary the
// signal, the vochn, x, the width and pri. Window(3, 1, 0, 960) is signal 3 in window 1 at x 0,
// 960 wide. The saved-state checks search for this exact member order.
std::string Window(int sid, int vochn, int x, int w, int pri = 0) {
    return "{\"signal_id\":" + std::to_string(sid) + ",\"vochn\":" + std::to_string(vochn) +
           ",\"size\":{\"x\":" + std::to_string(x) + ",\"y\":0,\"w\":" + std::to_string(w) +
           ",\"h\":540,\"pri\":" + std::to_string(pri) + "},\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}";
}

// The saved document as compact text.
std::string Saved(CommandMap& cmd) { return cmd.MediaState()->PrintCompact(); }

// ---- Function table and replies ----

struct ReplyCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold no
    // spaces or punctuation that gtest refuses.
    const char* name;
    const char* function;
    // JSON text sent as the command's Value; a string value therefore needs its own quotes, as
    // "\"all\"" does.
    const char* value;
    // Compared byte for byte with the answer, so member order counts, and so does the difference
    // between a plain 0 and a quoted code.
    const char* reply;  // "" for none
};
// gtest finds this by argument-dependent lookup and prints the case's name with it; without it a
// failure would dump the struct's raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public CommandTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, FunctionAnswersInItsForm) {
    const ReplyCase& c = GetParam();
    Command(c.function, c.value);
    std::vector<std::string> got = Replies();
    if (c.reply[0] == '\0') {
        // The streamed got[0] is evaluated only when the expectation fails, that is when got has
        // an element, so an empty vector is not indexed.
        EXPECT_TRUE(got.empty()) << got[0];
    } else {
        // ASSERT rather than EXPECT: with no answer the test must stop here, before got[0] is
        // read.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.reply);
    }
}

// Every row sends one command and states its whole answer. Three kinds of outcome occur: an
// acknowledgement with Value 0, one with an error code as text, and silence. A Function added here
// needs its answer in the exact text form. The lambda at the end names the tests after the rows.
INSTANTIATE_TEST_SUITE_P(
    Functions, ReplyTest,
    ::testing::Values(
        ReplyCase{"SetVdec", "setVdec", "{}", "{\"Type\":\"ACK\",\"Function\":\"setVdec\",\"Value\":0}"},
        ReplyCase{"SetVo", "setVo", "{}", "{\"Type\":\"ACK\",\"Function\":\"setVo\",\"Value\":0}"},
        ReplyCase{"SetPacer", "setPacer", "{}", "{\"Type\":\"ACK\",\"Function\":\"setPacer\",\"Value\":0}"},
        ReplyCase{"SetNet", "setNet", "[]", "{\"Type\":\"ACK\",\"Function\":\"setNet\",\"Value\":0}"},
        ReplyCase{"SetAdvanced", "setAdvancedConfig", "{}",
                  "{\"Type\":\"ACK\",\"Function\":\"setAdvancedConfig\",\"Value\":0}"},
        ReplyCase{"McastWithoutName", "setVencMuticast", "{}",
                  "{\"Type\":\"ACK\",\"Function\":\"setVencMuticast\",\"Value\":0}"},
        ReplyCase{"VencWhileEncodingOff", "setVenc", "{\"name\":\"main\"}", ""},
        ReplyCase{"UvcWithoutCamera", "setUvcMcast", "{\"name\":\"main\"}", ""},
        ReplyCase{"RemoveRefused", "removeFile", "{\"filename\":\"x\"}",
                  "{\"Type\":\"ACK\",\"Function\":\"removeFile\",\"Value\":\"0x100002\"}"},
        ReplyCase{"RegWithoutValue", "operateReg", "{\"io_reg\":\"0x12040000\"}",
                  "{\"Type\":\"ACK\",\"Function\":\"operateReg\",\"Value\":\"0x100000\"}"},
        ReplyCase{"GpioWithoutMode", "setGpioReg", "{\"io_name\":\"gpio1_1\"}",
                  "{\"Type\":\"ACK\",\"Function\":\"setGpioReg\",\"Value\":\"0x100001\"}"},
        ReplyCase{"AoTestWithoutEnable", "setHdmiAoTest", "{\"enable\":\"on\"}",
                  "{\"Type\":\"ACK\",\"Function\":\"setHdmiAoTest\",\"Value\":\"0x800001\"}"},
        ReplyCase{"SnapPause", "setSnap", "{\"pause\":true,\"enable\":false}", ""},
        ReplyCase{"SnapWithoutEnable", "setSnap", "{\"type\":\"JPEG\"}",
                  "{\"Type\":\"ACK\",\"Function\":\"setSnap\",\"Value\":\"0x100012\"}"},
        ReplyCase{"HardwareNameMissing", "setHardwareName", "{}",
                  "{\"Type\":\"ACK\",\"Function\":\"setHardwareName\",\"Value\":\"0x100012\"}"},
        ReplyCase{"ShellWithoutCmd", "getShellMsg", "{}", ""},
        ReplyCase{"MediaSignals", "setSignalList", "[]", ""},
        ReplyCase{"MediaWindows", "closeWindowList", "\"all\"", ""},
        ReplyCase{"MediaAudio", "openAudio", "{\"enable\":false}", ""},
        ReplyCase{"AudioInfoUnknownSignal", "getAudioInfo", "{\"signal_id\":4}", "" }),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// Values of the wrong shape for every Function: refused or ignored member
// by member, never a crash; the saved settings files stay readable.
TEST_F(CommandTest, MalformedValuesOfEveryFunction) {
    const char* functions[] = {"setSignalList", "closeSignalList", "setWindowList", "closeWindowList", "openAudio",
                               "setSignalPriority", "setNet", "setVdec", "setVenc", "setVencMuticast", "setVo",
                               "setAudio", "setSnap", "setSubtitleOSD", "ctrlSubtitleOSD", "setPacer", "setBaseMap",
                               "setBasicConfig", "setAdvancedConfig", "setHardwareName", "setWhiteBalance",
                               "setLogConfig", "getLog", "getSystemMsg", "getShellMsg", "getAudioInfo", "removeFile",
                               "operateReg", "setGpioReg", "setHdmiAoTest", "setUvcMcast"};
    // A number, a text, null, an array of mixed elements, and two objects whose members have the
    // wrong type, such as a numeric "name" or an array as "size". Each one is sent to every
    // Function above.
    const char* values[] = {"5", "\"x\"", "null", "[1,\"a\",{},[]]", "{\"name\":5,\"id\":\"1\",\"mix\":7}",
                            "{\"transmit\":1,\"size\":[],\"picture_size\":{}}"};
    for (const char* f : functions) {
        // The answers are left unread in the loop, since they differ by Function; the loop only
        // has to come through.
        for (const char* v : values) Command(f, v);
    }
    // A well-formed command closes the series. Its acknowledgement must be the last answer, which
    // shows that dispatch still works after all the malformed ones.
    Command("setVo", "{}");
    std::vector<std::string> got = Replies();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), avtest::AckOf("setVo"));
    EXPECT_TRUE(Contains(avtest::ReadFile("/data/software.ini"), "kLuma="));
    EXPECT_FALSE(Cmd().b_quit_);
}

TEST_F(CommandTest, NoReplyWithoutSenderAndSnapPauseGatesSending) {
    // With the sender's port at 0 there is nowhere to send an answer. It stays 0 for the rest of
    // this test, so the snap commands below are checked through the send switch and not through
    // replies.
    ControlPeer().gClientPort = 0;
    Command("setVo", "{}");
    EXPECT_TRUE(Replies().empty());
    Command("setSnap", "{\"pause\":true}");
    // "pause" works on the send switch, reversed: true gives 0 and false gives 1. The stored
    // kSnapEnable is still "0" afterwards.
    EXPECT_EQ(Singleton<HimppMaster>::getInstance()->SendSwitch(), 0);
    Command("setSnap", "{\"pause\":false}");
    EXPECT_EQ(Singleton<HimppMaster>::getInstance()->SendSwitch(), 1);
    EXPECT_EQ(Setting(SoftwareConfig::kSnapEnable), "0");
}

// Under the Pelox protocol the six media Functions are not in the table;
// the others are.
TEST_F(CommandTest, PeloxProtocolLeavesOutTheMediaFunctions) {
    // The protocol setting matters while the map is constructed. It is put back right after, and
    // the new map still lacks the media Functions, so changing the setting later does not change
    // an existing map's table.
    Settings().gMCtrllProtocol = 1;
    CommandMap pelox;
    Settings().gMCtrllProtocol = 0;
    cJSON* value = cJSON_Parse("[]");
    cJSON* name = cJSON_CreateString("setWindowList");
    // Naming a Function succeeds even when the table has no such entry; the name is just stored.
    // The lookup fails when "Value" arrives, which is why the next call is the one that returns
    // false.
    ASSERT_TRUE(pelox.ProcessCmd("Function", name));
    EXPECT_FALSE(pelox.ProcessCmd("Value", value));
    // The same item is reused for the second name. "setNet" is shorter than "setWindowList", so
    // cJSON copies it into the existing buffer and the returned pointer is not needed.
    cJSON_SetValuestring(name, "setNet");
    ASSERT_TRUE(pelox.ProcessCmd("Function", name));
    EXPECT_TRUE(pelox.ProcessCmd("Value", value));
    // Both items belong to the test, not to the map: "value" was handed over twice and is freed
    // here once.
    cJSON_Delete(name);
    cJSON_Delete(value);
    ExpectAck("setNet");
}

TEST_F(CommandTest, ParamsSwitchesFollowTheStoredFunction) {
    // "Params" after "Value": this message's Value runs, the next one's is skipped.
    Send("{\"Function\":\"setVo\",\"Value\":{},\"Params\":{\"controlled\":[\"10.77.0.99\"]}}");
    // Members act in the order they stand in the text. When "Value" ran, the "controlled" list
    // with another node's address had not been read yet, so this command is still answered.
    ExpectAck("setVo");
    Send("{\"Function\":\"setVdec\",\"Value\":{}}");
    EXPECT_TRUE(Replies().empty());
    // Without "Function" the previous one's handler runs.
    Send("{\"Value\":{}}");
    // The skipped message still stored its Function: the answer names setVdec, not setVo. The skip
    // also covered a single Value, because this one runs.
    ExpectAck("setVdec");

    Send("{\"Function\":\"closeWindowList\",\"Params\":{\"clear\":true,\"update\":false}}");
    // "clear" has no effect when it comes with closeWindowList, while "update" is taken from the
    // same "Params".
    EXPECT_FALSE(Cmd().ClearSwitch());
    EXPECT_FALSE(Cmd().UpdateSwitch());
    Send("{\"Function\":\"setWindowList\",\"Params\":{\"clear\":true,\"merge\":1}}");
    EXPECT_TRUE(Cmd().ClearSwitch());
    // "merge" was sent as the number 1, not as a JSON boolean, so the switch stays off.
    EXPECT_FALSE(Cmd().MergeSwitch());
    // Any closeWindowList re-arms "update".
    Command("closeWindowList", "[]");
    EXPECT_TRUE(Cmd().UpdateSwitch());
}

// ---- signals and windows ----

TEST_F(CommandTest, SignalsAndWindowsGoToTheTableAndTheSavedState) {
    // Signal 3 comes before signal 2 on purpose: later checks address signals by id, not by their
    // place in the list.
    Command("setSignalList", "[" + Signal(3) + "," + Signal(2) + "]", "Video");
    ASSERT_EQ(Cmd().Signals().size(), 2u);
    EXPECT_EQ(Cmd().Signals().at(3)->m_protocol, "pte");
    EXPECT_TRUE(Cmd().Signals().at(3)->m_videoOn);
    // Lowered by hand so that the check after the two window commands shows that they raised it.
    Cmd().b_wnd_changed_ = false;
    Command("setWindowList", "[" + Window(3, 1, 0, 960) + "]", "Video");
    Command("setWindowList", "[" + Window(2, 2, 960, 960) + "]", "Video");
    EXPECT_TRUE(Cmd().b_wnd_changed_);
    ASSERT_EQ(Cmd().m_wndinfomap.size(), 2u);
    const WND_INFO_S& w2 = Cmd().m_wndinfomap.at(2);
    EXPECT_EQ(w2.s32VdChn, 2);
    EXPECT_EQ(w2.s32Layer, 2);
    EXPECT_EQ(w2.stDest.s32X, 960);
    EXPECT_EQ(w2.stDest.u32Width, 960u);
    EXPECT_EQ(w2.stCrop.u32Width, 1920u);
    // A window is recorded twice, in the map's window table and in its signal's own channel table,
    // both keyed by vochn. Code that changes one must keep the other in step.
    EXPECT_EQ(Cmd().Signals().at(2)->GetVoChnVector().count(2), 1u);

    // One entry per Function; a window of the same vochn replaces its element.
    Log();
    // Window 1 was at x 0 with width 960 and is sent again with x 100 and width 800. The vochn is
    // the key of the merge, so the saved element is replaced rather than joined by a second one.
    Command("setWindowList", "[" + Window(3, 1, 100, 800) + "]", "Video");
    EXPECT_TRUE(Contains(Log(), "[Replace]old:"));
    std::string saved = Saved(Cmd());
    // First and last position are equal when the name occurs once, but also when it is absent, as
    // both are then npos. The search for x 100 below rules out the second case.
    EXPECT_EQ(saved.find("\"setWindowList\""), saved.rfind("\"setWindowList\""));
    EXPECT_TRUE(Contains(saved, "\"x\":100")) << saved;
    // This text can come only from the old form of window 1: window 2 starts at x 960, and the
    // crops are 1920 wide.
    EXPECT_FALSE(Contains(saved, "\"x\":0,\"y\":0,\"w\":960")) << saved;

    Command("closeWindowList", "[2]", "Video");
    EXPECT_EQ(Cmd().m_wndinfomap.count(2), 0u);
    saved = Saved(Cmd());
    EXPECT_FALSE(Contains(saved, "\"vochn\":2")) << saved;
    EXPECT_TRUE(Contains(saved, "\"vochn\":1")) << saved;
    // Window 1 shows signal 3, so the list holds vochn numbers and not signal ids. Once the last
    // window is gone its whole setWindowList entry leaves the saved state, while the signal list
    // stays.
    Command("closeWindowList", "[1]", "Video");
    EXPECT_FALSE(Contains(Saved(Cmd()), "setWindowList"));
    EXPECT_TRUE(Contains(Saved(Cmd()), "setSignalList"));
    EXPECT_TRUE(Replies().empty());
}

TEST_F(CommandTest, SignalListElementsAreCheckedOneByOne) {
    // Sets the number of stream decoders to four, which makes 0 to 3 the valid ids for the loop
    // below. The first list mixes an element without id, the id -1, one without url, and one whose
    // protocol is a number.
    Settings().gVdecChnMax = 4;
    Command("setSignalList", "[{\"url\":\"a\",\"protocol\":\"pte\"}," + Signal(-1) +
                                 ",{\"id\":2},{\"id\":1,\"url\":\"u\",\"protocol\":7}]");
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "can't find  signals' keyword - 'id'."));
    EXPECT_TRUE(Contains(log, "can't find  signals' keyword - 'url'."));
    EXPECT_TRUE(Contains(log, "signals->protocol Invalid format"));
    ASSERT_EQ(Cmd().Signals().count(2), 1u);  // made, without a player
    EXPECT_EQ(Cmd().Signals().at(2)->m_url, "");
    // Only what was applied is saved: the element without an id is not,
    // the one with a refused protocol is saved as its signal stands.
    EXPECT_FALSE(Contains(Saved(Cmd()), "\"url\":\"a\""));
    EXPECT_TRUE(Contains(Saved(Cmd()), "{\"id\":1}")) << Saved(Cmd());
    // Faulty members are only logged. An id outside the decoders is different: the loop below
    // expects an error answer for it.
    EXPECT_TRUE(Replies().empty());

    // A signal id names a stream decoder (four here): any other id is
    // answered with an error and makes no signal (17 is not signal 1, 4 to
    // 13 are the thumbnail decoders).
    for (int id : {4, 6, 13, 15, 16, 17, 31, 32, 100, -2}) {
        Command("setSignalList", "[" + Signal(id) + "]");
        EXPECT_EQ(Cmd().Signals().count(id), 0u) << id;
        EXPECT_TRUE(Contains(Log(), "is outside 0..3 (the stream decoders)")) << id;
        const std::vector<std::string> got = Replies();
        ASSERT_EQ(got.size(), 1u) << id;
        EXPECT_EQ(got[0], "{\"Type\":\"ACK\",\"Function\":\"setSignalList\",\"Value\":\"0x100010\"}");
    }
    // The three are -1, 1 and 2 from the first list. The id -1 is accepted as a signal without a
    // decoder, although -2 is refused.
    EXPECT_EQ(Cmd().Signals().size(), 3u);

    // "all" keeps the signal without a decoder channel.
    Command("closeSignalList", "\"all\"");
    // Signals 1 and 2 are closed and -1 remains, so callers cannot take "all" to mean that the
    // table is empty afterwards.
    ASSERT_EQ(Cmd().Signals().size(), 1u);
    EXPECT_EQ(Cmd().Signals().begin()->first, -1);
    Command("closeSignalList", "\"bogus\"");
    EXPECT_TRUE(Contains(Log(), "closeSignalList->Value Invalid format."));
}

TEST_F(CommandTest, ClosingSignalsTakesTheirWindowsAndSavedElements) {
    Command("setSignalList", "[" + Signal(3) + "," + Signal(2) + "," + Signal(1) + "]");
    // Signals and windows are numbered in opposite order: window 1 shows signal 3, window 2 signal
    // 2 and window 3 signal 1. A mix-up of the two kinds of id would remove the wrong window.
    Command("setWindowList", "[" + Window(3, 1, 0, 960) + "," + Window(2, 2, 960, 960) + "," +
                                 Window(1, 3, 0, 100) + "]");
    WND_INFO_S orphan;
    orphan.s32VdChn = 7;
    // A window whose signal 7 is not in the table. Closing id 7 must still remove it, so windows
    // are matched by their s32VdChn and not through the signal's own list.
    Cmd().m_wndinfomap[9] = orphan;
    Command("closeSignalList", "[3,2,7]");
    EXPECT_EQ(Cmd().Signals().size(), 1u);
    ASSERT_EQ(Cmd().m_wndinfomap.size(), 1u);
    // Of windows 1, 2, 3 and 9, the first two go with signals 3 and 2 and the last with id 7.
    // Window 3 of signal 1 is left.
    EXPECT_EQ(Cmd().m_wndinfomap.begin()->first, 3u);
    std::string saved = Saved(Cmd());
    EXPECT_FALSE(Contains(saved, "\"id\":3")) << saved;
    EXPECT_FALSE(Contains(saved, "\"id\":2")) << saved;
    // The searched text starts with a quote, so the "signal_id":1 of the remaining window cannot
    // satisfy it; the signal's own element must be there.
    EXPECT_TRUE(Contains(saved, "\"id\":1")) << saved;
    EXPECT_FALSE(Contains(saved, "\"vochn\":1")) << saved;
    // Closing signals closes their windows through closeWindowList, and that name is left as the
    // stored Function. Code that reads Function() after closeSignalList must expect the changed
    // name.
    EXPECT_EQ(Cmd().Function(), "closeWindowList");

    // An empty signal list closes everything.
    Command("setSignalList", "[]");
    EXPECT_TRUE(Cmd().Signals().empty());
    EXPECT_TRUE(Cmd().m_wndinfomap.empty());
    EXPECT_EQ(Saved(Cmd()), "[]");
}

TEST_F(CommandTest, WindowTableLimitsAndSwitches) {
    Command("setSignalList", "[" + Signal(1) + "]");
    std::string many;
    // Windows 0 to 33, with x equal to the vochn: one more than the table holds.
    for (int i = 0; i < 34; ++i) many += (i ? "," : "") + Window(1, i, i, 10);
    // Empties the answers so far, so that the comparison below sees those of the window command
    // alone.
    Replies();
    Command("setWindowList", "[" + many + "]");
    EXPECT_EQ(Cmd().m_wndinfomap.size(), 33u);
    // The 34th window is refused before the wall shows it: answered, logged,
    // neither shown nor saved.
    EXPECT_EQ(Cmd().m_wndinfomap.count(33), 0u);
    // One answer for the whole command, though 33 of its 34 elements were applied. An error reply
    // here does not mean that nothing changed.
    EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf("setWindowList", 11)});
    EXPECT_TRUE(Contains(Log(), "signals->windows[33]: the window table holds 33 windows: refused"));
    EXPECT_EQ(Cmd().Signals().at(1)->GetVoChnVector().count(33), 0u);
    EXPECT_FALSE(Contains(Saved(Cmd()), "\"vochn\":33")) << Saved(Cmd());
    EXPECT_TRUE(Contains(Saved(Cmd()), "\"vochn\":32")) << Saved(Cmd());
    // A window the full table holds is still changed, on the wall and in the table.
    Command("setWindowList", "[" + Window(1, 5, 700, 10) + "]");
    // The limit counts entries, not commands: window 5 is already in the table, so it is moved
    // from x 5 to x 700 without an error.
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(Cmd().m_wndinfomap.at(5).stDest.s32X, 700);

    // A window with only a valid crop still enters the table.
    Command("setWindowList", "[{\"signal_id\":1,\"vochn\":40,\"crop\":{\"x\":1,\"y\":2,\"w\":3,\"h\":4}}]");
    EXPECT_EQ(Cmd().m_wndinfomap.count(40), 0u);  // the table is full
    EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf("setWindowList", 11)});
    // Makes room, so that the command refused just above can be sent again unchanged and now
    // succeed.
    Command("closeWindowList", "\"all\"");
    Command("setWindowList", "[{\"signal_id\":1,\"vochn\":40,\"crop\":{\"x\":1,\"y\":2,\"w\":3,\"h\":4}}]");
    ASSERT_EQ(Cmd().m_wndinfomap.count(40), 1u);
    EXPECT_EQ(Cmd().m_wndinfomap.at(40).stCrop.u32Height, 4u);
    // The missing "size" is logged, but it does not stop the valid "crop" of the same element from
    // being applied.
    EXPECT_TRUE(Contains(Log(), "signals->windows->size Invalid format"));

    // "clear" replaces the whole layout, also for later messages: windows
    // not listed leave the table.
    Send("{\"Function\":\"setWindowList\",\"Params\":{\"clear\":true},\"Value\":[" + Window(1, 41, 0, 10) + "]}");
    EXPECT_EQ(Cmd().Signals().at(1)->GetVoChnVector().size(), 1u);
    ASSERT_EQ(Cmd().m_wndinfomap.size(), 1u);
    EXPECT_EQ(Cmd().m_wndinfomap.count(41), 1u);
    Command("setWindowList", "[" + Window(1, 42, 0, 10) + "]");
    EXPECT_EQ(Cmd().Signals().at(1)->GetVoChnVector().size(), 1u);
    // This message carried no "Params", yet window 41 gave way to 42: the clear switch stays set
    // until it is changed.
    ASSERT_EQ(Cmd().m_wndinfomap.size(), 1u);
    EXPECT_EQ(Cmd().m_wndinfomap.count(42), 1u);

    // "update": false removes windows without raising the flag, once.
    Cmd().b_wnd_changed_ = false;
    Send("{\"Function\":\"closeWindowList\",\"Params\":{\"update\":false},\"Value\":[41]}");
    EXPECT_FALSE(Cmd().b_wnd_changed_);
    EXPECT_EQ(Cmd().m_wndinfomap.count(41), 0u);
    // No "update" is given here, so the default applies again and the removal raises the flag.
    Command("closeWindowList", "[42]");
    EXPECT_TRUE(Cmd().b_wnd_changed_);
}

TEST_F(CommandTest, NegativeWindowSizesAreRefused) {
    Command("setSignalList", "[" + Signal(1) + "]");
    Command("setWindowList", "[" + Window(1, 2, 0, 960) + "]");
    // A new window with both sizes negative, an existing one with a negative height, and an
    // existing one with a negative crop width. The window record keeps sizes as unsigned 32-bit
    // numbers, where -20 would turn into 4294967276.
    const std::string bad[] = {
        "{\"signal_id\":1,\"vochn\":3,\"size\":{\"x\":0,\"y\":540,\"w\":-20,\"h\":-20,\"pri\":0}}",
        "{\"signal_id\":1,\"vochn\":2,\"size\":{\"x\":0,\"y\":0,\"w\":960,\"h\":-1,\"pri\":0}}",
        "{\"signal_id\":1,\"vochn\":2,\"crop\":{\"x\":0,\"y\":0,\"w\":-5,\"h\":100}}",
    };
    for (const std::string& w : bad) {
        Command("setWindowList", "[" + w + "]");
        const std::vector<std::string> got = Replies();
        ASSERT_EQ(got.size(), 1u) << w;
        EXPECT_EQ(got[0], "{\"Type\":\"ACK\",\"Function\":\"setWindowList\",\"Value\":\"0x100011\"}");
        EXPECT_TRUE(Contains(Log(), "a negative size is refused")) << w;
        // Nothing changed: no new window, the old one as it was.
        EXPECT_EQ(Cmd().m_wndinfomap.count(3), 0u) << w;
        // Checked before the .at(2) calls below, which would throw if the refusal had removed the
        // window.
        ASSERT_EQ(Cmd().m_wndinfomap.count(2), 1u) << w;
        EXPECT_EQ(Cmd().m_wndinfomap.at(2).stDest.u32Width, 960u) << w;
        EXPECT_EQ(Cmd().m_wndinfomap.at(2).stDest.u32Height, 540u) << w;
        EXPECT_EQ(Cmd().m_wndinfomap.at(2).stCrop.u32Width, 1920u) << w;
    }
}

TEST_F(CommandTest, SignalPriorityRanks) {
    // Only the first element is valid. The second asks for rank 16, past the last rank 15, and the
    // third names no signal.
    Command("setSignalPriority", "[{\"signal_id\":4,\"pri\":0},{\"signal_id\":9,\"pri\":16},{\"pri\":2}]");
    EXPECT_EQ(Pipeline().gSignalPri[0], 4);
    // A rank that no command has set holds its own index, here 2 and below 15. That shows that
    // neither of the two bad elements wrote anything.
    EXPECT_EQ(Pipeline().gSignalPri[2], 2);
    EXPECT_EQ(Pipeline().gSignalPri[15], 15);
    Command("setSignalPriority", "[{\"signal_id\":7,\"pri\":1}]");
    std::string saved = Saved(Cmd());
    // The ranks are saved as they stand: a restart ranks as the node did.
    EXPECT_EQ(saved, "[{\"Type\":\"System\",\"Function\":\"setSignalPriority\",\"Value\":[{\"signal_id\":4,"
                     "\"pri\":0},{\"signal_id\":7,\"pri\":1}]}]");
}

TEST_F(CommandTest, WindowParamsAreSavedWithTheWindows) {
    Command("setSignalList", "[" + Signal(1) + "]");
    Send("{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Params\":{\"clear\":false,\"merge\":true},\"Value\":[" +
         Window(1, 1, 0, 10) + "]}");
    Command("setWindowList", "[" + Window(1, 2, 0, 10) + "]");
    std::string saved = Saved(Cmd());
    // The second window command had no "Params", but those of the first stay in the saved entry,
    // so a replay applies the same switches.
    EXPECT_TRUE(Contains(saved, "\"Function\":\"setWindowList\",\"Params\":{\"clear\":false,\"merge\":true},\"Value\":["))
        << saved;
}

// A multicast signal through its real player: the stream requests to
// 224.168.2.0:19997 show each (re)start of the player.
TEST_F(CommandTest, MulticastSignalRestartsOnlyForANewUrl) {
    UDPSocket rx;
    ASSERT_GE(rx.CreateUDPServer(19997, false, true), 0);
    ASSERT_EQ(rx.AddMemberShip("224.168.2.0", "eth0", true), 1);
    // requests() reads until a receive brings nothing, so the socket needs a timeout; without one
    // the loop would block after the last datagram.
    rx.SetTimeOut(0, 300000);
    auto requests = [&rx] {
        std::vector<std::string> got;
        char buf[256];
        int n;
        while ((n = rx.RecvFrom(buf, sizeof buf)) > 0) got.push_back(std::string(buf, strnlen(buf, static_cast<size_t>(n))) + "#" + std::to_string(n));
        return got;
    };
    const std::string a = "{\"id\":1,\"url\":\"udp://239.1.2.3:5000\",\"protocol\":\"multicast\"}";
    Command("setSignalList", "[" + a + "]");
    std::vector<std::string> got = requests();
    // One start of the player gives six requests, the first for /v and the second for /a. The same
    // count after the new url stands for exactly one restart, and none at all for a repeated
    // command.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "udp://239.1.2.3:5000/v#100");
    EXPECT_EQ(got[1], "udp://239.1.2.3:5000/a#100");
    Command("setSignalList", "[" + a + "]");
    EXPECT_TRUE(requests().empty());
    Command("setSignalList", "[{\"id\":1,\"url\":\"udp://239.1.2.4:5002\",\"protocol\":\"multicast\"}]");
    got = requests();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "udp://239.1.2.4:5002/v#100");
    EXPECT_EQ(Cmd().Signals().at(1)->m_url, "udp://239.1.2.4:5002");
    // A new protocol alone does not restart the player.
    Command("setSignalList", "[{\"id\":1,\"url\":\"udp://239.1.2.4:5002\",\"protocol\":\"rtp\"}]");
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(Cmd().Signals().at(1)->m_protocol, "rtp");
    Command("closeSignalList", "[1]");
    EXPECT_TRUE(Cmd().Signals().empty());
}

// ---- saved file, replay and broadcast ----

class MediaStateTest : public CommandTest {
protected:
    // A receiver of the media-state broadcast on eth0.
    void Listen() {
        // An ASSERT leaves only Listen(), not the test that called it, and it needs a function
        // returning void.
        ASSERT_GE(rx_.CreateUDPServer(19999, false, true), 0);
        ASSERT_EQ(rx_.AddMemberShip("224.168.1.0", "eth0", true), 1);
        // The wait is longer than the two seconds between broadcasts, so a working sender is heard
        // within a single receive.
        rx_.SetTimeOut(3, 0);
    }
    // Returns one datagram with all its bytes, zeros included, or an empty string when none came
    // in time. The buffer is larger than any UDP datagram, so nothing is cut off.
    std::string Broadcast() {
        char buf[65536];
        int n = rx_.RecvFrom(buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    UDPSocket rx_;
};

TEST_F(MediaStateTest, BroadcastEveryTwoSecondsAndOneWriteAfterChanges) {
    // The receiver joins the group before the command map is first used, so that the first
    // broadcast is not missed.
    Listen();
    Cmd();
    // The length 3 is needed: without it the string would end at the zero byte, which the
    // broadcast sends along with the text.
    EXPECT_EQ(Broadcast(), std::string("[]\0", 3));
    ASSERT_NE(access("/data/media.json", F_OK), 0);

    // Both commands set rank 0, so signal 3 replaces signal 2, and the file must show the later
    // one. Their types are Video and Audio because a System command does not lead to a write, as
    // the next test shows.
    Command("setSignalPriority", "[{\"signal_id\":2,\"pri\":0}]", "Video");
    Command("setSignalPriority", "[{\"signal_id\":3,\"pri\":0}]", "Audio");
    ASSERT_TRUE(avtest::WaitFor([] { return access("/data/media.json", F_OK) == 0; }, 6000));
    std::string file = avtest::ReadFile("/data/media.json");
    // The file is written in cJSON's formatted style, with tabs after the colons, while the
    // broadcast is compact. Searches therefore need a different text for each.
    EXPECT_TRUE(Contains(file, "\t\"Function\":\t\"setSignalPriority\"")) << file;
    EXPECT_TRUE(Contains(file, "\"signal_id\":\t3")) << file;
    EXPECT_EQ(file.back(), '\n');
    // The counter starts again once the file is in place.
    EXPECT_TRUE(avtest::WaitFor([this] { return Cmd().AutoSaveChanges() == 0; }, 3000));
    std::string b = Broadcast();
    EXPECT_EQ(b, Saved(Cmd()) + std::string(1, '\0'));
}

TEST_F(MediaStateTest, SystemCommandsAndAutoSaveOffWriteNothing) {
    Listen();
    Command("setSignalPriority", "[{\"signal_id\":2,\"pri\":0}]", "System");
    // The odd spelling of this key is what the command map matches; a corrected one would not
    // switch the automatic save off.
    Command("setBasicConfig", "{\"meidaconfig_autosave\":false}");
    EXPECT_FALSE(CommandMap::isAutoSave());
    Command("setSignalPriority", "[{\"signal_id\":3,\"pri\":0}]", "Video");
    // More than two broadcast periods of two seconds, so an automatic write would have had time to
    // happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_NE(access("/data/media.json", F_OK), 0);
    EXPECT_TRUE(Contains(Broadcast(), "\"signal_id\":3"));  // still broadcast
    // An explicit save writes at once.
    Command("setBasicConfig", "{\"media_save\":true}");
    // Read without waiting: the explicit save is finished when the command returns, and it works
    // although the automatic save is off.
    EXPECT_TRUE(Contains(avtest::ReadFile("/data/media.json"), "\"signal_id\":\t3"));
}

TEST_F(CommandTest, ReplayPutsTheSignalListFirstAndRewritesTheFile) {
    avtest::WriteFile("/data/media.json",
                      "[{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[" + Window(2, 1, 0, 960) +
                          "]},{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[" + Signal(2) + "]}]");
    ASSERT_TRUE(Cmd().LoadInitialMediaJson());
    EXPECT_TRUE(Contains(Log(), "stick SignalList Module"));
    ASSERT_EQ(Cmd().m_wndinfomap.size(), 1u);
    // The file names the window before its signal. Window 1 reaches signal 2 because the signal
    // list is moved to the front before the replay.
    EXPECT_EQ(Cmd().m_wndinfomap.at(1).s32VdChn, 2);
    std::string file = avtest::ReadFile("/data/media.json");
    EXPECT_LT(file.find("setSignalList"), file.find("setWindowList")) << file;
    EXPECT_TRUE(Replies().empty());

    // "reload" replays again and answers under its own Function.
    Send("{\"Type\":\"System\",\"Function\":\"setAdvancedConfig\",\"Value\":{\"reload\":true}}");
    ExpectAck("setAdvancedConfig");
    // The replayed commands are of type Video, yet the type reads System again: the replay must
    // restore the outer command's envelope, or the answer would go out under the wrong Function.
    EXPECT_EQ(Cmd().Type(), "System");

    unlink("/data/media.json.bak");  // without a previous copy a bad file is only reported
    avtest::WriteFile("/data/media.json", "[{\"Type\":");
    EXPECT_FALSE(Cmd().LoadInitialMediaJson());
    EXPECT_TRUE(Contains(Log(), "Illegal format of JSON"));
    // A file that cannot be parsed is left as it is, not overwritten with an empty state.
    EXPECT_EQ(avtest::ReadFile("/data/media.json"), "[{\"Type\":");
    unlink("/data/media.json");
    EXPECT_FALSE(Cmd().LoadInitialMediaJson());

    // Deleting the saved state empties the document and removes the file.
    avtest::WriteFile("/data/media.json", "[]");
    Command("setAdvancedConfig", "{\"delete_media_config\":true}");
    EXPECT_NE(access("/data/media.json", F_OK), 0);
    EXPECT_EQ(Saved(Cmd()), "[]");
    EXPECT_EQ(Cmd().m_wndinfomap.size(), 1u);  // what runs stays
}

// ---- audio ----

TEST_F(CommandTest, AudioOfOneSignal) {
    Command("setSignalList", "[" + Signal(3) + "," + Signal(4) + "]");
    // Set by hand, to show that selecting signal 3 also silences a signal that was playing.
    Cmd().Signals().at(4)->m_audioOn = true;
    Command("openAudio", "{\"enable\":true,\"signal_id\":3}", "Audio");
    EXPECT_TRUE(Cmd().Signals().at(3)->m_audioOn);
    // -1 means no place in the mix: a single signal plays without a mixer slot.
    EXPECT_EQ(Cmd().Signals().at(3)->m_mixSlot, -1);
    EXPECT_FALSE(Cmd().Signals().at(4)->m_audioOn);
    EXPECT_TRUE(Contains(Saved(Cmd()), "\"Function\":\"openAudio\",\"Value\":{\"enable\":true,\"signal_id\":3}"));

    // A refused selection leaves what plays, and what is saved, as it was.
    Command("openAudio", "{\"enable\":true,\"signal_id\":9}", "Audio");
    EXPECT_TRUE(Cmd().Signals().at(3)->m_audioOn);
    EXPECT_TRUE(Contains(Log(), "can't find corresponding 'signal_id'"));
    EXPECT_TRUE(Contains(Saved(Cmd()), "\"signal_id\":3}"));
    // One form lacks "enable", the other gives it as a text. Neither counts as false, so signal 3
    // keeps playing.
    for (const char* bad : {"{\"signal_id\":3}", "{\"enable\":\"yes\",\"signal_id\":3}"}) {
        Command("openAudio", bad);
        EXPECT_TRUE(Contains(Log(), "signals->audio Invalid format")) << bad;
        EXPECT_TRUE(Cmd().Signals().at(3)->m_audioOn) << bad;
    }
    // Turning the audio off removes the saved entry instead of storing a false, so a replay has no
    // audio command to run.
    Command("openAudio", "{\"enable\":false}");
    EXPECT_FALSE(Contains(Saved(Cmd()), "openAudio"));

    Command("getAudioInfo", "{\"signal_id\":3}", "Audio");
    std::vector<std::string> got = Replies();
    ASSERT_EQ(got.size(), 1u);
    // A query is answered under its own Type and Function, not as an ACK. The signal was switched
    // off just above, hence the false status and zero values.
    EXPECT_EQ(got[0],
              "{\"Type\":\"Audio\",\"Function\":\"getAudioInfo\",\"Value\":{\"status\":false,\"type\":\"g711a\","
              "\"sample\":0,\"nchannel\":0}}");
}

TEST_F(CommandTest, AudioMixSlotsWeightsAndMixerThread) {
    BringUpMedia();
    // Weights alone change an existing mix. With no source in a slot yet, the command is only
    // logged.
    Command("openAudio", "{\"mix\":[{\"weight\":[1,0]}]}");
    EXPECT_TRUE(Contains(Log(), "There are no audio channels that can be mixed!"));

    Command("setSignalList", "[" + Signal(0) + "," + Signal(3) + "]");
    Command("openAudio",
            "{\"enable\":true,\"mix\":[{\"signal_id\":[0,3,12,\"x\"],\"uri\":[\"udp://239.9.9.9:5000\"],"
            "\"weight\":[0.5,2,-1]}]}",
            "Audio");
    // Slots are given in order to the sources that exist: signals 0 and 3 take 0 and 1, id 12 and
    // the text "x" take none, and the uri follows with slot 2. That makes the three channels
    // checked below.
    EXPECT_EQ(Cmd().Signals().at(0)->m_mixSlot, 0);
    EXPECT_EQ(Cmd().Signals().at(3)->m_mixSlot, 1);
    ASSERT_EQ(Cmd().AudioSources().size(), 1u);
    EXPECT_EQ(Cmd().AudioSources()[0]->m_mixSlot, 2);
    EXPECT_EQ(Cmd().AudioSources()[0]->m_protocol, "audio");
    EXPECT_TRUE(Cmd().AudioSources()[0]->m_audioOn);
    // Weights go by slot and are held within 0 to 1: from 0.5, 2 and -1 come 0.5, 1 and 0.
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[0], 0.5f);
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[1], 1.0f);
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[2], 0.0f);
    EXPECT_EQ(AudioMixer().g_s32TotalAudioMixChn, 3);
    EXPECT_TRUE(Cmd().MixerRunning());
    // The mixer thread raises this flag itself some time after its start, so it has to be waited
    // for, whereas MixerRunning() is true as soon as the command returns.
    EXPECT_TRUE(avtest::WaitFor([] { return Audio().gbAudioMixRun == 1; }));

    // New weights only: the sources and the mixer stay; a text counts 0.
    Command("openAudio", "{\"mix\":[{\"weight\":[0.25,\"a\",0.75]}]}", "Audio");
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[0], 0.25f);
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[1], 0.0f);
    EXPECT_FLOAT_EQ(AudioMixer().g_vAudioMixWeight[2], 0.75f);
    EXPECT_EQ(Cmd().AudioSources().size(), 1u);
    EXPECT_TRUE(Cmd().MixerRunning());
    // The saved text keeps the weights as they were sent, "a" included, though the mixer uses 0
    // for it.
    EXPECT_TRUE(Contains(Saved(Cmd()), "\"weight\":[0.25,\"a\",0.75]")) << Saved(Cmd());
    // The mix is saved with the signals that took a slot.
    EXPECT_TRUE(Contains(Saved(Cmd()), "\"signal_id\":[0,3]")) << Saved(Cmd());

    // A full form stops the mixer and drops the audio-only sources.
    Command("openAudio", "{\"enable\":false}", "Audio");
    EXPECT_FALSE(Cmd().MixerRunning());
    // Read without waiting, unlike after the start: the command must not return before the mixer
    // has stopped.
    EXPECT_EQ(Audio().gbAudioMixRun, 0);
    EXPECT_TRUE(Cmd().AudioSources().empty());
    EXPECT_EQ(Cmd().Signals().at(0)->m_mixSlot, -1);
    EXPECT_FALSE(Cmd().Signals().at(0)->m_audioOn);
    Command("closeSignalList", "\"all\"");
}

// The mixer is started and stopped at once many times: a stop that comes
// before the mixer has raised its run flag still ends it.
TEST_F(CommandTest, MixerStartedAndStoppedAtOnce) {
    BringUpMedia();
    Command("setSignalList", "[" + Signal(0) + "]");
    for (int i = 0; i < 20; ++i) {
        // No wait for the run flag between the two commands, so the stop can arrive at any point
        // of the thread's start. Waiting here, as the test above does, would take away what this
        // test is for.
        Command("openAudio", "{\"enable\":true,\"mix\":[{\"signal_id\":[0]}]}");
        Command("openAudio", "{\"enable\":false}");
        ASSERT_FALSE(Cmd().MixerRunning());
    }
    EXPECT_EQ(Audio().gbAudioMixRun, 0);
    Command("closeSignalList", "\"all\"");
}

}  // namespace
