// What the fallbacks of the console-side services saw (kvm_service_fallbacks.cpp).
// The records fill only while the fallbacks are the services linked in;
// tests look at them only then (InUse()).
#pragma once

#include <string>
#include <vector>

namespace fallback {
extern int draw_osd_calls;
extern int start_kvm_calls;
extern int end_kvm_calls;
extern int lock_screen_calls;
extern int hangup_calls;
extern int read_scenes_calls;
extern int previews_started;
extern std::vector<std::string> connects;  // "code,row,col,hotkey"
extern std::vector<std::string> saved_scenes;
extern std::vector<int> audios;
extern std::vector<bool> switches;

inline void Clear() {
    draw_osd_calls = start_kvm_calls = end_kvm_calls = lock_screen_calls = hangup_calls = read_scenes_calls = 0;
    previews_started = 0;
    connects.clear();
    saved_scenes.clear();
    audios.clear();
    switches.clear();
}
}  // namespace fallback
