// The texts of the control path: the Pelox frame test and split, the
// masking of secrets in log lines, and the JSON walker with the envelope
// keywords of the JSON command map.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "case_files.h"
#include "cJSON.h"
#include "commandmap.h"
#include "global.h"
#include "log_mask.h"
#include "node_test_util.h"
#include "outside_log.h"
#include "Pelox.h"
#include "singleton.h"
#include "software_config.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using avtest::Contains;

namespace {

// ---- Pelox line form ----

struct PeloxCase {
    const char* text;
    bool trimmed_ok;  // CheckPeloxFormat(text, true)
    bool plain_ok;    // CheckPeloxFormat(text, false)
    std::vector<std::string> items;
};
void PrintTo(const PeloxCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class PeloxTest : public ::testing::TestWithParam<PeloxCase> {};

TEST_P(PeloxTest, FrameAndItems) {
    const PeloxCase& c = GetParam();
    Pelox p;
    EXPECT_EQ(p.CheckPeloxFormat(c.text, true), c.trimmed_ok) << c.text;
    EXPECT_EQ(p.CheckPeloxFormat(c.text, false), c.plain_ok) << c.text;
    if (c.trimmed_ok) {
        EXPECT_EQ(p.GetPeloxItems(c.text), c.items) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PeloxTest,
    ::testing::Values(PeloxCase{"  {GetNodes}\r\n", true, false, {"GetNodes"}},
                      PeloxCase{"{}", true, true, {}},
                      PeloxCase{"{a}b}", false, false, {}},
                      PeloxCase{"{a\"}\"}", true, true, {}},  // the item holds quotes without being wrapped in them
                      PeloxCase{"{a{b}", false, false, {}},
                      PeloxCase{"{\"{\"}", true, true, {"{"}},
                      PeloxCase{"{abc", false, false, {}},
                      PeloxCase{"abc}", false, false, {}},
                      PeloxCase{"", false, false, {}},
                      PeloxCase{"{Set;x;}", true, true, {"Set", "x"}},
                      PeloxCase{"{Set;x; }", true, true, {"Set", "x", ""}},
                      PeloxCase{"{Set;;x}", true, true, {"Set", "", "x"}},
                      PeloxCase{"{Set; a ;\"b;c\"}", true, true, {"Set", "a", "b;c"}},
                      PeloxCase{"{Set;ab\"c\"d}", true, true, {}},
                      PeloxCase{"{Set;1;10.0.0.5,41237}", true, true, {"Set", "1", "10.0.0.5,41237"}}));

TEST(Pelox, ListItems) {
    Pelox p;
    EXPECT_TRUE(p.isArray("10.0.0.5,41237"));
    EXPECT_FALSE(p.isArray(",41237"));
    EXPECT_FALSE(p.isArray("10.0.0.5,"));
    EXPECT_FALSE(p.CheckPeloxFormat("{Set;ab\"c}", true));  // its only '}' is inside quotes
    EXPECT_EQ(p.GetPeloxValues("10.0.0.5,41237"), (std::vector<std::string>{"10.0.0.5", "41237"}));
}

// ---- Secrets in log lines ----

struct MaskCase {
    const char* in;
    const char* out;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.in)); }

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, CommandText) { EXPECT_EQ(MaskCommandText(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskTest,
    ::testing::Values(
        MaskCase{"rtsp://admin:12345@10.0.0.9:554/h264", "rtsp://admin:***@10.0.0.9:554/h264"},
        MaskCase{"rtsp://10.0.0.9:554/h264", "rtsp://10.0.0.9:554/h264"},
        MaskCase{"rtsp://user@10.0.0.9/x", "rtsp://user@10.0.0.9/x"},
        MaskCase{"rtsp://a:p@ss;w,d@host/x", "rtsp://a:***@host/x"},
        MaskCase{"{SetWindows;1;x,rtsp://u:pw@h/1,0,0,9,9;y,rtsp://v:qq@g/2,1,1,9,9}",
                 "{SetWindows;1;x,rtsp://u:***@h/1,0,0,9,9;y,rtsp://v:***@g/2,1,1,9,9}"},
        MaskCase{"{\"rtsp_passwd\":\"c2Vj\\\"cmV0\",\"user\":\"admin\"}", "{\"rtsp_passwd\":\"***\",\"user\":\"admin\"}"},
        MaskCase{"{\"Password\" : \"x\", \"pwd\":\"y\", \"n\":3}", "{\"Password\" : \"***\", \"pwd\":\"***\", \"n\":3}"},
        MaskCase{"{\"passwd\":5}", "{\"passwd\":5}"},
        MaskCase{"{\"passwd\":\"unterminated", "{\"passwd\":\"***\""},
        MaskCase{"plain words", "plain words"}));

TEST(Mask, SettingValues) {
    EXPECT_EQ(MaskSettingValue(SoftwareConfig::kRtspPasswd, "abc"), "***");
    EXPECT_EQ(MaskSettingValue(SoftwareConfig::kAstPasswd, ""), "");
    EXPECT_EQ(MaskSettingValue(SoftwareConfig::kPicturePath, "http://a:b@c/d.jpg"), "http://a:***@c/d.jpg");
    EXPECT_EQ(MaskSettingValue(SoftwareConfig::kRtspUser, "admin"), "admin");
}

// ---- JSON walker and envelope ----

class JsonWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(ControlPeer().gClientIP, sizeof ControlPeer().gClientIP, "127.0.0.1");
        ControlPeer().gClientPort = peer_.port();
        OutsideLog().Forget();  // no line of outside input written or counted yet
    }
    void Walk(const char* text) {
        JsonParse parse;
        parse.root_ = cJSON_Parse(text);
        ASSERT_NE(parse.root_, nullptr) << text;
        parse.ParsingJson(parse.root_);
        cJSON_Delete(parse.root_);
    }
    size_t Acks() {
        size_t n = 0;
        for (const std::string& d : peer_.Drain())
            n += d == "{\"Type\":\"ACK\",\"Function\":\"setLogConfig\",\"Value\":0}";
        return n;
    }
    avtest::LogCapture log_;
    avtest::UdpPeer peer_;
};

TEST_F(JsonWalkTest, KeywordsArraysAndUnknownMembers) {
    Walk("[{\"Type\":\"Config\",\"Function\":\"setLogConfig\",\"Value\":{}},"
         "{\"Function\":\"setLogConfig\",\"Foo\":1,\"Value\":{\"set_lvl\":\"q\",\"set_tag\":5,\"set_color\":\"blue\"}}]");
    // Both commands answered in order, the second with the error reply of its refused members.
    EXPECT_EQ(peer_.Drain(), (std::vector<std::string>{"{\"Type\":\"ACK\",\"Function\":\"setLogConfig\",\"Value\":0}",
                                                       "{\"Type\":\"ACK\",\"Function\":\"setLogConfig\",\"Value\":\"0x100012\"}"}));
    std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "First-level keyword - \"Foo\" not found"));
    EXPECT_TRUE(Contains(logged, "setLogConfig->set_lvl Invalid format"));
    EXPECT_TRUE(Contains(logged, "setLogConfig->set_tag Invalid format"));
    EXPECT_TRUE(Contains(logged, "setLogConfig->set_color Invalid format"));
    EXPECT_EQ(elog_get_filter_lvl(), 5);

    Walk("{\"Function\":\"setLogConfig\",\"Value\":{\"set_lvl\":\"e\"}}");
    EXPECT_EQ(elog_get_filter_lvl(), 1);
    EXPECT_EQ(Acks(), 1u);
    elog_set_filter_lvl(5);

    Walk("{\"Type\":7,\"Function\":\"noSuchCommand\",\"Value\":{}}");
    EXPECT_EQ(Singleton<CommandMap>::getInstance()->Type(), "null");
    EXPECT_TRUE(Contains(log_.Take(), "First-level keyword - \"Value\" not found"));
    EXPECT_EQ(Acks(), 0u);
}

TEST_F(JsonWalkTest, ControlledListSkipsTheValueOfOtherNodes) {
    Walk("{\"Function\":\"setLogConfig\",\"Params\":{\"controlled\":[\"10.77.0.99\"]},\"Value\":{}}");
    EXPECT_EQ(Acks(), 0u);
    Walk("{\"Function\":\"setLogConfig\",\"Value\":{}}");  // the skip was for one Value only
    EXPECT_EQ(Acks(), 1u);
    Walk("{\"Function\":\"setLogConfig\",\"Params\":{\"controlled\":[1,\"10.77.0.2\"]},\"Value\":{}}");
    EXPECT_EQ(Acks(), 1u);
}

TEST_F(JsonWalkTest, AutoSaveCountsVideoAndAudioCommands) {
    std::shared_ptr<CommandMap> cmd = Singleton<CommandMap>::getInstance();
    const int before = cmd->AutoSaveChanges();
    const char* types[] = {"Video", "Config", "Audio", "video"};
    for (const char* t : types) {
        Walk(("{\"Type\":\"" + std::string(t) + "\"}").c_str());
        cmd->AutoSaveCommandCnt();
    }
    EXPECT_EQ(cmd->AutoSaveChanges(), before + 2);
    CommandMap::b_save_ = false;
    cmd->AutoSaveCommandCnt();
    EXPECT_EQ(cmd->AutoSaveChanges(), before + 2);
    CommandMap::b_save_ = true;  // the process-wide switch as the program starts
}

TEST_F(JsonWalkTest, NoReplyBeforeTheFirstMessage) {
    ControlPeer().gClientPort = 0;
    EXPECT_TRUE(Singleton<CommandMap>::getInstance()->LetMeTellYou("x"));
    EXPECT_TRUE(peer_.Drain().empty());
}

}  // namespace
