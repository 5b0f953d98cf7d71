// The hidsender command texts of UDP 41236 (layout lists, input lists, hot
// keys, pointer moves, queries) from any sender: no text may crash or hang
// the command thread, and the layout stays within its grid.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hidsender.h"
#include "inputevent.h"

using namespace hidsender;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Config()->SetPath("/tmp/fuzz_hidsender.ini");
    Console().localip = "10.77.0.2";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const char* const kSenders[] = {"127.0.0.1", "10.77.0.2", "10.77.0.11", "10.77.0.12"};
    char text[2048] = {};  // the receiver's buffer: at most 2047 characters
    const size_t n = size - 1 < sizeof text - 1 ? size - 1 : sizeof text - 1;
    memcpy(text, data + 1, n);
    ServeCommand(text, n, kSenders[data[0] & 3]);
    if (KvmLayout().outInfo_.out_cols > kMaxGrid + 1 || KvmLayout().outInfo_.out_rows > kMaxGrid + 1 ||
        KvmLayout().hotkeyinfo_.count > kHotKeyMax)
        abort();
    return 0;
}
