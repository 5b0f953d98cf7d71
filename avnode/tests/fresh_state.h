// avnode's process-wide state put back to its start values between cases:
// each group of global.h (but the handles, which the cases make and delete
// themselves) and of the platform layer assigned a fresh one, the table of
// lines that outside input caused emptied, and the settings store's values
// back to their defaults. A fixture holds a
// FreshGlobalsAround as a member.
#pragma once

#include "global.h"
#include "hi35xx_comm_fun.h"
#include "outside_log.h"
#include "singleton.h"
#include "software_config.h"

namespace avtest {

// Each group given back its start values.
template <typename... Group>
void Fresh(Group&... groups) {
    ((groups = Group{}), ...);
}

inline void FreshGlobals() {
    Fresh(Settings(), ControlPeer(), Pipeline(), Extender(), Snapshot(), Audio(), InputTiming(), PlatformState(),
          AudioMixer());
    OutsideLog().Forget();  // no line of outside input written or counted yet
}

inline void FreshSettingsStore() { Singleton<SoftwareConfig>::getInstance()->ResetToDefaults(); }

// Fresh globals and settings when the case starts and again when it ends.
class FreshGlobalsAround {
public:
    FreshGlobalsAround() { Fresh(); }
    ~FreshGlobalsAround() { Fresh(); }
    FreshGlobalsAround(const FreshGlobalsAround&) = delete;
    FreshGlobalsAround& operator=(const FreshGlobalsAround&) = delete;

private:
    static void Fresh() {
        FreshGlobals();
        FreshSettingsStore();
    }
};

}  // namespace avtest
