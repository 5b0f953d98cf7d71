// Console functions whose full handling is still to come: each does nothing
// yet, so that the console links and the finished parts can run.
#include "kvm_internal.h"

namespace kvm {
}  // namespace kvm
