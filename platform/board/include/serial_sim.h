// Back door of the board's serial ports /dev/ttyAMA0 .. /dev/ttyAMA3.
//
// A SimSerialPort is whatever is wired to one UART (a keyboard/mouse chip,
// a microcontroller): the master end of a pseudo-terminal whose slave end
// the program opens as /dev/ttyAMA<n> through the device layer. The program
// sets the line up with termios on a real terminal, so the chip sees the
// real bytes and the speed, stop bits and input flags the program chose (a
// pseudo-terminal keeps 8 data bits and no parity bit whatever is asked).
// A UART with nothing wired to it (no SimSerialPort) still opens:
// its bytes go nowhere and nothing ever answers.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace board {

class SimSerialPort {
public:
    explicit SimSerialPort(int uart, const std::string& board_dir = "");
    ~SimSerialPort();
    SimSerialPort(const SimSerialPort&) = delete;
    SimSerialPort& operator=(const SimSerialPort&) = delete;

    int Uart() const { return uart_; }
    // The master end (for poll).
    int Fd() const { return master_; }

    // The line as the program set it on its end.
    termios LineSettings() const;
    // Its speed in bit/s (0 for a speed not in the table of termios rates).
    unsigned BaudRate() const;

    // Bytes the program wrote: waits up to timeout_ms for the first one and
    // returns what has arrived then (at most max).
    std::vector<uint8_t> Read(size_t max, int timeout_ms);
    // Reads until n bytes arrived or timeout_ms passed.
    std::vector<uint8_t> ReadExactly(size_t n, int timeout_ms);
    // Bytes to the program.
    void Write(const std::vector<uint8_t>& bytes);
    void Write(const std::string& text);

private:
    int uart_;
    int master_ = -1;
    int slave_ = -1;  // kept open so that the line keeps its settings between the program's opens
    std::string file_;
};

// Speed constant of termios to bit/s (0 when unknown).
unsigned BaudOf(speed_t speed);

}  // namespace board
