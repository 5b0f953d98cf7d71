// The hidbridge command port's texts (link messages of the consoles, the
// management tool's commands) from any sender: no text may crash, hang or
// leave the link table out of its bounds. The first byte picks the sender
// and whether permission mode is on; the rest is the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hidbridge.h"
#include "kvm_shared.h"
#include "link_rights.h"

using namespace hidbridge;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Config()->SetPath("/tmp/fuzz_hidbridge.ini");
    kvmio::CopyText(curLocalIp, sizeof curLocalIp, "10.77.0.2");
    multiSocket = new hidbridge::UDPSocket;
    multiSocket->CreateUDPServer(0, 0, false, true);
    applySocket = new hidbridge::UDPSocket;
    applySocket->CreateUDPServer(0, 1, true, true);
    osdSocket = new hidbridge::UDPSocket;
    osdSocket->CreateUDPServer(0, 0, false, true);
    SetApplyWaitMs(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const char* const kSenders[] = {"127.0.0.1", "10.77.0.2", "10.77.0.11", "10.77.0.12"};
    const std::string sender = kSenders[data[0] & 3];
    per = (data[0] & 4) != 0;
    char text[257] = {};  // the command loop's buffer: 256 bytes and a terminator
    memcpy(text, data + 1, size - 1 < 256 ? size - 1 : 256);
    ServeLinkCommand(text, sender);
    if (curLink_num > 8 || strnlen(curtInfo.curName, sizeof curtInfo.curName) == sizeof curtInfo.curName)
        abort();
    for (int i = 0; i < 8; ++i) {
        if (strnlen(curtInfo.curOutIp[i], sizeof curtInfo.curOutIp[i]) == sizeof curtInfo.curOutIp[i])
            abort();
    }
    return 0;
}
