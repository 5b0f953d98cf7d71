// Helpers of the console tests: configuration files under /data.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace kvmtest {

inline void MakeDirs(const std::string& path) {
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; ++p) mkdir(path.substr(0, p).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

inline void WriteFile(const std::string& path, const std::string& text) {
    MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
}

// Lines joined with CR LF, as the management tool writes them.
inline std::string Crlf(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

inline void WriteKvmTxt(const std::vector<std::string>& lines) {
    WriteFile("/data/server_data/storage/kvm.txt", Crlf(lines));
}
inline void WriteAstTxt(const std::vector<std::string>& lines) {
    WriteFile("/data/server_data/storage/ast.txt", Crlf(lines));
}

}  // namespace kvmtest
