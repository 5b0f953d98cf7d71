// Windows taken off the wall, by every path that removes them: the JSON
// media commands, the Pelox window and scene commands, and the console's
// wall page. The node runs as on the board: the control receive thread
// takes the commands from the control queue (the console's lines as they
// arrive on the control group), the display thread composes decoded
// pictures of two channels into the output, and the output device's
// picture is read back through its PNG dump. After a removal the removed
// window's rectangle shows the background and the window that stays still
// shows its picture.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avnode_program.h"
#include "board_sim.h"
#include "commandmap.h"
#include "commandmap_pelox.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "himpp_master.h"
#include "kvm.h"
#include "kvm_group_member.h"
#include "kvm_internal.h"
#include "kvm_test_util.h"
#include "main_msg.h"
#include "mpp_sim.h"
#include "node_test_util.h"
#include "recv_message.h"
#include "singleton.h"
#include "slow_machine.h"
#include "udpsocket.h"

namespace {

struct Rgb {
    int r = -1, g = -1, b = -1;
    bool ok() const { return r >= 0; }
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
    bool Near(const Rgb& o) const { return std::abs(r - o.r) <= 2 && std::abs(g - o.g) <= 2 && std::abs(b - o.b) <= 2; }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Window A on the left half of the top, window B on the right half; the
// bottom half is never covered.
constexpr hiRECT_S kRectA{0, 0, 960, 540};
constexpr hiRECT_S kRectB{960, 0, 960, 540};
constexpr hiRECT_S kUncovered{0, 600, 1920, 480};

struct Picture {
    std::vector<uint8_t> rgb;
    uint32_t w = 0, h = 0;
    Rgb At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // The colour all over a rectangle (its centre and four points 16 pixels
    // inside its corners), none when they differ.
    Rgb Over(const hiRECT_S& r) const {
        const int x0 = r.s32X + 16, y0 = r.s32Y + 16;
        const int x1 = r.s32X + static_cast<int>(r.u32Width) - 17, y1 = r.s32Y + static_cast<int>(r.u32Height) - 17;
        const Rgb c = At((x0 + x1) / 2, (y0 + y1) / 2);
        for (const Rgb& p : {At(x0, y0), At(x1, y0), At(x0, y1), At(x1, y1)})
            if (!p.Near(c)) return Rgb();
        return c;
    }
};

bool ReadPng(const std::string& path, Picture& p) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    p.w = img.width;
    p.h = img.height;
    const bool ok = png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

std::string Json(const std::string& function, const std::string& value, const std::string& params = "") {
    return "{\"Type\":\"Video\",\"Function\":\"" + function + "\"" +
           (params.empty() ? "" : ",\"Params\":" + params) + ",\"Value\":" + value + "}";
}

std::string JsonWindow(int signal, int vochn, const hiRECT_S& r) {
    return "{\"signal_id\":" + std::to_string(signal) + ",\"vochn\":" + std::to_string(vochn) +
           ",\"size\":{\"x\":" + std::to_string(r.s32X) + ",\"y\":" + std::to_string(r.s32Y) +
           ",\"w\":" + std::to_string(r.u32Width) + ",\"h\":" + std::to_string(r.u32Height) +
           ",\"pri\":" + std::to_string(vochn) + "},\"crop\":{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080}}";
}

const std::string kJsonSignals = Json("setSignalList",
                                      "[{\"id\":0,\"url\":\"pte://a\",\"protocol\":\"pte\"},"
                                      "{\"id\":1,\"url\":\"pte://b\",\"protocol\":\"pte\"}]");
const std::string kJsonA = JsonWindow(0, 0, kRectA);
const std::string kJsonB = JsonWindow(1, 1, kRectB);
const std::string kClear = "{\"clear\":true}";
const std::string kJsonBoth = Json("setWindowList", "[" + kJsonA + "," + kJsonB + "]", kClear);

// Pelox windows of wall 7 (one node of 1920 x 1080): source, url, rectangle.
const std::string kPeloxA = "10.77.0.50-0,udp://239.77.0.1:5000,0,0,960,540";
const std::string kPeloxB = "10.77.0.51-0,udp://239.77.0.2:5000,960,0,960,540";

const std::string kNoAutoSave =
    "{\"Type\":\"System\",\"Function\":\"setBasicConfig\",\"Value\":{\"meidaconfig_autosave\":false}}";
const std::string kSaveNow = "{\"Type\":\"System\",\"Function\":\"setBasicConfig\",\"Value\":{\"media_save\":true}}";
const std::string kReload = "{\"Type\":\"System\",\"Function\":\"setAdvancedConfig\",\"Value\":{\"reload\":true}}";

const std::string kLogCmd = "{\"Type\":\"Config\",\"Function\":\"setLogConfig\",\"Value\":{\"set_lvl\":\"v\"}}";
const std::string kLogAck = "{\"Type\":\"ACK\",\"Function\":\"setLogConfig\",\"Value\":0}";

}  // namespace

class WallRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wall-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        setenv("NODE_MPP_VO_DUMP", dir_.c_str(), 1);
    }

    // The node up with the control protocol given (0 JSON, 1 Pelox): media
    // platform, display thread, control receive thread, and two decoder
    // channels delivering pictures (0 red, 1 blue).
    void Start(int protocol) {
        // The media master first, as at start-up: the command maps' sources
        // use it while they are destroyed at exit.
        master_ = Singleton<HimppMaster>::getInstance();
        Settings().gMCtrllProtocol = protocol;
        Singleton<CommandMap>::getInstance();
        Singleton<CommandMap_Pelox>::getInstance();
        mpp::sim::Reset();
        PlatformState() = {};
        Settings().gVdecChnMax = 4;
        Settings().gOsdMaxWidth = 2048;
        Settings().gOsdMaxHeight = 300;
        Settings().gbEnKvmMode = 0;
        Display().is_finishthd = 0;
        master_->SetHardwareInfo("BRD-40");
        unsigned rate = 0;
        master_->InitHimpp(&Pipeline().gVoSize, &rate, VO_OUTPUT_1080P60, hiSIZE_S{1920, 1080}, Settings().gVdecChnMax, 42, 1);
        ASSERT_EQ(master_->AllModuleInit(static_cast<AIO_MODE_E>(6), static_cast<AIO_MODE_E>(6),
                                         AUDIO_SAMPLE_RATE_48000, VIDEO_MODE_FRAME, ROTATE_NONE, OUTPUT_MODEL_HDMI,
                                         HI_HDMI_VIDEO_MODE_RGB444, 0x000000, 0x006020),
                  0);
        memset(Display().vpss_attach_pool, 0xFF, sizeof Display().vpss_attach_pool);
        // The output and the display compose on the processor here: the
        // board clock runs at a quarter of real time.
        board::SetSpeed(0.25);
        display_ = std::thread([] { LowLatencyShowRun(); });
        control_ = std::thread(recvMessageProc, nullptr);
        feeder_ = std::thread([this] {
            const mpp::sim::Yuv colours[2] = {{81, 90, 240}, {41, 240, 110}};
            for (uint64_t i = 0; !stop_; ++i) {
                for (int ch = 0; ch < 2; ++ch)
                    mpp::sim::VdecPutPicture(ch, 320, 180, i % 60, [&](VIDEO_FRAME_INFO_S& f) {
                        mpp::sim::Paint(f, 0, 0, f.stVFrame.u32Width, f.stVFrame.u32Height, colours[ch]);
                    });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        started_ = true;
    }

    void TearDown() override {
        if (!started_) return;
        stop_ = true;
        feeder_.join();
        l_recvrunning = false;
        Put("");  // wakes the control thread from its wait
        control_.join();
        l_recvrunning = true;
        Display().is_finishthd = 1;
        display_.join();
        // The detached distribution threads notice the flag within a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        Singleton<CommandMap>::getInstance()->ReleaseSignals();
        master_->Destroy();
        board::SetSpeed(1);
    }

    // One control text into the control queue, as the front-end puts it,
    // with the reply peer as its sender.
    void Put(const std::string& text) {
        std::vector<char> storage(sizeof(MAIN_MSG_S) + 1, 0);
        MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(storage.data());
        ASSERT_LT(text.size(), kMainMsgBodyMax - kMainMsgBodyHeader);
        rec->msgtype = kMainMsgType;
        rec->clientport = reply_.port();
        std::strcpy(rec->clientip, "127.0.0.1");
        std::memcpy(rec->msgtext, text.c_str(), text.size() + 1);
        const int q = msgget(ftok(queue_dir_.c_str(), kMainMsgProjId), IPC_CREAT | 0777);
        ASSERT_EQ(msgsnd(q, rec, kMainMsgBodyHeader + text.size() + 1, 0), 0) << std::strerror(errno);
    }
    // Texts in order, then a command that answers: once its answer is
    // here, every text before it has been handled and handed to the display.
    void Send(const std::vector<std::string>& texts) {
        for (const std::string& t : texts) Put(t);
        Sync();
    }
    void Sync() {
        Put(kLogCmd);
        std::string reply;
        bool acked = false;
        while (!acked && reply_.Receive(reply, nodetest::Scaled(10000))) acked = reply == kLogAck;
        ASSERT_TRUE(acked) << "the control thread did not answer";
    }

    // The output device's next composed picture.
    bool Shot(Picture& p) {
        const std::string png = dir_ + "/vo0.png", request = dir_ + "/vo0.request";
        unlink(png.c_str());
        std::ofstream(request) << "1";
        if (!nodetest::WaitFor([&] { return access(request.c_str(), F_OK) != 0 && access(png.c_str(), F_OK) == 0; },
                               10000))
            return false;
        return ReadPng(png, p) && p.w == 1920 && p.h == 1080;
    }

    // Waits until both windows show their pictures (A red, B blue, the
    // bottom half one colour, the same in two pictures one after the other:
    // a picture composed while the display redrew its frame may mix two);
    // keeps the three colours.
    void ExpectBothShown() {
        Picture p;
        Rgb last[3];
        const bool shown = nodetest::WaitFor(
            [&] {
                if (!Shot(p)) return false;
                const Rgb seen[3] = {p.Over(kUncovered), p.Over(kRectA), p.Over(kRectB)};
                const bool same = seen[0] == last[0] && seen[1] == last[1] && seen[2] == last[2];
                std::copy(seen, seen + 3, last);
                bg_ = seen[0];
                a_ = seen[1];
                b_ = seen[2];
                return same && bg_.ok() && a_.r > a_.g + 100 && a_.r > a_.b + 100 && b_.b > b_.r + 100 &&
                       b_.b > b_.g + 100;
            },
            30000);
        ASSERT_TRUE(shown) << "background " << bg_ << ", A " << a_ << ", B " << b_;
    }

    // Waits until the output shows A and B as `stays` says ("A", "B", "AB"
    // or ""): a window that stays shows its picture, a removed one the
    // background; then the same must hold a few output frames later.
    void ExpectOnly(const std::string& stays) {
        auto want = [&](char w, const Rgb& picture) { return stays.find(w) != std::string::npos ? picture : bg_; };
        Picture p;
        Rgb a, b;
        auto holds = [&] {
            if (!Shot(p)) return false;
            a = p.Over(kRectA);
            b = p.Over(kRectB);
            return a == want('A', a_) && b == want('B', b_) && p.Over(kUncovered) == bg_;
        };
        ASSERT_TRUE(nodetest::WaitFor(holds, 20000))
            << "windows staying: \"" << stays << "\"; A " << a << ", B " << b << " (pictures " << a_ << ", " << b_
            << ", background " << bg_ << ")";
        mpp::sim::VoWaitFrames(0, mpp::sim::VoFrameCount(0) + 10, nodetest::Scaled(10000));
        EXPECT_TRUE(holds()) << "a few frames later: A " << a << ", B " << b;
    }

    std::string dir_;
    std::string queue_dir_ = kMainMsgPath;  // the control queue's key: that of the node's working directory
    avtest::UdpPeer reply_;
    std::shared_ptr<HimppMaster> master_;
    std::thread display_, control_, feeder_;
    std::atomic<bool> stop_{false};
    bool started_ = false;
    Rgb bg_{}, a_{}, b_{};
};

// ---- JSON ------------------------------------------------------------------------

// Texts sent together, and the windows that then stay; with `quiet`, the
// step also waits until no change waits for the media.json auto-save.
struct Step {
    std::vector<std::string> texts;
    const char* stays;
    bool quiet = false;
};
// The steps after the layout of A and B; each one is seen on the output
// before the next is sent.
struct Removal {
    const char* name;
    std::vector<Step> steps;
};
void PrintTo(const Removal& r, std::ostream* os) { *os << r.name; }

class JsonRemoval : public WallRemoval, public ::testing::WithParamInterface<Removal> {};

TEST_P(JsonRemoval, RemovedWindowShowsTheBackground) {
    Start(0);
    ASSERT_NO_FATAL_FAILURE(Send({kJsonSignals, kJsonBoth}));
    ASSERT_NO_FATAL_FAILURE(ExpectBothShown());
    for (const Step& step : GetParam().steps) {
        ASSERT_NO_FATAL_FAILURE(Send(step.texts));
        ASSERT_NO_FATAL_FAILURE(ExpectOnly(step.stays));
        if (step.quiet) {
            ASSERT_TRUE(nodetest::WaitFor([] { return Singleton<CommandMap>::getInstance()->AutoSaveChanges() == 0; },
                                          10000));
        }
    }
}

namespace {
std::string JsonOnly(const std::string& window) { return Json("setWindowList", "[" + window + "]", kClear); }
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Wall, JsonRemoval,
    ::testing::Values(
        Removal{"SetWindowListClearListsOnlyA", {{{JsonOnly(kJsonA)}, "A"}}},
        Removal{"SetWindowListClearListsOnlyB", {{{JsonOnly(kJsonB)}, "B"}}},
        Removal{"SetWindowListEmpty", {{{Json("setWindowList", "[]")}, ""}}},
        Removal{"CloseWindowList", {{{Json("closeWindowList", "[1]")}, "A"}}},
        Removal{"CloseWindowListAll", {{{Json("closeWindowList", "\"all\"")}, ""}}},
        Removal{"CloseSignalList", {{{Json("closeSignalList", "[0]")}, "B"}}},
        Removal{"CloseSignalListAll", {{{Json("closeSignalList", "\"all\"")}, ""}}},
        Removal{"SetSignalListEmpty", {{{Json("setSignalList", "[]")}, ""}}},
        // The saved layout is the one on the wall: A alone is saved (B was
        // taken off under "clear"; the auto-save of the first layout is over
        // and no later one follows), A and B are shown again without a save,
        // and the saved file replayed leaves B off.
        Removal{"ReplayOfTheSavedLayout",
                {{{kNoAutoSave, JsonOnly(kJsonA), kSaveNow}, "A", true}, {{kJsonBoth}, "AB"}, {{kReload}, "A"}}}),
    [](const ::testing::TestParamInfo<Removal>& i) { return std::string(i.param.name); });

// The saved media.json through a restart of the program (no pictures come:
// a window shows the no-signal colour): the window taken off under "clear"
// stays off.
TEST_F(WallRemoval, RemovedWindowStaysOffAfterARestart) {
    queue_dir_ = "/tmp/avnode-run";
    avtest::WriteFile("/data/software.ini", "kMCtrlProtocol=json\nkVoIntfSync=1080P60\nkBaseMapModel=pure\n");
    auto shown = [this](const char* stays) {
        Picture p;
        Rgb a, b, bg;
        int agreeing = 0;  // pictures in a row that show it (one may be mixed, see ExpectBothShown)
        const bool ok = nodetest::WaitFor(
            [&] {
                if (!Shot(p)) return false;
                a = p.Over(kRectA);
                b = p.Over(kRectB);
                bg = p.Over(kUncovered);
                auto right = [&](char w, const Rgb& c) {
                    return std::string(stays).find(w) != std::string::npos ? c.ok() && c != bg : c == bg;
                };
                agreeing = bg.ok() && right('A', a) && right('B', b) ? agreeing + 1 : 0;
                return agreeing == 2;
            },
            30000);
        EXPECT_TRUE(ok) << "windows shown: \"" << stays << "\"; A " << a << ", B " << b << ", background " << bg;
        return ok;
    };
    {
        avnodetest::Program node;
        ASSERT_TRUE(node.WaitUp()) << node.Output();
        ASSERT_NO_FATAL_FAILURE(Send({kJsonSignals, kJsonBoth}));
        ASSERT_TRUE(shown("AB"));
        ASSERT_NO_FATAL_FAILURE(Send({JsonOnly(kJsonA), kSaveNow}));
        ASSERT_TRUE(shown("A"));
        EXPECT_EQ(node.Stop(SIGTERM), 1);
    }
    avnodetest::Program node;
    ASSERT_TRUE(node.WaitUp()) << node.Output();
    EXPECT_TRUE(shown("A"));
    EXPECT_EQ(node.Stop(SIGTERM), 1);
}

// ---- Pelox -----------------------------------------------------------------------

class PeloxRemoval : public WallRemoval, public ::testing::WithParamInterface<Removal> {};

TEST_P(PeloxRemoval, RemovedWindowShowsTheBackground) {
    Start(1);
    Send({"{SetVideoWall;7;1920,1080;0,0,1920,1080}", "{SetWindows;7;" + kPeloxA + ";" + kPeloxB + "}"});
    ASSERT_NO_FATAL_FAILURE(ExpectBothShown());
    for (const Step& step : GetParam().steps) {
        ASSERT_NO_FATAL_FAILURE(Send(step.texts));
        ASSERT_NO_FATAL_FAILURE(ExpectOnly(step.stays));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wall, PeloxRemoval,
    ::testing::Values(Removal{"SetWindowsWithA", {{{"{SetWindows;7;" + kPeloxA + "}"}, "A"}}},
                      Removal{"SetWindowsWithB", {{{"{SetWindows;7;" + kPeloxB + "}"}, "B"}}},
                      Removal{"SetWindowsEmpty", {{{"{SetWindows;7}"}, ""}}},
                      Removal{"ResizeToNothing", {{{"{ResizeWindows;7;1,960,0,0,0}"}, "A"}}},
                      Removal{"ConnectWithoutSource", {{{"{Connect}"}, ""}}},
                      Removal{"ConnectRtspWithoutSource", {{{"{ConnectRtsp}"}, ""}}},
                      // A scene of A alone saved, B added again, the scene called.
                      Removal{"CallSceneOfA",
                              {{{"{SetWindows;7;" + kPeloxA + "}", "{SaveScene;7;one,One}"}, "A"},
                               {{"{SetWindows;7;" + kPeloxA + ";" + kPeloxB + "}"}, "AB"},
                               {{"{CallScene;7;one}"}, "A"}}}),
    [](const ::testing::TestParamInfo<Removal>& i) { return std::string(i.param.name); });

// ---- The console's wall page ---------------------------------------------------------

// The console shows wall 7 (this node) on its panel page; what it sends to
// the walls arrives at a member of the control group and goes into the
// node's control queue in the order it came.
struct Console {
    const char* name;
    // What the console does in turn, and the windows that then stay.
    std::vector<std::pair<void (*)(UDPSocket*), const char*>> steps;
};
void PrintTo(const Console& c, std::ostream* os) { *os << c.name; }

namespace {

void AddPanelWindow(int source, const hiRECT_S& r) {
    Panel& P = Records().panels[0];
    const int i = P.window_count++;
    P.window_source[i] = Records().in_signals[source].id;
    P.window_rect[i] = r;
    P.window_osd_rect[i] = GetWindowRect(0, r);
    P.window_multi[i] = -1;
}

}  // namespace

class ConsoleRemoval : public WallRemoval, public ::testing::WithParamInterface<Console> {
protected:
    void SetUpPanel() {
        ASSERT_GE(sock_.CreateUDPServer(KVM_PORT, false, true), 0);
        ASSERT_TRUE(group_.ok());
        ASSERT_TRUE(member_.Join());
        Records().local_kvm.rows = Records().local_kvm.columns = 1;
        Records().local_kvm.ip[0][0] = "10.77.0.2";
        ConsoleState().local_ip = "10.77.0.2";
        ConsoleState().ui_mode = 1;
        Records().panel_num = 1;
        ConsoleState().sel_panel = 0;
        Panel& P = Records().panels[0];
        P.uuid = 7;
        P.ip = "10.77.0.2";
        P.width = 1920;
        P.height = 1080;
        P.osd_rect = hiRECT_S{400, 300, 960, 540};
        P.node_pos[0][0] = hiRECT_S{0, 0, 1920, 1080};
        Records().local_kvm.panel_count = 1;
        Records().local_kvm.panel_list[0] = 0;
        Records().in_signal_num = 2;
        for (int i = 0; i < 2; ++i) {
            Records().in_signals[i].id = "10.77.0.5" + std::to_string(i) + "-0";
            Records().in_signals[i].url = Records().in_signals[i].sub_url = "udp://239.77.0." + std::to_string(i + 1) + ":5000";
        }
        AddPanelWindow(0, kRectA);
        AddPanelWindow(1, kRectB);
    }
    // What the console sent to the walls, handed to the node.
    void Forward() {
        std::vector<std::string> lines = group_.All();
        ASSERT_FALSE(lines.empty());
        ASSERT_NO_FATAL_FAILURE(Send(lines));
    }
    UDPSocket sock_;
    kvmtest::GroupMember member_;
    kvmtest::Peer group_{CONTROL_GROUP, PELOX_PORT};
};

TEST_P(ConsoleRemoval, RemovedWindowShowsTheBackground) {
    Start(1);
    Send({"{SetVideoWall;7;1920,1080;0,0,1920,1080}"});
    ASSERT_NO_FATAL_FAILURE(SetUpPanel());
    SetWindows(&sock_, 0);
    ASSERT_NO_FATAL_FAILURE(Forward());
    ASSERT_NO_FATAL_FAILURE(ExpectBothShown());
    for (const auto& step : GetParam().steps) {
        step.first(&sock_);
        ASSERT_NO_FATAL_FAILURE(Forward());
        ASSERT_NO_FATAL_FAILURE(ExpectOnly(step.second));
    }
}

namespace {

void DragTheFirstWindowOut(UDPSocket* sock) {
    ConsoleState().sel_item = 1;
    ConsoleState().sel_window = ConsoleState().del_window = 0;
    PointerState().mouse_x = 100;  // outside the wall and every console tile
    PointerState().mouse_y = 900;
    kvm::PanelDrop(sock);
}

// A scene of A alone saved on the wall, B added again, the scene called.
void SaveSceneOfA(UDPSocket* sock) {
    Records().panels[0].window_count = 1;
    SetWindows(sock, 0);
    SaveScene(sock, 0, "KVM_one", "One");
}
void AddB(UDPSocket* sock) {
    AddPanelWindow(1, kRectB);
    SetWindows(sock, 0);
}
void CallSceneOne(UDPSocket* sock) { CallScene(sock, 0, "KVM_one"); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Wall, ConsoleRemoval,
    ::testing::Values(Console{"WindowDraggedOut", {{DragTheFirstWindowOut, "B"}}},
                      Console{"ClearButton", {{[](UDPSocket* sock) { kvm::ClearPanel(sock, 0); }, ""}}},
                      Console{"SceneCalled", {{SaveSceneOfA, "A"}, {AddB, "AB"}, {CallSceneOne, "A"}}}),
    [](const ::testing::TestParamInfo<Console>& i) { return std::string(i.param.name); });
