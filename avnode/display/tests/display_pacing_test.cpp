// Frame pacing: the lock-state rules with /tmp/sync, the frame slot on a
// master and a slave from the frame-sync shared memory, the vertical
// interrupt, the threshold register and the output rate.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "board_dev.h"
#include "board_sim.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "mpp_sim.h"
#include "singleton.h"
#include "software_config.h"

namespace {

std::string SyncFile() {
    std::ifstream in("/tmp/sync", std::ios::binary);
    if (!in)
        return "<none>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

struct SyncCase {
    bool locked;
    // How long the swing has stood still, in frames: 1199 still keeps a lock, 1200 ends it.
    uint32_t unchanged;
    int32_t swing;
    bool expect;
    const char* file;  // what /tmp/sync holds afterwards ("x": left as it was)
};

class SynState : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SynState, Rule) {
    const SyncCase& tc = GetParam();
    // The marker shows whether the call wrote at all. The temporary stream closes at the end of
    // this statement, so the "x" is on disk before the rule runs.
    std::ofstream("/tmp/sync") << "x";
    EXPECT_EQ(SynStateDetect(tc.locked, tc.unchanged, tc.swing), tc.expect);
    EXPECT_EQ(SyncFile(), tc.file);
}

// Locking needs a swing within 199 either way, but a lock then holds from -15360 to 15330, so a
// swing near the entry limit can't toggle it. An unlocked state that stays unlocked leaves the
// file alone, except at 1200 unchanged frames, where "0" is written in either state.
INSTANTIATE_TEST_SUITE_P(FramePacing, SynState,
                         ::testing::Values(SyncCase{false, 0, 199, true, "1"}, SyncCase{false, 0, -199, true, "1"},
                                           SyncCase{false, 0, 200, false, "x"}, SyncCase{true, 0, 15330, true, "x"},
                                           SyncCase{true, 0, 15331, false, "0"}, SyncCase{true, 0, -15360, true, "x"},
                                           SyncCase{true, 0, -15361, false, "0"}, SyncCase{true, 1200, 0, false, "0"},
                                           SyncCase{false, 1200, 0, false, "0"}, SyncCase{true, 1199, 0, true, "x"}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) {
                             // Test names may hold only letters, digits and underscores, so a
                             // minus becomes "m": swing -199 gives unlocked_u0_sm199.
                             return std::string(i.param.locked ? "locked_" : "unlocked_") + "u" +
                                    std::to_string(i.param.unchanged) + "_s" +
                                    (i.param.swing < 0 ? "m" + std::to_string(-i.param.swing)
                                                       : std::to_string(i.param.swing));
                         });

TEST(FramePacing, LockedStateEndsWhenTheSyncFileIsGone) {
    unlink("/tmp/sync");
    EXPECT_FALSE(SynStateDetect(true, 0, 0));
    EXPECT_EQ(SyncFile(), "<none>");
}

class FrameSyncTest : public ::testing::Test {
protected:
    void SetUp() override { c.cfg = Singleton<SoftwareConfig>::getInstance(); }
    // The segment outlives the test unless it is removed, and the next test would then find this
    // one's last record. Without IPC_CREAT, shmget only looks up an existing segment.
    void TearDown() override {
        ReleaseFrameSync(c);
        const int id = shmget(kFrameSyncShmKey, kFrameSyncShmSize, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    // Plays the master's part by overwriting the shared record; InitFrameSync must have set c.shm
    // first.
    void Publish(TransMit t) { memcpy(c.shm, &t, sizeof t); }
    // Runs one frame and returns its slot. Copying the swing afterwards makes it the previous
    // swing of the next call, which the count of unchanged frames depends on.
    int Slot(uint32_t fn) {
        Display().kodata.frame_num = fn;
        UpdateFrameSync(c);
        c.prevSwing = c.swing;
        return Pipeline().gFrameID;
    }
    DisplayCtx c;
};

TEST_F(FrameSyncTest, MasterNumbersItsFramesDirectly) {
    InitFrameSync(c, true);
    EXPECT_TRUE(Pipeline().gb_master);
    EXPECT_TRUE(c.everLocked);
    // The last number, 4294967235, gives slot 15; taken as a signed value it would be -61 and give
    // -1.
    for (uint32_t fn : {0u, 59u, 60u, 125u, 0xFFFFFFFFu - 60})
        EXPECT_EQ(Slot(fn), static_cast<int>(fn % 60)) << fn;
}

TEST_F(FrameSyncTest, SlaveFollowsThePublishedLockRecord) {
    InitFrameSync(c, false);
    ASSERT_NE(c.shm, nullptr);
    TransMit start;
    memcpy(&start, c.shm, sizeof start);
    EXPECT_EQ(start.clock_swing_sum, 50000);  // outside the lock window
    EXPECT_EQ(start.m1, 1u);
    EXPECT_FALSE(c.everLocked);
    Slot(10);
    EXPECT_FALSE(c.locked);

    Publish({5, 5, 2, 1});
    EXPECT_EQ(Slot(100), 55);  // (100 / 2 + 5 + 60) mod 60
    EXPECT_TRUE(c.locked);
    EXPECT_TRUE(c.everLocked);
    EXPECT_EQ(SyncFile(), "1");

    Publish({6, -3, 1, 1});
    EXPECT_EQ(Slot(1), 58);  // (1 - 3 + 60) mod 60

    // A record with m1 or m2 0 keeps the previous values.
    Publish({7, 0, 0, 0});
    // The offset 0 of this record is used while the two factors stay 1: (120 + 0 + 60) mod 60 = 0.
    // The earlier offset -3 would give 57.
    EXPECT_EQ(Slot(120), 0);

    // Out of the window: unlocked, the last values stay.
    Publish({20000, 9, 1, 1});
    Slot(121);
    EXPECT_FALSE(c.locked);
    EXPECT_EQ(SyncFile(), "0");
    // The offset 9 came with a swing outside the window and is not taken: 121 mod 60 = 1, where 9
    // would give 10.
    EXPECT_EQ(Slot(121), 1);
    EXPECT_TRUE(c.everLocked);
}

TEST_F(FrameSyncTest, FrozenSwingUnlocksAfter1200Frames) {
    InitFrameSync(c, false);
    Publish({0, 0, 1, 1});
    // The start value of the previous swing is 0 too: the first frame counts.
    for (int i = 0; i < 1199; ++i)
        Slot(static_cast<uint32_t>(i));
    EXPECT_TRUE(c.locked);
    // This is the 1200th frame with the same swing, the first at which the lock ends.
    Slot(1199);
    EXPECT_FALSE(c.locked);
    EXPECT_EQ(SyncFile(), "0");
    unlink("/tmp/sync");
    Slot(1201);
    EXPECT_EQ(SyncFile(), "0");  // written again at every frame while frozen
}

TEST(FramePacing, InterruptDeviceGivesOneRecordPerTick) {
    EXPECT_EQ(OpenVSInterruptFile(16), -1);
    board::ResetClock();
    // The clock has to stand still before the device is opened, so that the five steps below are
    // the only ticks counted.
    board::SetManual(true);
    const int fd = OpenVSInterruptFile(0);
    ASSERT_GE(fd, 0);
    board::Step(5);
    KoData k{};
    ASSERT_EQ(board_read(fd, &k, sizeof k), 12);
    EXPECT_EQ(k.frame_num, 5u);
    board_close(fd);
    board::SetManual(false);
}

TEST(FramePacing, ThresholdRegisterAndOutputRate) {
    mpp::sim::Reset();
    board::ResetRegisters();
    DisplayCtx c;
    c.cfg = Singleton<SoftwareConfig>::getInstance();
    c.vo = {1920, 1080};
    Settings().gVoIntfSync = 12;
    c.cfg->SetConfig(SoftwareConfig::kVoTth, "850");
    ProgramVoThreshold(c);
    // 850 is raised to 1056 here, while 700 below goes in unchanged; bit 16 is set in both cases.
    EXPECT_EQ(board::ReadRegister(0x1302C01C), 0x10000u | 1056u);
    c.cfg->SetConfig(SoftwareConfig::kVoTth, "700");
    ProgramVoThreshold(c);
    EXPECT_EQ(board::ReadRegister(0x1302C01C), 0x10000u | 700u);
    Settings().gVoIntfSync = VO_OUTPUT_USER;
    Settings().gstUserRes.s32Vtotal = 1125;
    c.cfg->SetConfig(SoftwareConfig::kVoTth, "850");
    ProgramVoThreshold(c);
    EXPECT_EQ(board::ReadRegister(0x1302C01C), 0x10000u | 1056u);
    // The settings are shared by the whole process, so the user timing must not stay set for later
    // tests.
    Settings().gVoIntfSync = 12;
}
