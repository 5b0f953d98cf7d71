// Input monitoring of capnode: the HDMI receiver's timing reports
// (netlink) or, on the SDI board, the SDI program's reports (UDP 22467);
// each report is classified, a new valid timing rebuilds the pipeline and
// a report without a usable signal switches to the no-signal picture.
#pragma once

#include <string>

#include "pipeline.h"

namespace capnode {

enum class InputDecision { kRebuild, kNoSignal, kNothing };

// The decision for a report, given the height of the last report that
// caused a rebuild.
InputDecision ClassifyReport(const msg_struct& m, int remembered_height);

// Bit mask of a netlink multicast group (0 for 0 and above 32).
unsigned netlink_group_mask(unsigned group);

// The state of one monitor and what it does with each report.
class InputMonitor {
public:
    InputMonitor(HimppMaster& master, bool sdi) : master_(master), sdi_(sdi) {}
    // One report; sender: the SDI program's address, or the HDMI receiver.
    void HandleReport(const msg_struct& m, const std::string& sender = kHdmiReceiver);
    int RememberedHeight() const { return remembered_; }

    static constexpr const char* kHdmiReceiver = "HDMI receiver";

private:
    void NoSignal(const msg_struct& m, const std::string& sender);

    HimppMaster& master_;
    bool sdi_;
    int remembered_ = 0;
    int nosignal_count_ = 0;    // HDMI
    bool selector_high_ = true;  // BRD-06 in "AUTO" input mode
    bool nosignal_flag_ = false;  // SDI
};

// The HDMI-receiver monitor; returns 0 only when its socket cannot be set up.
int it66021fn();
// The SDI monitor on the port the argument points to; returns only when
// its socket cannot be made.
void* udpServerProc(void* arg);

}  // namespace capnode
