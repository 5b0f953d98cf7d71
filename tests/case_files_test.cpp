// What the fixtures' KeptFiles puts back after a case, and what it leaves
// alone: a tree of another file system below a kept directory (as the
// checkout is when it lives under /tmp or /home, kept visible at its path by
// the sandbox), whose files are the host's.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "case_files.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(KeptFiles, PutsBackWhatACaseAddedRemovedOrChanged) {
    nodetest::ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    fs::create_directory(dir.File("sub"));
    Write(dir.File("sub/tool"), "#!/bin/sh\n");
    chmod(dir.File("sub/tool").c_str(), 0755);
    Write(dir.File("settings"), "a=1\n");
    fs::create_symlink("sub/tool", dir.File("link"));
    {
        nodetest::KeptFiles kept({dir.Path()});
        Write(dir.File("settings"), "a=2\n");
        fs::remove(dir.File("sub/tool"));
        fs::remove(dir.File("link"));
        Write(dir.File("added"), "x");
        fs::create_directories(dir.File("sub/new/deeper"));
    }
    EXPECT_EQ(Read(dir.File("settings")), "a=1\n");
    EXPECT_EQ(Read(dir.File("sub/tool")), "#!/bin/sh\n");
    // Written again with its mode: a tool put back stays runnable.
    EXPECT_EQ(ModeOf(dir.File("sub/tool")), 0755u);
    EXPECT_EQ(fs::read_symlink(dir.File("link")), "sub/tool");
    EXPECT_FALSE(fs::exists(dir.File("added")));
    EXPECT_FALSE(fs::exists(dir.File("sub/new")));
}

// Run from a checkout under /tmp, a case's KeptFiles of /tmp removed what the
// build and the other tests made in the checkout meanwhile, and once its
// look at the tree ended early, most of the checkout with it.
TEST(KeptFiles, LeavesAnotherFileSystemMountedBelowAlone) {
    nodetest::ScratchDir dir;
    nodetest::ScratchDir host("/run/host");  // another tmpfs than /tmp's
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_FALSE(host.Path().empty());
    Write(host.File("tool"), "old");
    fs::create_directory(dir.File("checkout"));
    ASSERT_EQ(mount(host.Path().c_str(), dir.File("checkout").c_str(), nullptr, MS_BIND, nullptr), 0);
    {
        nodetest::KeptFiles kept({dir.Path()});
        Write(dir.File("checkout/built"), "new");
        Write(dir.File("checkout/tool"), "changed");
        Write(dir.File("own"), "x");
    }
    EXPECT_EQ(Read(host.File("built")), "new");
    EXPECT_EQ(Read(host.File("tool")), "changed");
    EXPECT_FALSE(fs::exists(dir.File("own")));
    EXPECT_EQ(umount2(dir.File("checkout").c_str(), MNT_DETACH), 0);
}

}  // namespace
