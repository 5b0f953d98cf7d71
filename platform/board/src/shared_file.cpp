// Board directory, board lock and shared board files.
#include "shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board_sim.h"

namespace board {

std::string BoardDir() {
    const char* env = getenv("NODE_BOARD_DIR");
    if (env && *env)
        return env;
    return "/tmp/.node-board";
}

namespace detail {
namespace {

[[noreturn]] void Fatal(const std::string& what) {
    fprintf(stderr, "board stand-in: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

void MakeDirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                Fatal("cannot make " + part);
        }
    }
}

int LockFd() {
    static int fd = [] {
        const std::string dir = BoardDir();
        MakeDirs(dir);
        int f = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (f < 0)
            Fatal("cannot open the board lock in " + dir);
        return f;
    }();
    return fd;
}

// flock locks belong to the open file, so threads of one process also need
// a local mutex.
std::mutex& LocalLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

}  // namespace

void WithBoardLock(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> g(LocalLock());
    int fd = LockFd();
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            Fatal("cannot lock the board");
    }
    fn();
    flock(fd, LOCK_UN);
}

void* MapBoardFile(const std::string& name, size_t size, const std::function<void(void*)>& init) {
    void* map = nullptr;
    WithBoardLock([&] {
        const std::string path = BoardDir() + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            Fatal("cannot open " + path);
        struct stat st;
        if (fstat(fd, &st) != 0)
            Fatal("cannot stat " + path);
        const bool fresh = static_cast<size_t>(st.st_size) < size;
        if (fresh && ftruncate(fd, static_cast<off_t>(size)) != 0)
            Fatal("cannot size " + path);
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED)
            Fatal("cannot map " + path);
        close(fd);
        if (fresh)
            init(map);
    });
    return map;
}

}  // namespace detail
}  // namespace board
