// pacer's command line (options -a -d -e -f -m -o -p -r -s and their
// values) as a launcher may give it: any words must parse without a crash,
// and the settings stay within their bounds. The input is split into words
// at zero bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pacer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"pacer"};
    std::string w;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(w);
            w.clear();
        } else {
            w += static_cast<char>(data[i]);
        }
    }
    words.push_back(w);
    std::vector<char*> argv;
    for (std::string& s : words)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    ResetPacerSettings();
    char group[24] = "224.168.0.0";
    unsigned port = 10101;
    ParseOptions(static_cast<int>(words.size()), argv.data(), group, port);
    if (strnlen(group, sizeof group) == sizeof group || port < 1 || port > 65535 || l_senddelay > 16700 ||
        l_senddelay < -1 || l_rate == 0)
        abort();
    return 0;
}
