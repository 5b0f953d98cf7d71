// Process-wide values (globals, records, tables) as a case found them, put
// back when the object goes: a fixture or a binary's listener lists what
// the code under test keeps in process-wide variables, so that a case that
// changes them leaves none of it to the next case of its binary.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace nodetest {

class KeptValues {
public:
    KeptValues() = default;
    ~KeptValues() {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
            (*it)();
    }
    KeptValues(const KeptValues&) = delete;
    KeptValues& operator=(const KeptValues&) = delete;

    // Each value (a variable, or an array of them) is copied now and
    // assigned back at the end, the last kept first.
    template <typename... T>
    void Keep(T&... values) {
        (KeepOne(values), ...);
    }

private:
    template <typename T>
    void KeepOne(T& value) {
        undo_.push_back([&value, saved = value] { value = saved; });
    }
    template <typename T, size_t N>
    void KeepOne(T (&values)[N]) {
        undo_.push_back([&values, saved = std::vector<T>(values, values + N)] {
            std::copy(saved.begin(), saved.end(), values);
        });
    }

    std::vector<std::function<void()>> undo_;
};

}  // namespace nodetest
