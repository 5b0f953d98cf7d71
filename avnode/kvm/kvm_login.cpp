// Login and lock kept in step: "UserLogin=" (a user without the Share right
// logged in at another desk), "LockState=" (another screen of this desk
// changed its lock or user) and "UploadFile" (new configuration installed).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kvm_internal.h"
#include "outside_log.h"

namespace kvm {

namespace {

constexpr const char* kScenesMap = "/data/server_data/scenes.map";

// The two numbers after the ten-character keyword: before and after the
// first comma (a text without a comma gives its one number twice).
void TwoNumbers(const std::string& text, int& first, int& second) {
    std::string rest = text.size() > 10 ? text.substr(10) : std::string();
    size_t comma = rest.find(',');
    first = atoi(rest.substr(0, comma).c_str());
    second = comma == std::string::npos ? first : atoi(rest.substr(comma + 1).c_str());
}

void ClearLoginBox() {
    ConsoleState().user_name.clear();
    ConsoleState().user_password.clear();
    ConsoleState().type_name = 1;
    ConsoleState().error_flg = 0;
}

// Console tiles of a desk adopted from another screen (larger than the
// tiles of the KVM mode entry).
void LayOutAdoptedTiles() {
    int W = static_cast<int>(OsdLayout().kvm_size.u32Width), H = static_cast<int>(OsdLayout().kvm_size.u32Height);
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int k = 0; k < Records().local_kvm.columns && k < KVM_GRID_COLS; ++k)
            OsdLayout().kvm_rect[r * 4 + k] =
                hiRECT_S{W / 2 - Records().local_kvm.columns * 128 + k * 256, H - Records().local_kvm.rows * 168 - 20 + r * 168, 252, 164};
}

}  // namespace

void OnUserLogin(UDPSocket* sock, const Datagram& d) {
    int console = 0, user = 0;
    TwoNumbers(d.text, console, user);
    // A login is announced by the desk where it happened (or the management).
    if (!FromDeskOf(console, d.from) && !FromManagement(d.from)) {
        Refuse("UserLogin=", d.from);
        return;
    }
    if (ConsoleState().lock_state != 0 || console == Records().local_kvm.kvm_id || user != ConsoleState().sel_user) return;
    ClearLoginBox();
    ConsoleState().lock_state = 1;
    ConsoleState().scene_name_edit = 0;
    ConnectInToKVM(sock, -1, 0, 0, false);
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) Records().local_kvm.target[r][c] = "0.0.0.0";
    HangupAll(sock);
}

namespace {

// A user that may log in at this desk: listed in its user list and loaded.
bool DeskUser(int user) {
    if (user < 0 || user >= Records().user_num || user >= KVM_MAX_USERS) return false;
    for (int i = 0; i < Records().local_kvm.user_count && i < KVM_MAX_USERS; ++i)
        if (Records().local_kvm.user_list[i] == user) return true;
    return false;
}

}  // namespace

void OnLockState(UDPSocket* sock, const Datagram& d) {
    int lock = 0, user = 0;
    TwoNumbers(d.text, lock, user);
    // A screen of the desk locks (no user) or works for a user of the desk;
    // unlocked without a user only where the desk needs no login.
    bool known = user == -1 ? (lock != 0 || Records().local_kvm.user_count == 0) : DeskUser(user);
    if (lock < 0 || lock > 2 || !known) {
        if (const OutsideLines::Pass pass = OutsideLog().Take("LockState user", d.from)) {
            KVM_LOG(ELOG_LVL_WARN, "LockState=%d,%d from %s dropped: not a user of this desk", lock, user,
                    d.from.c_str());
            if (pass.dropped != 0) KVM_LOG(ELOG_LVL_WARN, "%s", pass.DroppedText().c_str());
        }
        return;
    }
    PointerState().mouse_drag = 0;
    ClearLoginBox();
    ConsoleState().lock_state = lock;
    if (user == ConsoleState().sel_user) return;
    ConsoleState().sel_user = user;
    if (user == -1) return;
    CopyRights(Records().users[user]);
    LayOutAdoptedTiles();
    ClampSelections();
    ReadSelfScenes(sock);
}

void OnUploadFile(UDPSocket* sock, const Datagram&) {
    ClearLoginBox();
    ConsoleState().lock_state = 1;
    ConsoleState().scene_on = 0;
    ConsoleState().group_list_on = 0;
    ConsoleState().panel_list_on = 0;
    EndKVMMode(sock);
    ConnectInToKVM(sock, -3, Records().local_kvm.pos_y, Records().local_kvm.pos_x, false);
    ConsoleState().sel_user = -1;
    ConsoleState().mouse_here = 0;
    for (int& n : Records().local_kvm.list_pic) n = 0;
    GetAllFromConfig();
    GetAstInfo();
    if (Records().local_kvm.columns != 0 && Records().local_kvm.rows != 0) ConsoleState().lock_state = Records().local_kvm.user_count != 0 ? 1 : 0;
    printf("UploadFile config.\n");
    // The stored scenes refer to the replaced configuration.
    unlink(kScenesMap);
}

}  // namespace kvm
