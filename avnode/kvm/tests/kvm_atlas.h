// The stand-in OSD atlas of the host build (build/avnode/kvm_list.jpg,
// avnode/kvm/tools/make_kvm_atlas.cpp), put into a console's storage folder
// as a management tool uploads it. A test that uses it is compiled with
// AVNODE_KVM_ATLAS, the atlas's path.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace kvmtest {

// The atlas picture's bytes ("" when the build has not made it).
inline std::string AtlasPicture() {
    std::ifstream in(AVNODE_KVM_ATLAS, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the atlas to STORAGE/kvm_list.jpg (STORAGE: a console's
// /data/server_data/storage, which is made); false when it could not.
inline bool InstallAtlas(const std::string& storage = "/data/server_data/storage") {
    const std::string picture = AtlasPicture();
    if (picture.empty()) return false;
    for (size_t p = 1; (p = storage.find('/', p)) != std::string::npos; ++p) mkdir(storage.substr(0, p).c_str(), 0755);
    mkdir(storage.c_str(), 0755);
    std::ofstream out(storage + "/kvm_list.jpg", std::ios::binary);
    out << picture;
    return static_cast<bool>(out.flush());
}

}  // namespace kvmtest
