// Refused values of the JSON commands that answer: a Value of the wrong
// shape, a member of the wrong type or outside its values, or a required
// member missing gets the error answer of its Function and one error line
// that names the member and the cause; the members beside it are taken.
#include <string>
#include <vector>

#include "commandmap_fixture.h"
#include "elog.h"

using avtest::Contains;
typedef SoftwareConfig SC;

namespace {

struct Refusal {
    const char* value;
    const char* line;  // the error line, as logged
};

// The lines of a refusal among the lines logged: the command maps' error
// lines and the dispatch's line for a Value that no handler took.
std::vector<std::string> ErrorLines(const std::string& logged) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < logged.size()) {
        size_t end = logged.find('\n', from);
        if (end == std::string::npos) end = logged.size();
        const std::string line = logged.substr(from, end - from);
        if ((Contains(line, "ERROR") && Contains(line, "COMMAND_JSON")) || Contains(line, "First-level keyword"))
            out.push_back(line);
        from = end + 1;
    }
    return out;
}

class RefusalTest : public CommandTest {
protected:
    // Every Value of the table is answered with `reply` and logs its line
    // once, and no other error line (one refusal, one line).
    void ExpectRefused(const std::string& function, const std::vector<Refusal>& table, const std::string& reply) {
        for (const Refusal& r : table) {
            Replies();
            Log();
            Command(function, r.value);
            const std::string shown = function + " " + std::string(r.value).substr(0, 80);
            EXPECT_EQ(Replies(), std::vector<std::string>{reply}) << shown;
            const std::vector<std::string> errors = ErrorLines(Log());
            ASSERT_EQ(errors.size(), 1u) << shown;
            EXPECT_TRUE(Contains(errors[0], r.line)) << shown << ": " << errors[0];
        }
        // The refusal is the answer of that command only.
        Command("setVdec", "{}");
        ExpectAck("setVdec");
    }
    void ExpectRefused(const std::string& function, const std::vector<Refusal>& table) {
        ExpectRefused(function, table, avtest::ErrorOf(function, 12));
    }
};

TEST_F(RefusalTest, LoggerSettings) {
    const uint8_t level = elog_get_filter_lvl();
    ExpectRefused("setLogConfig", {
                                      {"12", "setLogConfig->Value Invalid format"},
                                      {"[\"v\"]", "setLogConfig->Value Invalid format"},
                                      {"{\"set_lvl\":\"x\"}", "setLogConfig->set_lvl Invalid format"},
                                      {"{\"set_lvl\":3}", "setLogConfig->set_lvl Invalid format"},
                                      {"{\"enable\":\"on\"}", "setLogConfig->enable Invalid format"},
                                      {"{\"set_tag\":5}", "setLogConfig->set_tag Invalid format"},
                                      {"{\"set_keyword\":[]}", "setLogConfig->set_keyword Invalid format"},
                                      {"{\"set_color\":\"blue\"}", "setLogConfig->set_color Invalid format"},
                                      {"{\"server_ip\":7}", "setLogConfig->server_ip Invalid format"},
                                  });
    // A huge level text: the line names the member, not the text.
    const std::string huge = "{\"set_lvl\":\"" + std::string(60000, 'v') + "\"}";
    ExpectRefused("setLogConfig", {{huge.c_str(), "setLogConfig->set_lvl Invalid format"}});
    EXPECT_EQ(elog_get_filter_lvl(), level);
    // A refused member leaves the good one beside it taken.
    Command("setLogConfig", "{\"set_color\":\"off\",\"set_lvl\":\"q\"}");
    EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf("setLogConfig", 12)});
    Command("setLogConfig", "{\"set_lvl\":\"v\"}");
    ExpectAck("setLogConfig");
}

TEST_F(RefusalTest, MaintenanceCommandsAnswerWithTheirOwnCodes) {
    board::WriteRegister(0x12040000, 0x10);
    ExpectRefused("operateReg", {{"12", "operateReg->io_value Invalid format"},
                                 {"{\"io_reg\":305397760,\"io_value\":\"1\"}", "operateReg->io_reg Invalid format"},
                                 {"{\"io_reg\":\"0x12040000\",\"io_value\":\"1\",\"io_mask\":7}",
                                  "operateReg->io_mask Invalid format"}},
                  avtest::ErrorOf("operateReg", 0));
    EXPECT_EQ(board::ReadRegister(0x12040000), 0x10u);  // nothing written
    ExpectRefused("removeFile", {{"12", "removeFile->Value Invalid format"},
                                 {"{\"filename\":5}", "removeFile->filename Invalid format"}},
                  avtest::ErrorOf("removeFile", 2));
    ExpectRefused("setGpioReg", {{"12", "setGpioReg->io_mode is missing"}}, avtest::ErrorOf("setGpioReg", 1));
}

TEST_F(RefusalTest, NetworkBasicAndNames) {
    const std::string eth0 = Setting(SC::kEth0Ip);
    ExpectRefused("setNet", {{"12", "set net->Value Invalid format"},
                             {"{\"name\":\"eth0\",\"ip\":\"10.9.9.9\"}", "set net->Value Invalid format"},
                             {"[{\"name\":\"eth2\",\"ip\":\"10.9.9.9\"}]", "set net->name Invalid format"},
                             {"[5]", "set net->name Invalid format"}});
    EXPECT_EQ(Setting(SC::kEth0Ip), eth0);
    // The good interface beside a refused one is taken.
    Command("setNet", "[{\"name\":\"eth1\",\"ip\":\"10.1.2.3\"},{\"name\":\"wlan0\"}]");
    EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf("setNet", 12)});
    EXPECT_EQ(Setting(SC::kEth1Ip), "10.1.2.3");

    ExpectRefused("setBasicConfig", {{"12", "setBasicConfig->Value Invalid format"},
                                     {"{\"locked\":\"yes\"}", "sys->locked Invalid format"},
                                     {"{\"media_save\":false}", "sys->media_save Invalid format"},
                                     {"{\"lighten_screen\":1}", "sys->lighten_screen Invalid format"},
                                     {"{\"meidaconfig_autosave\":\"x\"}", "sys->meidaconfig_autosave Invalid format"},
                                     {"{\"bottom_pic\":\"/data/none.jpg\"}", "/data/none.jpg is not found!"},
                                     // files that are no picture get the missing file's answer
                                     {"{\"bottom_pic\":\"/etc/passwd\"}", "/etc/passwd is not a JPEG picture"},
                                     {"{\"bottom_pic\":\"/dev/zero\"}", "/dev/zero is not a JPEG picture"},
                                     {"{\"bottom_pic\":\"/data\"}", "/data is not a JPEG picture"}});
    ExpectRefused("setHardwareName", {{"12", "setHardwareName->Value Invalid format"},
                                      {"{}", "setHardwareName->hardware_name Invalid format"},
                                      {"{\"hardware_name\":5}", "setHardwareName->hardware_name Invalid format"},
                                      {"{\"hardware_name\":\"a\\nb\"}", "setHardwareName->hardware_name with a line break refused"}});
}

TEST_F(RefusalTest, AdvancedConfigAndPacer) {
    ExpectRefused("setAdvancedConfig",
                  {{"12", "setAdvancedConfig->Value Invalid format"},
                   {"{\"reload\":1}", "set sys->reload Invalid format"},
                   {"{\"safe_restart\":false}", "set sys->safe_restart Invalid format"},
                   {"{\"force_restart\":\"now\"}", "set sys->force_restart Invalid format"},
                   {"{\"delete_media_config\":0}", "delete media config Invalid format"},
                   {"{\"nosignal_color\":\"00ff00\"}", "set sys->nosignal_color Invalid format"},
                   {"{\"noinput_color\":\"#123456789\"}", "set sys->noinput_color Invalid format"},
                   {"{\"subtitle_max_height\":299}", "set sys->subtitle_max_height set failed"},
                   {"{\"media_ctrl_protocol\":\"xml\"}", "set sys->media_ctrl_protocol Invalid format"}});
    EXPECT_FALSE(Cmd().b_quit_);
    EXPECT_FALSE(Contains(avtest::BoardToolCalls(), "reboot"));
    const std::string rate = Setting(SC::kTickRate);
    ExpectRefused("setPacer", {{"12", "setPacer->Value Invalid format"},
                               {"{\"rate\":0}", "pacer->rate Invalid format"},
                               {"{\"rate\":1024}", "pacer->rate Invalid format"},
                               {"{\"offset\":-900}", "pacer->offset Invalid format"},
                               {"{\"master_delay\":-2}", "pacer->master_delay Invalid format"},
                               {"{\"module\":\"boss\"}", "pacer->module Invalid format"},
                               {"{\"master_port\":70000}", "pacer->master_port Invalid format"}});
    EXPECT_EQ(Setting(SC::kTickRate), rate);
}

TEST_F(RefusalTest, OutputAndDisplay) {
    for (const char* f : {"setVo", "setWhiteBalance", "setSubtitleOSD", "ctrlSubtitleOSD", "setBaseMap", "setVdec"})
        ExpectRefused(f, {{"12", "->Value Invalid format"}, {"\"x\"", "->Value Invalid format"}});
    ExpectRefused("setSubtitleOSD",
                  {{"{\"transparent\":1}", "set setSubtitleOSD->transparent Invalid format"},
                   {"{\"background_color\":\"a0b0c0\"}", "setSubtitleOSD->background_color Invalid format"},
                   {"{\"font_color\":\"a0b0c0\"}", "setSubtitleOSD->font_color Invalid format"}});
    ExpectRefused("ctrlSubtitleOSD", {{"{\"enable\":1}", "set ctrlSubtitleOSD->enable Invalid format"},
                                      {"{\"move\":\"x\"}", "set ctrlSubtitleOSD->move Invalid format"}});
    ExpectRefused("setBaseMap", {{"{\"model\":\"video\"}", "setBaseMap->model Invalid format"},
                                 {"{\"background_colour\":\"123\"}", "setBaseMap->background_colour Invalid format"},
                                 {"{\"picture_size\":[0,\"w\"]}", "setBaseMap->picture_size[i:1] Invalid format"},
                                 {"{\"picture_crop\":5}", "setBaseMap->picture_crop Invalid format"}});
}

TEST_F(RefusalTest, AudioEncoderAndSnapshot) {
    BringUpMedia();
    ExpectRefused("setAudio", {{"12", "setAudio->Value Invalid format"},
                               {"{\"volume\":7}", "audio volume Invalid params.Volume:[-121, 6]"},
                               {"{\"delay\":-1}", "audio delay Invalid params.Delay:[0, 250]"}});
    ExpectRefused("setHdmiAoTest", {{"12", "setHdmiAoTest->enable Invalid format"},
                                    {"{\"enable\":\"on\"}", "setHdmiAoTest->enable Invalid format"}},
                  "{\"Type\":\"ACK\",\"Function\":\"setHdmiAoTest\",\"Value\":\"0x800001\"}");
    Settings().gbEnEncodeMode = 1;
    ExpectRefused("setVenc", {{"12", "setVenc->Value Invalid format"},
                              {"{\"name\":\"side\"}", "setVenc->name Invalid format"},
                              {"{\"name\":5}", "setVenc->name Invalid format"}});
    ExpectRefused("setVencMuticast", {{"12", "setVencMuticast->Value Invalid format"},
                                      {"{\"name\":\"video\",\"mcast_port\":6000}", "setVencMuticast->name Invalid format"}});
    Settings().gbEnEncodeMode = 0;
    const std::string rate = Setting(SC::kSnapFrmRate);
    ExpectRefused("setSnap", {{"12", "setSnap->Value Invalid format"},
                              {"{}", "snap->enable Invalid format"},
                              {"{\"enable\":1}", "snap->enable Invalid format"},
                              {"{\"enable\":false,\"frame_rate\":61}", "frame_rate 61 outside 5-60: refused"},
                              // the number as sent, not rounded to six digits
                              {"{\"enable\":false,\"frame_rate\":1048577}", "frame_rate 1048577 outside 5-60: refused"},
                              {"{\"enable\":false,\"frame_rate\":60.25}", "frame_rate 60.25 outside 5-60: refused"},
                              {"{\"enable\":false,\"snap_pic_quality\":0}", "snap_pic_quality 0 outside 1-99: refused"},
                              {"{\"enable\":false,\"snap_packet_interval\":-1}", "set snap->packet_interval set failed"}});
    EXPECT_EQ(Setting(SC::kSnapFrmRate), rate);
}

// A member of another type than its own is refused by name, whatever the
// command; the other members of the same message are taken.
TEST_F(RefusalTest, MembersOfTheWrongType) {
    const struct {
        const char* function;
        Refusal refusal;
    } cases[] = {
        {"setNet", {"[{\"name\":\"eth1\",\"mask\":5}]", "mask is not a text: Invalid format"}},
        {"setNet", {"[{\"name\":\"eth1\",\"speed\":\"100\"}]", "speed is not a number: Invalid format"}},
        {"setBasicConfig", {"{\"node_name\":7}", "node_name is not a text: Invalid format"}},
        {"setAdvancedConfig", {"{\"en_encode\":1}", "en_encode is not true or false: Invalid format"}},
        {"setAdvancedConfig", {"{\"edid\":\"3\"}", "edid is not a number: Invalid format"}},
        {"setAdvancedConfig", {"{\"vo_tth\":\"850\"}", "vo_tth is not a number: Invalid format"}},
        {"setAdvancedConfig", {"{\"rtsp_user\":[]}", "rtsp_user is not a text: Invalid format"}},
        {"setPacer", {"{\"rate\":\"512\"}", "rate is not a number: Invalid format"}},
        {"setPacer", {"{\"auto\":\"yes\"}", "auto is not true or false: Invalid format"}},
        {"setVo", {"{\"hact\":\"1920\"}", "hact is not a number: Invalid format"}},
        {"setVo", {"{\"force_output\":1}", "force_output is not true or false: Invalid format"}},
        {"setWhiteBalance", {"{\"contrast\":\"x\"}", "contrast is not a number: Invalid format"}},
        {"setSubtitleOSD", {"{\"text\":5}", "text is not a text: Invalid format"}},
        {"setSubtitleOSD", {"{\"pos_x\":\"12\"}", "pos_x is not a number: Invalid format"}},
        {"setBaseMap", {"{\"picture_path\":false}", "picture_path is not a text: Invalid format"}},
        {"setVdec", {"{\"vd_mode\":1}", "vd_mode is not a text: Invalid format"}},
        {"setVencMuticast", {"{\"name\":\"audio\",\"mcast_port\":\"6000\"}", "mcast_port is not a number: Invalid format"}},
    };
    for (const auto& c : cases) ExpectRefused(c.function, {c.refusal});
    // The members beside the refused one are taken.
    Command("setPacer", "{\"rate\":\"9\",\"offset\":12}");
    ExpectError("setPacer");
    EXPECT_EQ(Setting(SC::kTickOffset), "12");
    Command("setSubtitleOSD", "{\"pos_x\":\"1\",\"pos_y\":21}");
    ExpectError("setSubtitleOSD");
    EXPECT_EQ(Setting(SC::kOsdPosY), "21");
}

TEST_F(RefusalTest, AudioAndSnapshotMembersOfTheWrongType) {
    BringUpMedia();
    ExpectRefused("setAudio", {{"{\"volume\":\"-3\"}", "volume is not a number: Invalid format"},
                               {"{\"mute\":\"on\"}", "mute is not true or false: Invalid format"},
                               {"{\"out_mode\":1}", "out_mode is not a text: Invalid format"}});
    ExpectRefused("setSnap", {{"{\"enable\":false,\"frame_rate\":\"30\"}", "frame_rate is not a number: Invalid format"},
                              {"{\"enable\":false,\"type\":26}", "type is not a text: Invalid format"}});
    // "pause" is never answered; one of another type is logged and changes nothing.
    Log();
    Command("setSnap", "{\"pause\":1}");
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(ErrorLines(Log()).size(), 1u);
    EXPECT_EQ(Singleton<HimppMaster>::getInstance()->SendSwitch(), 1);
}

// The diagnostic commands have no error answer: a Value they cannot read
// is logged, and nothing is sent.
TEST_F(RefusalTest, DiagnosticValuesAreLogged) {
    for (const char* f : {"getLog", "getSystemMsg", "getShellMsg"}) {
        Log();
        Command(f, "12");
        EXPECT_TRUE(Replies().empty()) << f;
        const std::vector<std::string> errors = ErrorLines(Log());
        ASSERT_EQ(errors.size(), 1u) << f;
        EXPECT_TRUE(Contains(errors[0], std::string(f) + "->Value Invalid format")) << errors[0];
    }
    Command("getShellMsg", "{\"cmd\":5,\"reply_way\":\"echo\"}");
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(Contains(Log(), "getShellMsg->cmd Invalid format"));
}

}  // namespace
