// Console functions whose full handling is still to come: each does nothing
// yet, so that the console links and the finished parts can run.
#include "kvm_internal.h"

namespace kvm {
void OnEnterMode3(UDPSocket*, const Datagram&) {}
void OnQuitMode3(UDPSocket*, const Datagram&) {}
void OnAst(UDPSocket*, const Datagram&) {}
void OnPush(UDPSocket*, const Datagram&) {}
void OnApply(UDPSocket*, const Datagram&) {}
void OnCall(UDPSocket*, const Datagram&) {}
void MarkStrokeEnd(UDPSocket*) {}
void MarkLevelFromUser() {}
bool MarkPress(UDPSocket*) { return false; }
}  // namespace kvm

void StartKVMMode(UDPSocket*) {}
int initSwitch() { return 1; }
int astCmd() { return 1; }
int astSwitch(bool) { return 0; }
void* pth_ast_rcv(void*) { return nullptr; }
