/*
 * Makes text from outside fit for a log and limits how often similar lines are written. The
 * escaping functions share Utf8Length, which decides whether high bytes pass unchanged.
 * OutsidePrintf asks the shared OutsideLines for a Pass through Take, then prints the line and the
 * number dropped before it. It prints its arguments as given, so escaping is a separate call. The
 * entries, one for each cause and sender, are guarded by lock_.
 */
#include "outside_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when none.
size_t Utf8Length(const unsigned char* p, size_t n) {
    size_t len = 0;
    unsigned min = 0, cp = 0;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        len = 2, cp = p[0] & 0x1f, min = 0x80;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        len = 3, cp = p[0] & 0x0f, min = 0x800;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        len = 4, cp = p[0] & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the data counts as invalid. The first byte is read without
    // a check, so n must be at least 1.
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end: E0 80 80 decodes to 0,
    // below the minimum of 0x800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    if (cp >= 0x80 && cp <= 0x9f) return 0;  // C1 controls (CSI among them)
    return len;
}

}  // namespace

// Returns the bytes written, without adding a NUL. Output stops at the first piece that does not
// fit: 'a', a newline and 0x9b with cap 4 give a\n as 3 characters, as \x9b would need 4 more.
size_t EscapeOutsideInto(const char* data, size_t len, char* out, size_t cap) {
    if (data == nullptr || out == nullptr || cap == 0) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t n = 0, i = 0;
    while (i < len) {
        const unsigned char c = p[i];
        char esc[5];
        const char* piece = data + i;
        size_t piece_len = 1, used = 1;
        // A failed check leaves piece_len at 0, but such a byte always falls into the next branch,
        // which sets it again.
        if (c >= 0x80 && (piece_len = Utf8Length(p + i, len - i)) != 0) {
            used = piece_len;
        } else if (c < 0x20 || c >= 0x7f) {
            piece = esc;
            if (c == '\n' || c == '\r' || c == '\t') {
                esc[0] = '\\';
                esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
                piece_len = 2;
            } else {
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                piece_len = 4;
            }
        } else {
            piece_len = 1;
        }
        if (n + piece_len > cap) break;  // never half an escape
        for (size_t k = 0; k < piece_len; ++k) out[n++] = piece[k];
        i += used;
    }
    return n;
}

// Counts the bytes EscapeOutsideInto would replace, by the same tests; the two must change
// together.
size_t UnsafeBytes(const char* data, size_t len) {
    if (data == nullptr) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t n = 0, i = 0;
    while (i < len) {
        const unsigned char c = p[i];
        size_t u = 0;
        if (c >= 0x80 && (u = Utf8Length(p + i, len - i)) != 0) {
            i += u;
            continue;
        }
        if (c < 0x20 || c >= 0x7f) ++n;
        ++i;
    }
    return n;
}

std::string EscapeOutside(const char* data, size_t len, size_t max_shown) {
    if (data == nullptr) return std::string();
    const size_t shown = len < max_shown ? len : max_shown;
    // One input byte becomes at most four characters, so this room always suffices. The cut counts
    // input bytes and may split a UTF-8 character, whose remaining bytes are then escaped.
    std::string out(shown * 4, '\0');
    out.resize(EscapeOutsideInto(data, shown, &out[0], out.size()));
    if (len > shown) out += "...";
    return out;
}

std::string EscapeOutside(const std::string& text, size_t max_shown) {
    return EscapeOutside(text.data(), text.size(), max_shown);
}

std::string OutsideLines::Pass::DroppedText() const {
    return "(" + std::to_string(dropped) + " more from " + sender + " dropped)";
}

OutsideLines::OutsideLines(std::chrono::milliseconds period, size_t max_keys, Clock::time_point (*now)())
    : period_(period), max_keys_(max_keys < 1 ? 1 : max_keys), now_(now) {}

// The caller must hold lock_, as Take does.
void OutsideLines::Prune(Clock::time_point now) {
    // An entry whose period is over and that holds no count has nothing to
    // remember: its next line is written at once either way.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.dropped == 0 && (it->second.open || now - it->second.last >= period_))
            it = entries_.erase(it);
        else
            ++it;
    }
}

// With a period of 1000 ms, lines at 0, 300, 600 and 1000 ms give: written, counted, counted,
// written with dropped 2.
OutsideLines::Pass OutsideLines::Take(const char* cause, const std::string& sender) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> g(lock_);
    Pass pass;
    pass.sender = sender;
    std::string key = std::string(cause ? cause : "") + '\n' + sender;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= max_keys_) Prune(now);
        // Still full after pruning: new senders share one entry for each cause, which may take the
        // map past max_keys_.
        if (entries_.size() >= max_keys_) {
            pass.sender = "other senders";
            key = std::string(cause ? cause : "") + '\n' + '\n';
            it = entries_.find(key);
        }
    }
    if (it == entries_.end()) {
        // First of its kind (or the first after a quiet period): written.
        entries_[key].last = now;
        pass.write = true;
        return pass;
    }
    Entry& e = it->second;
    if (e.open || now - e.last >= period_) {
        pass.write = true;
        pass.dropped = e.dropped;
        e.dropped = 0;
        e.last = now;
        e.open = false;
    } else {
        // last stays unchanged, so a steady flood cannot extend its own silence.
        ++e.dropped;
    }
    return pass;
}

// Lets the next line of this cause and sender through before the period ends; the count is kept
// for that line to report. Unknown pairs are ignored.
void OutsideLines::Open(const char* cause, const std::string& sender) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(std::string(cause ? cause : "") + '\n' + sender);
    if (it != entries_.end()) it->second.open = true;
}

void OutsideLines::Forget() {
    std::lock_guard<std::mutex> g(lock_);
    entries_.clear();
}

OutsideLines& OutsideLog() {
    // Built on first use, which C++ makes thread-safe, and shared by all callers.
    static OutsideLines lines;
    return lines;
}

void OutsidePrintf(const char* cause, const std::string& sender, const char* format, ...) {
    const OutsideLines::Pass pass = OutsideLog().Take(cause, sender);
    // Returns before any formatting, so a suppressed line costs only the lookup.
    if (!pass) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    if (pass.dropped != 0) std::printf("%s\n", pass.DroppedText().c_str());
}
