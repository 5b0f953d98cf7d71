// Chips on the far end of a simulated UART, as the tests see them: a
// CH9329 that speaks its command frames only at its own line speed and
// takes a new speed from its parameter block when it restarts, a CH9350
// that takes KVM HID frames as they come, and a PC behind each whose lock
// LEDs follow the Caps Lock and Num Lock presses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial_sim.h"
#include "uart_write_log.h"

namespace kvmtest {

// The PC at the chip's USB end.
struct FakePc {
    bool attached = true;
    uint8_t leds = 0;  // bit 0 Num Lock, 1 Caps Lock, 2 Scroll Lock
    uint8_t last_usage = 0;
    // What the PC holds by the last reports: modifier bits, the keys of the
    // last keyboard report, the mouse buttons and the pointer.
    uint8_t modifiers = 0;
    std::vector<uint8_t> keys;
    uint8_t buttons = 0;
    int x = 0, y = 0;
    // A key report: a Caps or Num Lock usage that was not held before
    // toggles the LED.
    void Key(uint8_t usage);
    // A keyboard report with its six usage slots (0 = empty). A report with
    // ErrorRollOver (0x01) in its slots is the phantom state: the PC keeps
    // the keys it holds and takes only the modifiers.
    void Keyboard(uint8_t mods, const uint8_t* usages);
    int keyboard_reports = 0;
    bool phantom = false;  // the last keyboard report was in the phantom state
    // How often each usage went down on the PC (a key the console holds
    // that the PC lets go and takes again counts twice).
    std::map<uint8_t, int> presses;
    bool Holds() const { return modifiers != 0 || !keys.empty() || buttons != 0; }
};

// One report as the chip took it off the line.
struct TakenReport {
    std::vector<uint8_t> bytes;
    int64_t done_us = 0;  // when its last byte was on the line (monotonic clock)
};

class FakeChip {
public:
    explicit FakeChip(int uart, const std::string& board_dir = "");
    virtual ~FakeChip();

    board::SimSerialPort& Port() { return port_; }
    // Every byte the program wrote (at any speed).
    std::vector<uint8_t> Received();
    void ClearReceived();
    bool WaitReceived(size_t n, int timeout_ms);
    void SetLeds(uint8_t leds);
    uint8_t Leds();
    void SetPcAttached(bool attached);
    // The PC as the reports left it.
    FakePc Pc();
    // Emulates the line's wire time at the speed the program set: bytes
    // arrive one after the other at that speed from when they were written
    // (the pseudo-terminal itself has no speed), and the chip's answers
    // leave when the command is in, taking their own wire time.
    void EmulateWireTime(bool on);
    // Every report with the time its last byte arrived (wire time on).
    std::vector<TakenReport> Reports();
    // Wire time of n bytes at the present speed, microseconds.
    double WireUs(size_t n);
    // The chip's threads at this SCHED_FIFO priority (a benchmark's chip
    // must not be the one that waits for a busy machine); false when refused.
    bool RealTime(int priority);
    // With wire time on: from now on (the line quiet) a byte starts on the
    // line once it was written, by the program's write times in the log,
    // as on a UART, rather than once the pseudo-terminal has handed it on.
    // A byte whose write is not in the log yet starts when it was read.
    void StartBytesAtWrites(const UartWriteLog* log);

protected:
    void Start();
    // Ends the threads; each chip's destructor calls it first (they call
    // into the chip).
    void Stop();
    // Bytes that arrived at the line's present speed.
    virtual void Take(const std::vector<uint8_t>& bytes) = 0;
    void Answer(const std::vector<uint8_t>& bytes);
    // A whole report has been taken (its bytes arrived by now_us_).
    void Taken(const std::vector<uint8_t>& bytes);

    std::mutex m_;
    std::condition_variable cv_;
    FakePc pc_;
    int64_t now_us_ = 0;  // arrival of the byte being taken

private:
    void Run();
    void RunAnswers();
    // When the next byte was written (at most read_us; read_us when unknown).
    int64_t WriteTimeOfNextByte(int64_t read_us);

    board::SimSerialPort port_;
    std::vector<uint8_t> received_;
    std::vector<TakenReport> reports_;
    bool wire_ = false;
    int64_t line_free_us_ = 0;  // program to chip
    int64_t answer_free_us_ = 0;  // chip to program
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> answers_;  // when, what
    std::condition_variable answer_cv_;
    const UartWriteLog* writes_ = nullptr;
    uint64_t write_next_ = 0;    // the next entry of the log
    uint64_t write_left_ = 0;    // bytes of the current entry not yet taken
    int64_t write_us_ = 0;       // its time
    uint64_t write_debt_ = 0;    // bytes taken before their entry was in the log
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::thread answer_thread_;
};

class FakeCh9329 : public FakeChip {
public:
    struct Frame {
        uint8_t cmd;
        std::vector<uint8_t> data;
        std::vector<uint8_t> raw;
    };

    // speed: the speed the chip runs at and keeps in its parameter block.
    FakeCh9329(int uart, unsigned speed, const std::string& board_dir = "");
    ~FakeCh9329() override;

    std::vector<Frame> Frames();
    bool WaitFrames(size_t n, int timeout_ms);
    int BadSums();
    // Frames that came at another speed than the chip's.
    int Garbled();
    unsigned Speed();
    unsigned StoredSpeed();
    // The chip restarts: it runs at the speed of its parameter block.
    void Restart();
    void SetSilent(bool silent);

protected:
    void Take(const std::vector<uint8_t>& bytes) override;

private:
    std::vector<uint8_t> pending_;
    std::vector<Frame> frames_;
    std::vector<uint8_t> para_;
    unsigned speed_;
    int bad_sums_ = 0;
    int garbled_ = 0;
    bool silent_ = false;
};

class FakeCh9350 : public FakeChip {
public:
    explicit FakeCh9350(int uart, const std::string& board_dir = "");
    ~FakeCh9350() override;
    // KVM HID frames and commands as the chip took them.
    std::vector<std::vector<uint8_t>> Frames();
    bool WaitFrames(size_t n, int timeout_ms);
    bool RelativeMode();
    // Puts the state answer (the PC's LEDs now) on the line before the
    // program asks: the next state query is answered by it. A program that
    // waits for the answer a real chip gives within milliseconds finds it
    // there, however late a busy machine hands the bytes on.
    void AnswerStateAhead();

protected:
    void Take(const std::vector<uint8_t>& bytes) override;

private:
    std::vector<uint8_t> StateAnswer() const;

    std::vector<uint8_t> pending_;
    std::vector<std::vector<uint8_t>> frames_;
    bool relative_ = false;
    bool answered_ahead_ = false;
};

uint8_t Sum(const std::vector<uint8_t>& bytes, size_t n);
std::vector<uint8_t> Vec(std::initializer_list<int> bytes);
std::string HexOf(const std::vector<uint8_t>& bytes);

}  // namespace kvmtest
