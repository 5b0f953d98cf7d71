// avnode's log lines that outside input causes (a control record, a
// datagram, a stream packet): written through the program's one table of
// such lines (OutsideLog(), outside_log.h), at most once a period per cause
// and sender, and after a pause followed by the count of those left out.
// The logger escapes the control characters of every line itself.
#pragma once

#include <string>

#include "elog.h"
#include "global.h"
#include "outside_log.h"

// The sender of the control message being handled: its address
// (ControlPeer().gClientIP), "this node" while none is (the saved state
// replayed at start).
inline std::string ControlSender() {
    const char* ip = ControlPeer().gClientIP;
    return ip[0] != '\0' ? std::string(ip) : std::string("this node");
}

// The count line of a pass that let its line through after drops.
#define ELOG_OUTSIDE_DROPPED(level, tag, pass)                                                            \
    do {                                                                                                  \
        if ((pass).dropped != 0)                                                                          \
            elog_output((level), (tag), __FILE__, __func__, __LINE__, "%s", (pass).DroppedText().c_str()); \
    } while (0)

// One elog line of this cause (a fixed text per call site) caused by this
// sender, when the table lets it through, then its count line.
#define ELOG_OUTSIDE(level, tag, cause, sender, ...)                                        \
    do {                                                                                    \
        const OutsideLines::Pass outside_pass_ = OutsideLog().Take((cause), (sender));      \
        if (outside_pass_) {                                                                \
            elog_output((level), (tag), __FILE__, __func__, __LINE__, __VA_ARGS__);         \
            ELOG_OUTSIDE_DROPPED((level), (tag), outside_pass_);                            \
        }                                                                                   \
    } while (0)
