// Console functions whose full handling is still to come: each does nothing
// yet, so that the console links and the finished parts can run.
#include "kvm_internal.h"

namespace kvm {
void OnPanelNotice(UDPSocket*, const Datagram&) {}
void OnSceneNotice(UDPSocket*, const Datagram&) {}
void OnGetSceneReply(UDPSocket*, const Datagram&) {}
void OnGetSceneNamesReply(UDPSocket*, const Datagram&) {}
void OnGetWindowsReply(UDPSocket*, const Datagram&) {}
void OnRefresh(UDPSocket*, const Datagram&) {}
void OnUserLogin(UDPSocket*, const Datagram&) {}
void OnLockState(UDPSocket*, const Datagram&) {}
void OnUploadFile(UDPSocket*, const Datagram&) {}
void PanelRightPress(UDPSocket*) {}
void PanelPress(UDPSocket*) {}
void PanelDoublePress(UDPSocket*) {}
}  // namespace kvm

void DrawOSD() {}
void DrawMouse(const hiVIDEO_FRAME_INFO_S&, unsigned, unsigned) {}
void* RecvJpegAndShow(void*) { return nullptr; }
void GetSceneNames(UDPSocket*, int) {}
void SetPreview(UDPSocket*) {}
