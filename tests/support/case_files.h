// Files of a test case in the sandbox: a scratch directory of its own, and
// the sandbox's board paths and /tmp put back as a case found them, so that
// a binary whose cases were written for a sandbox each also passes run whole
// and repeated in one sandbox.
#pragma once

#include <string>
#include <vector>

namespace nodetest {

// A directory of a case's own (PREFIX-XXXXXX, made by mkdtemp), removed
// with everything in it when it goes: a case that writes files leaves none
// behind for the next one, also when its binary runs whole or repeated.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "/tmp/case");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // The directory ("" when it could not be made).
    const std::string& Path() const { return path_; }
    // A name inside it.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The sandbox's board paths and /tmp (/data, /version, /uuid, /home,
// /font, /tmp) as this object found them, put back when it goes: what was
// added is removed, what was removed or changed is written again (files up
// to 1 MiB, with their modes; larger ones are left as they are). Only each
// directory's own file system: another one mounted below it (the checkout,
// which the sandbox keeps visible at its path when it lives under /tmp or
// /home) is the host's and is left alone. A fixture holds one as its
// first member, so a case leaves no settings file, log, saved state or
// recorded board-tool call (/tmp/board-tools.log) behind for the next case
// of its binary. The board stand-in's own state directory (/tmp/.node-board,
// or NODE_BOARD_DIR) is left to its back door (board_sim.h, board_media.h).
// Does nothing outside the sandbox.
class KeptFiles {
public:
    KeptFiles();
    explicit KeptFiles(std::vector<std::string> dirs);
    ~KeptFiles();
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;

private:
    struct Entry;
    std::vector<std::string> dirs_;
    std::vector<Entry> entries_;
};

// Every case of this binary (and every suite, around its own set-up and
// tear-down) gets the files of the sandbox as KeptFiles puts them back: a
// binary whose cases were written for a sandbox each calls it once, from a
// static initialiser of one of its sources:
//   static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();
// Returns true.
bool KeepFilesAroundEachCase();

}  // namespace nodetest
