// The graphics engine: jobs of scale and line tasks on whole frames.
#include <algorithm>
#include <cstdlib>

#include "state.h"

using namespace mpp::detail;

namespace {

// Keeps open jobs in a table by handle, each a list of scale or line tasks that runs only when the
// job is ended. The add calls check a task's frames and store the task; EndJob takes the job out
// of the table, resolves the frames again and works on the pixels with the platform lock released.
// The order is BeginJob, one or more adds, then EndJob or CancelJob, after which the handle is no
// longer known.
constexpr size_t kMaxJobs = 128;
constexpr size_t kMaxTasks = 64;

// A frame the engine accepts, resolved to its planes.
bool EngineFrame(const VIDEO_FRAME_INFO_S& f, Planes* p) {
    const VIDEO_FRAME_S& v = f.stVFrame;
    // Width and height must be even because 4:2:0 chroma has one U,V pair for each 2x2 block of
    // pixels.
    if (v.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || v.u32Width < 2 || v.u32Height < 2 ||
        v.u32Width > 4096 || v.u32Height > 4096 || (v.u32Width & 1) || (v.u32Height & 1) ||
        v.u32Stride[0] % 16 != 0 || v.u32Stride[1] != v.u32Stride[0])
        return false;
    return ResolveFrame(f, p);
}

// Every pixel the brush covers lies inside the frame.
bool LineInside(const VGS_LINE_S& l, uint32_t w, uint32_t h) {
    // The brush is a square whose top left corner is the line's point, so in a frame 1920 wide
    // with thickness 4 the largest x is 1916. Checking both ends is enough, as DrawLine never
    // steps outside the box they span. The 64-bit sum cannot overflow for a large coordinate.
    const int64_t t = l.u32Thick;
    auto inside = [&](const POINT_S& p) {
        return p.s32X >= 0 && p.s32Y >= 0 && p.s32X + t <= static_cast<int64_t>(w) &&
               p.s32Y + t <= static_cast<int64_t>(h);
    };
    return t >= 1 && t <= 64 && inside(l.stStartPoint) && inside(l.stEndPoint);
}

void DrawLine(const Planes& p, const VGS_LINE_S& l) {
    uint8_t Y, U, V;
    RgbToYuv(l.u32Color, &Y, &U, &V);
    int x0 = l.stStartPoint.s32X, y0 = l.stStartPoint.s32Y;
    const int x1 = l.stEndPoint.s32X, y1 = l.stEndPoint.s32Y;
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // Integer line stepping with dy kept negative: err tells which axis moves next, and both may.
    // From (0,0) to (4,2), dx is 4, dy is -2 and err starts at 2, which visits (0,0), (1,1),
    // (2,1), (3,2), (4,2). Equal ends give a single square.
    int err = dx + dy;
    for (;;) {
        FillRect(p, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), l.u32Thick, l.u32Thick, Y, U, V);
        if (x0 == x1 && y0 == y1)
            break;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

VgsJob* Job(VGS_HANDLE h) {
    // The caller must hold the platform lock for as long as it uses the pointer, since another
    // call may erase the job.
    auto it = St().vgs_jobs.find(h);
    return it == St().vgs_jobs.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

HI_S32 HI_MPI_VGS_BeginJob(VGS_HANDLE* handle) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VGS_BeginJob");
    if (!handle)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_NULL_PTR));
    State& s = St();
    if (!s.sys.inited)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_SYS_NOTREADY));
    if (s.vgs_jobs.size() >= kMaxJobs)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_NOBUF));
    *handle = s.vgs_next;
    s.vgs_next = s.vgs_next == 0x7FFFFFFF ? 0 : s.vgs_next + 1;
    s.vgs_jobs[*handle] = VgsJob{};
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VGS_EndJob(VGS_HANDLE handle) {
    std::unique_lock<std::mutex> g(PlatformLock());
    JobScope running(g);
    MPP_CALL("HI_MPI_VGS_EndJob", handle);
    VgsJob* job = Job(handle);
    if (!job)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_ILLEGAL_PARAM));
    if (job->tasks.empty())
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_NOT_PERM));
    // The frames may have gone since the tasks were added.
    struct Work {
        const VgsJob::Task* task;
        Planes in, out;
    };
    // Moved into a local so that the task pointers in the work list stay valid while the lock is
    // released, whatever happens to the table.
    const VgsJob tasks = std::move(*job);  // the job ends either way: its tasks run here
    St().vgs_jobs.erase(handle);
    std::vector<Work> work;
    for (const VgsJob::Task& t : tasks.tasks) {
        Work w{&t, {}, {}};
        UnsealFrame(t.attr.stImgOut);
        // All frames are resolved before the first pixel is written, so one bad frame means no
        // task of the job runs. A line task has no use for its input frame, which is not checked.
        if (!EngineFrame(t.attr.stImgOut, &w.out) || (t.scale && !EngineFrame(t.attr.stImgIn, &w.in)))
            MPP_DONE(Err(HI_ID_VGS, MPP_ERR_BADADDR));
        work.push_back(w);
    }
    Unlocked(g, [&] {
        // Tasks run in the order they were added, so a line task can draw over an earlier scale
        // task's output.
        for (const Work& w : work) {
            if (w.task->scale) {
                ScaleFrame(w.in, w.out);
            } else {
                for (const VGS_LINE_S& l : w.task->lines)
                    DrawLine(w.out, l);
            }
        }
    });
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VGS_CancelJob(VGS_HANDLE handle) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VGS_CancelJob", handle);
    if (!Job(handle))
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_ILLEGAL_PARAM));
    St().vgs_jobs.erase(handle);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VGS_AddScaleTask(VGS_HANDLE handle, const VGS_TASK_ATTR_S* task) {
    std::lock_guard<std::mutex> g(PlatformLock());
    // The arguments are noted before the null check below, hence the test of task in each.
    MPP_CALL("HI_MPI_VGS_AddScaleTask", handle, task ? task->stImgIn.stVFrame.u32Width : 0,
             task ? task->stImgIn.stVFrame.u32Height : 0, task ? task->stImgOut.stVFrame.u32Width : 0,
             task ? task->stImgOut.stVFrame.u32Height : 0, task ? task->stImgIn.stVFrame.u32PhyAddr[0] : 0,
             task ? task->stImgIn.stVFrame.u32PhyAddr[1] : 0, task ? task->stImgOut.stVFrame.u32PhyAddr[0] : 0,
             task ? task->stImgOut.stVFrame.u32PhyAddr[1] : 0);
    if (!task)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_NULL_PTR));
    VgsJob* job = Job(handle);
    if (!job)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_ILLEGAL_PARAM));
    if (job->tasks.size() >= kMaxTasks)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_NOBUF));
    Planes in, out;
    if (!EngineFrame(task->stImgIn, &in) || !EngineFrame(task->stImgOut, &out))
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_ILLEGAL_PARAM));
    job->tasks.push_back(VgsJob::Task{true, *task, {}});
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VGS_AddDrawLineTask(VGS_HANDLE handle, const VGS_TASK_ATTR_S* task, const VGS_LINE_S lines[],
                                  HI_U32 count) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VGS_AddDrawLineTask", handle, count);
    if (!task || !lines)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_NULL_PTR));
    VgsJob* job = Job(handle);
    if (!job)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_ILLEGAL_PARAM));
    if (job->tasks.size() >= kMaxTasks)
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_NOBUF));
    Planes out;
    if (count == 0 || count > VGS_MAX_LINE_NUM || !EngineFrame(task->stImgOut, &out))
        MPP_DONE(Err(HI_ID_VGS, MPP_ERR_ILLEGAL_PARAM));
    // The task is stored only after every line has passed, so one bad line refuses them all.
    for (HI_U32 i = 0; i < count; ++i) {
        if (!LineInside(lines[i], out.width, out.height) || lines[i].u32Color > 0xFFFFFF)
            MPP_DONE(Err(HI_ID_VGS, MPP_ERR_ILLEGAL_PARAM));
    }
    job->tasks.push_back(VgsJob::Task{false, *task, std::vector<VGS_LINE_S>(lines, lines + count)});
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"
