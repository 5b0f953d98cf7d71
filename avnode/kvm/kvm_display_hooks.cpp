// The console's hooks in the display.
#include "kvm.h"
#include "kvm_compose.h"
#include "kvm_hooks.h"

// Hands the display the console's functions through SetConsoleHooks; overlayOn reads kvm_osd_mode
// afresh at each call, not at registration.
void RegisterConsoleHooks() {
    ConsoleHooks hooks;
    hooks.compose = LowLatencyKvmMode;
    hooks.hotKeyThread = recvHotKey;
    hooks.pointerThread = rectVrMouse;
    hooks.overlayOn = [] { return ConsoleState().kvm_osd_mode != 0; };
    SetConsoleHooks(hooks);
}
