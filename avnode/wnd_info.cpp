#include "wnd_info.h"

WND_INFO_MAP l_wndinfomap;
pthread_mutex_t l_mutlock = PTHREAD_MUTEX_INITIALIZER;
int is_newcmd = 1;

namespace {
std::atomic<bool> windows_changed[kWndWriters] = {{true}, {true}};
std::atomic<bool> subtitle_start{false};
}  // namespace

std::atomic<bool>& WindowsChanged(WndWriter writer) { return windows_changed[writer]; }

std::atomic<bool>& SubtitleStart() { return subtitle_start; }

bool TakeWindowsChanged() {
    bool any = false;
    for (const auto& flag : windows_changed)
        any = any || flag.load();
    if (!any || !is_newcmd)
        return false;
    is_newcmd = 0;
    for (auto& flag : windows_changed)
        flag.store(false);
    return true;
}

void CopyWindowTable(const WND_INFO_MAP& table) {
    WND_INFO_MAP copy(table);  // built outside the lock; the lock only guards the swap
    pthread_mutex_lock(&l_mutlock);
    l_wndinfomap.swap(copy);
    pthread_mutex_unlock(&l_mutlock);
}

WND_INFO_MAP TakeWindowTable() {
    pthread_mutex_lock(&l_mutlock);
    WND_INFO_MAP copy(l_wndinfomap);
    pthread_mutex_unlock(&l_mutlock);
    return copy;
}
