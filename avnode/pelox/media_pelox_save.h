// Keeper of media.pelox: the current SetWindows, SetAudios and SetTransmit
// lines of the Pelox command map and a thread that writes them to the file
// once a burst of changes has settled (2 to 4 seconds after the last one).
//
// The command thread fills the lines and counts changes; the keeper thread
// reads them. Both go through one lock, so the thread never reads a line
// while it is being replaced. The owner stops the thread (Stop) before it
// frees the keeper.
//
// lock_ guards run_, counter_ and lines_. Order: lock_, then the logger's
// output lock (the save's result line); nothing else is taken under it,
// and the thread writes the file with it let go.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

class MediaPeloxSave {
public:
    static constexpr int kSlots = 4;  // SetWindows, SetAudios, SetTransmit, spare

    explicit MediaPeloxSave(const std::string* path);
    ~MediaPeloxSave();
    MediaPeloxSave(const MediaPeloxSave&) = delete;
    MediaPeloxSave& operator=(const MediaPeloxSave&) = delete;

    // Starts the keeper thread; false when it cannot be started.
    bool Start();
    // Clears the run flag, wakes the thread and waits for it to end.
    void Stop();

    // Thread body; the argument is the keeper. Returns 1 when it ends.
    static void* timer_autosave(void* arg);
    // Writes media.pelox from the lines at once.
    void SavePelox();

    // One counted change (the counter starts at -1).
    void Count();
    int Counter() const;
    void SetLine(int slot, const std::string& line);
    std::string Line(int slot) const;
    // The file content as written: the non-empty lines, LF between them.
    std::string Content() const;

    pthread_t thread_id_ = 0;

private:
    // Seconds between two looks at the counter.
    static constexpr int kPeriodSeconds = 2;

    std::string ContentLocked() const;

    const std::string* path_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool run_ = true;
    static constexpr int kInitialCounter = -1;
    int counter_;
    std::string lines_[kSlots];
};
