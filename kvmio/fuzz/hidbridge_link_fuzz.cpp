// The hidbridge command port's texts (link messages of the consoles, the
// management tool's commands) from any sender: no text may crash, hang or
// leave the link table out of its bounds, and no text from a host that is
// not a management host may change the management settings. The first byte
// picks the sender (this board, its loopback, the management host
// 10.77.0.11 or another host 10.77.0.12) and whether permission mode is on;
// the rest is the datagram.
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
    Config()->SetConfig(SoftwareConfig::kManageHosts, "10.77.0.11");
    kvmio::CopyText(Board().curLocalIp, sizeof Board().curLocalIp, "10.77.0.2");
    Sockets().multiSocket = new hidbridge::UDPSocket;
    Sockets().multiSocket->CreateUDPServer(0, 0, false, true);
    Sockets().applySocket = new hidbridge::UDPSocket;
    Sockets().applySocket->CreateUDPServer(0, 1, true, true);
    Sockets().osdSocket = new hidbridge::UDPSocket;
    Sockets().osdSocket->CreateUDPServer(0, 0, false, true);
    SetApplyWaitMs(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const char* const kSenders[] = {"127.0.0.1", "10.77.0.2", "10.77.0.11", "10.77.0.12"};
    const std::string sender = kSenders[data[0] & 3];
    Modes().per = (data[0] & 4) != 0;
    char text[257] = {};  // the command loop's buffer: 256 bytes and a terminator
    memcpy(text, data + 1, size - 1 < 256 ? size - 1 : 256);
    auto cfg = Config();
    const std::string managed[] = {
        cfg->GetConfig(SoftwareConfig::kPerEnable), cfg->GetConfig(SoftwareConfig::kChipModel),
        cfg->GetConfig(SoftwareConfig::kUsbPower), cfg->GetConfig(SoftwareConfig::kManageHosts)};
    const bool rel = Modes().rel_enable, per_before = Modes().per;
    ServeLinkCommand(text, sender);
    if (!FromManagement(sender) && (Modes().per != per_before || Modes().rel_enable != rel ||
                                    managed[0] != cfg->GetConfig(SoftwareConfig::kPerEnable) ||
                                    managed[1] != cfg->GetConfig(SoftwareConfig::kChipModel) ||
                                    managed[2] != cfg->GetConfig(SoftwareConfig::kUsbPower)))
        abort();
    if (managed[3] != cfg->GetConfig(SoftwareConfig::kManageHosts))
        abort();
    if (Links().curLink_num > 8 ||
        strnlen(Links().curtInfo.curName, sizeof Links().curtInfo.curName) == sizeof Links().curtInfo.curName)
        abort();
    for (int i = 0; i < 8; ++i) {
        if (strnlen(Links().curtInfo.curOutIp[i], sizeof Links().curtInfo.curOutIp[i]) ==
            sizeof Links().curtInfo.curOutIp[i])
            abort();
    }
    return 0;
}
