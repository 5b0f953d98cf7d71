// What the keyboard/mouse chip sends back on the UART, as the program
// collects and reads it: the CH9329 get-info answer (lock LEDs), its
// parameter answer (speed) and the CH9350 state answer. The bytes come in
// through a pipe in place of the UART, read with the collecting read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "cmd_ch9329.h"
#include "hidbridge.h"
#include "myserial.h"

using namespace hidbridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return 0;
    const size_t n = size < 4096 ? size : 4096;  // within the pipe's buffer
    if (write(p[1], data, n) != static_cast<ssize_t>(n)) {
        close(p[0]);
        close(p[1]);
        return 0;
    }
    close(p[1]);
    MySerial::fd_ = p[0];
    bool caps = false, num = false, scroll = false;
    uint8_t info[14];
    int got = 0;
    cntRead(info, &got, 14, 1000, sizeof info);
    LockAnswer(info, got, &caps, &num, &scroll);
    uint8_t para[64];
    cntRead(para, &got, 64, 1000, sizeof para);
    getRate(para, got);
    uint8_t state[11];
    cntRead(state, &got, 64, 1000, sizeof state);
    Ch9350LedByte(state, got);
    MySerial::fd_ = -1;
    close(p[0]);
    return 0;
}
