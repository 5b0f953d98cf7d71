// The settings commands of the JSON protocol: encoder and multicast,
// output snapshot, output and display, audio, network and basic,
// advanced configuration and frame-sync role, driven with control texts
// through the dispatch; settings read back from the store and /data, the
// media platform's state from the stand-in, board tools from their log.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "board_sim.h"
#include "commandmap_fixture.h"
#include "common.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "media_fixture.h"
#include "mpp_common.h"
#include "signalsource.h"

using avtest::Contains;
typedef SoftwareConfig SC;

namespace {

// Presence alone counts here: an empty file passes, and so does one that cannot be read. That is
// enough to tell which ini files a command wrote and which it left alone.
bool Exists(const char* path) { return access(path, F_OK) == 0; }

// Keeps only the argument lists of the recorded calls of one platform function, so a case picks an
// argument by its position. The list holds whatever was recorded since the last ClearCalls, so a
// case that counts calls or blames one command for them clears first.
std::vector<std::vector<int64_t>> CallArgs(const std::string& name) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& c : mpp::sim::CallsNamed(name)) out.push_back(c.args);
    return out;
}

// ---- encoder and multicast ----

TEST_F(CommandTest, VencRebuildsTheStreamWithTheAcceptedMembers) {
    Settings().gbEnEncodeMode = 1;
    HimppMaster& hm = BringUpMedia(5);
    // The two records get different sizes, so a refused width shows which record it fell back to:
    // 1280 for "main" on record 0, 640 for "sub0" on record 1.
    hm.SetVencStreamParam(0, avtest::Record(PT_H264, 1280, 720, 30, 30, 0, 0));
    hm.SetVencStreamParam(1, avtest::Record(PT_H264, 640, 360, 30, 30, 0, 0));
    // The stored width is read before the command because it need not equal the 1280 of the
    // running record. The refusal has to leave both as they were, each with its own value.
    const std::string main_w = Setting(SC::kChn0_M_VENC_W);
    // One command mixes good and bad members. The height, type, quality and gop reach the record.
    // The frame rate is a text, not a number, so the record keeps the 30 it was seeded with.
    Command("setVenc", "{\"name\":\"main\",\"venc_w\":2000,\"venc_h\":1080,\"venc_type\":\"h.265\","
                       "\"venc_quality\":1,\"gop\":25,\"venc_dstframerate\":\"x\"}");
    ExpectError("setVenc");  // the width is refused, the other members taken
    VENC_INFO_S rec = hm.GetVencStreamParam(0);
    EXPECT_EQ(rec.u32Width, 1280u);  // 2000 is out of range
    EXPECT_EQ(rec.u32Height, 1080u);
    EXPECT_EQ(rec.u32Payload, 265u);
    // venc_quality is a step, not a rate: step 1 gives a bit rate of 11000 here, and step 0 gives
    // 20000 for "sub0" below.
    EXPECT_EQ(rec.u32BitRate, 11000u);
    EXPECT_EQ(rec.u32Gop, 25u);
    EXPECT_EQ(rec.u32DstFrmRate, 30u);
    EXPECT_EQ(Setting(SC::kChn0_M_VENC_W), main_w);
    EXPECT_EQ(Setting(SC::kChn0_M_VENC_Type), "h.265");
    // The mirrored settings have their own spelling and source: the codec is "265" instead of
    // "h.265", and the width is the 1280 of the record, not the 2000 that was asked for.
    EXPECT_EQ(Setting(SC::kUVC_M_VENC_Type), "265");
    EXPECT_EQ(Setting(SC::kUVC_M_BitRate), "11000");
    EXPECT_EQ(Setting(SC::kUVC_M_VENC_W), "1280");
    std::shared_ptr<server_rtsp> rtsp = hm.RtspHolder();
    // Fatal on purpose, since the next checks go through the pointer. The local copy also keeps
    // the server object alive while they read it.
    ASSERT_TRUE(rtsp);
    EXPECT_EQ(rtsp->video_type[0], 2);
    EXPECT_NE(rtsp->stream_handle[0], -1);  // reopened
    // The newline belongs to the searched text: it ties the match to the end of the value, so a
    // longer value with the same beginning would not pass.
    EXPECT_TRUE(Contains(avtest::ReadFile("/data/software.ini"), "kChn0_M_VENC_Type=h.265\n"));

    // "sub0": the width refused, the quality taken, still rebuilt, mirrors written.
    Command("setVenc", "{\"name\":\"sub0\",\"venc_w\":2000,\"venc_quality\":0}");
    ExpectError("setVenc");
    EXPECT_TRUE(Contains(Log(), "venc_w 2000 outside 320-1920: refused"));
    EXPECT_EQ(hm.GetVencStreamParam(1).u32Width, 640u);
    EXPECT_EQ(hm.GetVencStreamParam(1).u32BitRate, 20000u);
    EXPECT_EQ(Setting(SC::kUVC_S0_VENC_W), "640");
    EXPECT_EQ(Setting(SC::kUVC_S0_BitRate), "20000");

    // "snap": one size member keeps 0 for the other; quality 100 is applied
    // and mirrored, but not stored as the input preview's quality.
    Command("setVenc", "{\"name\":\"snap\",\"snap_h\":360,\"snap_quality\":100}");
    ExpectAck("setVenc");
    EXPECT_EQ(Setting(SC::kUVC_SnapWidth), "0");
    EXPECT_EQ(Setting(SC::kUVC_SnapHeight), "360");
    EXPECT_EQ(Setting(SC::kChn0_Snap_H), "360");
    EXPECT_EQ(Setting(SC::kChn0_Snap_Quality), "50");
    EXPECT_EQ(Setting(SC::kUVC_SnapQuality), "100");
}

// A multicast record is put together from two sources: members in the command win, and members
// left out are read from the settings. Each half of the case therefore stores settings first and
// then sends a command with a single member.
TEST_F(CommandTest, VencMulticastRecordsFromMembersAndSettings) {
    HimppMaster& hm = *Singleton<HimppMaster>::getInstance();
    // Encoder targets are ignored while encoding is off; audio is not.
    Settings().gbEnEncodeMode = 0;
    // With encoding off the "main" target is dropped without any reply, neither an acknowledgement
    // nor an error, so the empty reply list is the whole check.
    Command("setVencMuticast", "{\"name\":\"main\",\"mcast_port\":1}");
    EXPECT_TRUE(Replies().empty());
    Cfg().SetConfig(SC::kAu_McastIp, "239.0.0.9");
    Cfg().SetConfig(SC::kAu_McastPort, 6000);
    Command("setVencMuticast", "{\"name\":\"audio\",\"mcast_enable\":0}");
    ExpectAck("setVencMuticast");
    MCAST_STREAM_PARAM_S au = hm.GetVencMcastStreamParam(VENC_MULTICAST_AUDIO);
    EXPECT_FALSE(au.bEnable);
    EXPECT_STREQ(au.szIpAddr, "239.0.0.9");
    EXPECT_EQ(au.u32Port, 6000u);
    EXPECT_EQ(Setting(SC::kAu_McastEnable), "0");

    Settings().gbEnEncodeMode = 1;
    // The stored switch is 3 to show that a nonzero value counts as on: the record gets true and
    // the mirrored setting gets "1", not "3".
    Cfg().SetConfig(SC::kChn0_Snap_McastEnable, 3);
    Cfg().SetConfig(SC::kChn0_Snap_McastPort, 7000);
    // The text has 30 characters and the record keeps the first 23 and a terminator, while the
    // setting keeps all 30. A copy without the cut or the terminator would fail the comparison
    // below.
    const std::string ip30 = "239.100.100.100.100.100.100.12";
    Command("setVencMuticast", "{\"name\":\"snapshot\",\"mcast_ip\":\"" + ip30 + "\"}");
    ExpectAck("setVencMuticast");
    MCAST_STREAM_PARAM_S snap = hm.GetVencMcastStreamParam(VENC_MULTICAST_JPEG);
    EXPECT_TRUE(snap.bEnable);
    EXPECT_EQ(std::string(snap.szIpAddr), ip30.substr(0, 23));
    EXPECT_EQ(snap.u32Port, 7000u);
    EXPECT_EQ(snap.u32FrmRate, 0u);
    EXPECT_EQ(Setting(SC::kChn0_Snap_McastIp), ip30);
    EXPECT_EQ(Setting(SC::kUVC_SnapMcastEnable), "1");
    EXPECT_EQ(Setting(SC::kUVC_SnapMcastPort), "7000");

    // "snap" and "snapshot" name the same target, as both change the JPEG record. The frequency
    // has to arrive in three places: the global, the record and the mirrored setting.
    Command("setVencMuticast", "{\"name\":\"snap\",\"mcast_freq\":12}");
    EXPECT_EQ(Settings().gEnCodeSnapFreq, 12);
    EXPECT_EQ(hm.GetVencMcastStreamParam(VENC_MULTICAST_JPEG).u32FrmRate, 12u);
    EXPECT_EQ(Setting(SC::kUVC_SnapFrmRate), "12");
    Settings().gbEnEncodeMode = 0;
}

// ---- output snapshot ----

TEST_F(CommandTest, SnapshotSettingsAndRebuild) {
    HimppMaster& hm = BringUpMedia();
    // The server address is given while snapshots are off. The command that turns them on does not
    // repeat it, so the address found in the globals later shows that it was kept from here.
    Command("setSnap", "{\"enable\":false,\"frame_rate\":61,\"snap_pic_quality\":99,\"snap_packet_interval\":-1,"
                       "\"server_ip\":\"10.77.0.9\",\"server_port\":5000}");
    ExpectError("setSnap");  // the rate and the interval are refused, the other members taken
    EXPECT_EQ(Setting(SC::kSnapFrmRate), "60");
    EXPECT_EQ(Setting(SC::kSnapQuality), "99");
    EXPECT_EQ(Setting(SC::kSnapEnable), "0");
    EXPECT_TRUE(Contains(Log(), "set snap->packet_interval set failed"));
    EXPECT_TRUE(Exists("/data/software.ini"));

    // Enabled without "type": a JPEG encoder on channel 4, the thread started.
    Cfg().SetConfig(SC::kSnapType, "MJPEG");
    // Forgets the calls of the bring-up and of the first command, so the encoder creation found
    // below can only come from the command that enables snapshots.
    mpp::sim::ClearCalls();
    Command("setSnap", "{\"enable\":true,\"snap_pic_width\":640,\"snap_pic_height\":360}");
    ExpectAck("setSnap");
    EXPECT_STREQ(Snapshot().gSnapSvrIp, "10.77.0.9");
    EXPECT_EQ(Snapshot().gSnapSvrPort, 5000);
    // The flag belongs to a thread that starts in its own time, so it is waited for. After the
    // disable below it is read at once: by the time that command returns, the flag must be 0.
    EXPECT_TRUE(avtest::WaitFor([] { return Snapshot().gbSnapRun != 0; }));
    bool created = false;
    // Other channels may be created as well, so the loop looks for at least one creation of
    // channel 4 and does not rely on its place or on the number of calls.
    for (const auto& args : CallArgs("HI_MPI_VENC_CreateChn")) created = created || (!args.empty() && args[0] == 4);
    EXPECT_TRUE(created);
    Command("setSnap", "{\"enable\":false}");
    ExpectAck("setSnap");
    EXPECT_EQ(Snapshot().gbSnapRun, 0);
    (void)hm;
}

// ---- output and display ----

TEST_F(CommandTest, OutputSettingsAreStoredForTheNextStart) {
    // A hact of 0 is passed over, not refused: the old value stays and the command is still
    // acknowledged, while htotal in the same command is stored.
    const std::string hact = Setting(SC::kVoHact);
    Command("setVo", "{\"intfsync\":\"3840X2160_60\",\"hact\":0,\"htotal\":2200,\"force_output\":true,"
                     "\"max_vo_chn\":4}");
    ExpectAck("setVo");
    EXPECT_EQ(Setting(SC::kVoHact), hact);
    EXPECT_EQ(Setting(SC::kVoHtotal), "2200");
    EXPECT_EQ(Setting(SC::kForceOutput), "1");
    EXPECT_EQ(Setting(SC::kVoIntfSync), "3840X2160_60");
    std::string ini = avtest::ReadFile("/data/software.ini");
    EXPECT_TRUE(Contains(ini, "kVoIntfSync=1080P60\n")) << ini;
    EXPECT_TRUE(Contains(ini, "kVoChnMax=1\n"));
}

TEST_F(CommandTest, WhiteBalanceChangesOnlyValidComponents) {
    BringUpMedia();
    VO_CSC_S before;
    // Fatal, because without this read the comparisons below would use an unset structure. The
    // values are compared with what the layer had before, so the case does not depend on its start
    // values.
    ASSERT_EQ(HI_MPI_VO_GetVideoLayerCSC(0, &before), 0);
    Command("setWhiteBalance", "{\"luma\":70,\"hue\":150,\"contrast\":\"x\"}");
    ExpectError("setWhiteBalance");  // the contrast is refused, the others taken
    VO_CSC_S after;
    ASSERT_EQ(HI_MPI_VO_GetVideoLayerCSC(0, &after), 0);
    EXPECT_EQ(after.u32Luma, 70u);
    EXPECT_EQ(after.u32Hue, before.u32Hue);
    EXPECT_EQ(after.u32Contrast, before.u32Contrast);
    EXPECT_EQ(after.u32Satuature, before.u32Satuature);
    EXPECT_EQ(Setting(SC::kLuma), "70");
    // The store and the layer are checked apart because they part ways for the hue: the setting
    // holds the 150 that was sent, while the layer above kept its earlier hue.
    EXPECT_EQ(Setting(SC::kHue), "150");
}

TEST_F(CommandTest, SubtitleSettingsAndDisplayFlags) {
    // A colour needs its leading "#", which is stored as "0x": "#a0b0c0" becomes "0xa0b0c0", and
    // the same digits without it are refused. Numbers pass both as a text ("32") and as a number
    // (12), but transparent does not take a 1. One refused member makes the reply an error, yet
    // the good ones are still stored.
    Command("setSubtitleOSD", "{\"videowall_id\":\"3\",\"background_color\":\"#a0b0c0\",\"font_color\":\"a0b0c0\","
                              "\"transparent\":1,\"text\":\"hello\",\"pos_x\":12,\"font_size\":\"32\"}");
    ExpectError("setSubtitleOSD");
    EXPECT_EQ(Setting(SC::kVideoWallID), "3");
    EXPECT_EQ(Setting(SC::kOsdBGColor), "0xa0b0c0");
    EXPECT_EQ(Setting(SC::kOsdFontColor), "0x000000");
    EXPECT_EQ(Setting(SC::kOsdText), "hello");
    EXPECT_EQ(Setting(SC::kOsdPosX), "12");
    EXPECT_EQ(Setting(SC::kOsdFontSize), "32");
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "setSubtitleOSD->font_color Invalid format"));
    EXPECT_TRUE(Contains(log, "set setSubtitleOSD->transparent Invalid format"));

    Cmd().b_wnd_changed_ = false;
    // enable wants true or false, so the 1 is refused, while move and text_x_start in the same
    // command are still stored.
    Command("ctrlSubtitleOSD", "{\"enable\":1,\"move\":true,\"text_x_start\":5}");
    ExpectError("ctrlSubtitleOSD");
    EXPECT_TRUE(Contains(Log(), "set ctrlSubtitleOSD->enable Invalid format"));
    EXPECT_EQ(Setting(SC::kOsdMoveEnable), "1");
    EXPECT_EQ(Setting(SC::kOsdTextXstart), "5");
    EXPECT_FALSE(Cmd().b_wnd_changed_);  // the title OSD is off
    EXPECT_FALSE(Cmd().b_display_start_);
    Cfg().SetConfig(SC::kEnTitleOSD, "1");
    // With the title OSD switched on in the settings, an accepted enable raises both flags, the
    // one for the changed window and the one for the display start.
    Command("ctrlSubtitleOSD", "{\"enable\":true}");
    EXPECT_TRUE(Cmd().b_wnd_changed_);
    EXPECT_TRUE(Cmd().b_display_start_);
    EXPECT_EQ(Setting(SC::kOsdEnable), "1");
}

TEST_F(CommandTest, BaseMapSettingsAndRedraw) {
    const std::string w = Setting(SC::kPictureSize_w);
    Display().isUpdateBasemap = false;
    Cmd().b_wnd_changed_ = false;
    // Lists are taken element by element in the order x, y, w, h. The "w" at index 2 leaves the
    // stored width alone, while 10 and 1080 beside it are stored. Of the six crop numbers the
    // fourth is the height.
    Command("setBaseMap", "{\"model\":\"video\",\"background_colour\":\"#123456\",\"picture_path\":\"/data/a.jpg\","
                          "\"picture_size\":[0,10,\"w\",1080],\"picture_crop\":[1,2,3,4,5,6]}");
    ExpectError("setBaseMap");
    // The redraw is requested although the command is answered with an error, because the accepted
    // members already changed the picture.
    EXPECT_TRUE(Display().isUpdateBasemap);
    EXPECT_TRUE(Cmd().b_wnd_changed_);
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "setBaseMap->model Invalid format"));
    EXPECT_TRUE(Contains(log, "setBaseMap->picture_size[i:2] Invalid format"));
    EXPECT_EQ(Setting(SC::kBaseMapModel), "pure");
    EXPECT_EQ(Setting(SC::kBackgroundColour), "0x123456");
    EXPECT_EQ(Setting(SC::kPicturePath), "/data/a.jpg");
    EXPECT_EQ(Setting(SC::kPictureSize_y), "10");
    EXPECT_EQ(Setting(SC::kPictureSize_w), w);
    EXPECT_EQ(Setting(SC::kPictureSize_h), "1080");
    EXPECT_EQ(Setting(SC::kPictureCrop_h), "4");
    EXPECT_EQ(Setting(SC::kVideoWallID), "0");
}

// ---- audio settings ----

TEST_F(CommandTest, AudioSettingsRangesAndDevices) {
    HimppMaster& hm = BringUpMedia();
    // Both values lie one step outside their range: 7 is above the highest volume of 6, and -1 is
    // below the lowest delay of 0.
    Command("setAudio", "{\"volume\":7,\"delay\":-1}");
    ExpectError("setAudio");
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "audio volume Invalid params.Volume:[-121, 6]"));
    EXPECT_TRUE(Contains(log, "audio delay Invalid params.Delay:[0, 250]"));
    EXPECT_EQ(Setting(SC::kAoVolume), "-10");

    Command("setAudio", "{\"volume\":-121,\"delay\":5000,\"out_mode\":\"3.5mm\",\"en_adjust\":true}");
    ExpectAck("setAudio");
    EXPECT_EQ(Setting(SC::kAoVolume), "-121");
    EXPECT_EQ(Setting(SC::kAoDelay), "5000");
    // The limit of 250 is counted in frames, not in the unit of the command. Twenty units make one
    // frame, rounded down: 5000 gives 250, and 59 further down gives 2. The setting keeps the
    // number as it was sent.
    EXPECT_EQ(Audio().gAoDelayFrm, 250);
    EXPECT_EQ(Setting(SC::kAoDev), "3.5mm");
    EXPECT_EQ(hm.CurrentAoDev(), AUDIO_DEV_35MM);
    EXPECT_EQ(Audio().gAoDev, hm.AoDevUser());
    EXPECT_EQ(Settings().gbAoEnAdjust, 1);
    // The names of out_mode are not device names: "3.5mm" selects AUDIO_DEV_35MM, while "speaker"
    // selects AUDIO_DEV_HDMI.
    Command("setAudio", "{\"delay\":59,\"out_mode\":\"speaker\"}");
    EXPECT_EQ(Audio().gAoDelayFrm, 2);
    EXPECT_EQ(Setting(SC::kAoDev), "speaker");
    EXPECT_EQ(hm.CurrentAoDev(), AUDIO_DEV_HDMI);

    // Cleared so that exactly two calls are left, one for each command. In each of them position 1
    // is the mute flag and position 2 shows whether a fade was passed.
    mpp::sim::ClearCalls();
    Command("setAudio", "{\"mute\":true}");
    Command("setAudio", "{\"mute\":false}");
    std::vector<std::vector<int64_t>> mute = CallArgs("HI_MPI_AO_SetMute");
    ASSERT_EQ(mute.size(), 2u);
    EXPECT_EQ(mute[0][1], 1);  // muted at once
    EXPECT_NE(mute[0][2], 1);  // no fade
    EXPECT_EQ(mute[1][1], 0);  // unmuted with a fade
    EXPECT_EQ(mute[1][2], 1);
    EXPECT_EQ(Setting(SC::kAudioMute), "0");
}

TEST_F(CommandTest, HdmiAudioTestRunsOnce) {
    BringUpMedia();
    // Stopping when no test runs must do nothing.
    Command("setHdmiAoTest", "{\"enable\":false}");
    EXPECT_FALSE(Cmd().AudioTestRunning());
    // Taken before the start, because the event may arrive while the command is still running. A
    // count read afterwards could already include it, and the wait below would then never end in
    // success.
    const uint64_t events = mpp::sim::HdmiEventCount();
    Command("setHdmiAoTest", "{\"enable\":true}");
    ASSERT_TRUE(Cmd().AudioTestRunning());
    // The output set up again reports its sink's hot plug from the event
    // thread, whose handler starts the output once more: that start is
    // this test's, not a second one.
    ASSERT_TRUE(avtest::WaitFor([events] { return mpp::sim::HdmiEventCount() > events; }));
    mpp::sim::ClearCalls();
    Command("setHdmiAoTest", "{\"enable\":true}");
    EXPECT_TRUE(mpp::sim::CallsNamed("HI_MPI_HDMI_Start").empty());  // no second test
    // The stop joins the test thread before it returns, so the running flag can be read without a
    // wait.
    Command("setHdmiAoTest", "{\"enable\":false}");
    EXPECT_FALSE(Cmd().AudioTestRunning());
    EXPECT_TRUE(Contains(Log(), "HDMI Ao Test thread join succeed!"));
    EXPECT_TRUE(Replies().empty());
}

// ---- network and basic configuration ----

TEST_F(CommandTest, NetworkSettingsAndLinkSpeed) {
    const std::string eth0 = Setting(SC::kEth0Ip);
    // Each interface in the list stands on its own, so the bad entries do not undo eth1. The
    // nameless entry must not fall to a default interface, which is why eth0 is compared with its
    // earlier address. The accepted speed also runs a board tool.
    Command("setNet", "[{\"name\":\"eth1\",\"ip\":\"10.1.2.3\",\"mask\":5,\"speed\":100},{\"name\":\"eth2\"},"
                      "{\"ip\":\"1.1.1.1\"}]");
    ExpectError("setNet");  // eth2 and the nameless interface are refused, eth1 taken
    EXPECT_EQ(Setting(SC::kEth1Ip), "10.1.2.3");
    EXPECT_EQ(Setting(SC::kEth0Ip), eth0);
    EXPECT_TRUE(Contains(avtest::BoardToolCalls(), "ethtool -s eth1 autoneg off speed 100\n"));
    EXPECT_TRUE(Contains(avtest::ReadFile("/data/net.ini"), "kEth1Ip=10.1.2.3\n"));
    EXPECT_TRUE(Exists("/data/software.ini"));

    Log();
    Command("setNet", "{\"name\":\"eth0\",\"ip\":\"10.9.9.9\"}");  // an object, not a list of interfaces
    ExpectError("setNet");
    EXPECT_TRUE(Contains(Log(), "set net->Value Invalid format"));
    EXPECT_EQ(Setting(SC::kEth0Ip), eth0);
}

TEST_F(CommandTest, BasicConfigSwitchesNameAndBottomPicture) {
    Command("setBasicConfig", "{\"node_name\":\"wall-3\"}");
    ExpectAck("setBasicConfig");
    EXPECT_EQ(avtest::ReadFile("/data/node_name"), "wall-3\n");
    EXPECT_EQ(Setting(SC::kNodeName), "wall-3");
    EXPECT_TRUE(Exists("/data/net.ini"));
    // The name belongs to the network settings, so only net.ini is written. This is checked before
    // the other commands of the case have had a chance to write software.ini.
    EXPECT_FALSE(Exists("/data/software.ini"));

    // A true or false does not suit media_save, while locked, which takes one below, is given a
    // text here. Both are refused, and lighten_screen between them still takes effect.
    Command("setBasicConfig", "{\"media_save\":false,\"lighten_screen\":true,\"locked\":\"yes\"}");
    ExpectError("setBasicConfig");
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "sys->media_save Invalid format"));
    EXPECT_TRUE(Contains(log, "sys->locked Invalid format"));
    EXPECT_TRUE(Pipeline().gbBk_on);

    // The lock is set although the picture in the same command is missing. The unlock that follows
    // is sent while the lock is at 120, so it has to get through the lock.
    Command("setBasicConfig", "{\"locked\":true,\"bottom_pic\":\"/data/none.jpg\"}");
    ExpectError("setBasicConfig");
    EXPECT_EQ(Pipeline().gCmdLock, 120);
    EXPECT_TRUE(Contains(Log(), "/data/none.jpg is not found!"));
    Command("setBasicConfig", "{\"locked\":false}");
    EXPECT_EQ(Pipeline().gCmdLock, 0);
    ExpectAck("setBasicConfig");

    Command("setHardwareName", "{\"hardware_name\":\"decoder 7\"}");
    ExpectAck("setHardwareName");
    EXPECT_EQ(avtest::ReadFile("/version/hardware_name"), "decoder 7\n");
}

// ---- advanced configuration ----

struct AdvancedCase {
    const char* name;
    const char* value;
    // The setting that is read back. It need not be the one the member is named after: a subtitle
    // height is also checked by the greatest width that follows from it.
    int id;
    const char* stored;  // the expected setting ("" : the default stays)
    // Tells a refusal from a value that is passed over. A negative sync_compensation keeps its
    // default and is still acknowledged, so it has an empty `stored` and false here; a height of
    // 299 keeps its default and is answered with an error.
    bool refused = false;  // answered with the error reply
};
// GoogleTest finds this by the namespace of the argument type and uses it in failure messages.
// Without it a failed case would print the bytes of the structure instead of its name.
void PrintTo(const AdvancedCase& c, std::ostream* os) { *os << c.name; }

class AdvancedTest : public CommandTest, public ::testing::WithParamInterface<AdvancedCase> {};

// The output is 1280 by 720 for every row, which the KVM row relies on: the switch is stored as
// "0" at this size, while the next test turns it on at 1920 by 1080. The old setting is read
// before the command because rows with an empty `stored` expect it back.
TEST_P(AdvancedTest, MemberIsStoredAsTheRuleSays) {
    const AdvancedCase& c = GetParam();
    Pipeline().gVoSize = hiSIZE_S{1280, 720};
    const std::string before = Setting(c.id);
    Command("setAdvancedConfig", c.value);
    if (c.refused)
        ExpectError("setAdvancedConfig");
    else
        ExpectAck("setAdvancedConfig");
    EXPECT_EQ(Setting(c.id), c.stored[0] ? std::string(c.stored) : before);
}

// The subtitle rows share a limit of about six million pixels: height 1080 allows a width of 5552
// (5,996,160 pixels) and height 300 allows 20000 (exactly 6,000,000). A height of 1083 is stored
// as 1080, and 299 is refused. The last argument names each case after its row, so row names must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, AdvancedTest,
    ::testing::Values(
        AdvancedCase{"SyncCompensation", "{\"sync_compensation\":7}", SC::kSysSyncCompensation, "7"},
        AdvancedCase{"NegativeSyncCompensation", "{\"sync_compensation\":-5}", SC::kSysSyncCompensation, ""},
        AdvancedCase{"NegativeEdid", "{\"edid\":-1}", SC::kEdid, ""},
        AdvancedCase{"Encode", "{\"en_encode\":true}", SC::kEnEncode, "1"},
        AdvancedCase{"KvmOsdOnSmallOutput", "{\"en_kvm_osd\":true}", SC::kEnKvmOSD, "0"},
        AdvancedCase{"SubtitleHeight1080", "{\"subtitle_max_height\":1080}", SC::kOsdMaxWidth, "5552"},
        AdvancedCase{"SubtitleHeight1081", "{\"subtitle_max_height\":1083}", SC::kOsdMaxHeight, "1080"},
        AdvancedCase{"SubtitleHeight300", "{\"subtitle_max_height\":300}", SC::kOsdMaxWidth, "20000"},
        AdvancedCase{"SubtitleHeight299", "{\"subtitle_max_height\":299}", SC::kOsdMaxHeight, "", true},
        AdvancedCase{"SubtitleHeight0", "{\"subtitle_max_height\":0}", SC::kOsdMaxHeight, "", true},
        AdvancedCase{"Protocol", "{\"media_ctrl_protocol\":\"PELOX\"}", SC::kMCtrlProtocol, "pelox"},
        AdvancedCase{"ProtocolUnknown", "{\"media_ctrl_protocol\":\"xml\"}", SC::kMCtrlProtocol, "", true},
        AdvancedCase{"NoSignalColour", "{\"nosignal_color\":\"#00ff00\"}", SC::kNoSignalColor, "0x00ff00"},
        AdvancedCase{"NoSignalColourWithoutHash", "{\"nosignal_color\":\"00ff00\"}", SC::kNoSignalColor, "", true},
        AdvancedCase{"NoInputColourTooLong", "{\"noinput_color\":\"#123456789\"}", SC::kNoInputColor, "", true},
        AdvancedCase{"RtspEncrypt2", "{\"rtsp_encrypt\":2}", SC::kRtspPWEnable, "0"},
        AdvancedCase{"RtspPassword", "{\"rtsp_passwd\":\"QUJD\"}", SC::kRtspPasswd, "QUJD"},
        AdvancedCase{"EthUser", "{\"eth_user\":\"eth1\"}", SC::kSysEthUser, "eth1"},
        AdvancedCase{"Rotate", "{\"video_rotate\":-90}", SC::kSysRotate, "-90"},
        AdvancedCase{"Background", "{\"background_color\":\"#zz\"}", SC::kVoBackGround, "#zz"}),
    [](const ::testing::TestParamInfo<AdvancedCase>& info) { return info.param.name; });

TEST_F(CommandTest, AdvancedConfigGlobalsRegisterAndTools) {
    Pipeline().gVoSize = hiSIZE_S{1920, 1080};
    // The upper bits hold a pattern so that a write of the whole register would show. Only the low
    // 13 bits may change: 0xABCDE123 with 850 (0x352) becomes 0xABCDE352.
    board::WriteRegister(0x1302C01C, 0xABCDE123);
    // Starts as off, so that the 2 below is a change from off to on and gets stored.
    Extender().gEnableSdvoe = false;
    Extender().ast_server_port = 0;
    Command("setAdvancedConfig", "{\"en_kvm_osd\":true,\"vo_tth\":850,\"en_sdvoe\":2,\"osd_debug\":3,"
                                 "\"server_port\":24,\"igmp_send_interval\":9,\"sync_compensation\":4}");
    ExpectAck("setAdvancedConfig");
    EXPECT_EQ(Settings().gbEnKvmMode, 1);
    EXPECT_EQ(board::ReadRegister(0x1302C01C), (0xABCDE123u & ~0x1FFFu) | 850u);
    EXPECT_EQ(Setting(SC::kVoTth), "850");
    // The values sit at the edges of the field: -1 is below it, 8192 is one more than 13 bits can
    // hold, and 4294967296 would turn into 0 if it were cut to 32 bits. Each must give exactly one
    // error reply and leave the register and the setting alone.
    for (const char* bad : {"-1", "8192", "4294967296"}) {  // the 13-bit field only, the other bits stay
        Command("setAdvancedConfig", std::string("{\"vo_tth\":") + bad + "}");
        EXPECT_EQ(Replies(), std::vector<std::string>{avtest::ErrorOf("setAdvancedConfig", 12)}) << bad;
        EXPECT_EQ(board::ReadRegister(0x1302C01C), (0xABCDE123u & ~0x1FFFu) | 850u) << bad;
        EXPECT_EQ(Setting(SC::kVoTth), "850") << bad;
    }
    EXPECT_TRUE(Extender().gEnableSdvoe);
    EXPECT_EQ(Setting(SC::kSdvoeEnable), "2");
    EXPECT_EQ(Pipeline().gDebugLevel, 3);
    EXPECT_EQ(Extender().ast_server_port, 24);
    EXPECT_EQ(Settings().gIgmpSendINVL, 9);
    EXPECT_EQ(Settings().gSyncCompensation, 4);
    Command("setAdvancedConfig", "{\"en_sdvoe\":5,\"tftpd\":true}");
    EXPECT_EQ(Setting(SC::kSdvoeEnable), "2");  // its truth did not change
    Command("setAdvancedConfig", "{\"tftpd\":false,\"safe_restart\":false}");
    // The TFTP server runs in the background: its call shows when it has started.
    const std::string tftpd = "udpsvd -vE 0 69 tftpd -c " + CurrentDir() + "\n";
    EXPECT_TRUE(avtest::WaitFor([&] { return Contains(avtest::BoardToolCalls(), tftpd); }));
    std::string tools = avtest::BoardToolCalls();
    EXPECT_TRUE(Contains(tools, "killall -9 udpsvd\n")) << tools;
    EXPECT_TRUE(Contains(Log(), "set sys->safe_restart Invalid format"));
    // One reply for each of the two commands after the loop, whose own replies were already taken
    // inside it.
    EXPECT_EQ(Replies().size(), 2u);
    EXPECT_FALSE(Cmd().b_quit_);
}

TEST_F(CommandTest, SafeRestartEndsTheMessage) {
    Command("setSignalList", "[" + std::string("{\"id\":2,\"url\":\"pte://a\",\"protocol\":\"pte\"}") + "]");
    Settings().gbIgmpReply = 0;
    // Members take effect in the order they are written. igmp_reply comes before the restart and
    // is applied; tftpd comes after it and must not start. The message ends there, with no reply
    // and no software.ini written.
    Command("setAdvancedConfig", "{\"igmp_reply\":true,\"safe_restart\":true,\"tftpd\":true}");
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(Cmd().b_quit_);
    EXPECT_EQ(Settings().gbIgmpReply, 1);
    EXPECT_EQ(Setting(SC::kIgmpReply), "1");
    EXPECT_FALSE(Exists("/data/software.ini"));
    EXPECT_FALSE(Contains(avtest::BoardToolCalls(), "udpsvd"));
    // The restart closes the signal but keeps its entry, so the map still has one element and its
    // url is empty. The size check is fatal because the next line reads the first element.
    ASSERT_EQ(Cmd().Signals().size(), 1u);
    EXPECT_EQ(Cmd().Signals().begin()->second->m_url, "");

    Command("setAdvancedConfig", "{\"force_restart\":true,\"rtsp_user\":\"x\",\"mlt_ttl\":4}");
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(Contains(avtest::BoardToolCalls(), "reboot -f\n"));
    EXPECT_EQ(Setting(SC::kSysTTL), "1");  // after the reboot request nothing more is handled
}

// ---- frame-sync role ----

TEST_F(CommandTest, PacerRoleStopsPacerOnlyOnChange) {
    // Counts the stops in the tool log of the whole case, so the numbers below add up: a count
    // that stays at 1 means the latest command stopped nothing.
    auto killed = [] {
        std::string calls = avtest::BoardToolCalls();
        size_t n = 0;
        for (size_t p = calls.find("killall pacer\n"); p != std::string::npos; p = calls.find("killall pacer\n", p + 1))
            ++n;
        return n;
    };
    // Set to true so that the change to "slave" can be seen. That first command clears the flag
    // without stopping pacer.
    Pipeline().gb_master = true;
    Command("setPacer", "{\"module\":\"slave\",\"rate\":512}");
    ExpectAck("setPacer");
    EXPECT_EQ(killed(), 0u);
    EXPECT_FALSE(Pipeline().gb_master);
    EXPECT_TRUE(Exists("/data/software.ini"));

    Command("setPacer", "{\"module\":\"master\"}");
    EXPECT_EQ(killed(), 1u);
    EXPECT_TRUE(Pipeline().gb_master);
    EXPECT_EQ(Setting(SC::kTickModule), "master");

    // Each number is just outside its range or well beyond it, and the last command below sends
    // the nearest accepted ones: offset -900 against -899, master_delay -2 against -1. All five
    // members are refused, so nothing is stopped and the port stays at -1.
    Command("setPacer", "{\"rate\":0,\"offset\":-900,\"master_delay\":-2,\"module\":\"boss\",\"master_port\":70000}");
    EXPECT_EQ(killed(), 1u);
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "pacer->rate Invalid format"));
    EXPECT_TRUE(Contains(log, "pacer->offset Invalid format"));
    EXPECT_TRUE(Contains(log, "pacer->master_delay Invalid format"));
    EXPECT_TRUE(Contains(log, "pacer->module Invalid format"));
    EXPECT_TRUE(Contains(log, "pacer->master_port Invalid format"));
    EXPECT_EQ(Setting(SC::kTickServerPort), "-1");
    Command("setPacer", "{\"rate\":1023,\"offset\":-899,\"master_delay\":-1,\"auto\":true,\"master_port\":65535}");
    // This command carries no module, yet pacer is stopped a second time, so a new role is not the
    // only thing that stops it.
    EXPECT_EQ(killed(), 2u);
    EXPECT_EQ(Setting(SC::kTickRate), "1023");
    EXPECT_EQ(Setting(SC::kTickOffset), "-899");
    EXPECT_EQ(Setting(SC::kTickMDelay), "-1");
    EXPECT_EQ(Setting(SC::kTickAuto), "1");
    EXPECT_EQ(Setting(SC::kTickServerPort), "65535");
    // The three commands since the first acknowledgement, one reply each, including the one whose
    // members were all refused.
    EXPECT_EQ(Replies().size(), 3u);
}

}  // namespace
