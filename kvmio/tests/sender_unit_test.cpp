// hidsender in one process: key translation, hot-key names, settings file,
// layout texts, selection and crossing, the users of ./ip.txt and the
// classification of input devices.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "device_watch.h"
#include "hidsender.h"
#include "inputevent.h"
#include "kvm_shared.h"
#include "kvm_test_util.h"

using namespace hidsender;
using kvmtest::ReadFile;
using kvmtest::WriteFile;

namespace {

// Frames contain zero bytes, so the length is passed on explicitly. A string built from the
// pointer alone would end at the first zero. The default of 11 is the full frame, the same number
// the key calls return on success.
std::string FrameHex(const char* f, size_t n = 11) {
    return kvmtest::Hex(std::string(f, n));
}

// ---- Key translation ------------------------------------------------------------

struct KeyCase {
    int code;
    int mods_before;
    // 11 for a code that is translated, 0 for a code that is not. In the 0 cases the modifier and
    // usage bytes must come out as they went in and the name stays empty.
    int result;
    const char* name;
    int mods_after;
    // Expected byte 5. A modifier key leaves the preset 0x07 in place, while an ordinary key
    // overwrites it with its own usage.
    int usage_after;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of KeyCase. Failures then show the code instead of a dump of the struct's bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << "code " << c.code;
}

class KeyDown : public ::testing::TestWithParam<KeyCase> {};

// Bytes 3 and 5 are filled before the press, so each case shows both what the key changes and what
// it must leave alone. The three header bytes start at zero and must be written by the call
// itself.
TEST_P(KeyDown, WritesModifierOrUsageAndName) {
    const KeyCase& c = GetParam();
    inputevent_ in;
    char frame[11] = {};
    frame[3] = static_cast<char>(c.mods_before);
    frame[5] = 0x07;
    char name[30] = {};
    EXPECT_EQ(in.OnKeyDown(c.code, frame, name), c.result);
    EXPECT_EQ(FrameHex(frame, 3), "57 AB 01");
    EXPECT_STREQ(name, c.name);
    // Plain char may be signed. Without the cast 0x82 would compare as -126 against the expected
    // 130.
    EXPECT_EQ(static_cast<uint8_t>(frame[3]), c.mods_after);
    EXPECT_EQ(static_cast<uint8_t>(frame[5]), c.usage_after);
}

// Modifier bits are added to those already held: code 97 turns 0x01 into 0x11 and code 126 turns
// 0x02 into 0x82. Left and right keys differ by bit but share a name, so 29 and 97 both give
// LEFTCTRL. Code 195 is the first one past the table. The code forms the test name, so a code may
// appear just once in this list.
INSTANTIATE_TEST_SUITE_P(
    Codes, KeyDown,
    ::testing::Values(KeyCase{30, 0, 11, "A", 0, 0x04}, KeyCase{29, 0, 11, "LEFTCTRL", 0x01, 0x07},
                      KeyCase{97, 0x01, 11, "LEFTCTRL", 0x11, 0x07}, KeyCase{54, 0, 11, "LEFTSHIFT", 0x20, 0x07},
                      KeyCase{100, 0, 11, "LEFTALT", 0x40, 0x07}, KeyCase{125, 0, 11, "WIN", 0x08, 0x07},
                      KeyCase{126, 0x02, 11, "WIN", 0x82, 0x07}, KeyCase{84, 0x02, 0, "", 0x02, 0x07},
                      KeyCase{183, 0, 11, "F13", 0, 0x68}, KeyCase{194, 0, 11, "F24", 0, 0x73},
                      KeyCase{69, 0, 11, "NMLK", 0, 0x53}, KeyCase{119, 0, 11, "PAUSE", 0, 0x48},
                      KeyCase{272, 0, 0, "", 0, 0x07}, KeyCase{195, 0, 0, "", 0, 0x07}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return "Code" + std::to_string(i.param.code); });

// Walks the whole table, so adding or removing a translated code means changing the gap list too.
// A press followed by a release must bring bytes 3 and 5 back to 0, for modifiers as well as
// ordinary keys.
TEST(KeyTable, CoversCodes1To194ButTheListedGaps) {
    const std::vector<int> gaps = {84,  101, 112, 118, 120, 139, 141, 143, 144, 145, 146, 147, 148, 149, 151, 153,
                                   154, 155, 156, 157, 160, 162, 167, 168, 169, 170, 171, 172, 174, 175, 181, 182};
    inputevent_ in;
    for (int code = 1; code <= 194; ++code) {
        char frame[11] = {};
        char name[30] = {};
        const bool gap = std::find(gaps.begin(), gaps.end(), code) != gaps.end();
        EXPECT_EQ(in.OnKeyDown(code, frame, name), gap ? 0 : 11) << code;
        EXPECT_EQ(in.OnKeyUp(code, frame), gap ? 0 : 11) << code;
        EXPECT_EQ(frame[3], 0) << code;
        EXPECT_EQ(frame[5], 0) << code;
    }
}

// One frame is carried through a series of presses and releases. Shift gives 0x02 and right meta
// adds 0x80, which makes 0x82. A writes usage 0x04 and B overwrites it with 0x05, since byte 5
// holds one key at a time.
TEST(KeyTable, ReleaseClearsOnlyWhatThePressSet) {
    inputevent_ in;
    char frame[11] = {};
    char name[30];
    in.OnKeyDown(42, frame, name);   // left shift
    in.OnKeyDown(126, frame, name);  // right meta
    in.OnKeyDown(30, frame, name);
    in.OnKeyDown(48, frame, name);   // B replaces A
    EXPECT_EQ(FrameHex(frame), "57 AB 01 82 00 05 00 00 00 00 00");
    in.OnKeyUp(30, frame);  // one key slot: any release clears it
    in.OnKeyUp(126, frame);
    // Releasing code 126 takes out just its own bit: 0x82 becomes 0x02, so left shift still counts
    // as held.
    EXPECT_EQ(FrameHex(frame), "57 AB 01 02 00 00 00 00 00 00 00");
    // Caps Lock flips the flag on each press, not on release.
    in.OnKeyDown(58, frame, name);
    EXPECT_EQ(in.caps_on, 1);
    in.OnKeyUp(58, frame);
    EXPECT_EQ(in.caps_on, 1);
    in.OnKeyDown(58, frame, name);
    EXPECT_EQ(in.caps_on, 0);
}

struct NameCase {
    int mods;
    int usage;
    const char* text;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << "modifiers " << c.mods << " usage " << c.usage;
}

class HotKeyName : public ::testing::TestWithParam<NameCase> {};

// The modifier byte is matched as a whole and not bit by bit. 0x01 and 0x10 each give LEFTCTRL+,
// but 0x11, with both bits set, has no prefix and yields a bare "A". The result is 1 even when the
// text stays empty.
TEST_P(HotKeyName, PrefixByWholeModifierByteThenKey) {
    inputevent_ in;
    // 0xAB does not fit a signed char, and a narrowing constant inside braces does not compile
    // without the cast.
    char frame[11] = {0x57, static_cast<char>(0xAB), 0x01};
    frame[3] = static_cast<char>(GetParam().mods);
    frame[5] = static_cast<char>(GetParam().usage);
    char text[64] = {};
    EXPECT_EQ(in.GetChar(frame, text), 1);
    EXPECT_STREQ(text, GetParam().text);
}

// Combined prefixes come from particular byte values: 0x60 is 0x20 plus 0x40 and gives
// LEFTSHIFT+LEFTALT+. A modifier without a key ends in the plus sign. Usage 0x68 has no text here
// although OnKeyDown names the same key F13, so the two name tables must not be assumed equal.
INSTANTIATE_TEST_SUITE_P(Frames, HotKeyName,
                         ::testing::Values(NameCase{0x01, 0x3A, "LEFTCTRL+F1"}, NameCase{0x10, 0x45, "LEFTCTRL+F12"},
                                           NameCase{0x60, 0x4C, "LEFTSHIFT+LEFTALT+DELETE"},
                                           NameCase{0x30, 0x04, "LEFTCTRL+LEFTSHIFT+A"}, NameCase{0, 0x39, "CAPSLOCK"},
                                           NameCase{0x07, 0x04, "A"}, NameCase{0x80, 0x04, "A"},
                                           NameCase{0x11, 0x04, "A"}, NameCase{0x08, 0x1D, "WIN+Z"},
                                           NameCase{0x01, 0x00, "LEFTCTRL+"}, NameCase{0x00, 0x32, ""},
                                           NameCase{0x00, 0x64, ""}, NameCase{0x00, 0x65, "COMPOSE"},
                                           NameCase{0x00, 0x68, ""}, NameCase{0x05, 0x62, "LEFTCTRL+LEFTALT+KP0"}),
                         [](const ::testing::TestParamInfo<NameCase>& i) {
                             // Parameter names in GoogleTest must be unique and may hold letters,
                             // digits and underscores. Two-digit hex meets this, for example
                             // Mods01Usage3A.
                             char n[32];
                             snprintf(n, sizeof n, "Mods%02XUsage%02X", i.param.mods, i.param.usage);
                             return std::string(n);
                         });

// ---- Settings ---------------------------------------------------------------------

struct ConfigCase {
    const char* name;
    const char* file;
    // Pairs of setting id and expected text. Ids left out of the list are not checked, so a case
    // has to name each default it relies on.
    std::vector<std::pair<int, std::string>> expect;
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class SenderSettings : public ::testing::TestWithParam<ConfigCase> {};

// The file is written before the read because the cases share one path. The object is new each
// time, so a value the file lacks must come from the defaults. ReadConfig returns 1 for an empty
// file as well.
TEST_P(SenderSettings, ReadsByKeyInIdOrder) {
    WriteFile("/data/hidsender.ini", GetParam().file);
    SoftwareConfig c;
    EXPECT_EQ(c.ReadConfig(), 1);
    for (const auto& [id, value] : GetParam().expect)
        EXPECT_EQ(c.GetConfig(id), value) << GetParam().name << " id " << id;
}

// The id of kOutIpmapN is 7 + N: kOutIpmap16 is id 23 and kOutIpmap4088 is id 4095, the last valid
// one. A value runs to the end of its line, even across another key, which is still found on its
// own. The equals sign belongs to the key, so kOutIpmap10= is not taken for kOutIpmap1, and
// kOutIpmap016= does not replace the value of id 23.
INSTANTIATE_TEST_SUITE_P(
    Files, SenderSettings,
    ::testing::Values(
        ConfigCase{"cr", "kUdpServerPort=81\r\n", {{0, "81"}, {6, "0"}}},
        ConfigCase{"comment", ";kUdpServerPort=82\nkUdpServerPort=83\n", {{0, "83"}}},
        ConfigCase{"anywhere", "x kUdpServerPort=84\nkActKeyEvent=\nkHotkeymap=LEFTCTRL+F1#\n", {{0, "84"}, {2, "LEFTCTRL+F1#"}}},
        ConfigCase{"a missing key keeps only its own default", "kUdpServerPort=85\nkHotkeymap=A\n", {{0, "85"}, {2, "A"}}},
        ConfigCase{"layout without the early keys",
                   "kUdpServerPort=81\nkOutNum=2\nkOutIpmap0=0,0,10.0.0.1#0,0,10.0.0.2\nkOutIpmap1=1,0,10.0.0.3\n",
                   {{1, ""}, {6, "2"}, {7, "0,0,10.0.0.1#0,0,10.0.0.2"}, {8, "1,0,10.0.0.3"}}},
        ConfigCase{"map keys anywhere in a line", "x kOutIpmap16=p kOutIpmap17=q\nkOutIpmap016=r\nkOutIpmap4088=z\n",
                   {{23, "p kOutIpmap17=q"}, {24, "q"}, {4095, "z"}}},
        ConfigCase{"equals sign counts",
                   "kUdpServerPort=80\nkActKeyEvent=\nkHotkeymap=\nkHotCmd0=\nkHotCmd1=\nkHotCmd2=\nkOutNum=3\n"
                   "kOutIpmap0=a\nkOutIpmap10=b\nkOutIpmap1=c\n",
                   {{7, "a"}, {8, "c"}}},
        ConfigCase{"a gap in the maps",
                   "kUdpServerPort=80\nkActKeyEvent=\nkHotkeymap=\nkHotCmd0=\nkHotCmd1=\nkHotCmd2=\nkOutNum=3\n"
                   "kOutIpmap0=a\nkOutIpmap2=c\n",
                   {{7, "a"}, {8, ""}, {9, "c"}}},
        ConfigCase{"empty", "", {{0, "80"}, {6, "0"}, {7, ""}}}),
    [](const ::testing::TestParamInfo<ConfigCase>& i) { return kvmtest::TestName(i.param.name); });

// Maps up to kOutIpmap15 are written even when empty. After that the first empty one ends the
// list: id 23 is saved, id 24 is empty, and so id 25 is lost from the file although SetConfig
// accepted it.
TEST(SenderSettingsFile, SaveWritesFixedKeysThenMapsUntilTheFirstEmpty) {
    SoftwareConfig c;
    EXPECT_EQ(c.SetConfig(23, "m16"), 1);
    EXPECT_EQ(c.SetConfig(25, "m18"), 1);
    EXPECT_EQ(c.SaveConfig(), 1);
    const std::string text = ReadFile("/data/hidsender.ini");
    EXPECT_EQ(text.find("kUdpServerPort=80\nkActKeyEvent=\n"), 0u);
    EXPECT_NE(text.find("kOutIpmap15=\nkOutIpmap16=m16\n"), std::string::npos);
    EXPECT_EQ(text.find("kOutIpmap18"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // 4096 is one past the last id. Reading it gives the text "error", and both the string and the
    // number form of SetConfig refuse it with 0.
    EXPECT_EQ(c.GetConfig(4096), "error");
    EXPECT_EQ(c.SetConfig(4096, "x"), 0);
    EXPECT_EQ(c.SetConfig(4096, 1), 0);
    // A return of 1 does not prove that the text was stored: here the call succeeds and the
    // setting reads back empty.
    EXPECT_EQ(c.SetConfig(3, "clearly not"), 1);
    EXPECT_EQ(c.GetConfig(3), "");
    // A value with a line end would become a line of its own in the file.
    EXPECT_EQ(c.SetConfig(2, "A\nkUdpServerPort=1"), 0);
    EXPECT_EQ(c.GetConfig(2), "");

    c.SetPath("/proc/none/hidsender.ini");
    EXPECT_EQ(c.SaveConfig(), 0);
}

// The peer list is split at commas and compared by whole address. An empty address must not match.
TEST(SenderSettingsFile, ControlPeersAfterTheMaps) {
    WriteFile("/data/hidsender.ini", "kUdpServerPort=80\nkControlPeers=10.0.0.9,10.0.0.8\n");
    SoftwareConfig c;
    c.ReadConfig();
    EXPECT_TRUE(c.IsControlPeer("10.0.0.8"));
    EXPECT_FALSE(c.IsControlPeer("10.0.0.7"));
    EXPECT_FALSE(c.IsControlPeer(""));
    // Id 7 + 16 = 23 is the first map that is written only when set. With it present, the peer
    // line has to follow the last map.
    c.SetConfig(SoftwareConfig::kOutIpmap0 + 16, "m16");
    c.SaveConfig();
    const std::string text = ReadFile("/data/hidsender.ini");
    EXPECT_NE(text.find("kOutIpmap16=m16\nkControlPeers=10.0.0.9,10.0.0.8\n"), std::string::npos) << text;
}

// A save that fails halfway must leave the old file byte for byte as it was, because the layout
// exists nowhere else after a restart.
TEST(SenderSettingsFile, ASaveCutShortKeepsThePreviousFile) {
    SoftwareConfig c;
    c.SetConfig(SoftwareConfig::kOutNum, 1);
    c.SetConfig(SoftwareConfig::kOutIpmap0, "0,0,10.0.0.1#0,0,10.0.0.2");
    ASSERT_EQ(c.SaveConfig(), 1);
    const std::string before = ReadFile("/data/hidsender.ini");
    {
        // The limit has to be smaller than the new file. The first three lines alone take 18 + 14
        // + 24 = 56 bytes, so the next key already goes past 60. The limit ends with this block,
        // before the file is checked.
        kvmtest::FileSizeLimit limit(60);  // the disk fills up during the next save
        c.SetConfig(SoftwareConfig::kHotkeymap, "LEFTCTRL+F1#");
        EXPECT_EQ(c.SaveConfig(), 0);
    }
    EXPECT_EQ(ReadFile("/data/hidsender.ini"), before);
    // A second object is used because the first still holds the values in memory and would hide a
    // damaged file.
    SoftwareConfig again;
    again.ReadConfig();
    EXPECT_EQ(again.GetConfig(SoftwareConfig::kOutIpmap0), "0,0,10.0.0.1#0,0,10.0.0.2");
}

// ---- Layout -----------------------------------------------------------------------

class Layout : public ::testing::Test {
protected:
    // Every case starts from hidsender's start values.
    void SetUp() override {
        // These accessors hand out state shared by the whole process, and CreatOutIpMap adds to
        // the outputs already there, so leftovers would change the next case. Config() and Input()
        // are not reset here, so a case must set what it checks in them.
        KvmLayout() = {};
        Selection() = {};
        Inputs() = {};
        Console() = {};
        // Has to come after the reset of Console(), which would wipe it. The touch target case
        // depends on this address being the local one.
        Console().localip = "10.0.0.1";
    }
};

TEST_F(Layout, StoredMapWithPlaceholderInput) {
    CreatOutIpMap("0,0,10.0.0.1");
    ASSERT_EQ(KvmLayout().outInfo_.outputs.size(), 1u);
    const OutInfo& o = KvmLayout().outInfo_.outputs.at(0);
    EXPECT_EQ(o.in_cols, 1u);
    EXPECT_EQ(o.in_rows, 1u);
    EXPECT_STREQ(o.inputs.at(0).ip, "0.0.0.0");

    CreatOutIpMap("1,0,10.0.0.2#0,0,10.0.0.20-1#1,0,10.0.0.21");
    const OutInfo& o2 = KvmLayout().outInfo_.outputs.at(GridKey(1, 0));
    EXPECT_EQ(o2.in_cols, 2u);
    EXPECT_STREQ(o2.inputs.at(0).ip, "10.0.0.20-1");  // the placeholder does not replace it
    EXPECT_EQ(KvmLayout().outInfo_.out_cols, 2u);
}

// Column 128 is the last one accepted. A refused entry returns 0 and adds nothing, which is why
// just one output exists after the refusals.
TEST_F(Layout, EntriesOutsideTheGridOrWithoutNameAreRefused) {
    EXPECT_EQ(createMap("128,3,10.0.0.5", true, 0), GridKey(128, 3));
    EXPECT_EQ(createMap("129,0,10.0.0.6", true, 0), 0u);
    EXPECT_EQ(createMap("0,x,10.0.0.6", true, 0), 0u);
    EXPECT_EQ(createMap("0,0,", true, 0), 0u);
    EXPECT_EQ(createMap("", true, 0), 0u);
    EXPECT_EQ(createMap("0,0,10.0.0.7-123456789012345", true, 0), 0u);  // a name of 20 characters
    EXPECT_EQ(KvmLayout().outInfo_.outputs.size(), 1u);
    // An optional fourth field sets the input port. An entry without it puts the port back to 80,
    // so 81 does not carry over to the next entry.
    createMap("0,0,10.0.0.2,81", true, 0);
    EXPECT_EQ(Selection().inputPort, 81);
    createMap("0,1,10.0.0.3", true, 0);
    EXPECT_EQ(Selection().inputPort, 80);
}

TEST_F(Layout, OutputListKeepsFirstEntryAndTakesLaterNameThenSaves) {
    EXPECT_EQ(osdIpMapSet("0,0,10.0.0.1#1,0,10.0.0.2#1,0,10.0.0.9", "out", nullptr), 1);
    ASSERT_EQ(KvmLayout().outInfo_.outputs.size(), 2u);
    EXPECT_STREQ(KvmLayout().outInfo_.outputs.at(GridKey(1, 0)).ip, "10.0.0.9");
    auto cfg = Config();
    EXPECT_EQ(cfg->GetConfig(SoftwareConfig::kOutNum), "2");
    // The stored text includes the placeholder input, so reading it back gives the same 1 by 1
    // grid.
    EXPECT_EQ(cfg->GetConfig(SoftwareConfig::kOutIpmap0), "0,0,10.0.0.1#0,0,0.0.0.0");

    // 99 is no key of this layout, so the check below proves that the call wrote the value.
    uint32_t key = 99;
    EXPECT_EQ(osdIpMapSet("10.0.0.9#0,0,10.0.0.30#1,0,10.0.0.31", "in", &key), 1);
    EXPECT_EQ(key, GridKey(1, 0));
    EXPECT_EQ(cfg->GetConfig(8), "1,0,10.0.0.9#0,0,10.0.0.30#1,0,10.0.0.31");
    EXPECT_EQ(osdIpMapSet("0,0,", "out", nullptr), 0);
    EXPECT_EQ(osdIpMapSet("x", "sideways", nullptr), 0);
}

// Three outputs fill ids 7 to 9. Going down to one must empty 8 and 9, or the old outputs would
// stay in the settings next to a count of 1.
TEST_F(Layout, FewerOutputsEmptyTheirOldSettings) {
    osdIpMapSet("0,0,10.0.0.1#1,0,10.0.0.2#2,0,10.0.0.3", "out", nullptr);
    osdIpMapSet("0,0,10.0.0.1", "out", nullptr);
    auto cfg = Config();
    EXPECT_EQ(cfg->GetConfig(SoftwareConfig::kOutNum), "1");
    EXPECT_EQ(cfg->GetConfig(8), "");
    EXPECT_EQ(cfg->GetConfig(9), "");
    EXPECT_EQ(ReadFile("/data/hidsender.ini").find("kOutIpmap1=\n") != std::string::npos, true);
}

TEST_F(Layout, HotKeysFromCommandAndFromSettings) {
    // createHotKey takes a writable char pointer, hence arrays and not literals.
    char list[] = "ctrl+f1#alt+f2#win+a";
    // With true the list comes from a command: each piece is put in upper case, gets LEFT in front
    // and is saved with a closing #. Ctrl+F1 thus has the spelling GetChar produces.
    createHotKey(list, true);
    ASSERT_EQ(KvmLayout().hotkeyinfo_.count, 3);
    EXPECT_STREQ(KvmLayout().hotkeyinfo_.entry[0], "LEFTCTRL+F1");
    EXPECT_STREQ(KvmLayout().hotkeyinfo_.entry[2], "LEFTWIN+A");
    EXPECT_EQ(Config()->GetConfig(SoftwareConfig::kHotkeymap), "LEFTCTRL+F1#LEFTALT+F2#LEFTWIN+A#");
    char stored[] = "leftctrl+f1:run#";
    // With false the text is already in stored form, so it is put in upper case but gets no second
    // LEFT. The table is replaced and not extended: the count drops from 3 to 1.
    createHotKey(stored, false);
    ASSERT_EQ(KvmLayout().hotkeyinfo_.count, 1);
    EXPECT_STREQ(KvmLayout().hotkeyinfo_.entry[0], "LEFTCTRL+F1:RUN");
    // Empty pieces give no entry (an entry "LEFT" would match every
    // combination with Shift, Ctrl or Alt).
    char gaps[] = "ctrl+f1##alt+f2#";
    createHotKey(gaps, true);
    ASSERT_EQ(KvmLayout().hotkeyinfo_.count, 2);
    EXPECT_STREQ(KvmLayout().hotkeyinfo_.entry[1], "LEFTALT+F2");
    EXPECT_EQ(Config()->GetConfig(SoftwareConfig::kHotkeymap), "LEFTCTRL+F1#LEFTALT+F2#");
    char stored_gaps[] = "#LEFTCTRL+F1##";
    createHotKey(stored_gaps, false);
    ASSERT_EQ(KvmLayout().hotkeyinfo_.count, 1);
    // Entries that do not fit the table's 64-byte entries are left out.
    std::string big(70, 'a');
    createHotKey(&big[0], false);
    EXPECT_EQ(KvmLayout().hotkeyinfo_.count, 0);
}

// A target is taken when the list names the local output and holds a single input at column 0, row
// 0. Another output, another position or several inputs give 0.
TEST_F(Layout, TouchTargetFromAnInputList) {
    auto in = Input();
    EXPECT_EQ(getTouchIp("details&10.0.0.1#0,0,10.0.0.50"), 1);
    EXPECT_STREQ(in->touch_ip, "10.0.0.50");
    EXPECT_EQ(getTouchIp("details&10.0.0.2#0,0,10.0.0.50"), 0);
    EXPECT_EQ(getTouchIp("details&10.0.0.1#1,0,10.0.0.50"), 0);
    EXPECT_EQ(getTouchIp("details&10.0.0.1#0,0,10.0.0.50#1,0,10.0.0.51#0,1,1.2.3.4"), 0);
    // A refused list must also drop the earlier target, or touches would still go to 10.0.0.50.
    EXPECT_STREQ(in->touch_ip, "0.0.0.0");
    EXPECT_EQ(getTouchIp("details"), 0);
}

struct SeqCase {
    const char* query;
    bool ok;
    const char* controlled;
    // "unset" is the value the test puts in beforehand. It shows that a query without a [reply]
    // line leaves the caller's address untouched.
    const char* reply_ip;
    int reply_port;
};

void PrintTo(const SeqCase& c, std::ostream* os) {
    *os << c.query;
}

class SeqQuery : public ::testing::TestWithParam<SeqCase> {};

TEST_P(SeqQuery, ReadsControlledAndReplyAddress) {
    std::string controlled, ip = "unset";
    int port = 0;
    EXPECT_EQ(kvmio::get_seq_ip(GetParam().query, controlled, ip, port), GetParam().ok);
    // The output arguments are not checked after a refusal, so callers should not rely on them.
    if (!GetParam().ok)
        return;
    EXPECT_EQ(controlled, GetParam().controlled);
    EXPECT_EQ(ip, GetParam().reply_ip);
    EXPECT_EQ(port, GetParam().reply_port);
}

// A port that is no number, or one above 65535 such as 70000, becomes 0, while the query and its
// reply address are still accepted. The third query goes straight from the address to
// usb_link_device and is refused.
INSTANTIATE_TEST_SUITE_P(
    Queries, SeqQuery,
    ::testing::Values(SeqCase{"[seq]\nip=10.0.0.1\n[reply]=10.0.0.9:5000\nusb_link_device", true, "10.0.0.1", "10.0.0.9", 5000},
                      SeqCase{"[seq]\nip=10.0.0.1\nack=1.2.3.4:5\nusb_link_device", true, "10.0.0.1", "unset", 0},
                      SeqCase{"[seq]\nip=10.0.0.1\nusb_link_device", false, "", "", 0},
                      SeqCase{"[seq]\nip=10.0.0.1\n[reply]=10.0.0.9:abcdef\nx", true, "10.0.0.1", "10.0.0.9", 0},
                      SeqCase{"[seq]\nip=10.0.0.1\n[reply]=10.0.0.9:70000\nx", true, "10.0.0.1", "10.0.0.9", 0}),
    [](const ::testing::TestParamInfo<SeqCase>& i) { return "Query" + std::to_string(i.index); });

// ---- Selection and crossing ---------------------------------------------------------------

TEST(ViNumber, LastNumberOfTheAddress) {
    // Numbers 1 to 254 are valid. 0 means that there is none, so an address ending in 0 or 255,
    // one with three parts or one with a letter all give 0.
    EXPECT_EQ(GetViNum("10.0.0.7"), 7);
    EXPECT_EQ(GetViNum("10.0.0.254"), 254);
    EXPECT_EQ(GetViNum("10.0.0.255"), 0);
    EXPECT_EQ(GetViNum("10.0.0.0"), 0);
    EXPECT_EQ(GetViNum("10.0.7"), 0);
    EXPECT_EQ(GetViNum("10.0.0.x"), 0);
}

TEST_F(Layout, InputWithPortOffsetAndUserSources) {
    CreatOutIpMap("0,0,10.0.0.1#0,0,10.0.0.20-2#1,0,10.0.0.21");
    ASSERT_EQ(getCurrentInfo(nullptr, "10.0.0.1"), 1);
    EXPECT_STREQ(Selection().curOutIp, "10.0.0.1");
    // Cleared before each call so that text from the previous selection cannot pass for a new
    // result.
    memset(Selection().curIp, 0, sizeof Selection().curIp);
    EXPECT_EQ(GetCurInip(0, Selection().curIp), 1);
    EXPECT_STREQ(Selection().curIp, "10.0.0.20");
    EXPECT_STREQ(Selection().curName, "10.0.0.20-2");
    EXPECT_EQ(Selection().port_add, 2);
    // A source of ./ip.txt takes K frames on a 1920 x 1080 screen.
    ParseUsers("IP{\r\n10.0.0.21\r\n}\r\n");
    // The source reports 1280 x 720, yet XRIGHT must become 1920, because being a listed user
    // overrides the reported size.
    Inputs().vi_info[21] = {1, "10.0.0.21", 1280, 720};
    memset(Selection().curIp, 0, sizeof Selection().curIp);
    EXPECT_EQ(GetCurInip(GridKey(1, 0), Selection().curIp), 1);
    EXPECT_EQ(Selection().is_user_ip, 1);
    EXPECT_EQ(Selection().port_add, 0);
    EXPECT_EQ(Selection().XRIGHT, 1920);
    EXPECT_EQ(Selection().rel_enable, 1);
    memset(Selection().curIp, 0, sizeof Selection().curIp);
    // A failed lookup empties the address and points curOutIp at loopback, so nothing is left
    // aimed at the former source.
    EXPECT_EQ(GetCurInip(GridKey(5, 5), Selection().curIp), 0);
    EXPECT_STREQ(Selection().curIp, "");
    EXPECT_STREQ(Selection().curOutIp, "127.0.0.1");
}

// The upper output has two input columns and the lower one has one, so x has to be rescaled on the
// way. Going up, 700 lies past 511 and falls in column 1, where x is (700 - 511) * 2 = 378. The
// pointer enters at the bottom edge.
TEST_F(Layout, StepUpFromSingleInputIntoTwoColumns) {
    CreatOutIpMap("0,0,10.0.0.1#0,0,10.0.0.20#1,0,10.0.0.21");
    CreatOutIpMap("0,1,10.0.0.2#0,0,10.0.0.30");
    const uint32_t lower = GridKey(0, 1);
    ASSERT_EQ(getCurrentInfo(nullptr, "10.0.0.2"), 1);
    ASSERT_EQ(KvmLayout().currentInfo.single_screen, 1);
    KvmLayout().currentInfo.mouse_x = 700;
    ASSERT_TRUE(getCurrentInfo_(GridKey(0, 0), false));
    EXPECT_EQ(KvmLayout().currentInfo.in_x, 1u);  // l = 1023 / 2 = 511
    EXPECT_EQ(KvmLayout().currentInfo.mouse_x, 378);
    EXPECT_EQ(KvmLayout().currentInfo.mouse_y, Selection().YDOWN);
    EXPECT_EQ(KvmLayout().currentInfo.out_y, 0u);
    // Back down into the single input: x = X / c + t * in_x.
    KvmLayout().currentInfo.mouse_x = 100;
    ASSERT_TRUE(getCurrentInfo_(lower, false));
    EXPECT_EQ(KvmLayout().currentInfo.in_x, 0u);
    // The reverse mapping: 100 in column 1 becomes 50 + 511 = 561 on the single input, and y
    // starts at the top edge.
    EXPECT_EQ(KvmLayout().currentInfo.mouse_x, 100 / 2 + 511 * 1);
    EXPECT_EQ(KvmLayout().currentInfo.mouse_y, 0);
    EXPECT_FALSE(getCurrentInfo_(GridKey(7, 7), false));
}

// Moving left from the first column of output 1 leads to column 1 of output 0, not column 0. The
// pointer arrives at the right edge and keeps its y of 300.
TEST_F(Layout, CrossingLeftIntoTheNeighbourOutputsLastColumn) {
    CreatOutIpMap("0,0,10.0.0.1#0,0,10.0.0.20#1,0,10.0.0.21");
    CreatOutIpMap("1,0,10.0.0.2#0,0,10.0.0.30#1,0,10.0.0.31");
    ASSERT_EQ(getCurrentInfo(nullptr, "10.0.0.2"), 1);
    memset(Selection().curIp, 0, sizeof Selection().curIp);
    GetCurInip(0, Selection().curIp);
    KvmLayout().currentInfo.mouse_y = 300;
    slideScreenLeft();
    EXPECT_EQ(KvmLayout().currentInfo.out_x, 0u);
    EXPECT_EQ(KvmLayout().currentInfo.in_x, 1u);
    EXPECT_STREQ(Selection().curIp, "10.0.0.21");
    EXPECT_EQ(KvmLayout().currentInfo.mouse_x, Selection().XRIGHT);
    EXPECT_EQ(KvmLayout().currentInfo.mouse_y, 300);
    slideScreenLeft();
    EXPECT_STREQ(Selection().curIp, "10.0.0.20");
    slideScreenLeft();  // the wall's left edge: nothing changes, x is pinned
    EXPECT_STREQ(Selection().curIp, "10.0.0.20");
    EXPECT_EQ(KvmLayout().currentInfo.mouse_x, 0);
    // A place outside the layout is refused; a diagonal step lands on input 0.
    EXPECT_EQ(MouseTo(5, 0), 0);
    // This jump sets x to the fixed value 100, unlike a slide, which places the pointer at an
    // edge.
    EXPECT_EQ(MouseTo(1, 0), 1);
    EXPECT_STREQ(Selection().curIp, "10.0.0.30");
    EXPECT_EQ(KvmLayout().currentInfo.mouse_x, 100);
}

// ---- ./ip.txt and the device classification -------------------------------------------------

TEST(Users, BlocksOfDirectUsers) {
    // Text outside a block is skipped and later blocks add to the same list. The return value is
    // the number of users found by this call, since parsing starts over each time.
    EXPECT_EQ(ParseUsers("abc\r\nIP{\r\n10.0.0.5\r\n}\r\nIP{\r\n10.0.0.6\r\n}\r\n"), 2);
    EXPECT_STREQ(Inputs().user_ip[1], "10.0.0.6");
    EXPECT_EQ(ParseUsers("IP{\n10.0.0.5\n}\n"), 0);  // LF alone: no line is "IP{"
    // The empty line and the overlong name are passed over without ending the block. The last
    // address counts although no closing brace follows, which makes 2.
    EXPECT_EQ(ParseUsers("IP{\r\n\r\n10.0.0.7\r\n10.0.0.8-way-too-long\r\n10.0.0.9"), 2);
    std::string many = "IP{\r\n";
    // The loop count has to stay above kMaxUsers, or the cap would not be reached.
    for (int i = 0; i < 130; ++i)
        many += "10.0.1." + std::to_string(i) + "\r\n";
    EXPECT_EQ(ParseUsers(many), kMaxUsers);
}

// Builds one device entry in the form of the Linux input device list, including the space after
// the last handler and the blank line that ends the entry. The extra text lands before the handler
// line, and for the firmware case that position matters.
std::string Block(const std::string& name, const std::string& handlers, const std::string& extra = "") {
    return "I: Bus=0003\nN: Name=\"" + name + "\"\n" + extra + "H: Handlers=" + handlers + " \n\n";
}

TEST(Classification, KeyboardsMiceAndTouchPanels) {
    const std::string base = Block("Kbd", "sysrq kbd leds event0") + Block("Mouse", "mouse0 event1");
    InputClass c = Classify(base, false);
    EXPECT_EQ(c.keyboards, std::vector<std::string>{"event0"});
    EXPECT_EQ(c.mice, std::vector<std::string>{"event1"});
    EXPECT_TRUE(c.touches.empty());
    EXPECT_EQ(c.touch_named, 0);

    // Siliconworks: its ranges differ at start-up and on hot-plug; its
    // mouse handler is not a mouse.
    const std::string siw = base + Block("Siliconworks Touch", "mouse1 event12");
    c = Classify(siw, false);
    // Both digits of the event number must be read; stopping early would give event1, which is the
    // mouse.
    EXPECT_EQ(c.touches, std::vector<std::string>{"event12"});
    EXPECT_EQ(c.mice, std::vector<std::string>{"event1"});
    EXPECT_EQ(c.touch_model, 3);
    EXPECT_EQ(c.touch_x_range, 32627);
    EXPECT_EQ(c.touch_y_range, 32475);
    c = Classify(siw, true);
    EXPECT_EQ(c.touch_x_range, 32446);
    EXPECT_EQ(c.touch_y_range, 32173);

    // ILITEK-TP, with the firmware text that switches the long press off.
    c = Classify(base + Block("ILITEK ILITEK-TP", "mouse2 event3", "U: Uniq=V06.00.00.00\n"), false);
    EXPECT_EQ(c.touches, std::vector<std::string>{"event3"});
    EXPECT_EQ(c.touch_named, 1);
    EXPECT_FALSE(c.no_long_press);  // the text stands before its event
    c = Classify(base + Block("ILITEK ILITEK-TP", "mouse2 event3") + "U: V06.00.00.00\n", false);
    EXPECT_TRUE(c.no_long_press);

    // A V3000 alone leaves the count at 0; a generic panel (mouse ... js) is
    // taken when no named panel was found.
    c = Classify(base + Block("ILITEK Multi-Touch-V3000", "mouse3 event4"), false);
    // The V3000 is not taken as a panel here, and its mouse handler must not make it a mouse
    // either.
    EXPECT_TRUE(c.touches.empty());
    EXPECT_EQ(c.mice, std::vector<std::string>{"event1"});
    c = Classify(base + Block("Generic", "mouse3 js0 event5"), false);
    EXPECT_EQ(c.touches, std::vector<std::string>{"event5"});
    EXPECT_EQ(c.mice, std::vector<std::string>{"event1"});

    // A V5000 named twice gives two panels.
    c = Classify(Block("ILITEK Multi-Touch-V5000", "mouse1 event6") + Block("ILITEK Multi-Touch-V5000", "event7"),
                 false);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(c.touches, (std::vector<std::string>{"event6", "event7"}));
}

TEST(Classification, AtMostEightOfAKind) {
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += Block("K" + std::to_string(i), "kbd event" + std::to_string(i));
    // Ten keyboards are offered and the list stops at 8.
    EXPECT_EQ(Classify(text, false).keyboards.size(), 8u);
    // HandlerLines must keep the H lines with their line ends and drop the rest. Each 50-byte
    // block loses 26 bytes, so 500 - 260 = 240 remain. The sum works because K0 to K9 are equally
    // long; an eleventh device would break it.
    EXPECT_EQ(HandlerLines(text).size(), text.size() - std::string("I: Bus=0003\nN: Name=\"K0\"\n\n").size() * 10);
}

}  // namespace
