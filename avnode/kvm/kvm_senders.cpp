// Who may speak to the console: every message family that changes the
// console's state is taken only from the nodes that send it in this system
// (the screens of the own desk, the desks of kvm.txt, the source nodes, the
// video-wall nodes, the control and management server). Anything else is
// logged (at most once a second per family and sender) and dropped.
#include "global.h"
#include "kvm_internal.h"
#include "outside_log.h"

namespace kvm {

namespace {

bool GridHolds(const SharedText (&ip)[KVM_GRID_ROWS][KVM_GRID_COLS], const std::string& addr) {
    if (addr.empty() || addr == "0.0.0.0") return false;
    for (int r = 0; r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < KVM_GRID_COLS; ++c)
            if (ip[r][c] == addr) return true;
    return false;
}

}  // namespace

std::string SenderNode(const std::string& from) { return MasterOf(from); }

bool FromOwnNode(const std::string& from) { return SenderNode(from) == ConsoleState().local_ip.get(); }

bool FromGrid(const std::string& from) {
    if (FromOwnNode(from)) return true;
    std::string who = SenderNode(from);
    bool found = false;
    ForEachSetCell([&](int, int, const std::string& ip) { found = found || ip == who; });
    return found;
}

bool FromDeskOf(int k, const std::string& from) {
    if (k < 0 || k >= Records().kvm_num || k >= KVM_MAX_KVMS) return false;
    return GridHolds(Records().kvms[k].ip, SenderNode(from));
}

bool FromAnyDesk(const std::string& from) {
    if (FromGrid(from)) return true;
    for (int k = 0; k < Records().kvm_num && k < KVM_MAX_KVMS; ++k)
        if (FromDeskOf(k, from)) return true;
    return false;
}

bool FromSourceNode(const std::string& from) {
    std::string who = SenderNode(from);
    for (int i = 0; i < Records().in_signal_num && i < KVM_MAX_SIGNALS; ++i)
        if (Before(Records().in_signals[i].id, '-') == who) return true;
    return false;
}

bool FromManagement(const std::string& from) {
    return !Extender().ast_server_ip.empty() && Extender().ast_server_ip == from;
}

bool FromWallNode(const std::string& from) {
    if (FromAnyDesk(from) || FromManagement(from)) return true;
    for (int p = 0; p < Records().panel_num && p < KVM_MAX_PANELS; ++p)
        if (Records().panels[p].ip == SenderNode(from)) return true;
    return false;
}

bool Refuse(const char* family, const std::string& from) {
    // The count is of this family's datagrams from this sender dropped
    // since its last line, this one included.
    const OutsideLines::Pass pass = OutsideLog().Take(family, from);
    if (pass)
        KVM_LOG(ELOG_LVL_WARN, "%s from %s dropped: not a peer of this console (%u dropped)", family, from.c_str(),
                pass.dropped + 1);
    return false;
}

}  // namespace kvm
