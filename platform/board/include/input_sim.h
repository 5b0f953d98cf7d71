// Back door of the simulated input event devices (keyboards, mice, touch
// panels) of one board. Node programs never include it; they open
// /dev/input/event<n> and read /proc/bus/input/devices through the device
// layer (board_dev.h) as on the board.
//
// A SimInput is one plugged-in device, served by the process that made it:
//   - it is listed in the board's /proc/bus/input/devices text with its own
//     block ("N: Name=...", "H: Handlers=<handlers> event<n> ", ...);
//   - every open of /dev/input/event<n> (in any process of the board) gets
//     the events injected here, as whole input_event records;
//   - what a program writes into the device is recorded and handled as the
//     kernel's input core does: key, motion and absolute events the device
//     supports are reported back to every reader (a key only when its state
//     changes, a relative motion only when it is not 0, a report end only
//     after something was reported), LED events set the LED state (and are
//     reported when they change it);
//   - EVIOCGLED reads the LED state (bit 0 Num Lock, 1 Caps Lock, 2 Scroll).
// Destroying it unplugs the device: it leaves the listing and every open
// descriptor reads ENODEV.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace board {

// Kinds of event a device takes from writers (and reports).
enum InputCaps : unsigned {
    kInputKey = 1u << 0,
    kInputRel = 1u << 1,
    kInputAbs = 1u << 2,
    kInputLed = 1u << 3,
};

// One event to inject; a zero time means "now".
struct InputEventRec {
    uint16_t type;
    uint16_t code;
    int32_t value;
    int64_t sec = 0;
    int64_t usec = 0;
};

class SimInput {
public:
    // /dev/input/event<number>, listed with the name and the handler words
    // (the event word is appended last, as "H: Handlers=kbd event3 ").
    // `extra` lines (each ending in '\n') are added to the device's block.
    SimInput(int number, const std::string& name, const std::string& handlers, unsigned caps,
             const std::string& extra = "", const std::string& board_dir = "");
    ~SimInput();
    SimInput(const SimInput&) = delete;
    SimInput& operator=(const SimInput&) = delete;

    int Number() const;
    std::string NodeName() const;  // "event<number>"

    // Queues the events to every descriptor open on the device now.
    void Inject(const std::vector<InputEventRec>& events);
    // A key press (1), release (0) or repeat (2), followed by a report end.
    void Key(int code, int value);
    // Press and release.
    void Tap(int code);
    // Relative motion (and wheel) with its report end.
    void Move(int dx, int dy, int wheel = 0);

    // The LED state; SetLeds changes it as the device itself would
    // (readers get an EV_LED event for each changed LED).
    uint32_t Leds() const;
    void SetLeds(uint32_t bits);

    // Every event programs wrote into the device, in order.
    std::vector<input_event> Written() const;
    void ClearWritten();
    // Descriptors open on the device now.
    int Opens() const;
    // Waits (up to timeout_ms) until at least n descriptors are open /
    // at least n events were written.
    bool WaitOpens(int n, int timeout_ms) const;
    bool WaitWritten(size_t n, int timeout_ms) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Devices as the board's USB ports usually present them.
std::unique_ptr<SimInput> PlugKeyboard(int number, const std::string& name = "USB Keyboard",
                                       const std::string& board_dir = "");
std::unique_ptr<SimInput> PlugMouse(int number, int mouse_index = 0, const std::string& name = "USB Optical Mouse",
                                    const std::string& board_dir = "");
// A touch panel; handlers such as "mouse1 js0" make it a generic one.
std::unique_ptr<SimInput> PlugTouch(int number, const std::string& name, const std::string& handlers = "mouse1",
                                    const std::string& extra = "", const std::string& board_dir = "");

// The /proc/bus/input/devices text of the board (what a program reads).
std::string InputDevicesListing(const std::string& board_dir = "");

}  // namespace board
