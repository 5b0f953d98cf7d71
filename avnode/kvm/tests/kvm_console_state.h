// The console's records and state (kvm.h) and avnode's globals put back to
// their start values around each case: the cases were written for a
// process each, and the console keeps its state in process-wide groups.
// The extender handle (Handles().ast) is the cases' own to make and delete.
#pragma once

#include <gtest/gtest.h>

#include "../../tests/fresh_state.h"
#include "display_console.h"
#include "kvm.h"
#include "kvm_compose.h"
#include "kvm_internal.h"

namespace kvmtest {

// Every group of kvm.h fresh (the OSD mode off among them), the OSD key thread
// the console's own, and what the console shares with the display (the
// output size it starts for, the frame pool, the hold and the stop of the
// display's threads) as a program starts.
inline void FreshConsole() {
    avtest::FreshGlobals();
    avtest::Fresh(Records(), ConsoleState(), PointerState(), OsdLayout(), Board(), Compositor());
    kvm::osd_key_thread = recvKVMOSD;
    SharedDisplay() = {};
}

// Every case of this binary runs with a fresh console (from a static
// initialiser of one of its sources):
//   static const bool kConsoleFresh = kvmtest::FreshConsoleAroundEachCase();
inline bool FreshConsoleAroundEachCase() {
    class Listener : public testing::EmptyTestEventListener {
        void OnTestStart(const testing::TestInfo&) override { FreshConsole(); }
        void OnTestEnd(const testing::TestInfo&) override { FreshConsole(); }
    };
    static const bool added = [] {
        testing::UnitTest::GetInstance()->listeners().Append(new Listener);
        return true;
    }();
    return added;
}

}  // namespace kvmtest
