#include "wnd_info.h"

#include <mutex>

std::atomic<int> is_newcmd{1};

namespace {
// The display's copy of the current window table and its lock.
WND_INFO_MAP l_wndinfomap;
std::mutex l_mutlock;

std::atomic<bool> windows_changed[kWndWriters] = {{true}, {true}};
std::atomic<bool> subtitle_start{false};
}  // namespace

std::atomic<bool>& WindowsChanged(WndWriter writer) { return windows_changed[writer]; }

std::atomic<bool>& SubtitleStart() { return subtitle_start; }

bool TakeWindowsChanged() {
    bool any = false;
    for (const auto& flag : windows_changed)
        any = any || flag.load();
    if (!any || !is_newcmd.exchange(0))
        return false;
    for (auto& flag : windows_changed)
        flag.store(false);
    return true;
}

void CopyWindowTable(const WND_INFO_MAP& table) {
    WND_INFO_MAP copy(table);  // built outside the lock; the lock only guards the swap
    std::lock_guard<std::mutex> g(l_mutlock);
    l_wndinfomap.swap(copy);
}

WND_INFO_MAP TakeWindowTable() {
    std::lock_guard<std::mutex> g(l_mutlock);
    return l_wndinfomap;
}
