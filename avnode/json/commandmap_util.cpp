/*
 * Looks up and checks the members of a JSON command, stores settings and runs external programs on
 * behalf of the command handlers. A handler fetches a member through the typed or ranged lookups,
 * passes the result to Store and calls Save when the members are done. A refused member or a
 * failed store does not stop the command; it sets a per-thread mark, which TakeRefused reads and
 * clears. The mark must therefore be taken on the thread that handled the command, and once per
 * command, or it would carry over to the next one.
 */
#include "commandmap_util.h"

#include "settings_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "elog.h"
#include "singleton.h"
#include "software_config.h"
#include "common.h"

extern char** environ;

const char kCmdTag[] = "COMMAND_JSON";
const char kAckFormat[] = "{\"Type\":\"ACK\",\"Function\":\"%s\",\"Value\":0}";
const char kErrFormat[] = "{\"Type\":\"ACK\",\"Function\":\"%s\",\"Value\":\"0x1%05d\"}";

namespace cmdjson {

cJSON* Number(const cJSON* object, const char* name) {
    cJSON* m = Member(object, name);
    return cJSON_IsNumber(m) ? m : nullptr;
}

cJSON* Text(const cJSON* object, const char* name) {
    cJSON* m = Member(object, name);
    return cJSON_IsString(m) && m->valuestring != nullptr ? m : nullptr;
}

cJSON* Bool(const cJSON* object, const char* name) {
    cJSON* m = Member(object, name);
    return cJSON_IsBool(m) ? m : nullptr;
}

// The cast truncates towards zero, so 2.9 gives 2 and -2.9 gives -2. The limits are tested first
// because converting a double beyond the int range is undefined. The item must not be null.
int Int(const cJSON* number) {
    double d = number->valuedouble;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

namespace {
thread_local bool refused = false;  // the start-up replay and the control thread each have their own
}  // namespace

void MarkRefused() { refused = true; }

bool TakeRefused() {
    const bool was = refused;
    refused = false;
    return was;
}

namespace {
cJSON* Typed(const cJSON* object, const char* name, cJSON_bool (*is)(const cJSON*), const char* what) {
    cJSON* m = Member(object, name);
    // An absent member gives null without a mark, while a JSON null counts as present, fails the
    // type test and is refused. The caller gets null either way; only the mark tells the two
    // apart.
    if (m == nullptr) return nullptr;
    if (is(m) && (!cJSON_IsString(m) || m->valuestring != nullptr)) return m;
    elog_e(kCmdTag, "%s is not %s: Invalid format", name, what);
    MarkRefused();
    return nullptr;
}
}  // namespace

cJSON* NumberOf(const cJSON* object, const char* name) { return Typed(object, name, cJSON_IsNumber, "a number"); }
cJSON* TextOf(const cJSON* object, const char* name) { return Typed(object, name, cJSON_IsString, "a text"); }
cJSON* BoolOf(const cJSON* object, const char* name) { return Typed(object, name, cJSON_IsBool, "true or false"); }

void Refuse(const std::string& line) {
    elog_e(kCmdTag, "%s", line.c_str());
    MarkRefused();
}

bool ObjectValue(const cJSON* value, const std::string& function) {
    if (cJSON_IsObject(value)) return true;
    Refuse(function + "->Value Invalid format");
    return false;
}

bool LooksLikeJpegFile(const char* path) {
    struct stat st;
    // The regular-file test comes before fopen, since opening a named pipe for reading would wait
    // for a writer.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    // The picture reader takes the start of image wherever it stands in
    // the file's first part (after junk too): look for it the same way.
    std::vector<unsigned char> head(65536);
    const size_t n = fread(head.data(), 1, head.size(), f);
    fclose(f);
    // Written as i + 2 < n so that a file of fewer than three bytes skips the loop; n - 2 would
    // wrap round in size_t.
    for (size_t i = 0; i + 2 < n; ++i)
        if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) return true;
    return false;
}

std::string NumberText(double v) {
    char text[64];
    // Whole numbers in full (a "%g" of 1048577 reads as 1.04858e+06, which
    // looks like a value inside a range that ends at 1048576).
    if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::floor(v))
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

cJSON* NumberIn(const cJSON* object, const char* name, double lo, double hi) {
    cJSON* m = NumberOf(object, name);
    if (m == nullptr || (m->valuedouble >= lo && m->valuedouble <= hi)) return m;
    elog_e(kCmdTag, "%s %s outside %s-%s: refused", name, NumberText(m->valuedouble).c_str(), NumberText(lo).c_str(),
           NumberText(hi).c_str());
    MarkRefused();
    return nullptr;
}

cJSON* NumberFrom(const cJSON* object, const char* name, double lo, double hi) {
    cJSON* m = NumberOf(object, name);
    // A wrong type was already refused by NumberOf and ends here, so it is logged once. With lo 1
    // and hi 10, the value 0 gives null unmarked, 5 gives the item, and 11 gives null with the
    // mark set by NumberIn.
    if (m == nullptr || m->valuedouble < lo) return nullptr;
    return NumberIn(object, name, lo, hi);
}

namespace {

constexpr double kAny = std::numeric_limits<double>::infinity();

void RangeOf(int id, double* lo, double* hi) {
    int l = 0, h = 0;
    // A setting without a range gets infinite limits, so NumberIn then lets the numbers through
    // and refuses only a wrong type.
    if (avnode::SettingRange(id, &l, &h)) {
        *lo = l;
        *hi = h;
    } else {
        *lo = -kAny;
        *hi = kAny;
    }
}

}  // namespace

cJSON* NumberFor(const cJSON* object, const char* name, int id) {
    double lo = 0, hi = 0;
    RangeOf(id, &lo, &hi);
    return NumberIn(object, name, lo, hi);
}

cJSON* NumberFromFor(const cJSON* object, const char* name, int id) {
    double lo = 0, hi = 0;
    RangeOf(id, &lo, &hi);
    return NumberFrom(object, name, lo, hi);
}

bool HashColour(const char* text, std::string& out) {
    // Seven characters are the most that fit: "0x", the seven and the closing zero fill the 10
    // bytes of buf. The characters are not checked to be hexadecimal digits.
    if (text == nullptr || text[0] != '#' || std::strlen(text + 1) > 7) return false;
    char buf[10] = {0};
    std::snprintf(buf, sizeof buf, "0x%s", text + 1);
    out = buf;
    return true;
}

long HexValue(const char* text) {
    long v = std::strtol(text != nullptr ? text : "", nullptr, 16);
    // Takes effect where long has 64 bits: "FFFFFFFF" parses to 4294967295 and is cut to
    // 2147483647.
    if (v > 0x7FFFFFFFL) v = 0x7FFFFFFFL;
    if (v < -0x7FFFFFFFL - 1) v = -0x7FFFFFFFL - 1;
    return v;
}

bool Store(int id, const std::string& value, const char* failure) {
    bool ok = Singleton<SoftwareConfig>::getInstance()->SetConfig(id, value);
    if (!ok && failure != nullptr) elog_e(kCmdTag, "%s", failure);
    // The mark is set even when failure is null; such a call leaves out only the log line.
    if (!ok) MarkRefused();
    return ok;
}

bool Store(int id, int value, const char* failure) {
    bool ok = Singleton<SoftwareConfig>::getInstance()->SetConfig(id, value);
    if (!ok && failure != nullptr) elog_e(kCmdTag, "%s", failure);
    if (!ok) MarkRefused();
    return ok;
}

std::string Stored(int id) { return Singleton<SoftwareConfig>::getInstance()->GetConfig(id); }

void Save(bool net_only) { Singleton<SoftwareConfig>::getInstance()->SaveConfig(net_only); }

int RunProgram(const std::vector<std::string>& args, bool background) {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    // The pointers borrow the text of args, which must stay unchanged until the spawn and the
    // error line are done with them.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error code instead of setting errno, so rc is what strerror gets.
    if (rc != 0) {
        elog_e(kCmdTag, "cannot run %s: %s", argv[0], std::strerror(rc));
        return -1;
    }
    // The thread copies pid because this function returns while the child may still run. The exit
    // status is dropped, so the caller learns only that the start worked.
    if (background) {
        // Reaped by a thread of its own when it ends.
        std::thread([pid] {
            NameThread("child-reaper");
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // An exit code of 3 returns 3; a child ended by a signal has no exit code and returns -1, the
    // same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace cmdjson
