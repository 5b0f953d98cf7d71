// Empty console hooks for a program without the KVM console: the
// compositor only waits for the next output frame, the threads end at once.
#include <fcntl.h>
#include <unistd.h>

#include "board_dev.h"
#include "hi_lowlatency.h"
#include "kvm_hooks.h"

int kvm_osd_mode = 0;

void LowLatencyKvmMode(UDPSocket*, void*) {
    if (irqfd >= 0)
        board_read(irqfd, &kodata, sizeof kodata);
    else
        usleep(16667);
}

void* recvHotKey(void*) { return nullptr; }
void* rectVrMouse(void*) { return nullptr; }
