/*
 * Wraps pthread, System V queue, popen and file calls so that failures reach the caller as return
 * values or sentinel texts. Most helpers stand alone; the saved-file functions form a cycle.
 * WriteSthFileSafe fills a temporary file, keeps the old file under a second name and renames the
 * new one into place, while ReadSavedFile falls back to that second name and restores it through
 * the same writer. The only state kept between calls is the one-time notice flag in CreateThread
 * and the directory cached by CurrentDir.
 */
#include "common.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

void NameThread(const char* name) {
    char shown[16] = {};
    // pthread_setname_np refuses a longer name instead of cutting it, so it is cut here; the
    // zeroed last byte supplies the terminator that strncpy omits when the name fills the space.
    strncpy(shown, name, sizeof shown - 1);  // the kernel keeps 15 characters
    (void)pthread_setname_np(pthread_self(), shown);
}

namespace {

// pthread_create passes a single pointer, so this heap object carries everything. The name is a
// copy because the caller's text may be gone before the thread runs.
struct ThreadStart {
    void* (*func)(void*);
    void* arg;
    std::string name;
};

void* StartNamed(void* p) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
    if (!start->name.empty()) NameThread(start->name.c_str());
    void* (*const func)(void*) = start->func;
    void* const arg = start->arg;
    // Freed before the body runs, since func may run for the life of the program or leave through
    // pthread_exit. func and arg are copied out first because this destroys their holder.
    start.reset();
    return func(arg);
}

}  // namespace

pthread_t CreateThread(void* (*func)(void*), unsigned int priority, int policy, bool detached,
                       void* arg, const char* name) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Priority 0 exists only for the ordinary policies: a real-time policy
    // asked with it gets ordinary scheduling.
    if (priority == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) policy = SCHED_OTHER;
    const int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
    bool explicit_sched = lo >= 0 && hi >= lo;  // -1 for a policy the system does not know
    if (explicit_sched) {
        sched_param param{};
        // The cap at 1000 comes before the cast, so a huge unsigned value cannot turn negative and
        // clamp to the low end. With a range of 1 to 99, priority 200 becomes 99; with 0 to 0, any
        // priority becomes 0.
        param.sched_priority = std::clamp(static_cast<int>(std::min(priority, 1000u)), lo, hi);
        // Without PTHREAD_EXPLICIT_SCHED the policy and priority in the attributes are ignored.
        // The policy is set first because glibc checks the priority against the policy already
        // stored.
        explicit_sched = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
                         pthread_attr_setschedpolicy(&attr, policy) == 0 &&
                         pthread_attr_setschedparam(&attr, &param) == 0;
    }
    if (!explicit_sched) pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    auto* start = new ThreadStart{func, arg, name ? name : ""};
    pthread_t tid = 0;
    int rc = pthread_create(&tid, &attr, StartNamed, start);
    // A failed create has not run StartNamed, so start is still owned here and can serve the
    // second attempt; only a successful create hands it to the new thread.
    if (rc == EPERM && explicit_sched) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            printf("[%s]: scheduling policy %d priority %u refused (%s); threads run with ordinary scheduling\n",
                   __func__, policy, priority, strerror(rc));
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(&tid, &attr, StartNamed, start);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return 0;
    }
    return tid;
}

int CreateMessageQueue(const char* path) {
    const key_t key = ftok(path, 'a');
    if (key == -1) {
        // -1, never 0: 0 is a valid queue id.
        printf("[%s]-%d: ftok create error: %d\n", __func__, __LINE__, errno);
        return -1;
    }
    int msgid = msgget(key, IPC_CREAT | 0777);
    if (msgid != -1) return msgid;
    printf("[%s]-%d: msgget create error: %d\n", __func__, __LINE__, errno);

    // A stale queue under the key that cannot be opened (its mode refuses
    // us) is removed and the queue made once more.
    const int stale = msgget(key, 0);
    // Flag 0 asks for no access rights, so the lookup can find a queue whose mode refused the
    // first call. Removing it discards its waiting messages and needs its owner, its creator or a
    // privileged process.
    if (stale == -1 || msgctl(stale, IPC_RMID, nullptr) == -1) {
        printf("[%s]-%d: msgctl delete error: %d\n", __func__, __LINE__, errno);
        return -1;
    }
    msgid = msgget(key, IPC_CREAT | 0777);
    if (msgid == -1) {
        printf("[%s]-%d: msgget create error: %d\n", __func__, __LINE__, errno);
        return -1;
    }
    return msgid;
}

int SetMessageQueue(int msgid) {
    // IPC_SET also writes the owner, group and mode, so the current values are read first and only
    // the byte limit is changed.
    msqid_ds info{};
    if (msgctl(msgid, IPC_STAT, &info) == -1) {
        printf("msg get info error: %s\n", strerror(errno));
        return 0;
    }
    info.msg_qbytes = 0x500000;
    if (msgctl(msgid, IPC_SET, &info) == -1) {
        printf("msg set info error: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

int DeleteMessageQueue(int msgid) {
    if (msgctl(msgid, IPC_RMID, nullptr) == -1) {
        printf("[%s]-%d: msgctl(IPC_RMID) failed\n", __func__, __LINE__);
        return 0;
    }
    return 1;
}

// The exit status is not passed on: a command without output gives 0 whether it succeeded or not.
// Output "a\nb\n" becomes "a\nb" with length 3.
int LinuxShell(const std::string& cmd, std::string& result) {
    result.clear();
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buf[1024];
    while (fgets(buf, sizeof buf, pipe) != nullptr) result += buf;
    if (!result.empty() && result.back() == '\n') result.pop_back();
    pclose(pipe);
    return static_cast<int>(result.size());
}

bool IsOneLine(const std::string& text) {
    // The explicit length 3 keeps the NUL in the search set; without it the set would end before
    // the NUL.
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

int str2int(const std::string& s) {
    if (s.empty()) return -1;
    // The first character is tested because the stream would skip blanks and accept '+'. "12ab"
    // gives 12, "-5" gives -5 and "-x" gives -1; a number too large for int gives the largest int.
    if (s[0] < '0') {
        const bool negative = s[0] == '-' && s.size() >= 2 && s[1] >= '0' && s[1] <= '9';
        if (!negative) return -1;
    }
    if (s[0] > '9') return -1;
    std::istringstream is(s);
    int value = -1;
    is >> value;
    return value;
}

long strtol_(const std::string& s, int base) { return std::strtol(s.c_str(), nullptr, base); }

void SplitString(const std::string& s, std::vector<std::string>& v, const std::string& c) {
    // An empty delimiter is found at every position without advancing pos1, so the loop below
    // would not end.
    if (c.empty()) {  // no delimiter to cut at: the text is one piece
        if (!s.empty()) v.push_back(s);
        return;
    }
    std::string::size_type pos1 = 0;
    std::string::size_type pos2 = s.find(c);
    while (pos2 != std::string::npos) {
        v.push_back(s.substr(pos1, pos2 - pos1));
        pos1 = pos2 + c.size();
        pos2 = s.find(c, pos1);
    }
    // "a,,b," cut at "," gives "a", "" and "b": after the last delimiter pos1 equals the size, so
    // no empty piece follows.
    if (pos1 != s.size()) v.push_back(s.substr(pos1));
}

std::string ReadSthFile(const std::string& path, bool trim) {
    std::ifstream in(path, std::ios::binary);
    // An empty file gives "", which keeps it distinct from one that cannot be opened.
    if (!in.is_open()) return "null";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (trim && !text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int WriteSthFile(const std::string& path, const char* text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return 0;
    if (text != nullptr) out << text << '\n';
    out.flush();
    return 1;
}

int WriteSthFile(const std::string& path, const std::string& text) {
    return WriteSthFile(path, text.c_str());
}

namespace {

// write may accept only part of the bytes, so the loop resumes at done; a result of 0 counts as
// failure rather than looping forever.
bool WriteAllAndSync(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

// The directory entry of a rename reaches the disk with its directory.
void SyncDirOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    // "a.conf" gives ".", "/a.conf" gives "/" and "/etc/a.conf" gives "/etc".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

int WriteSthFileSafe(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    const std::string bak = path + ".bak";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    // The bytes must be on the disk before the rename, or a power cut could leave the new name on
    // incomplete contents.
    const bool written = WriteAllAndSync(fd, text + "\n");
    // close stands first in the condition so that the descriptor is released even when writing
    // failed.
    if (close(fd) != 0 || !written) {
        unlink(tmp.c_str());
        return 0;
    }
    // The file being replaced stays as the previous copy (a second name of it).
    struct stat st;
    // An empty file is not linked, so it cannot displace a good previous copy. The old backup is
    // unlinked first because link fails when the target name exists.
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        unlink(bak.c_str());
        if (link(path.c_str(), bak.c_str()) != 0)
            printf("[%s]-%d: no previous copy of %s: %d\n", __func__, __LINE__, path.c_str(), errno);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    SyncDirOf(path);
    return 1;
}

std::string ReadSavedFile(const std::string& path, bool (*valid)(const std::string& text), bool* damaged) {
    if (damaged != nullptr) *damaged = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "null";  // never saved (or removed)
    std::string text = ReadSthFile(path, true);
    // The size is tested apart from the text: a saved empty text is one newline, 1 byte, and is
    // good although it trims to "".
    const bool good = text != "null" && st.st_size > 0 && (valid == nullptr || valid(text));
    if (good) return text;
    if (damaged != nullptr) *damaged = true;
    const std::string bak = path + ".bak";
    std::string previous = ReadSthFile(bak, true);
    if (previous == "null" || previous.empty() || (valid != nullptr && !valid(previous))) return "null";
    // The good copy takes the file's place (the damaged one is kept aside),
    // so that the next save keeps it as the previous copy in turn.
    rename(path.c_str(), (path + ".damaged").c_str());
    // With the damaged file moved away, the writer finds nothing at path and leaves the backup
    // alone; otherwise it would replace the good backup with the damaged file.
    WriteSthFileSafe(path, previous);
    return previous;
}

std::string GetExePath() {
    char buf[1024];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a completely filled buffer is treated as a
    // path that did not fit.
    if (n < 0 || n >= static_cast<ssize_t>(sizeof buf)) return "";
    std::string path(buf, static_cast<size_t>(n));
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

std::string CurrentDir() {
    // The cache is filled under a lock: two first callers at once must not
    // write the string together.
    static std::mutex lock;
    static std::string cache;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A failed lookup leaves the cache empty, so the next call tries again. The result is
        // copied while the lock is held.
        if (cache.empty()) cache = GetExePath();
        if (!cache.empty()) return cache;
    }
    printf("[%s]-%d: get_exe_path error", __func__, __LINE__);
    char buf[1024];
    if (getcwd(buf, sizeof buf) == nullptr) return "";
    return buf;
}

std::vector<std::string> getFiles(const std::string& path) {
    std::vector<std::string> files;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        // Reported, and the caller gets an empty list; the program goes on.
        perror("Open dir error...");
        return files;
    }
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // Symbolic links are left out even when they point to regular files. The names come
        // without the directory.
        if (entry->d_type == DT_REG) files.emplace_back(entry->d_name);
    }
    closedir(dir);
    return files;
}

void ReadHardwareInfo(std::string& out, int from_media) {
    char path[100];
    std::snprintf(path, sizeof path, "%s/version/hardware_info", from_media ? "/media" : "");
    out = ReadSthFile(path, true);
    const std::string member = "\"board\":";
    const std::string::size_type at = out.find(member);
    if (at == std::string::npos) return;
    // The search starts behind the colon, so blanks before the value are skipped: "board": "X1"
    // gives X1. Without a closing quote the rest of the text is taken.
    const std::string::size_type open = out.find('"', at + member.size());
    if (open == std::string::npos) return;
    const std::string::size_type close = out.find('"', open + 1);
    out = out.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}
