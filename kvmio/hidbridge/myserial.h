// The UART of hidbridge that leads to the keyboard/mouse chip (or the
// board's microcontroller): open, termios line set-up, write-all and a read
// with a time-out. One descriptor for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <termios.h>

namespace hidbridge {

// The line setting set_opt applies: raw, CLOCAL | CREAD, the character
// size, parity, speed (2400 .. 115200, every other value 9600), stop bits,
// VTIME and VMIN.
struct termios LineSetting(int speed, int bits, int stop, char parity, int vtime, int vmin);

class MySerial {
public:
    enum ComPort { kUART0 = 0, kUART1, kUART2, KUART3, kCOMPortMax };

    bool open_port(ComPort port);
    bool set_opt(int speed, int bits, int stop, char parity, int vtime, int vmin);
    // Closes the port; later reads and writes fail at once until it is
    // opened again.
    void close_port();
    // Writes all bytes (a port that keeps failing gives up after a bounded
    // number of tries); the count written, -1 with no port open.
    int nwrite(const void* data, int len);
    // Waits up to t_us (0: 60 ms) and reads once: the count, 0 on time-out,
    // below 0 on failure or with no port open.
    int nread(void* buf, int len, int t_us = 0);
    // Register-level transmit on UART 0x12130000 (gives up when the line
    // never shows ready).
    bool uartWrite(const uint8_t* data, int len);

    static int fd_;
};

// Text to number, 0 on success and -1 on failure (decimal; hexadecimal
// after "0x"/"0X").
int StrToNumber(const char* text, unsigned* value);
int atoul(const char* text, unsigned* value);
int atoulx(const char* text, unsigned* value);
void delaytime_(unsigned count);

}  // namespace hidbridge
