#include "case_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "sandbox_env.h"

namespace nodetest {

ScratchDir::ScratchDir(const std::string& prefix) {
    std::vector<char> name(prefix.begin(), prefix.end());
    const std::string tail = "-XXXXXX";
    name.insert(name.end(), tail.begin(), tail.end());
    name.push_back('\0');
    if (mkdtemp(name.data()))
        path_ = name.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

struct KeptFiles::Entry {
    std::string path;
    std::filesystem::file_type type;
    std::string content;  // a regular file's bytes, a link's target
    bool kept;            // a regular file small enough to be written again
    std::filesystem::perms perms;
    bool listed;          // a directory whose entries are all known
};

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kKeptFileMax = 1 << 20;

// The board stand-in's own state (its registers, clock, devices; a live
// board thread keeps files open there): its back door resets it.
std::string BoardStateDir() {
    const char* env = std::getenv("NODE_BOARD_DIR");
    return env && *env ? env : "/tmp/.node-board";
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Calls visit(path, status) for each entry of DIR, then, where visit returns
// true for a directory, for the entries below it; returns false when DIR could
// not be read to its end (an entry that goes while it is read is no fault).
// Only DIR's own file system is walked: what another one mounted below it
// holds is not the sandbox's (a checkout under /tmp or /home, which the
// sandbox keeps visible at its path, is the host's tree) and is neither
// visited nor entered. Nor is the board stand-in's state directory.
template <class Visit>
bool Walk(const fs::path& dir, dev_t dev, const fs::path& board, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return false;
        const fs::path& p = it->path();
        struct stat st {};
        std::error_code gone;
        if (p == board || lstat(p.c_str(), &st) != 0 || st.st_dev != dev)
            continue;
        const fs::file_status status = it->symlink_status(gone);
        if (!gone && visit(p, status) && S_ISDIR(st.st_mode))
            Walk(p, dev, board, visit);
    }
    return !ec;
}

// The device of DIR's own file system, or false when DIR is not there.
bool DeviceOf(const std::string& dir, dev_t* dev) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *dev = st.st_dev;
    return true;
}

}  // namespace

KeptFiles::KeptFiles() : KeptFiles({"/data", "/version", "/uuid", "/home", "/font", "/tmp"}) {}

KeptFiles::KeptFiles(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {
    if (!InSandbox()) {
        dirs_.clear();
        return;
    }
    const fs::path board = BoardStateDir();
    for (const std::string& dir : dirs_) {
        dev_t dev;
        if (!DeviceOf(dir, &dev))
            continue;
        // A directory is listed once everything below it has been.
        std::function<bool(const fs::path&, const fs::file_status&)> visit = [&](const fs::path& p,
                                                                                 const fs::file_status& st) {
            std::error_code ec;
            Entry e{p.string(), st.type(), "", false, st.permissions(), true};
            if (st.type() == fs::file_type::symlink) {
                e.content = fs::read_symlink(p, ec).string();
            } else if (st.type() == fs::file_type::regular && fs::file_size(p, ec) <= kKeptFileMax && !ec) {
                e.content = FileBytes(e.path);
                e.kept = true;
            }
            entries_.push_back(std::move(e));
            if (st.type() == fs::file_type::directory) {
                const size_t at = entries_.size() - 1;
                entries_[at].listed = Walk(p, dev, board, visit);
            }
            return false;  // entered above
        };
        Walk(dir, dev, board, visit);
    }
}

KeptFiles::~KeptFiles() {
    std::error_code ec;
    const fs::path board = BoardStateDir();
    std::map<std::string, const Entry*> known;
    for (const Entry& e : entries_)
        known[e.path] = &e;
    // What was added (a directory with all below it); below a directory
    // that could not be read whole nothing is known to be new.
    for (const std::string& dir : dirs_) {
        dev_t dev;
        if (!DeviceOf(dir, &dev))
            continue;
        std::vector<fs::path> added;
        Walk(dir, dev, board, [&](const fs::path& p, const fs::file_status&) {
            const auto k = known.find(p.string());
            if (k == known.end()) {
                added.push_back(p);
                return false;
            }
            return k->second->type == fs::file_type::directory && k->second->listed;
        });
        for (const fs::path& p : added)
            fs::remove_all(p, ec);
    }
    // What was removed or changed, parents before what they hold.
    for (const Entry& e : entries_) {
        const fs::file_status st = fs::symlink_status(e.path, ec);
        if (e.type == fs::file_type::directory) {
            if (st.type() != fs::file_type::directory) {
                fs::remove_all(e.path, ec);
                fs::create_directory(e.path, ec);
                fs::permissions(e.path, e.perms, ec);
            }
        } else if (e.type == fs::file_type::symlink) {
            if (st.type() != fs::file_type::symlink || fs::read_symlink(e.path, ec).string() != e.content) {
                fs::remove_all(e.path, ec);
                fs::create_symlink(e.content, e.path, ec);
            }
        } else if (e.kept) {
            if (st.type() != fs::file_type::regular || FileBytes(e.path) != e.content) {
                if (st.type() != fs::file_type::regular)
                    fs::remove_all(e.path, ec);
                std::ofstream(e.path, std::ios::binary | std::ios::trunc) << e.content;
            }
            if (fs::symlink_status(e.path, ec).permissions() != e.perms)
                fs::permissions(e.path, e.perms, ec);
        }
    }
}

namespace {

class KeptFilesListener : public testing::EmptyTestEventListener {
public:
    void OnTestSuiteStart(const testing::TestSuite&) override { suite_ = std::make_unique<KeptFiles>(); }
    void OnTestStart(const testing::TestInfo&) override { case_ = std::make_unique<KeptFiles>(); }
    void OnTestEnd(const testing::TestInfo&) override { case_.reset(); }
    void OnTestSuiteEnd(const testing::TestSuite&) override { suite_.reset(); }

private:
    std::unique_ptr<KeptFiles> suite_, case_;
};

}  // namespace

bool KeepFilesAroundEachCase() {
    static const bool added = [] {
        testing::UnitTest::GetInstance()->listeners().Append(new KeptFilesListener);
        return true;
    }();
    return added;
}

}  // namespace nodetest
