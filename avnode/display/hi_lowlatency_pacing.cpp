// Frame pacing: the vertical-sync interrupt, the output's vertical-interrupt
// threshold, the frame-sync role with its shared memory, the lock state in
// /tmp/sync and the frame slot gFrameID of the current output frame.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board_dev.h"
#include "common.h"
#include "hi_lowlatency.h"
#include "hi_lowlatency_internal.h"
#include "mpp_common.h"
#include "software_config.h"

namespace {

constexpr const char* kSyncFile = "/tmp/sync";
constexpr uint32_t kRegVoTth = 0x1302C01C;

void WriteSync(const char* state) {
    FILE* f = fopen(kSyncFile, "wb");
    if (!f)
        return;  // the state is still returned
    fwrite(state, 1, 1, f);
    fclose(f);
}

}  // namespace

// Returns a descriptor that the caller must close, or -1 for a number outside 0 to 15 or a failed
// open.
int OpenVSInterruptFile(int s32Num) {
    if (s32Num > 15 || s32Num < 0)
        return -1;
    char path[32];
    snprintf(path, sizeof path, "/dev/interrupt%d", s32Num);
    const int fd = board_open(path, O_RDONLY);
    if (fd < 0) {
        LOW_E("open %s error: %s.", path, strerror(errno));
        return -1;
    }
    return fd;
}

// Locking needs a swing within 199 either way, but a lock is given up only beyond -15360 or 15330.
// A swing of 5000 therefore keeps the present state, which prevents flapping.
bool SynStateDetect(bool bLocked, uint32_t u32Unchanged, int32_t s32Swing) {
    // Tested first, because a swing that has stopped changing may still lie in the locking range.
    if (u32Unchanged >= 1200) {
        WriteSync("0");
        return false;
    }
    if (!bLocked && s32Swing >= -199 && s32Swing <= 199) {
        WriteSync("1");
        return true;
    }
    if (bLocked && (s32Swing < -15360 || s32Swing > 15330)) {
        WriteSync("0");
        return false;
    }
    // Removing the state file drops the lock; a later call with a small swing locks again and
    // recreates it.
    if (bLocked && access(kSyncFile, F_OK) != 0)
        return false;
    return bLocked;
}

void ProgramVoThreshold(const DisplayCtx& c) {
    // Scales with the height: 1080 gives 1056, 2160 gives 2112.
    uint32_t v = (c.vo.u32Height * 1056) / 1080;
    if (Settings().gVoIntfSync == VO_OUTPUT_USER)
        v = static_cast<uint32_t>(Settings().gstUserRes.s32Vtotal - 69);
    SAMPLE_SYS_SetReg(kRegVoTth, v | 0x10000);
    const int tth = c.cfg->GetInt(SoftwareConfig::kVoTth);
    // 850 keeps the value computed above; another setting replaces the low 13 bits only.
    if (tth == 850)
        return;
    HI_U32 reg = 0;
    SAMPLE_SYS_GetReg(kRegVoTth, &reg);
    LOW_D("---------------------------votth old value: %x\n", reg);
    reg = (reg & ~0x1FFFu) | (static_cast<uint32_t>(tth) & 0x1FFFu);
    SAMPLE_SYS_SetReg(kRegVoTth, reg);
    LOW_D("---------------------------votth new value: %x\n", reg);
}

void InitFrameSync(DisplayCtx& c, bool master) {
    Pipeline().gb_master = master;
    c.locked = c.everLocked = master;
    const int id = shmget(kFrameSyncShmKey, kFrameSyncShmSize, IPC_CREAT | 0664);
    if (id < 0) {
        LOW_E("shmget errnr: %s", strerror(errno));
        return;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null. It must not reach c.shm, which the other functions
    // test against null.
    if (p == reinterpret_cast<void*>(-1)) {
        LOW_E("shmat error: %s", strerror(errno));
        return;
    }
    c.shm = p;
    const TransMit start{50000, 0, 1, 1};
    memcpy(c.shm, &start, sizeof start);
}

// Only detaches; the segment itself stays in the system. Clearing the pointer makes a second call
// harmless.
void ReleaseFrameSync(DisplayCtx& c) {
    if (c.shm)
        shmdt(c.shm);
    c.shm = nullptr;
}

void UpdateFrameSync(DisplayCtx& c) {
    const uint32_t fn = Display().kodata.frame_num;
    if (!Pipeline().gb_master) {
        TransMit t{0, 0, 0, 0};
        if (c.shm)
            memcpy(&t, c.shm, sizeof t);
        c.swing = t.clock_swing_sum;
        if (c.swing == c.prevSwing) {
            // Stops at the limit SynStateDetect tests, so the counter cannot overflow.
            if (c.unchanged < 1200)
                ++c.unchanged;
        } else {
            c.unchanged = 0;
        }
        c.locked = SynStateDetect(c.locked, c.unchanged, c.swing);
        if (c.locked) {
            // A zero is ignored and the earlier value kept, since m1 is a divisor below.
            if (t.m1 != 0)
                c.m1 = t.m1;
            if (t.m2 != 0)
                c.m2 = t.m2;
            c.tickDelta = t.tick_delta;
            c.everLocked = true;
        }
    } else {
        c.locked = c.everLocked = true;
        c.m1 = c.m2 = 1;
        c.tickDelta = 0;
        c.swing = c.prevSwing;
    }
    // The 60 keeps small negative deltas from wrapping: frame 10, m1 = 1 and delta -15 give 55,
    // whereas the wrapped sum would give slot 11.
    const uint32_t sum = fn / c.m1 + static_cast<uint32_t>(c.tickDelta) + 60u;
    Pipeline().gFrameID = static_cast<int>((c.m2 * sum) % 60u);
}

uint32_t ReadVoFrameRate() {
    HI_U32 rate = 60;
    HI_MPI_VO_GetDevFrameRate(0, &rate);
    // Only two rates come out: 25 becomes 30, 50 becomes 60.
    return rate < 45 ? 30 : 60;
}
