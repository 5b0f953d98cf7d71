// Files of one simulated board, mapped into every process of that board.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace board {
namespace detail {

// Maps <board dir>/<name> with `size` bytes, shared. The first process to
// map it (file shorter than `size`) sizes it and runs `init` on the new
// mapping while it holds the board lock, so every later process sees it
// initialised. Aborts when the board directory cannot be used: the stand-in
// cannot work without it.
void* MapBoardFile(const std::string& name, size_t size, const std::function<void(void*)>& init);

// Runs `fn` while holding the board lock (an flock on <board dir>/lock),
// which orders writers across the processes of the board.
void WithBoardLock(const std::function<void()>& fn);

}  // namespace detail
}  // namespace board
