/*
 * Collects the output of one encoder channel into a buffer of its own, one frame per turn. The
 * caller loops on Next, which waits up to a second for data, fetches the packs and joins them;
 * kAgain asks for another call and kEnd stops the loop. After kFrame the encoder's packs stay held
 * until Release. Drain discards what is still queued. Both fetching paths reuse stream_ and
 * packs_, so a held frame must be released before Next or Drain runs again.
 */
#include "encoder_reader.h"

#include <errno.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cap_log.h"
#include "global.h"
#include "himpp_master.h"

namespace capnode {

EncoderReader::EncoderReader(VENC_CHN chn, int fd, size_t capacity, int label, Policy policy)
    : chn_(chn), fd_(fd), capacity_(capacity), label_(label), policy_(policy), buf_(new uint8_t[capacity]) {}

EncoderReader::Turn EncoderReader::Next(bool delivering) {
    // While the pipeline is rebuilt the encoder (and its descriptor) goes
    // away; the new one's descriptor is taken when delivery is back.
    if (!delivering) {
        refetch_ = true;
        usleep(10000);
        return Turn::kAgain;
    }
    if (refetch_) {
        // On failure refetch_ stays set, so the next turn tries again.
        const int fd = HI_MPI_VENC_GetFd(chn_);
        if (fd < 0) {
            usleep(100000);
            return Turn::kAgain;
        }
        fd_ = fd;
        if (!policy_.snapshot)
            RaiseMaxFd(fd);
        refetch_ = false;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd_, &rd);
    timeval tv = {1, 0};
    // select wants the highest descriptor plus one: fd_ 12 with maxfd 20 gives 21.
    const int nfds = policy_.snapshot ? fd_ + 1 : std::max(maxfd.load(), fd_) + 1;
    const int r = select(nfds, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
        if (errno == EBADF || errno == EINTR) {
            refetch_ = true;
            usleep(10000);
            return Turn::kAgain;
        }
        CAPNODE_PRT("select failed!\n");
        return Turn::kEnd;
    }
    if (r == 0) {
        if (policy_.snapshot)
            CAPNODE_PRT("get venc stream time out, exit thread\n");
        else
            CAPNODE_LOG(ELOG_LVL_DEBUG, "stream %d: get venc stream time out", label_);
        return Turn::kAgain;
    }
    if (!FD_ISSET(fd_, &rd))
        return Turn::kAgain;

    VENC_CHN_STAT_S stat;
    HI_S32 s32Ret = HI_MPI_VENC_Query(chn_, &stat);
    if (s32Ret != HI_SUCCESS) {
        CAPNODE_PRT("HI_MPI_VENC_Query chn[%d] failed with %#x!\n", label_, s32Ret);
        ++query_errors_;
        const int n = query_errors_;
        // With restart_first 10 and restart_every 5, the channel restarts at errors 10, 15, 20;
        // one good query sets the count back to zero. restart_every must not be 0.
        if (n >= policy_.restart_first && (n - policy_.restart_first) % policy_.restart_every == 0) {
            HI_MPI_VENC_StopRecvPic(chn_);
            HI_MPI_VENC_ResetChn(chn_);
            HI_MPI_VENC_StartRecvPic(chn_);
        }
        usleep(1000);
        return Turn::kAgain;
    }
    query_errors_ = 0;
    if (stat.u32CurPacks == 0) {
        CAPNODE_PRT("NOTE: Current frame is NULL!\n");
        return Turn::kAgain;
    }
    packs_.assign(stat.u32CurPacks, VENC_PACK_S{});
    std::memset(&stream_, 0, sizeof stream_);
    stream_.pstPack = packs_.data();
    stream_.u32PackCount = stat.u32CurPacks;
    s32Ret = HI_MPI_VENC_GetStream(chn_, &stream_, HI_TRUE);
    if (s32Ret != HI_SUCCESS) {
        if (!policy_.snapshot)
            CAPNODE_PRT("HI_MPI_VENC_GetStream%d failed with %#x!\n", label_, s32Ret);
        return Turn::kAgain;
    }
    // Set before copying, so a frame too big for the buffer is still given back.
    held_ = true;
    len_ = 0;
    fits_ = true;
    for (HI_U32 i = 0; i < stream_.u32PackCount; ++i) {
        const VENC_PACK_S& p = stream_.pstPack[i];
        const size_t n = p.u32Len > p.u32Offset ? p.u32Len - p.u32Offset : 0;
        // With capacity 100 and packs of 60 and 50, len_ stays 60 and fits_ turns false. kFrame is
        // returned even so; the caller has to check fits_.
        if (len_ + n > capacity_) {
            fits_ = false;
            break;
        }
        std::memcpy(buf_.get() + len_, p.pu8Addr + p.u32Offset, n);
        len_ += n;
    }
    // The top byte of the first pack's PTS is the slot, the low 56 bits the time: slot byte 2 with
    // 5000 below gives slot_ 2 and pts_ms_ 5.
    slot_ = stream_.u32PackCount > 0 ? static_cast<uint8_t>(stream_.pstPack[0].u64PTS >> 56) : 0;
    pts_ms_ = stream_.u32PackCount > 0
                  ? static_cast<unsigned int>((stream_.pstPack[0].u64PTS & 0x00FFFFFFFFFFFFFFull) / 1000)
                  : pts_ms_;
    return Turn::kFrame;
}

// Clearing held_ first makes a second call do nothing.
void EncoderReader::Release() {
    if (!held_)
        return;
    held_ = false;
    const HI_S32 s32Ret = HI_MPI_VENC_ReleaseStream(chn_, &stream_);
    if (s32Ret != HI_SUCCESS && !policy_.snapshot)
        CAPNODE_PRT("free venc%d failed %#x\n", label_, s32Ret);
}

void EncoderReader::Drain() {
    for (;;) {
        VENC_CHN_STAT_S more;
        if (HI_MPI_VENC_Query(chn_, &more) != HI_SUCCESS || more.u32CurPacks == 0)
            return;
        packs_.assign(more.u32CurPacks, VENC_PACK_S{});
        std::memset(&stream_, 0, sizeof stream_);
        stream_.pstPack = packs_.data();
        stream_.u32PackCount = more.u32CurPacks;
        // HI_FALSE fetches without waiting, so Drain cannot block on an empty queue.
        if (HI_MPI_VENC_GetStream(chn_, &stream_, HI_FALSE) != HI_SUCCESS)
            return;
        HI_MPI_VENC_ReleaseStream(chn_, &stream_);
    }
}

}  // namespace capnode
