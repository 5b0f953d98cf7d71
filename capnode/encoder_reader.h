// Taking encoded frames from an encoder channel, as the stream push and
// the snapshot sender do: wait for the channel's descriptor (taken again
// after the pipeline was rebuilt), query, take the packs and copy them into
// one buffer; a query that keeps failing restarts the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mpp.h"

namespace capnode {

class EncoderReader {
public:
    struct Policy {
        int restart_first;  // the failed query in a row that first restarts the channel
        int restart_every;  // and every this many after it
        bool snapshot;      // the snapshot sender's console lines
    };
    // label: the number its console lines name (stream index or channel).
    EncoderReader(VENC_CHN chn, int fd, size_t capacity, int label, Policy policy);

    enum class Turn { kFrame, kAgain, kEnd };
    // One turn: waits up to 1 second for a frame while delivering (else it
    // pauses and takes the descriptor again afterwards). kFrame: a frame is
    // held until Release(); kEnd: the wait itself failed.
    Turn Next(bool delivering);
    void Release();
    // Takes and lets go every frame already waiting.
    void Drain();

    const uint8_t* Data() const { return buf_.get(); }
    size_t Len() const { return len_; }
    // false when the frame did not fit the buffer (Data() then holds part).
    bool Fits() const { return fits_; }
    // The frame slot that the capture thread put into the first pack.
    uint8_t Slot() const { return slot_; }
    // The capture time of the frame in milliseconds (the first pack's time
    // stamp without the slot byte): monotonic, as the capture took it.
    unsigned int PtsMs() const { return pts_ms_; }

private:
    VENC_CHN chn_;
    int fd_;
    size_t capacity_;
    int label_;
    Policy policy_;
    bool refetch_ = false;
    int query_errors_ = 0;
    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    bool fits_ = true;
    uint8_t slot_ = 0;
    unsigned int pts_ms_ = 0;
    std::vector<VENC_PACK_S> packs_;
    VENC_STREAM_S stream_{};
    bool held_ = false;
};

}  // namespace capnode
