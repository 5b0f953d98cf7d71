// The table of the walls of the KVM console (its other records and state
// are the groups of kvm.h).
#include "kvm.h"

namespace {
std::atomic<bool> panels_made{false};
}

Panel* PanelTable::All() {
    static Panel* const table = [] {
        Panel* t = new Panel[KVM_MAX_PANELS];
        panels_made = true;
        return t;
    }();
    return table;
}

// A table never made has nothing to put back.
void PanelTable::Clear() {
    if (!panels_made) return;
    static const Panel fresh;
    for (Panel& p : PanelTable()) p = fresh;
}
