// The groups of global.h live in their accessors (inline, one instance per
// program). What this unit holds is the promise the tests rely on: every
// group that is put back with `Group() = {}` can be.
#include "global.h"

#include <type_traits>

namespace {

template <typename Group>
constexpr bool kResettable = std::is_default_constructible<Group>::value && std::is_copy_assignable<Group>::value;

static_assert(kResettable<SettingsValues> && kResettable<ControlPeerValues> && kResettable<PipelineValues> &&
                  kResettable<ExtenderValues> && kResettable<SnapshotValues> && kResettable<AudioValues> &&
                  kResettable<InputTimingValues>,
              "a group of global.h no longer takes `= {}`");

}  // namespace
