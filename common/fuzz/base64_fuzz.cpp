// Base64 texts arrive from peers (parameter sets of an SDP, credentials):
// decoding any text must stay in bounds, and what an encode gives back must
// decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string bytes = base64_decode(text);
    const std::string again = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (base64_decode(again) != bytes) std::abort();
    return 0;
}
