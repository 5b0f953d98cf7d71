// Small file helpers of the device models.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_devices.h"

namespace board {
namespace detail {

std::string BoardSubdir(const std::string& board_dir, const std::string& sub) {
    const std::string path = (board_dir.empty() ? BoardDir() : board_dir) + "/" + sub;
    // mkdir -p: every prefix that ends before a '/', then the whole path.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "board stand-in: cannot make %s: %s\n", prefix.c_str(), strerror(errno));
            abort();
        }
        if (at == std::string::npos)
            return path;
    }
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !ok)
        return false;
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string ReadWholeFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool UnixAddress(const std::string& path, sockaddr_un* a) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return false;
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace detail
}  // namespace board
