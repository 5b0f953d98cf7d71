// Shared by the units of the Pelox command map only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log_mask.h"

namespace pelox_detail {

constexpr char kTag[] = "COMMAND_PELOX";

// Address of the node's KVM console and of hidsender on the same board.
constexpr char kLocalHost[] = "127.0.0.1";
constexpr int kConsolePort = 41237;
constexpr int kHidSenderPort = 41236;
// The control group and port of every node.
constexpr char kControlGroup[] = "224.168.1.1";
constexpr int kControlPort = 41234;

// Log lines show URLs without their passwords.
inline std::string Masked(const std::string& text) { return MaskUrlCredentials(text); }

// The files of records (scenes.map, client.info) hold one record a line,
// its fields joined by " | ". SplitRecord cuts a line at its first
// `fields` - 1 separators (the last field takes the rest), keeping empty
// fields, the last one too. JoinRecord gives the line of the
// fields, or false when it would not read back as the same fields (a field
// with a line break, or one the separator would cut elsewhere).
constexpr char kRecordSeparator[] = " | ";
std::vector<std::string> SplitRecord(const std::string& line, size_t fields);
bool JoinRecord(const std::vector<std::string>& fields, std::string* line);

// Layout geometry is wall pixels: a coordinate of at most kMaxWallPixels
// either way, a size up to it, so that the window arithmetic (edges,
// overlaps, positions on the node) stays within 32 bits for any wall up to
// this size. A line with a number beyond is refused whole.
constexpr long long kMaxWallPixels = 1 << 20;
// True when values[i] read with str2int lies within lo..hi for every i of
// first..last (a number too large for an int reads as the int limit).
bool ValuesWithin(const std::vector<std::string>& values, size_t first, size_t last, long long lo, long long hi);

// At most this many re-multicast routes: one per decoder channel of the board.
constexpr size_t kMaxTransmitRoutes = 16;

// The file transfers (UploadFile, DownloadFile) run one after another on a
// thread of their own, so that the control thread goes on with other
// messages while a peer sends or takes a file. A job gets the stop flag and
// ends soon after it is raised (at the latest after one second).
//
// lock_ guards jobs_, running_ and thread_ (the thread is started under it).
// It is a leaf: a job runs with it let go, so whatever a transfer takes
// (its sockets, the files, the command map's own locks, the logger) is
// never taken under lock_, and no lock may be held while calling Add or
// Busy that a job would wait for.
class TransferQueue {
public:
    typedef std::function<void(const std::atomic<bool>& stop)> Job;
    static constexpr size_t kMaxQueued = 4;  // waiting jobs beyond the running one

    TransferQueue() = default;
    ~TransferQueue();
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    // False (job dropped) when kMaxQueued jobs already wait or the thread
    // cannot be started.
    bool Add(Job job);
    // True while a job runs or waits.
    bool Busy() const;

private:
    static void* Run(void* arg);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool running_ = false;  // a job is being carried out
    std::atomic<bool> stop_{false};
    pthread_t thread_ = 0;
};

}  // namespace pelox_detail
