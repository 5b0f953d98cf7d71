// Shared by the OSD drawing and the previews of the console.
#pragma once

#include <string>

namespace kvm {

// Index in in_signals of the first source with this id; -1 when none.
int SourceOfId(const std::string& id);

}  // namespace kvm
