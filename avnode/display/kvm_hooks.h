// What the display thread calls of the KVM console: its per-frame
// compositor, its two threads and whether its overlay is up. The display
// does not know the console: the console hands its hooks over
// (SetConsoleHooks) before the display thread starts, and a hook left empty
// is skipped (see each).
#pragma once

class UDPSocket;

struct ConsoleHooks {
    // Console-mode compositor, called once per display pass instead of the
    // display's own per-frame work; it waits for the vertical sync itself.
    // Without it the pass only waits for the next output frame.
    void (*compose)(UDPSocket* sock, void* frameSync) = nullptr;
    // The console's hot-key thread and its pointer thread, started by the
    // display thread in console mode; not started without.
    void* (*hotKeyThread)(void* arg) = nullptr;
    void* (*pointerThread)(void* arg) = nullptr;
    // Whether the console's overlay is up; off without.
    bool (*overlayOn)() = nullptr;
};

// Set once, before the display thread starts; read by the display thread.
void SetConsoleHooks(const ConsoleHooks& hooks);
const ConsoleHooks& GetConsoleHooks();
