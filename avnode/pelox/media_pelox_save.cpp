/*
 * Joins up to four stored command lines into one text and writes it to a file, either at once on
 * the caller's thread or from a polling thread. Setters only replace a line; a separate count
 * marks the change, which the thread compares with the value from its last look. Start comes
 * before counted changes can reach the file, and Stop ends the polling for good, since run_ is not
 * set again.
 */
#include "media_pelox_save.h"

#include <chrono>

#include "common.h"
#include "elog.h"

namespace {
const char kTag[] = "COMMAND_PELOX";
}

// Only the pointer is kept, so the path string must outlive the keeper.
MediaPeloxSave::MediaPeloxSave(const std::string* path) : path_(path), counter_(kInitialCounter) {}

MediaPeloxSave::~MediaPeloxSave() { Stop(); }

bool MediaPeloxSave::Start() {
    // Joinable, so that Stop can wait until the thread no longer reads the keeper.
    thread_id_ = CreateThread(timer_autosave, 40, 1, false, this, "pelox-save");
    return thread_id_ != 0;
}

void MediaPeloxSave::Stop() {
    {
        // Changing run_ under the lock keeps the thread from missing the wake between its test and
        // its sleep. The lock must be released before the join, because the thread needs it to
        // leave the wait.
        std::lock_guard<std::mutex> g(lock_);
        run_ = false;
    }
    wake_.notify_all();
    if (thread_id_ != 0) {
        pthread_join(thread_id_, nullptr);
        // Zeroing the id makes a second Stop, such as the destructor's, skip the join.
        thread_id_ = 0;
    }
}

void* MediaPeloxSave::timer_autosave(void* arg) {
    MediaPeloxSave* self = static_cast<MediaPeloxSave*>(arg);
    std::unique_lock<std::mutex> g(self->lock_);
    // The counter's value at creation: changes counted before the thread
    // got to run are pending too.
    int last = kInitialCounter;
    bool pending = self->counter_ != last;
    while (self->run_) {
        // The predicate keeps spurious wake-ups from shortening the period; Count does not notify,
        // so a change waits for the next look.
        self->wake_.wait_for(g, std::chrono::seconds(kPeriodSeconds), [self] { return !self->run_; });
        if (!self->run_) break;
        int now = self->counter_;
        // From -1, one Count gives 0: the first look sets pending, the second finds 0 again and
        // writes.
        if (now != last) {
            pending = true;
        } else if (pending) {
            // Unchanged for one whole period after a change: write it now.
            std::string content = self->ContentLocked();
            // SetLine and Count would block during the write otherwise; content is already a copy.
            g.unlock();
            bool ok = WriteSthFileSafe(*self->path_, content) != 0;
            g.lock();
            if (ok)
                elog_i(kTag, "save media.pelox config succeed");
            else
                elog_e(kTag, "Write Error!(%s)", self->path_->c_str());
            pending = false;
            // Changes counted while the file was written stay pending.
            now = self->counter_ == last ? 0 : self->counter_;
            // If the count went from 5 to 6 during the write, 6 is kept and written after another
            // quiet period; otherwise it restarts at 0.
            if (now != 0) pending = true;
            self->counter_ = now;
        }
        last = now;
    }
    return reinterpret_cast<void*>(1);
}

std::string MediaPeloxSave::Content() const {
    std::lock_guard<std::mutex> g(lock_);
    return ContentLocked();
}

std::string MediaPeloxSave::ContentLocked() const {
    std::string content;
    for (const std::string& line : lines_) {
        if (!line.empty()) content += line + "\n";
    }
    // Lines "A", "", "B", "" give "A\nB"; the test is needed because pop_back on an empty string
    // is undefined.
    if (!content.empty()) content.pop_back();
    return content;
}

// The counter is left alone, so a pending change is still written again by the thread.
void MediaPeloxSave::SavePelox() {
    std::string content = Content();
    if (WriteSthFileSafe(*path_, content))
        elog_i(kTag, "save media.pelox config succeed");
    else
        elog_e(kTag, "Write Error!(%s)", path_->c_str());
}

void MediaPeloxSave::Count() {
    std::lock_guard<std::mutex> g(lock_);
    ++counter_;
}

int MediaPeloxSave::Counter() const {
    std::lock_guard<std::mutex> g(lock_);
    return counter_;
}

void MediaPeloxSave::SetLine(int slot, const std::string& line) {
    if (slot < 0 || slot >= kSlots) return;
    std::lock_guard<std::mutex> g(lock_);
    lines_[slot] = line;
}

std::string MediaPeloxSave::Line(int slot) const {
    if (slot < 0 || slot >= kSlots) return std::string();
    std::lock_guard<std::mutex> g(lock_);
    return lines_[slot];
}
