// The input component of hidsender: the console's keyboards, mice and touch
// panels, the input loop that forwards their events to the selected source
// (KVM HID frames and K frames), hands them to the console's menu or acts
// on them as hot keys, and the key translation, LED sync and pointer frames.
#pragma once

#include <linux/input.h>
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "MyTimer.h"

namespace hidsender {

struct DeviceGroup {
    uint32_t count;
    char name[8][16];  // input node names such as "event3"
    int fd[16];
};

// Kinds of pointer event for operationEvent and user_send_mk.
enum EventType {
    kPointerReport = 0,
    kMouseButton = 1,
    kTouchPosition = 2,
    kTouchButton = 3,
    kSendFrame = 4,
    kKeyFrame = 5,
};

class inputevent_ {
public:
    inputevent_();
    ~inputevent_();
    inputevent_(const inputevent_&) = delete;
    inputevent_& operator=(const inputevent_&) = delete;

    // Devices (written by the device watch while no input thread runs).
    DeviceGroup keyboards;
    DeviceGroup mice;
    DeviceGroup touch_panels;
    input_event mouse_event;
    input_event key_event;
    input_event touch_event;
    char hotkey_text[64];
    char act_key_event[32];
    int act_fd;
    std::atomic<uint8_t> sync_pending;
    char touch_ip[20];
    uint8_t touch_named;
    uint8_t no_long_press;
    std::atomic<uint8_t> preview_mode;
    std::atomic<uint8_t> kvm_mode;
    std::atomic<uint8_t> paused;
    char rel_frame[7];
    int rel_dx, osd_dx, rel_dy, osd_dy;
    std::atomic<uint8_t> listening;
    int touch_model, touch_x_range, touch_y_range;
    fd_set read_set;
    int max_fd;
    char release_key_frame[11];
    char release_mouse_frame[10];
    int keys_down;
    uint8_t caps_on, num_on;
    uint8_t irq_running, irq_seen;

    int openInputFd();
    int closeInputFd(bool mice_too, bool keyboards_too, bool touch_too);
    int check_input_event();
    // The loop: 0 when a read or the wait failed (listening cleared), -1
    // when the device watch asked it to stop.
    int listenInputFd();
    // Asks a running loop to end (the device watch, on a change of devices);
    // ClearStop before the next loop is started.
    void RequestStop();
    void ClearStop();

    // Key translation of a Linux key code into the 11-byte keyboard frame.
    int OnKeyDown(int code, char* frame, char* name, uint8_t unused1 = 0, uint8_t unused2 = 0);
    int OnKeyUp(int code, char* frame, uint8_t unused = 0);
    int GetChar(const char* frame, char* text);
    // The usage of a key code that is no modifier (0 for a modifier or a
    // code without translation).
    static int KeyUsage(int code);

    int releaseKey();
    int releaseInput(const char* ip);
    int sendRelease();
    // The all-released keyboard frame and the mouse release (no button, the
    // pointer where it is) to the selected source: the end of every input
    // loop, so that nothing stays held on the source when a device goes.
    void ReleaseAll();
    // The keys and buttons the source holds by the last frames sent to it,
    // sent again (while any is down).
    void ResendHeld();
    bool SourceHolds() const;
    // After a command chose another input (or none): what the former one
    // holds by the frames it was sent (keys, buttons) is released there.
    void ReleaseLeftBehind();

    int syncLed(bool send);
    int IsGroupCode(int code);
    int pressCapsLock();
    int pressNumlock();
    int CapsLockOn();
    int CapsLockOff();
    int NumLockOn();
    int NumLockOff();
    int synLockLed(void* arg);
    int getActionKey(const char* path);
    int pressKey(int fd);

    int operationEvent(int kind, const char* ip, const input_event* event, char* frame);
    int getInputMouseLocation(char* frame);
    int user_send_mk(int kind, const char* mouse_frame, const char* key_frame);

private:
    static constexpr int kMaxHeld = 16;
    static constexpr int kReportSlots = 6;      // key usages a keyboard frame carries (bytes 5..10)
    static constexpr char kErrorRollOver = 0x01;  // the usage of a report that cannot tell the keys
    static constexpr int64_t kResendMs = 2000;
    int RunLoop();
    // State of one run of the loop; zeroed at each start.
    struct LoopState {
        char key_frame[12];
        char key_name[30];
        char ctrl_frame[11];
        char release_frame[11];
        int esc_count, ctrl_count, alt_count, shift_count;
        uint8_t first_key, lock_key_seen, hotkey_hit;
        // The keys held now (usages, the last pressed last): the frame
        // reports the newest in byte 5 and up to five more in bytes 6..10;
        // the source gets the phantom state while more than six are held.
        uint8_t held[kMaxHeld];
        int held_n;
        char mouse_frame[10];
        char osd_frame[7];
        char touch_frame[10];
        int touch_x_first, touch_y_first;
        uint8_t touch_down;
        int64_t touch_press_ms;
        uint8_t tap_pending;
        int64_t tap_ms;
    };

    void HoldKey(int code, bool down);
    bool ReadEvent(int fd, input_event* e);
    int HandleKeyboard(int i);
    int HandleMouse(int i);
    int HandleTouch(int i);
    void Press(const char* device);
    // Steps of a key press (direct: the console's menu is on the output
    // node, not local).
    void SyncLedsIfPending();
    void NoteLockKey();
    void CountEscForceQuit(bool direct);
    void MenuKey(bool direct);
    void ForwardPress(bool direct);
    // The kinds of forwarded press: a combination (a listed hot key is
    // sent to the console instead; true from SendMatchedHotKey when one
    // was), the counted Ctrl, Alt and Shift keys, and any other key.
    void CombinationPress(bool direct);
    bool SendMatchedHotKey(bool direct);
    void CtrlPress(bool direct);
    void AltPress();
    void ShiftPress();
    void PlainPress();
    void Release();
    int CountHotKey(int& counter, const char* format);
    // Forwarding of a keyboard frame to the selected source.
    void Forward(const char* frame);
    void SendToSource(const void* data, size_t len);
    // A frame to ip at the HID frame port; keyboard and pointer frames are
    // kept as what the source holds.
    void SendFrame(const char* ip, const void* data, size_t len);
    // Keys (modifiers included) / buttons the source holds by those frames.
    bool HoldsKeys() const;
    bool HoldsButtons() const;
    // When the frames go to another input than ip:port now, what the
    // former one holds is released there; the held state is forgotten.
    void ReleaseHeldUnlessAt(const std::string& ip, unsigned port);
    static int64_t NowMs();
    void WriteTap(int fd, int code);
    void WriteLed(int code, int value, uint16_t end_type, uint16_t end_code, int end_value);

    LoopState st_;
    char held_key_[11] = {};
    char held_ptr_[10] = {};
    size_t held_ptr_len_ = 0;
    std::string held_ip_;
    unsigned held_port_ = 0;
    int64_t last_sent_ms_ = 0;
    MyTimer press_timer_;
    int wake_fd_ = -1;
};

}  // namespace hidsender
