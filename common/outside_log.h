// Lines that outside input causes (a datagram, a request, a packet, a
// control line). A flood of bad or unwanted input must not flood the log:
// each such line is written at most once a period per cause and sender,
// and the next one written after a pause says how many of its kind were
// left out. Outside bytes shown in a line have their control characters
// escaped, so no sender can end a line or steer a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Outside bytes as one printable line: C0 controls, DEL, the C1 controls and
// bytes that are no UTF-8 become \n, \r, \t or \xHH; valid UTF-8 text is
// kept. At most max_shown bytes of the input are shown, then "...".
std::string EscapeOutside(const char* data, size_t len, size_t max_shown = 256);
std::string EscapeOutside(const std::string& text, size_t max_shown = 256);
// The same into a buffer of cap bytes (no terminator, no escape cut in
// half); the bytes written.
size_t EscapeOutsideInto(const char* data, size_t len, char* out, size_t cap);
// How many bytes of the text EscapeOutside would escape.
size_t UnsafeBytes(const char* data, size_t len);

class OutsideLines {
public:
    using Clock = std::chrono::steady_clock;

    // The verdict for one line: write it, or leave it out (counted).
    struct Pass {
        bool write = false;
        unsigned dropped = 0;  // lines of this cause and sender left out since the last written
        std::string sender;
        explicit operator bool() const { return write; }
        // "(N more from SENDER dropped)": the line written after the line a
        // pass lets through when dropped is not 0.
        std::string DroppedText() const;
    };

    static constexpr std::chrono::milliseconds kPeriod{1000};
    // Causes and senders followed one by one; input from further senders
    // is counted under "other senders" of its cause until entries age out.
    static constexpr size_t kMaxKeys = 64;

    explicit OutsideLines(std::chrono::milliseconds period = kPeriod, size_t max_keys = kMaxKeys,
                          Clock::time_point (*now)() = &Clock::now);

    // Whether the line of this cause (a fixed text per call site) caused by
    // this sender (an address, "ip:port" or any name of the peer) is written
    // now.
    Pass Take(const char* cause, const std::string& sender);
    // The next line of this cause and sender is written whatever the time
    // (a peer that behaved well again); its count of lines left out stays.
    void Open(const char* cause, const std::string& sender);

    // Every cause and sender forgotten, with their counts: the next line of
    // each is written, as in a process that starts (the tests start each
    // case so).
    void Forget();

private:
    struct Entry {
        Clock::time_point last{};
        unsigned dropped = 0;
        bool open = false;
    };
    void Prune(Clock::time_point now);

    const std::chrono::milliseconds period_;
    const size_t max_keys_;
    Clock::time_point (*now_)();
    // Guards entries_. A leaf: the callers may hold their own locks when a
    // line is judged, and no other lock is taken while it is held.
    std::mutex lock_;
    std::map<std::string, Entry> entries_;
};

// The process's one table: every receive path of a program shares it.
OutsideLines& OutsideLog();

// printf-style line to standard output (with a line end) when
// OutsideLog() lets this cause and sender through, followed by the count
// line after drops. For the programs that print their lines.
void OutsidePrintf(const char* cause, const std::string& sender, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
