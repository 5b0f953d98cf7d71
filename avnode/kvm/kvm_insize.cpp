// The input-size query of the own screen's source ("SEQ" to the encoder's
// JSON port) and its answer.
#include <cjson/cJSON.h>

#include "common.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace {

// Asks the encoder of a source for its input width and height and keeps the answer for the own
// cell. seq_vi_wh sends the query, and fun_kChn0_VI_WH stores the reply in input_size at row
// pos_y, column pos_x. A size that is missing or not a string counts as 0.
int SizeMember(const cJSON* m) { return cJSON_IsString(m) ? str2int(m->valuestring) : 0; }

}  // namespace

int seq_vi_wh(UDPSocket* sock, const std::string& id) {
    static const std::string kQuery =
        "{\"Type\":\"Fast\",\"Function\":\"SEQ\",\"Value\":[\"kChn0_VI_W\",\"kChn0_VI_H\"]}";
    kvm::SendText(sock, kvm::Before(id, '-'), 12345, kQuery);
    return 1;
}

int fun_kChn0_VI_WH(const std::string& msg, const std::string& from) {
    std::string target = kvm::OwnTarget();
    // The sender's address must occur in the own cell's target, so a late answer from a source no
    // longer shown is ignored.
    if (target.find(from) == std::string::npos) {
        KVM_LOG(ELOG_LVL_DEBUG, "src_ip %s from_ip %s\n", target.c_str(), from.c_str());
        return 0;
    }
    cJSON* root = cJSON_Parse(msg.c_str());
    const cJSON* value = root ? cJSON_GetObjectItemCaseSensitive(root, "Value") : nullptr;
    if (!value) {
        KVM_LOG(ELOG_LVL_ERROR, "error data %s\n", msg.c_str());
        // Reached with a null root after a failed parse too; cJSON_Delete accepts null.
        cJSON_Delete(root);
        return 1;
    }
    int w = SizeMember(cJSON_GetObjectItem(value, "kChn0_VI_W"));
    int h = SizeMember(cJSON_GetObjectItemCaseSensitive(value, "kChn0_VI_H"));
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    if (r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS) {
        Records().local_kvm.input_known[r][c] = true;
        Records().local_kvm.input_size[r][c] = {w, h};
    }
    KVM_LOG(ELOG_LVL_DEBUG, "w %d h %d online %d\n", w, h, 1);
    cJSON_Delete(root);
    return 1;
}
