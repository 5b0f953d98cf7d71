// The single-mode scene of a user: which source the user last had on the
// desk's own screen, stored by the node's Pelox control in scenes.map.
#include <cstdio>

#include "common.h"
#include "kvm_internal.h"

namespace {

// Passes -3 where ReadSelfScenes otherwise passes the index of a found source, so the own cell
// goes through the same connect call whether it gains or loses its source.
void ReleaseOwnCell(UDPSocket* sock) { ConnectInToKVM(sock, -3, Records().local_kvm.pos_y, Records().local_kvm.pos_x, false); }

// Clears only the stored target. The range check is needed because pos_y and pos_x index the array
// directly.
void OwnTargetNone() {
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    if (r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS) Records().local_kvm.target[r][c] = "0.0.0.0";
}

}  // namespace

void SaveSelfSences(UDPSocket* sock, const std::string& name) {
    if (kvm::OwnTarget().empty()) return;
    char buf[256];
    snprintf(buf, sizeof buf, "{SaveScene;100;kSingleMode_[%s],kSingleMode_%s}", name.c_str(), name.c_str());
    kvm::SendText(sock, ConsoleState().local_ip.get(), PELOX_PORT, buf);
}

// The own cell is released before the file is read, so every early exit leaves it released. Each
// path returns 1, so the result does not tell whether a source was restored.
int ReadSelfScenes(UDPSocket* sock) {
    ReleaseOwnCell(sock);
    std::string text = ReadSthFile("/data/server_data/scenes.map", true);
    if (text == "null") return 1;
    if (ConsoleState().sel_user < 0 || ConsoleState().sel_user >= KVM_MAX_USERS) return 1;
    const std::string me = Records().users[ConsoleState().sel_user].name;
    for (const std::string& line : kvm::Split(text, "\n")) {
        if (line.find("kSingleMode") == std::string::npos) continue;
        std::vector<std::string> f = kvm::Split(line, "|");
        if (f.size() < 3) continue;
        std::string user = f[0];
        // kSingleMode_[op1] gives op1. A field without a complete pair of brackets is compared
        // whole.
        size_t open = user.find('['), close = open == std::string::npos ? open : user.find(']', open + 1);
        if (open != std::string::npos && close != std::string::npos) user = user.substr(open + 1, close - open - 1);
        KVM_LOG(ELOG_LVL_DEBUG, "get scencs name:%s-user:%s", user.c_str(), me.c_str());
        if (user != me) continue;
        std::vector<std::string> parts = kvm::Split(f[2], ";");
        if (parts.size() != 3) {
            ReleaseOwnCell(sock);
            OwnTargetNone();
            KVM_LOG(ELOG_LVL_DEBUG, "scenes not get %s in_signal", user.c_str());
            return 1;
        }
        std::string id = kvm::Before(parts[2], ',');
        KVM_LOG(ELOG_LVL_DEBUG, "scenes get in_signal:%s", id.c_str());
        int i = kvm::SignalById(id);
        if (i >= 0) {
            ConnectInToKVM(sock, i, Records().local_kvm.pos_y, Records().local_kvm.pos_x, false);
        } else {
            ReleaseOwnCell(sock);
            OwnTargetNone();
        }
        return 1;
    }
    return 1;
}
