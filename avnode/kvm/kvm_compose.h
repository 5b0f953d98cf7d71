// The per-frame side of the KVM console: the compositor that the display
// thread calls for every output frame while KVM mode is on, and the OSD key
// thread that reads the console keyboard while the on-screen menu is open.
#pragma once

class UDPSocket;

// Hands the compositor, the hot-key and pointer threads and the overlay
// state to the display (its console hooks); the program calls it before
// the display thread starts.
void RegisterConsoleHooks();

// One console frame: waits for the next vertical sync of the output, then
// composes the windows, the lock screen, the OSD canvas, the shared-pointer
// screens and runs the per-frame count-downs. sock is the display thread's
// own UDP socket (mark points go out on it); frameSync points at the
// frame-sync record (TransMit) in the frame-sync shared memory (read only).
void LowLatencyKvmMode(UDPSocket* sock, void* frameSync);

// OSD key thread: serves UDP 41238 while the local operator has the OSD
// open (login box, logout, leaving the OSD, source hot keys, marking pen).
// The argument is not used; returns 0 (null).
void* recvKVMOSD(void* arg);

// The pointer thread of the virtual-mouse display: ends at once (returns
// null).
void* rectVrMouse(void* arg);

// The switch that keeps the windows' own sizes with the OSD shown:
// kvm.h, Compositor().is_new_mode.
