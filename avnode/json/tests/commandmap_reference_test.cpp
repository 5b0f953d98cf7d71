// The members of the JSON commands at the edges of their values, one past
// them, another type and another text, as docs/commands.md gives them: the
// answer, the setting stored (or left as it was), and for a text the node
// stores unchanged, what it selects.
#include <string>
#include <vector>

#include "commandmap_fixture.h"

using avtest::Contains;
typedef SoftwareConfig SC;

namespace {

struct Row {
    const char* value;  // the Value of the command
    bool taken;         // ACK 0; else the refused value's error answer
    int id;             // the setting looked at
    const char* stored;  // its text after the command (nullptr: as before)
};

class ReferenceTest : public CommandTest {
protected:
    // Each row from the same start: `before` sent first (answered ACK 0).
    void ExpectRows(const std::string& function, const std::string& before, const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            Command(function, before);
            ExpectAck(function);
            const std::string old = Setting(r.id);
            Command(function, r.value);
            const std::string shown = function + " " + r.value;
            const std::vector<std::string> want{r.taken ? avtest::AckOf(function) : avtest::ErrorOf(function, 12)};
            EXPECT_EQ(Replies(), want) << shown;
            EXPECT_EQ(Setting(r.id), r.stored != nullptr ? std::string(r.stored) : old) << shown;
        }
    }
};

TEST_F(ReferenceTest, AudioDevicesVolumeAndDelay) {
    ExpectRows("setAudio", "{\"out_mode\":\"HDMI\",\"in_mode\":\"HDMI\",\"volume\":-10,\"delay\":40}",
               {
                   {"{\"out_mode\":\"3.5mm\"}", true, SC::kAoDev, "3.5mm"},
                   {"{\"out_mode\":\"SPDIF\"}", true, SC::kAoDev, "SPDIF"},
                   {"{\"out_mode\":35}", false, SC::kAoDev, nullptr},
                   {"{\"in_mode\":\"toaster\"}", true, SC::kAiDev, "toaster"},
                   {"{\"in_mode\":true}", false, SC::kAiDev, nullptr},
                   {"{\"volume\":-121}", true, SC::kAoVolume, "-121"},
                   {"{\"volume\":6}", true, SC::kAoVolume, "6"},
                   {"{\"volume\":-122}", false, SC::kAoVolume, nullptr},
                   {"{\"volume\":7}", false, SC::kAoVolume, nullptr},
                   {"{\"volume\":\"loud\"}", false, SC::kAoVolume, nullptr},
                   {"{\"delay\":0}", true, SC::kAoDelay, "0"},
                   {"{\"delay\":5000}", true, SC::kAoDelay, "5000"},
                   {"{\"delay\":-1}", false, SC::kAoDelay, nullptr},
                   {"{\"delay\":5001}", false, SC::kAoDelay, nullptr},
               });
    // A device text is stored as sent; one the node does not know selects HDMI.
    const struct {
        const char* text;
        int device;
    } devices[] = {{"HDMI", 0}, {"3.5mm", 1}, {"3.5MM", 1}, {"i2s", 2}, {"SPDIF", 0}, {"", 0}};
    for (const auto& d : devices) {
        Command("setAudio", std::string("{\"out_mode\":\"") + d.text + "\",\"in_mode\":\"" + d.text + "\"}");
        ExpectAck("setAudio");
        EXPECT_EQ(Setting(SC::kAoDev), d.text);
        EXPECT_EQ(Cfg().translate_params(SC::kAoDev, Setting(SC::kAoDev)), d.device) << d.text;
        EXPECT_EQ(Cfg().translate_params(SC::kAiDev, Setting(SC::kAiDev)), d.device) << d.text;
    }
}

TEST_F(ReferenceTest, SnapshotTypeAndRanges) {
    ExpectRows("setSnap", "{\"enable\":false,\"type\":\"MJPEG\",\"frame_rate\":30,\"snap_pic_quality\":50}",
               {
                   {"{\"enable\":false,\"type\":\"png\"}", true, SC::kSnapType, "png"},
                   {"{\"enable\":false,\"type\":\"h.265\"}", true, SC::kSnapType, "h.265"},
                   {"{\"enable\":false,\"type\":26}", false, SC::kSnapType, nullptr},
                   {"{\"enable\":false,\"frame_rate\":5}", true, SC::kSnapFrmRate, "5"},
                   {"{\"enable\":false,\"frame_rate\":60}", true, SC::kSnapFrmRate, "60"},
                   {"{\"enable\":false,\"frame_rate\":4}", false, SC::kSnapFrmRate, nullptr},
                   {"{\"enable\":false,\"frame_rate\":61}", false, SC::kSnapFrmRate, nullptr},
                   {"{\"enable\":false,\"snap_pic_quality\":1}", true, SC::kSnapQuality, "1"},
                   {"{\"enable\":false,\"snap_pic_quality\":99}", true, SC::kSnapQuality, "99"},
                   {"{\"enable\":false,\"snap_pic_quality\":0}", false, SC::kSnapQuality, nullptr},
                   {"{\"enable\":false,\"snap_pic_quality\":100}", false, SC::kSnapQuality, nullptr},
                   {"{\"frame_rate\":20}", false, SC::kSnapFrmRate, nullptr},  // no "enable": nothing stored
               });
    // The encoder a type text makes: another text makes an H.264 one.
    const struct {
        const char* text;
        int payload;
    } types[] = {{"MJPEG", 1002}, {"jpeg", 26}, {"H264", 96}, {"H.265", 265}, {"png", 96}};
    for (const auto& t : types) EXPECT_EQ(Cfg().translate_params(SC::kSnapType, t.text), t.payload) << t.text;
}

// The height's two lowest bits are cleared, the width follows (6000000 / h,
// down to a multiple of 16), and both must lie within 1 to 20000: heights
// 300 to 20003 are taken.
TEST_F(ReferenceTest, SubtitleMaxHeight) {
    const struct {
        int sent;
        bool taken;
        const char* height;
        const char* width;
    } cases[] = {
        {300, true, "300", "20000"},   {303, true, "300", "20000"},    {1080, true, "1080", "5552"},
        {20000, true, "20000", "288"}, {20001, true, "20000", "288"},  {20003, true, "20000", "288"},
        {299, false, nullptr, nullptr}, {20004, false, nullptr, nullptr}, {0, false, nullptr, nullptr},
        {-4, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Command("setAdvancedConfig", "{\"subtitle_max_height\":600}");
        ExpectAck("setAdvancedConfig");
        const std::string w = Setting(SC::kOsdMaxWidth), h = Setting(SC::kOsdMaxHeight);
        Command("setAdvancedConfig", "{\"subtitle_max_height\":" + std::to_string(c.sent) + "}");
        if (c.taken) {
            ExpectAck("setAdvancedConfig");
            EXPECT_EQ(Setting(SC::kOsdMaxHeight), c.height) << c.sent;
            EXPECT_EQ(Setting(SC::kOsdMaxWidth), c.width) << c.sent;
        } else {
            ExpectError("setAdvancedConfig");
            EXPECT_TRUE(Contains(Log(), "set sys->subtitle_max_height set failed")) << c.sent;
            EXPECT_EQ(Setting(SC::kOsdMaxHeight), h) << c.sent;
            EXPECT_EQ(Setting(SC::kOsdMaxWidth), w) << c.sent;
        }
    }
    Command("setAdvancedConfig", "{\"subtitle_max_height\":\"tall\"}");
    ExpectError("setAdvancedConfig");
}

// Texts stored as sent and read at the next start, where another text
// selects the default of the reading.
TEST_F(ReferenceTest, TextsForTheNextStart) {
    ExpectRows("setVo", "{\"vo_output_model\":\"HDMI\"}",
               {{"{\"vo_output_model\":\"DVI\"}", true, SC::kVoOutputModel, "DVI"},
                {"{\"vo_output_model\":\"VGA\"}", true, SC::kVoOutputModel, "VGA"},
                {"{\"vo_output_model\":1}", false, SC::kVoOutputModel, nullptr}});
    const struct {
        int id;
        const char* text;
        int selected;
    } reads[] = {{SC::kVoOutputModel, "hdmi", 1}, {SC::kVoOutputModel, "auto", 2}, {SC::kVoOutputModel, "VGA", 0},
                 {SC::kVdecMode, "stream", 0},    {SC::kVdecMode, "FRAME", 1},      {SC::kVdecMode, "foo", 1}};
    for (const auto& r : reads) EXPECT_EQ(Cfg().translate_params(r.id, r.text), r.selected) << r.text;
    ExpectRows("setVdec", "{\"vd_mode\":\"frame\"}",
               {{"{\"vd_mode\":\"stream\"}", true, SC::kVdecMode, "stream"},
                {"{\"vd_mode\":\"foo\"}", true, SC::kVdecMode, "foo"},
                {"{\"vd_mode\":0}", false, SC::kVdecMode, nullptr}});
    // An address is stored as sent: the next start refuses one that is no
    // IPv4 address, with its own line.
    ExpectRows("setNet", "[{\"name\":\"eth1\",\"ip\":\"10.1.1.1\"}]",
               {{"[{\"name\":\"eth1\",\"ip\":\"not-an-ip\"}]", true, SC::kEth1Ip, "not-an-ip"},
                {"[{\"name\":\"eth1\",\"ip\":7}]", false, SC::kEth1Ip, nullptr}});
}

// picture_crop / picture_size: the first four numbers are x, y, w, h (0 to
// 8192); more are not read; a refused element leaves its setting, the
// others of the array are taken.
TEST_F(ReferenceTest, BaseMapRectangles) {
    const struct {
        const char* array;
        bool taken;
        const char* stored;  // x,y,w,h after it, from 10,20,30,40
    } cases[] = {
        {"[1,2,3,4,5]", true, "1,2,3,4"},
        {"[0,0,8192,8192]", true, "0,0,8192,8192"},
        {"[7]", true, "7,20,30,40"},
        {"[8193,1]", false, "10,1,30,40"},
        {"[-1,1]", false, "10,1,30,40"},
        {"[\"a\",1]", false, "10,1,30,40"},
        {"[1,2,3,4,\"e\"]", true, "1,2,3,4"},  // the fifth is not read
        {"5", false, "10,20,30,40"},
    };
    for (const char* member : {"picture_crop", "picture_size"}) {
        const int first = std::string(member) == "picture_crop" ? SC::kPictureCrop_x : SC::kPictureSize_x;
        for (const auto& c : cases) {
            Command("setBaseMap", std::string("{\"") + member + "\":[10,20,30,40]}", "Display");
            ExpectAck("setBaseMap");
            const std::string next = Setting(first + 4);  // the setting after h
            Command("setBaseMap", std::string("{\"") + member + "\":" + c.array + "}", "Display");
            const std::string shown = std::string(member) + " " + c.array;
            if (c.taken)
                ExpectAck("setBaseMap");
            else
                ExpectError("setBaseMap");
            const std::string got = Setting(first) + "," + Setting(first + 1) + "," + Setting(first + 2) + "," +
                                    Setting(first + 3);
            EXPECT_EQ(got, c.stored) << shown;
            EXPECT_EQ(Setting(first + 4), next) << shown;
        }
    }
}

// The window table holds 33 windows of any output channels; a window that
// comes without a crop (or a size) enters the table and media.json with
// none and shows no picture until one is given.
TEST_F(ReferenceTest, WindowChannelsAndRectangles) {
    Command("setSignalList", "[{\"id\":1,\"url\":\"pte://a\",\"protocol\":\"pte\"}]", "Video");
    const char kSize[] = "\"size\":{\"x\":0,\"y\":0,\"w\":960,\"h\":540,\"pri\":0}";
    const char kCrop[] = "\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}";
    for (long vochn : {0L, 32L, 33L, 40L, 1000000L}) {
        Command("setWindowList",
                "[{\"signal_id\":1,\"vochn\":" + std::to_string(vochn) + "," + kSize + "," + kCrop + "}]", "Video");
        EXPECT_TRUE(Replies().empty()) << vochn;
        EXPECT_EQ(Cmd().m_wndinfomap.count(static_cast<unsigned>(vochn)), 1u) << vochn;
        EXPECT_TRUE(Contains(Cmd().MediaState()->PrintCompact(), "\"vochn\":" + std::to_string(vochn))) << vochn;
    }
    Command("setWindowList", "[{\"signal_id\":1,\"vochn\":-1," + std::string(kSize) + "}]", "Video");
    EXPECT_TRUE(Contains(Log(), "signals->windows->vochn Invalid format"));
    Command("setWindowList", "[{\"signal_id\":1,\"vochn\":\"7\"," + std::string(kSize) + "}]", "Video");
    EXPECT_TRUE(Contains(Log(), "signals->windows->vochn Invalid format"));
    EXPECT_EQ(Cmd().m_wndinfomap.size(), 5u);

    Command("setWindowList", "[{\"signal_id\":1,\"vochn\":9," + std::string(kSize) + "}]", "Video");
    EXPECT_TRUE(Contains(Log(), "signals->windows->crop Invalid format"));
    ASSERT_EQ(Cmd().m_wndinfomap.count(9), 1u);
    EXPECT_EQ(Cmd().m_wndinfomap.at(9).stCrop.u32Width, 0u);
    EXPECT_EQ(Cmd().m_wndinfomap.at(9).stDest.u32Width, 960u);
    const std::string saved = Cmd().MediaState()->PrintCompact();
    EXPECT_TRUE(Contains(saved, "{\"signal_id\":1,\"vochn\":9,\"size\":")) << saved;
    // A crop given later completes the window.
    Command("setWindowList", "[{\"signal_id\":1,\"vochn\":9," + std::string(kCrop) + "}]", "Video");
    EXPECT_EQ(Cmd().m_wndinfomap.at(9).stCrop.u32Width, 1920u);
    EXPECT_EQ(Cmd().m_wndinfomap.at(9).stDest.u32Width, 960u);
    EXPECT_TRUE(Replies().empty());
}

}  // namespace
