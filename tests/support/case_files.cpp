#include "case_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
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
};

namespace {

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

}  // namespace

KeptFiles::KeptFiles() : KeptFiles({"/data", "/version", "/uuid", "/home", "/font", "/tmp"}) {}

KeptFiles::KeptFiles(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {
    if (!InSandbox()) {
        dirs_.clear();
        return;
    }
    namespace fs = std::filesystem;
    const fs::path board = BoardStateDir();
    std::error_code ec;
    for (const std::string& dir : dirs_) {
        for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path() == board) {
                it.disable_recursion_pending();
                continue;
            }
            const fs::file_status st = it->symlink_status(ec);
            Entry e{it->path().string(), st.type(), "", false};
            if (st.type() == fs::file_type::symlink) {
                e.content = fs::read_symlink(it->path(), ec).string();
            } else if (st.type() == fs::file_type::regular && it->file_size(ec) <= kKeptFileMax) {
                e.content = FileBytes(e.path);
                e.kept = true;
            }
            entries_.push_back(std::move(e));
        }
        ec.clear();
    }
}

KeptFiles::~KeptFiles() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path board = BoardStateDir();
    std::set<std::string> known;
    for (const Entry& e : entries_)
        known.insert(e.path);
    // What was added (a directory with all below it).
    for (const std::string& dir : dirs_) {
        std::vector<fs::path> added;
        for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path() == board) {
                it.disable_recursion_pending();
                continue;
            }
            if (known.count(it->path().string()))
                continue;
            added.push_back(it->path());
            it.disable_recursion_pending();
        }
        ec.clear();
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
