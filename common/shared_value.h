// A number that one thread writes while others read it: an atomic that
// reads and writes like the plain value (it converts to it, takes it, counts
// up and down) and that, unlike std::atomic, copies, so that a group of
// process-wide values that holds some can be copied and put back to its
// start values with `= {}`.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

// A SharedValue handed to a variadic function (printf, the logger) would
// pass the object, not its number: an error in every unit that can hold one.
#pragma GCC diagnostic error "-Wconditionally-supported"

template <typename T>
class SharedValue {
public:
    constexpr SharedValue() : v_(T()) {}
    constexpr SharedValue(T v) : v_(v) {}
    SharedValue(const SharedValue& o) : v_(o.load()) {}
    SharedValue& operator=(const SharedValue& o) {
        store(o.load());
        return *this;
    }
    SharedValue& operator=(T v) {
        store(v);
        return *this;
    }

    T load() const { return v_.load(); }
    void store(T v) { v_.store(v); }
    T exchange(T v) { return v_.exchange(v); }
    operator T() const { return load(); }

    // Read, change and write as one step; the result is the new value
    // (the old one for the postfix forms).
    T operator++() { return Update([](T x) { return T(x + 1); }); }
    T operator--() { return Update([](T x) { return T(x - 1); }); }
    T operator++(int) { return T(Update([](T x) { return T(x + 1); }) - 1); }
    T operator--(int) { return T(Update([](T x) { return T(x - 1); }) + 1); }
    T operator+=(T d) { return Update([d](T x) { return T(x + d); }); }
    T operator-=(T d) { return Update([d](T x) { return T(x - d); }); }
    T operator|=(T d) { return Update([d](T x) { return T(x | d); }); }
    T operator&=(T d) { return Update([d](T x) { return T(x & d); }); }
    T operator^=(T d) { return Update([d](T x) { return T(x ^ d); }); }

private:
    template <typename F>
    T Update(F f) {
        T old = v_.load();
        T now = f(old);
        while (!v_.compare_exchange_weak(old, now))
            now = f(old);
        return now;
    }
    std::atomic<T> v_;
};

// A text replaced by one thread while others read it, under a lock of its
// own (taken alone: no other lock is taken while it is held); reads hand out
// a copy.
class SharedText {
public:
    SharedText() = default;
    SharedText(const char* s) : s_(s ? s : "") {}
    SharedText(const std::string& s) : s_(s) {}
    SharedText(const SharedText& o) : s_(o.get()) {}
    SharedText& operator=(const SharedText& o) {
        if (this != &o) set(o.get());
        return *this;
    }
    SharedText& operator=(const std::string& s) {
        set(s);
        return *this;
    }
    SharedText& operator=(const char* s) {
        set(s ? s : "");
        return *this;
    }
    std::string get() const {
        std::lock_guard<std::mutex> g(lock_);
        return s_;
    }
    void set(const std::string& s) {
        std::lock_guard<std::mutex> g(lock_);
        s_ = s;
    }
    void append(const std::string& s) {
        std::lock_guard<std::mutex> g(lock_);
        s_ += s;
    }
    // Removes the last character; false when the text was empty.
    bool pop_back() {
        std::lock_guard<std::mutex> g(lock_);
        if (s_.empty()) return false;
        s_.pop_back();
        return true;
    }
    void clear() { set(std::string()); }
    bool empty() const {
        std::lock_guard<std::mutex> g(lock_);
        return s_.empty();
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(lock_);
        return s_.size();
    }
    operator std::string() const { return get(); }
    bool operator==(const std::string& s) const {
        std::lock_guard<std::mutex> g(lock_);
        return s_ == s;
    }
    bool operator==(const char* s) const { return *this == std::string(s ? s : ""); }
    bool operator==(const SharedText& o) const { return get() == o.get(); }
    bool operator!=(const std::string& s) const { return !(*this == s); }
    bool operator!=(const char* s) const { return !(*this == s); }
    bool operator!=(const SharedText& o) const { return !(*this == o); }
    // Empty or "0.0.0.0": no address.
    bool unset() const {
        std::lock_guard<std::mutex> g(lock_);
        return s_.empty() || s_ == "0.0.0.0";
    }

private:
    mutable std::mutex lock_;  // guards s_
    std::string s_;
};
