// Judging a master and a slave pacer on two simulated boards by what the
// node side of each board saw: the frame probes' logs (one line a frame:
// "frame sec usec slot swing delta m1 m2 locked", the frame stamps being the
// boards' own, exact). Shared by the closed-loop test and the bench's grid.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct ProbeFrame {
    int64_t t;  // the frame's stamp, us
    uint32_t frame, slot;
    int swing, delta;
    unsigned m1, m2;
    bool locked;
};

// A probe's log, read on as it grows.
class ProbeLog {
public:
    explicit ProbeLog(std::string path) : path_(std::move(path)) {}
    const std::vector<ProbeFrame>& Read();
    // The first frame the node's rule held locked, or none.
    const ProbeFrame* FirstLocked();

private:
    std::string path_;
    std::streamoff offset_ = 0;
    std::vector<ProbeFrame> frames_;
};

struct LoopVerdict {
    int64_t lock_t = -1;       // the first locked slave frame (us); -1: no lock
    int unlocked = 0;          // slave frames not locked from the lock on
    int compared = 0;          // slave frames from the lock on with a master frame before them
    int agreed = 0;            // ... carrying the slot of the master frame they follow
    int64_t phase_us = 0;      // where the slave's frames hold against the master's (median)
    int64_t worst_us = 0;      // the largest deviation from it
    double travel_s = -1;      // the least time from the first phase there (-1: not known)
    std::string differ;        // the first slave frames whose slot differs
};

// From the lock to the end of the logs (or to until_us): the slave's frames
// against the master frames they follow. The probe may miss a frame on a
// busy host: the master's frames are counted on from the last one logged,
// at its period; a master frame's slot is its number's. A master at half
// the slave's rate maps two slave frames onto one: the next master frame's
// slot counts too. The travel: from the slave's first phase to where it
// holds, the shorter way round, at the pull less the slave's own lead over
// the master when it has to fall back, plus it when it has to catch up.
LoopVerdict JudgeLoop(const std::vector<ProbeFrame>& master, const std::vector<ProbeFrame>& slave, int master_rate,
                      int slave_rate, double pull_ppm, double slave_lead_ppm, int64_t until_us = INT64_MAX);
