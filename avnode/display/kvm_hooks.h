// What the display thread calls of the KVM console: its per-frame
// compositor, its two threads and its overlay state. The console defines
// them; until it is part of the program the display links the empty hooks
// of kvm_hooks_stub.cpp.
#pragma once

class UDPSocket;

// Console-mode compositor, called once per display pass instead of the
// display's own per-frame work; it waits for the vertical sync itself.
void LowLatencyKvmMode(UDPSocket* pSocket, void* pShm);
// The console's hot-key thread and its pointer thread.
void* recvHotKey(void* arg);
void* rectVrMouse(void* arg);
// Console overlay state (0 off).
extern int kvm_osd_mode;
