// The table of the walls and the OSD mode of the KVM console (the other
// records and state are the groups of kvm.h).
#include "kvm.h"

int kvm_osd_mode = 0;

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
