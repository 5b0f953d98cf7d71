// System and video buffer pools of the media-platform stand-in: simulated
// physical memory, pools and blocks, binds, memory zones, the system mmap
// (buffer blocks and board registers) and the platform reset.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include "board_sim.h"
#include "state.h"

namespace mpp {
namespace detail {

// ---- Physical memory ----------------------------------------------------------

uint32_t PhysMemory::Alloc(uint32_t size, uint8_t** host) {
    // First fit over the address space, in whole pages. Returns 0 for an empty size, no gap or no
    // host memory, and *host is then left as it was; callers test the returned address.
    if (size == 0)
        return 0;
    // Rounded up to 4 KiB in 64 bits, so a size near 4 GiB cannot wrap to a small one. A request
    // of 5000 becomes 8192.
    const uint64_t len = (static_cast<uint64_t>(size) + 0xFFF) & ~0xFFFull;
    uint64_t at = kPhysBase;
    // The map runs in address order, so the walk stops at the first gap that holds len. With one
    // page taken at the base and another at base + 0x3000, a request of 0x2000 lands at base +
    // 0x1000.
    for (const auto& [start, r] : regions_) {
        if (start >= at + len)
            break;
        at = std::max<uint64_t>(at, (static_cast<uint64_t>(r.phys) + r.size + 0xFFF) & ~0xFFFull);
    }
    if (at + len > kPhysEnd)
        return 0;
    uint8_t* m = MapHost(static_cast<uint32_t>(len));
    if (!m)
        return 0;
    Region r{static_cast<uint32_t>(at), static_cast<uint32_t>(len), m};
    regions_[r.phys] = r;
    *host = r.host;
    return r.phys;
}

// Takes only the start address that Alloc returned; any other address is ignored. Shared pictures
// in the range are let go before the region itself, so none is left over freed addresses.
void PhysMemory::Free(uint32_t phys) {
    auto it = regions_.find(phys);
    if (it == regions_.end())
        return;
    Forget(it->second.phys, it->second.size);
    FreeHost(it->second.host, it->second.size);
    regions_.erase(it);
}

// Exchanges the memory behind a region and hands back what the caller now owns: the old memory, or
// its own buffer when no region starts at phys. The size is not changed, so the new buffer must be
// at least as large as the region.
uint8_t* PhysMemory::Swap(uint32_t phys, uint8_t* host) {
    auto it = regions_.find(phys);
    if (it == regions_.end())
        return host;
    std::swap(it->second.host, host);
    return host;
}

uint8_t* PhysMemory::MapHost(uint32_t size) {
    const size_t len = (static_cast<size_t>(size) + 0xFFF) & ~static_cast<size_t>(0xFFF);
    // Anonymous pages start as zeros, and with MAP_NORESERVE no swap is set aside for them, so
    // large pools cost little until they are written.
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

// Rounds as MapHost does, so the whole mapping goes even when the caller passes the unrounded
// size.
void PhysMemory::FreeHost(uint8_t* host, uint32_t size) {
    if (host)
        munmap(host, (static_cast<size_t>(size) + 0xFFF) & ~static_cast<size_t>(0xFFF));
}

uint8_t* PhysMemory::RegionBytes(uint32_t phys, uint64_t len) const {
    // upper_bound finds the first region past phys, so the one before it is the only candidate.
    // The range must end inside that region: neighbours in physical memory are separate host
    // mappings, and one pointer cannot run across both.
    auto it = regions_.upper_bound(phys);
    if (it == regions_.begin())
        return nullptr;
    --it;
    const Region& r = it->second;
    if (static_cast<uint64_t>(phys) + len > static_cast<uint64_t>(r.phys) + r.size)
        return nullptr;
    return r.host + (phys - r.phys);
}

// Calls fn for each shared picture that overlaps the range; a length of 0 counts as one byte.
template <typename Fn>
void PhysMemory::EachRef(uint32_t phys, uint64_t len, Fn fn) {
    const uint64_t end = static_cast<uint64_t>(phys) + std::max<uint64_t>(len, 1);
    auto it = refs_.upper_bound(phys);
    // The entry before may start below phys and still reach into the range. One step back is
    // enough because entries do not overlap, which Refer ensures.
    if (it != refs_.begin() && std::prev(it)->first + static_cast<uint64_t>(std::prev(it)->second->size()) > phys)
        --it;
    while (it != refs_.end() && it->first < end) {
        // The next position is taken before the call, so fn may erase the entry it is given, as
        // Own and Forget do.
        auto next = std::next(it);
        fn(it);
        it = next;
    }
}

// Finds the bytes to read for a range. One shared picture that covers it whole is returned
// directly, without a copy. If a picture covers only part of it, the overlapping pictures are
// first copied into the region. The result can point into shared bytes, so a writer must call Own
// or Unseal first.
uint8_t* PhysMemory::Resolve(uint32_t phys, uint64_t len) {
    uint8_t* shared = nullptr;
    bool across = false;
    EachRef(phys, len, [&](auto it) {
        const uint64_t first = it->first, end = first + it->second->size();
        if (first <= phys && static_cast<uint64_t>(phys) + len <= end)
            shared = const_cast<uint8_t*>(it->second->data()) + (phys - first);
        else
            across = true;
    });
    if (shared && !across)
        return shared;
    if (shared || across)
        Own(phys, len);  // a range reaching past a shared picture: the blocks' own bytes
    return RegionBytes(phys, len);
}

// Makes a range show shared bytes without copying them. Null, empty or out-of-region bytes are
// ignored. Older pictures that overlap are dropped first, which keeps the entries of refs_ from
// overlapping.
void PhysMemory::Refer(uint32_t phys, SharedBytes bytes) {
    if (!bytes || bytes->empty() || !RegionBytes(phys, bytes->size()))
        return;
    Forget(phys, bytes->size());
    refs_[phys] = std::move(bytes);
}

// Copies the overlapping shared pictures into the region's own memory and ends the sharing, so
// later writes change the block and not a picture that others may hold. Each picture is copied
// whole, even where it reaches beyond the range.
void PhysMemory::Own(uint32_t phys, uint64_t len) {
    EachRef(phys, len, [&](auto it) {
        const SharedBytes& b = it->second;
        if (uint8_t* own = RegionBytes(it->first, b->size())) {
            PixelTimer t(PixelKind::kCopy);
            memcpy(own, b->data(), b->size());
        }
        // b refers to the map entry itself, so it has to be passed on before the erase destroys
        // it.
        KeepWhileJobsRun(b);
        refs_.erase(it);
    });
}

// Unlike Own, this copies nothing: the region's earlier bytes show again and the picture is lost
// to this range.
void PhysMemory::Forget(uint32_t phys, uint64_t len) {
    EachRef(phys, len, [&](auto it) {
        KeepWhileJobsRun(it->second);
        refs_.erase(it);
    });
}

void PhysMemory::Clear() {
    for (auto& [p, b] : refs_)
        KeepWhileJobsRun(b);
    refs_.clear();
    for (auto& [p, r] : regions_)
        FreeHost(r.host, r.size);
    regions_.clear();
}

State& St() {
    // Never deleted, so the state outlives static destructors. Reset rebuilds the object at the
    // same address, which keeps this pointer good.
    static State* s = new State;
    return *s;
}

// Works for any non-zero a, not just powers of two: 1366 to 16 gives 1376. The sum is 32 bits wide
// and wraps when v is within a - 1 of 2^32.
uint32_t AlignUp(uint32_t v, uint32_t a) {
    return (v + a - 1) / a * a;
}

// The range is tested before readiness, so a bad id gives the caller's own error code even when
// the system is not initialised.
HI_S32 CheckId(MOD_ID_E mod, int id, int limit, MPP_ERR_NUM_E invalid) {
    if (id < 0 || id >= limit)
        return Err(mod, invalid);
    return St().sys.inited ? HI_SUCCESS : Err(mod, MPP_ERR_SYS_NOTREADY);
}

// ---- Pools and blocks ----------------------------------------------------------

namespace {

// The index has to fit the low 16 bits of a handle. With 0xFFFF blocks the last index is 0xFFFE.
constexpr uint32_t kMaxBlocks = 0xFFFF;

// The pool number is stored plus one, so handle 0 never names a block. Pool 2, block 5 becomes
// 0x00030005.
VB_BLK Handle(int pool, uint32_t idx) {
    return (static_cast<uint32_t>(pool + 1) << 16) | idx;
}

// Accepts a handle whose pool is in use and whose index is within it, whether or not the block is
// taken. The outputs may be written even when the result is false.
bool Unhandle(VB_BLK h, int* pool, uint32_t* idx) {
    const uint32_t p = h >> 16;
    if (p == 0 || p > VB_MAX_POOLS)
        return false;
    const Pool& pl = St().vb.pools[p - 1];
    *pool = static_cast<int>(p - 1);
    *idx = h & 0xFFFF;
    return pl.used && *idx < pl.taken.size();
}

// A pool in the first free slot; -1 when the system is full or memory runs out.
int MakePool(uint32_t blk_size, uint32_t blk_cnt) {
    State& s = St();
    if (blk_size == 0 || blk_cnt == 0 || blk_cnt > kMaxBlocks)
        return -1;
    for (uint32_t id = 0; id < VB_MAX_POOLS; ++id) {
        Pool& p = s.vb.pools[id];
        if (p.used)
            continue;
        // Blocks are spaced at 64-byte steps, while blk_size keeps the size asked for. A size
        // within 63 of 2^32 wraps to a stride of 0, and Alloc then refuses the zero total.
        const uint32_t stride = AlignUp(blk_size, 64);
        const uint64_t total = static_cast<uint64_t>(stride) * blk_cnt;
        // Checked in 64 bits before the total is narrowed for Alloc; a product past 32 bits would
        // otherwise pass as a small request.
        if (total > kPhysEnd - kPhysBase)
            return -1;
        uint8_t* host = nullptr;
        const uint32_t phys = s.mem.Alloc(static_cast<uint32_t>(total), &host);
        if (phys == 0)
            return -1;
        // The slot is filled only after the memory is there, so a failed attempt leaves it free.
        p = Pool{};
        p.used = true;
        p.blk_size = blk_size;
        p.blk_stride = stride;
        p.phys = phys;
        p.host = host;
        p.taken.assign(blk_cnt, 0);
        return static_cast<int>(id);
    }
    return -1;
}

void DropPool(int id) {
    Pool& p = St().vb.pools[id];
    // The memory goes before the slot is cleared, since the clearing wipes the address needed to
    // free it.
    St().mem.Free(p.phys);
    p = Pool{};
}

// The common (or one module's) pools from a configuration; false when one
// cannot be made (those made stay, as on the board).
bool MakeConfPools(const VB_CONF_S& conf, bool common, int uid) {
    for (const auto& cp : conf.astCommPool) {
        // Entries without a size or count are skipped, so gaps in the configuration are allowed.
        if (cp.u32BlkSize == 0 || cp.u32BlkCnt == 0)
            continue;
        const int id = MakePool(cp.u32BlkSize, cp.u32BlkCnt);
        if (id < 0)
            return false;
        St().vb.pools[id].common = common;
        St().vb.pools[id].mod_uid = uid;
    }
    return true;
}

// Forgets every sealed block that [phys, phys + len) touches.
void DropSeals(uint32_t phys, uint64_t len) {
    auto& sealed = St().sealed;
    auto it = sealed.upper_bound(phys);
    // Seals are keyed by block start. The one before phys counts too when its end lies past phys,
    // so a write in the middle of a block drops that block's seal.
    if (it != sealed.begin() && std::prev(it)->second.end > phys)
        --it;
    while (it != sealed.end() && it->first < phys + len)
        it = sealed.erase(it);
}

}  // namespace

// Marks a free block as taken and returns its handle, or VB_INVALID_HANDLE when the pool is
// exhausted. pool_id must name a pool in use; it is not checked here.
VB_BLK TakeBlock(int pool_id) {
    Pool& p = St().vb.pools[pool_id];
    const uint32_t n = static_cast<uint32_t>(p.taken.size());
    for (uint32_t i = 0; i < n; ++i) {
        // The search starts after the block handed out last, so a freed block is not reused at
        // once while others are free. With 4 blocks and next at 3 the order is 3, 0, 1, 2.
        const uint32_t idx = (p.next + i) % n;
        if (!p.taken[idx]) {
            p.taken[idx] = 1;
            p.next = (idx + 1) % n;
            DropSeals(p.phys + idx * p.blk_stride, p.blk_size);
            St().mem.Forget(p.phys + idx * p.blk_stride, p.blk_size);  // its taker makes it anew
            return Handle(pool_id, idx);
        }
    }
    return VB_INVALID_HANDLE;
}

// Maps any address within a pool to its block, not just block starts; padding between blk_size and
// the stride counts to the block before it. The outputs are set only on success.
bool FindBlock(uint32_t phys, int* pool_id, uint32_t* index) {
    for (int id = 0; id < VB_MAX_POOLS; ++id) {
        const Pool& p = St().vb.pools[id];
        if (!p.used || phys < p.phys)
            continue;
        const uint64_t off = phys - p.phys;
        if (off < static_cast<uint64_t>(p.blk_stride) * p.taken.size()) {
            *pool_id = id;
            *index = static_cast<uint32_t>(off / p.blk_stride);
            return true;
        }
    }
    return false;
}

// An address outside the pools is ignored, and freeing a block that is already free changes
// nothing but its seal.
void FreeBlockAt(uint32_t phys) {
    int id = 0;
    uint32_t idx = 0;
    if (FindBlock(phys, &id, &idx)) {
        Pool& p = St().vb.pools[id];
        p.taken[idx] = 0;
        // A shared picture stays: a freed block shows its last picture
        // until it is taken again.
        DropSeals(p.phys + idx * p.blk_stride, p.blk_size);
    }
}

// Takes a block and describes a frame in it. A pool_id of 0 or more means that pool alone, -1 the
// common pools, and -2 or less a module's pools first and then the common ones.
bool NewFrame(int pool_id, uint32_t w, uint32_t h, VIDEO_FRAME_INFO_S* f) {
    State& s = St();
    const uint32_t stride = AlignUp(w, 16);
    // Luma plus half as much interleaved chroma. For 1366x768 the stride is 1376 and the need is
    // 1376 * 768 * 3 / 2 = 1585152 bytes.
    const uint64_t need = static_cast<uint64_t>(stride) * AlignUp(h, 2) * 3 / 2;
    VB_BLK blk = VB_INVALID_HANDLE;
    auto try_pools = [&](auto wanted) {
        // The smallest fitting pool first.
        std::vector<int> ids;
        for (int id = 0; id < VB_MAX_POOLS; ++id) {
            const Pool& p = s.vb.pools[id];
            if (p.used && p.blk_size >= need && wanted(p))
                ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end(),
                  [&](int a, int b) { return s.vb.pools[a].blk_size < s.vb.pools[b].blk_size; });
        for (int id : ids) {
            // A full pool only moves the search on to the next larger one.
            blk = TakeBlock(id);
            if (blk != VB_INVALID_HANDLE)
                return;
        }
    };
    // A named pool has no fallback: if it is unused, too small or full, the call fails.
    if (pool_id >= 0) {
        if (pool_id < VB_MAX_POOLS && s.vb.pools[pool_id].used && s.vb.pools[pool_id].blk_size >= need)
            blk = TakeBlock(pool_id);
    } else {
        if (pool_id <= -2) {
            // Inverse of the encoding the caller uses: -2 is module 0, -5 is module 3.
            const int uid = -2 - pool_id;
            try_pools([uid](const Pool& p) { return p.mod_uid == uid; });
        }
        if (blk == VB_INVALID_HANDLE)
            try_pools([](const Pool& p) { return p.common; });
    }
    if (blk == VB_INVALID_HANDLE)
        return false;
    int id = 0;
    uint32_t idx = 0;
    Unhandle(blk, &id, &idx);
    const Pool& p = s.vb.pools[id];
    memset(f, 0, sizeof *f);
    VIDEO_FRAME_S& v = f->stVFrame;
    v.u32Width = w;
    v.u32Height = h;
    v.u32Field = VIDEO_FIELD_FRAME;
    v.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    v.enVideoFormat = VIDEO_FORMAT_LINEAR;
    v.enCompressMode = COMPRESS_MODE_NONE;
    v.u32PhyAddr[0] = p.phys + idx * p.blk_stride;
    // Chroma follows the luma rows, whose count is rounded up to even. Plane 2 repeats plane 1
    // because both chroma components are interleaved there.
    v.u32PhyAddr[1] = v.u32PhyAddr[0] + stride * AlignUp(h, 2);
    v.u32PhyAddr[2] = v.u32PhyAddr[1];
    v.pVirAddr[0] = p.host + static_cast<size_t>(idx) * p.blk_stride;
    v.pVirAddr[1] = static_cast<uint8_t*>(v.pVirAddr[0]) + stride * AlignUp(h, 2);
    v.pVirAddr[2] = v.pVirAddr[1];
    v.u32Stride[0] = v.u32Stride[1] = v.u32Stride[2] = stride;
    f->u32PoolId = static_cast<uint32_t>(id);
    return true;
}

void FreeFrame(const VIDEO_FRAME_INFO_S& f) {
    FreeBlockAt(f.stVFrame.u32PhyAddr[0]);
}

namespace {

// The block of a frame's plane 0: [*first, *end).
bool BlockOf(const VIDEO_FRAME_INFO_S& f, uint32_t* first, uint32_t* end) {
    // Any address inside the block will do for plane 0. The end is taken from blk_size, so the
    // padding up to the next block stays outside.
    int id = 0;
    uint32_t idx = 0;
    if (!FindBlock(f.stVFrame.u32PhyAddr[0], &id, &idx))
        return false;
    const Pool& p = St().vb.pools[id];
    *first = p.phys + idx * p.blk_stride;
    *end = *first + p.blk_size;
    return true;
}

}  // namespace

void SealFrame(const VIDEO_FRAME_INFO_S& f, uint64_t source) {
    uint32_t first = 0, end = 0;
    // Each sealing takes a new stamp, so sealing the same block again gives a different Seal even
    // with the same source. A frame outside the pools is not sealed.
    if (BlockOf(f, &first, &end))
        St().sealed[first] = SealedBlock{end, ++St().seal_count, source};
}

// Returns an empty Seal unless the block is sealed, both planes lie wholly inside it and no user
// mapping overlaps it. While the seal holds, equal stamps stand for the same sealing of a block.
Seal SealOf(const VIDEO_FRAME_INFO_S& f) {
    uint32_t first = 0, end = 0;
    if (!BlockOf(f, &first, &end))
        return {};
    const auto it = St().sealed.find(first);
    if (it == St().sealed.end())
        return {};
    const VIDEO_FRAME_S& v = f.stVFrame;
    if (v.u32Width == 0 || v.u32Height == 0 || v.u32Stride[0] < v.u32Width)
        return {};
    // The last row counts only its visible width, so a plane may end without its final padding.
    // With stride 1376 and 1366x768, luma spans 1376 * 767 + 1366 = 1056758 bytes.
    const uint64_t luma = static_cast<uint64_t>(v.u32Stride[0]) * (v.u32Height - 1) + v.u32Width;
    const uint64_t chroma = static_cast<uint64_t>(v.u32Stride[0]) * ((v.u32Height + 1) / 2 - 1) + v.u32Width;
    auto inside = [&](uint32_t at, uint64_t len) { return at >= first && at + len <= end; };
    if (!inside(v.u32PhyAddr[0], luma) || !inside(v.u32PhyAddr[1], chroma))
        return {};
    // Mappings are checked on every query because a write through a mapped pointer is not noticed.
    // Register mappings are passed over, as they are no buffer memory.
    for (const auto& m : St().sys.maps) {  // the user may write it
        if (!m.second.registers && m.second.phys < end && first < static_cast<uint64_t>(m.second.phys) + m.second.size)
            return {};
    }
    return Seal{it->second.stamp, it->second.source};
}

// To be called before bytes are written: the seal goes, and shared pictures become the block's own
// bytes so that the write does not reach other holders.
void Unseal(uint32_t phys, uint64_t len) {
    DropSeals(phys, len);
    St().mem.Own(phys, len);
}

void UnsealFrame(const VIDEO_FRAME_INFO_S& f) {
    const VIDEO_FRAME_S& v = f.stVFrame;
    // Whole strides are covered here, row padding included, since a writer may touch it.
    Unseal(v.u32PhyAddr[0], static_cast<uint64_t>(v.u32Stride[0]) * v.u32Height);
    Unseal(v.u32PhyAddr[1], static_cast<uint64_t>(v.u32Stride[0]) * ((v.u32Height + 1) / 2));
}

// Gives pointers for reading the planes. They may lead into a shared picture, so whoever writes
// calls UnsealFrame first, as PlaneData and Paint do.
bool ResolveFrame(const VIDEO_FRAME_INFO_S& f, Planes* p) {
    const VIDEO_FRAME_S& v = f.stVFrame;
    if (v.u32Width == 0 || v.u32Height == 0 || v.u32Stride[0] < v.u32Width)
        return false;
    const uint64_t luma = static_cast<uint64_t>(v.u32Stride[0]) * (v.u32Height - 1) + v.u32Width;
    const uint64_t chroma = static_cast<uint64_t>(v.u32Stride[0]) * ((v.u32Height + 1) / 2 - 1) + v.u32Width;
    p->y = St().mem.Resolve(v.u32PhyAddr[0], luma);
    p->uv = St().mem.Resolve(v.u32PhyAddr[1], chroma);
    p->stride = v.u32Stride[0];
    p->width = v.u32Width;
    p->height = v.u32Height;
    return p->y && p->uv;
}

}  // namespace detail
}  // namespace mpp

using namespace mpp::detail;

namespace {
// Declared ahead because HI_MPI_SYS_Exit calls it before its definition.
HI_S32 SysExitLocked();
}  // namespace

extern "C" {

// ---- System ----------------------------------------------------------------------

HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* conf) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_SetConf", conf ? conf->u32AlignWidth : -1);
    if (!conf)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    if (St().sys.inited)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NOT_PERM));
    // A power of two from 1 to 1024: v & (v - 1) clears the lowest set bit, so 64 gives 0 and
    // passes, while 48 gives 32 and is refused.
    if (conf->u32AlignWidth == 0 || conf->u32AlignWidth > 1024 || (conf->u32AlignWidth & (conf->u32AlignWidth - 1)))
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_ILLEGAL_PARAM));
    St().sys.conf = *conf;
    St().sys.conf_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_GetConf(MPP_SYS_CONF_S* conf) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_GetConf");
    if (!conf)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    if (!St().sys.conf_set)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NOT_CONFIG));
    *conf = St().sys.conf;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_Init(HI_VOID) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_Init");
    // The buffer manager has to be initialised first, and a second call without an exit between is
    // refused. The configuration survives an exit, so it need not be set again.
    if (St().sys.inited || !St().vb.inited)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NOT_PERM));
    if (!St().sys.conf_set)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NOT_CONFIG));
    St().sys.inited = true;
    MPP_DONE(HI_SUCCESS);
}

// Ends every module: channels, groups, devices, binds and zones go; the
// buffer pools stay until the buffer manager exits.
HI_S32 HI_MPI_SYS_Exit(HI_VOID) {
    const HI_S32 r = SysExitLocked();
    // Runs after SysExitLocked has released the lock; a thread that still needs the lock to finish
    // could otherwise never be joined.
    JoinRetired();
    return r;
}

}  // extern "C"

namespace {

// Takes the platform lock itself, so the caller must not hold it. Exiting a system that is not
// initialised succeeds and resets nothing.
HI_S32 SysExitLocked() {
    std::unique_lock<std::mutex> g(PlatformLock());
    QuiesceJobs(g);  // the output's composed pictures go
    MPP_CALL("HI_MPI_SYS_Exit");
    State& s = St();
    if (s.sys.inited) {
        ResetVdec();
        ResetVpss();
        ResetVenc();
        ResetVo();
        ResetVi();
        s.vgs_jobs.clear();
        ResetHdmi();
        ResetAudio();
        s.sys.binds.clear();
        s.sys.mem_conf.clear();
        s.sys.inited = false;
        WakeAll();  // getters waiting on any queue learn that it is gone
    }
    MPP_DONE(HI_SUCCESS);
}

}  // namespace

extern "C" {

namespace {

// Valid endpoints: module, device and channel within the module's ranges.
bool ValidEndpoint(const MPP_CHN_S& c, bool as_source) {
    // as_source tells which end is tested: decoders and inputs can only be sources, encoders and
    // audio output only destinations, while VPSS and VO pass as either.
    switch (c.enModId) {
    case HI_ID_VDEC:
        return as_source && c.s32DevId == 0 && c.s32ChnId >= 0 && c.s32ChnId < VDEC_MAX_CHN_NUM;
    case HI_ID_VPSS:
        return c.s32DevId >= 0 && c.s32DevId < VPSS_MAX_GRP_NUM && c.s32ChnId >= 0 && c.s32ChnId < VPSS_MAX_CHN_NUM;
    case HI_ID_VENC:
        return !as_source && c.s32DevId == 0 && c.s32ChnId >= 0 && c.s32ChnId < VENC_MAX_CHN_NUM;
    case HI_ID_VO:
        return c.s32DevId >= 0 && c.s32DevId < VO_MAX_LAYER_NUM && c.s32ChnId >= 0 && c.s32ChnId < VO_MAX_CHN_NUM;
    case HI_ID_VI:
        return as_source && c.s32DevId >= 0 && c.s32DevId < VI_MAX_DEV_NUM && c.s32ChnId >= 0 &&
               c.s32ChnId < VI_MAX_CHN_NUM;
    case HI_ID_AI:
        return as_source && c.s32DevId >= 0 && c.s32DevId < AIO_MAX_DEV_NUM && c.s32ChnId >= 0 &&
               c.s32ChnId < AIO_MAX_CHN_NUM;
    case HI_ID_AO:
        return !as_source && c.s32DevId >= 0 && c.s32DevId < AIO_MAX_DEV_NUM && c.s32ChnId >= 0 &&
               c.s32ChnId < AIO_MAX_CHN_NUM;
    case HI_ID_AENC:
        return !as_source && c.s32DevId == 0 && c.s32ChnId >= 0 && c.s32ChnId < AENC_MAX_CHN_NUM;
    case HI_ID_ADEC:
        return as_source && c.s32DevId == 0 && c.s32ChnId >= 0 && c.s32ChnId < ADEC_MAX_CHN_NUM;
    default:
        return false;
    }
}

bool Same(const MPP_CHN_S& a, const MPP_CHN_S& b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

}  // namespace

HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* src, const MPP_CHN_S* dst) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_Bind", src ? src->enModId : -1, src ? src->s32DevId : -1, src ? src->s32ChnId : -1,
             dst ? dst->enModId : -1, dst ? dst->s32DevId : -1, dst ? dst->s32ChnId : -1);
    if (!src || !dst)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_SYS_NOTREADY));
    if (!ValidEndpoint(*src, true) || !ValidEndpoint(*dst, false))
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_ILLEGAL_PARAM));
    // A destination has at most one source, so even repeating the same bind gives EXIST. One
    // source may feed several destinations.
    for (const auto& b : St().sys.binds) {
        if (Same(b.second, *dst))
            MPP_DONE(Err(HI_ID_SYS, MPP_ERR_EXIST));
    }
    St().sys.binds.emplace_back(*src, *dst);
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* src, const MPP_CHN_S* dst) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_UnBind", src ? src->enModId : -1, src ? src->s32DevId : -1, src ? src->s32ChnId : -1,
             dst ? dst->enModId : -1, dst ? dst->s32DevId : -1, dst ? dst->s32ChnId : -1);
    if (!src || !dst)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_SYS_NOTREADY));
    auto& binds = St().sys.binds;
    for (auto it = binds.begin(); it != binds.end(); ++it) {
        // Both ends have to match; naming the right destination with another source removes
        // nothing.
        if (Same(it->first, *src) && Same(it->second, *dst)) {
            binds.erase(it);
            MPP_DONE(HI_SUCCESS);
        }
    }
    MPP_DONE(Err(HI_ID_SYS, MPP_ERR_UNEXIST));
}

HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S* dst, MPP_CHN_S* src) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_GetBindbyDest", dst ? dst->enModId : -1, dst ? dst->s32DevId : -1,
             dst ? dst->s32ChnId : -1);
    if (!src || !dst)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    // There is no readiness check: after an exit the list is empty and the answer is UNEXIST.
    for (const auto& b : St().sys.binds) {
        if (Same(b.second, *dst)) {
            *src = b.first;
            MPP_DONE(HI_SUCCESS);
        }
    }
    MPP_DONE(Err(HI_ID_SYS, MPP_ERR_UNEXIST));
}

HI_S32 HI_MPI_SYS_SetMemConf(const MPP_CHN_S* chn, const HI_CHAR* mmz) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_SetMemConf", chn ? chn->enModId : -1, chn ? chn->s32DevId : -1, chn ? chn->s32ChnId : -1);
    if (!chn)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_SYS_NOTREADY));
    // VO is also accepted as a device with channel 0. The second argument lets VDEC pass as a
    // source and tests the rest as destinations, so VI, AI and ADEC are refused.
    const bool ok = (chn->enModId == HI_ID_VO && chn->s32DevId >= 0 && chn->s32DevId < VO_MAX_DEV_NUM &&
                     chn->s32ChnId == 0) ||
                    ValidEndpoint(*chn, chn->enModId == HI_ID_VDEC);
    if (!ok)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_ILLEGAL_PARAM));
    // At most 16 characters are read, so an unterminated name cannot run on. A null name still
    // makes an entry, which GetMemConf then finds.
    St().sys.mem_conf[{chn->enModId, chn->s32DevId, chn->s32ChnId}] = mmz ? std::string(mmz, strnlen(mmz, 16)) : "";
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_GetMemConf(const MPP_CHN_S* chn, HI_CHAR* mmz) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_GetMemConf", chn ? chn->enModId : -1, chn ? chn->s32DevId : -1, chn ? chn->s32ChnId : -1);
    if (!chn || !mmz)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    auto it = St().sys.mem_conf.find({chn->enModId, chn->s32DevId, chn->s32ChnId});
    if (it == St().sys.mem_conf.end())
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_UNEXIST));
    snprintf(mmz, MAX_MMZ_NAME_LEN, "%s", it->second.c_str());
    MPP_DONE(HI_SUCCESS);
}

HI_VOID* HI_MPI_SYS_Mmap(HI_U32 phys, HI_U32 size) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL_VALUE("HI_MPI_SYS_Mmap", phys, size);
    void* p = nullptr;
    bool regs = false;
    // Registers are tested first; they are reached through the board's own pointer and not through
    // the simulated memory.
    if (size > 0 && board::IsRegisterAddress(phys, size)) {
        p = const_cast<uint32_t*>(board::RegisterPointer(phys));
        regs = true;
    } else if (size > 0) {
        Unseal(phys, size);  // the user may write it, now or later
        // After Unseal no shared picture overlaps the range, so this gives the region's own bytes,
        // or null when the range is not inside one region.
        p = St().mem.Resolve(phys, size);
    }
    // The record makes SealOf refuse seals on the range until Munmap, and tells Munmap whether
    // registers were mapped.
    if (p && !call_scope_.Faulted())
        St().sys.maps.emplace(p, Mapping{phys, size, regs});
    else
        p = nullptr;
    call_scope_.Done(p ? HI_SUCCESS : Err(HI_ID_SYS, MPP_ERR_BADADDR));
    return p;
}

HI_S32 HI_MPI_SYS_Munmap(HI_VOID* addr, HI_U32 size) {
    // A copy, because the map entry is erased before the notification, which runs outside the
    // lock. A register model that calls back into this interface would otherwise wait on a mutex
    // its own thread holds.
    Mapping m{};
    {
        std::lock_guard<std::mutex> g(PlatformLock());
        MPP_CALL("HI_MPI_SYS_Munmap", size);
        if (!addr)
            MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
        auto range = St().sys.maps.equal_range(addr);
        auto it = range.first;
        // An address can be mapped more than once, so the size picks the entry. Only the record
        // goes; the memory belongs to the pool or board and stays mapped.
        while (it != range.second && it->second.size != size)
            ++it;
        if (it == range.second)
            MPP_DONE(Err(HI_ID_SYS, MPP_ERR_ILLEGAL_PARAM));
        m = it->second;
        St().sys.maps.erase(it);
        call_scope_.Done(HI_SUCCESS);
    }
    // Register models learn of the access when it ends.
    if (m.registers)
        board::NotifyRegistersWritten(m.phys, m.size);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_GetChipId(HI_U32* id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_SYS_GetChipId");
    if (!id)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    *id = St().sys.chip_id;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_SYS_GetCurPts(HI_U64* pts) {
    MPP_CALL("HI_MPI_SYS_GetCurPts");
    if (!pts)
        MPP_DONE(Err(HI_ID_SYS, MPP_ERR_NULL_PTR));
    timespec ts;
    // Microseconds of the monotonic clock, so setting the wall clock does not move them: 12 s and
    // 345678901 ns give 12345678. No platform state is read here, hence no lock.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *pts = static_cast<HI_U64>(ts.tv_sec) * 1000000 + static_cast<HI_U64>(ts.tv_nsec / 1000);
    MPP_DONE(HI_SUCCESS);
}

// ---- Buffer pools --------------------------------------------------------------

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S* conf) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VB_SetConf", conf ? conf->u32MaxPoolCnt : -1);
    if (!conf)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NULL_PTR));
    if (St().vb.inited)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_PERM));
    if (conf->u32MaxPoolCnt == 0 || conf->u32MaxPoolCnt > VB_MAX_POOLS)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    St().vb.conf = *conf;
    St().vb.conf_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_GetConf(VB_CONF_S* conf) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VB_GetConf");
    if (!conf)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NULL_PTR));
    if (!St().vb.conf_set)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_CONFIG));
    *conf = St().vb.conf;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_Init(HI_VOID) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VB_Init");
    State& s = St();
    if (s.vb.inited)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_PERM));
    if (!s.vb.conf_set)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_CONFIG));
    if (!MakeConfPools(s.vb.conf, true, -1)) {
        // MakeConfPools keeps the pools it made before failing, so they are dropped here.
        // HI_MPI_VB_CreatePool needs an initialised manager, so none of them is a user's pool.
        for (int id = 0; id < VB_MAX_POOLS; ++id) {
            if (s.vb.pools[id].used)
                DropPool(id);
        }
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOMEM));
    }
    s.vb.inited = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_Exit(HI_VOID) {
    std::unique_lock<std::mutex> g(PlatformLock());
    QuiesceJobs(g);
    MPP_CALL("HI_MPI_VB_Exit");
    State& s = St();
    // The system has to exit first, since its modules may still use the blocks.
    if (s.sys.inited)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_PERM));
    if (s.vb.inited) {
        // All pools go, including those with blocks still taken. Module configurations are cleared
        // too, while the common configuration stays for the next init.
        for (int id = 0; id < VB_MAX_POOLS; ++id) {
            if (s.vb.pools[id].used)
                DropPool(id);
        }
        s.vb.mod = {};
        s.vb.inited = false;
    }
    MPP_DONE(HI_SUCCESS);
}

VB_POOL HI_MPI_VB_CreatePool(HI_U32 blk_size, HI_U32 blk_cnt, const HI_CHAR* mmz) {
    (void)mmz;
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL_VALUE("HI_MPI_VB_CreatePool", blk_size, blk_cnt);
    int id = -1;
    // A faulted call must not create anything, so the check comes before MakePool.
    if (!call_scope_.Faulted() && St().vb.inited)
        id = MakePool(blk_size, blk_cnt);
    call_scope_.Done(id);
    return id < 0 ? VB_INVALID_POOLID : static_cast<VB_POOL>(id);
}

HI_S32 HI_MPI_VB_DestroyPool(VB_POOL pool) {
    std::unique_lock<std::mutex> g(PlatformLock());
    QuiesceJobs(g);
    MPP_CALL("HI_MPI_VB_DestroyPool", pool);
    if (pool >= VB_MAX_POOLS)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    Pool& p = St().vb.pools[pool];
    if (!p.used)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_UNEXIST));
    // Only pools made by HI_MPI_VB_CreatePool can be destroyed here; common and module pools go
    // with their own exit calls.
    if (p.common || p.mod_uid >= 0)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_PERM));
    // Nothing may be attached and no block taken, because dropping the pool frees the memory under
    // them.
    if (p.attached > 0 || std::count(p.taken.begin(), p.taken.end(), 1) > 0)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_BUSY));
    DropPool(static_cast<int>(pool));
    MPP_DONE(HI_SUCCESS);
}

VB_BLK HI_MPI_VB_GetBlock(VB_POOL pool, HI_U32 blk_size, const HI_CHAR* mmz) {
    (void)mmz;
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL_VALUE("HI_MPI_VB_GetBlock", pool, blk_size);
    VB_BLK blk = VB_INVALID_HANDLE;
    State& s = St();
    if (!call_scope_.Faulted() && s.vb.inited) {
        if (pool == VB_INVALID_POOLID) {
            // Without a named pool the common ones that fit are tried from smallest to largest, so
            // small requests leave the large blocks free. A named pool gets no such fallback.
            std::vector<int> ids;
            for (int id = 0; id < VB_MAX_POOLS; ++id) {
                if (s.vb.pools[id].used && s.vb.pools[id].common && s.vb.pools[id].blk_size >= blk_size)
                    ids.push_back(id);
            }
            std::sort(ids.begin(), ids.end(),
                      [&](int a, int b) { return s.vb.pools[a].blk_size < s.vb.pools[b].blk_size; });
            for (size_t i = 0; i < ids.size() && blk == VB_INVALID_HANDLE; ++i)
                blk = TakeBlock(ids[i]);
        } else if (pool < VB_MAX_POOLS && s.vb.pools[pool].used && blk_size <= s.vb.pools[pool].blk_size) {
            blk = TakeBlock(static_cast<int>(pool));
        }
    }
    call_scope_.Done(blk == VB_INVALID_HANDLE ? Err(HI_ID_VB, MPP_ERR_NOBUF) : static_cast<HI_S32>(blk));
    return blk;
}

HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK blk) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VB_ReleaseBlock", blk);
    int id = 0;
    uint32_t idx = 0;
    if (!Unhandle(blk, &id, &idx))
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    uint8_t& taken = St().vb.pools[id].taken[idx];
    // A second release is refused instead of passing silently, unlike FreeBlockAt.
    if (!taken)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_PERM));
    // Only the mark changes; the seal and any shared picture are dropped when TakeBlock next hands
    // the block out.
    taken = 0;
    MPP_DONE(HI_SUCCESS);
}

HI_U32 HI_MPI_VB_Handle2PhysAddr(VB_BLK blk) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL_VALUE("HI_MPI_VB_Handle2PhysAddr", blk);
    int id = 0;
    uint32_t idx = 0;
    HI_U32 phys = 0;
    // Works for a free block as well, since Unhandle does not look at the taken mark. An address
    // of 0 doubles as the failure value, as in Alloc.
    if (!call_scope_.Faulted() && Unhandle(blk, &id, &idx)) {
        const Pool& p = St().vb.pools[id];
        phys = p.phys + idx * p.blk_stride;
    }
    call_scope_.Done(phys ? HI_SUCCESS : Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    return phys;
}

VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK blk) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL_VALUE("HI_MPI_VB_Handle2PoolId", blk);
    int id = 0;
    uint32_t idx = 0;
    const bool ok = !call_scope_.Faulted() && Unhandle(blk, &id, &idx);
    call_scope_.Done(ok ? HI_SUCCESS : Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    return ok ? static_cast<VB_POOL>(id) : VB_INVALID_POOLID;
}

HI_S32 HI_MPI_VB_SetModPoolConf(VB_UID_E uid, const VB_CONF_S* conf) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VB_SetModPoolConf", uid);
    if (!conf)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NULL_PTR));
    if (uid < 0 || uid >= VB_UID_BUTT || conf->u32MaxPoolCnt == 0 || conf->u32MaxPoolCnt > VB_MAX_POOLS)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    ModPool& m = St().vb.mod[uid];
    // Allowed only between the buffer manager's init and this module's own pool init; later
    // changes need ExitModCommPool first.
    if (!St().vb.inited || m.inited)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_PERM));
    m.conf = *conf;
    m.conf_set = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_InitModCommPool(VB_UID_E uid) {
    std::lock_guard<std::mutex> g(PlatformLock());
    MPP_CALL("HI_MPI_VB_InitModCommPool", uid);
    if (uid < 0 || uid >= VB_UID_BUTT)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    ModPool& m = St().vb.mod[uid];
    // Needs the running system, which in turn needs the buffer manager, so the order is VB init,
    // SYS init, then this call.
    if (!St().sys.inited)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_SYS_NOTREADY));
    if (m.inited)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_PERM));
    if (!m.conf_set)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOT_CONFIG));
    // The uid is stored in each pool, and NewFrame finds them by it when given -2 - uid.
    if (!MakeConfPools(m.conf, false, uid))
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_NOMEM));
    m.inited = true;
    MPP_DONE(HI_SUCCESS);
}

HI_S32 HI_MPI_VB_ExitModCommPool(VB_UID_E uid) {
    std::unique_lock<std::mutex> g(PlatformLock());
    QuiesceJobs(g);
    MPP_CALL("HI_MPI_VB_ExitModCommPool", uid);
    if (uid < 0 || uid >= VB_UID_BUTT)
        MPP_DONE(Err(HI_ID_VB, MPP_ERR_ILLEGAL_PARAM));
    State& s = St();
    // All of the module's pools are checked before any is dropped, so a busy one leaves the whole
    // set intact.
    for (const Pool& p : s.vb.pools) {
        if (p.used && p.mod_uid == uid && std::count(p.taken.begin(), p.taken.end(), 1) > 0)
            MPP_DONE(Err(HI_ID_VB, MPP_ERR_BUSY));
    }
    for (int id = 0; id < VB_MAX_POOLS; ++id) {
        if (s.vb.pools[id].used && s.vb.pools[id].mod_uid == uid)
            DropPool(id);
    }
    // The configuration goes as well, so SetModPoolConf has to be called again before the next
    // init.
    s.vb.mod[uid] = ModPool{};
    MPP_DONE(HI_SUCCESS);
}

}  // extern "C"

// ---- Back door -----------------------------------------------------------------------

namespace mpp {
namespace sim {

std::vector<Bind> Binds() {
    std::lock_guard<std::mutex> g(PlatformLock());
    // Copied under the lock, so the caller can walk the result while binds change.
    std::vector<Bind> out;
    for (const auto& b : St().sys.binds)
        out.push_back(Bind{b.first, b.second});
    return out;
}

std::vector<MemConf> MemConfs() {
    std::lock_guard<std::mutex> g(PlatformLock());
    std::vector<MemConf> out;
    for (const auto& [k, v] : St().sys.mem_conf)
        out.push_back(MemConf{MPP_CHN_S{static_cast<MOD_ID_E>(k[0]), k[1], k[2]}, v});
    return out;
}

PoolInfo Pool(uint32_t pool_id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    PoolInfo info;
    if (pool_id >= VB_MAX_POOLS)
        return info;
    // Qualified because this function's own name hides the type here.
    const detail::Pool& p = St().vb.pools[pool_id];
    info.used = p.used;
    info.common = p.common;
    info.mod_uid = p.mod_uid;
    info.blk_size = p.blk_size;
    info.blk_cnt = static_cast<uint32_t>(p.taken.size());
    info.taken = static_cast<uint32_t>(std::count(p.taken.begin(), p.taken.end(), 1));
    return info;
}

void SetChipId(uint32_t id) {
    std::lock_guard<std::mutex> g(PlatformLock());
    St().sys.chip_id = id;
}

uint8_t* PlaneData(const VIDEO_FRAME_INFO_S& f, int plane) {
    std::lock_guard<std::mutex> g(PlatformLock());
    Planes p;
    if (plane < 0 || plane > 1)
        return nullptr;
    // Without this the returned pointer could lead into a shared picture, and a write would change
    // it for every holder. The pointer is used after the lock is released, so the block must stay
    // allocated meanwhile.
    UnsealFrame(f);  // the caller may write it
    if (!ResolveFrame(f, &p))
        return nullptr;
    return plane == 0 ? p.y : p.uv;
}

Yuv PixelAt(const VIDEO_FRAME_INFO_S& f, uint32_t x, uint32_t y) {
    std::lock_guard<std::mutex> g(PlatformLock());
    Planes p;
    Yuv out{0, 0, 0};
    if (!ResolveFrame(f, &p) || x >= p.width || y >= p.height)
        return out;
    out.y = p.y[static_cast<size_t>(y) * p.stride + x];
    // One chroma pair serves 2x2 pixels, V before U. Pixel (5, 3) reads row 1 at offsets 4 and 5.
    // A pixel outside the frame returns zeros.
    const uint8_t* c = p.uv + static_cast<size_t>(y / 2) * p.stride + (x & ~1u);
    out.v = c[0];
    out.u = c[1];
    return out;
}

bool NewFrame(uint32_t w, uint32_t h, VIDEO_FRAME_INFO_S* frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    // -1 asks for the common pools only. The qualifier picks the pool function instead of this
    // one.
    return frame && detail::NewFrame(-1, w, h, frame);
}

void FreeFrame(const VIDEO_FRAME_INFO_S& frame) {
    std::lock_guard<std::mutex> g(PlatformLock());
    detail::FreeFrame(frame);
}

void Paint(const VIDEO_FRAME_INFO_S& frame, uint32_t x, uint32_t y, uint32_t w, uint32_t h, Yuv c) {
    std::unique_lock<std::mutex> g(PlatformLock());
    // Opened before the planes are resolved and declared after the lock, so it spans the unlocked
    // painting and ends while the lock is held again.
    JobScope job(g);
    Planes p;
    UnsealFrame(frame);
    if (!ResolveFrame(frame, &p) || x >= p.width || y >= p.height)
        return;
    // The slow pixel work runs without the lock, so other calls can go on. The pointers were
    // resolved beforehand, under the lock.
    Unlocked(g, [&] { FillRect(p, x, y, w, h, c.y, c.u, c.v); });
}

void Reset() {
    {
        // Every module's threads stop first (they are joined outside the lock).
        std::lock_guard<std::mutex> g(PlatformLock());
        StopModuleThreads();
    }
    // Joined without the lock, because a stopping thread may need it to finish.
    JoinRetired();
    std::vector<std::thread> late;
    {
        std::unique_lock<std::mutex> g(PlatformLock());
        QuiesceJobs(g);
        State& s = St();
        ResetVenc();  // closes the channels' descriptors
        // The lock was free during the join, so threads may have been started since; they are
        // stopped again here.
        StopModuleThreads();
        ResetVo();  // the composed pictures' memory
        // Moved out before the state is destroyed, because destroying a std::thread that is still
        // joinable ends the process.
        late.swap(s.retired);
        s.mem.Clear();
        s.~State();
        // Rebuilt in place, so the reference from St() stays usable. The lock is held throughout,
        // and waiters are woken only once the new state is complete.
        new (&s) State();
        WakeAll();
    }
    // These too are joined only after the lock is released.
    for (std::thread& t : late)
        t.join();
    ClearCalls();
    ClearFaults();
}

}  // namespace sim
}  // namespace mpp
