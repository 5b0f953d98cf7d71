// A number that one thread writes while others read it: an atomic that
// reads and writes like the plain value (it converts to it, takes it, counts
// up and down) and that, unlike std::atomic, copies, so that a group of
// process-wide values that holds some can be copied and put back to its
// start values with `= {}`.
#pragma once

#include <atomic>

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
