#include "wnd_info.h"

WND_INFO_MAP l_wndinfomap;
pthread_mutex_t l_mutlock = PTHREAD_MUTEX_INITIALIZER;
int is_newcmd = 1;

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
