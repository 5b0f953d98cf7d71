// The OSD key thread: while the local operator has the on-screen menu open,
// hidsender sends each key of the console keyboard to UDP 41238 here. The
// keys type into the login box, log in and out, leave the OSD, switch the
// console to a source by its hot key and toggle the marking pen. Everything
// decided is left in the shared console state, from which the compositor
// draws.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ast_telnet.h"
#include "common.h"
#include "display_console.h"
#include "elog.h"
#include "global.h"
#include "kvm.h"
#include "kvm_compose.h"
#include "kvm_compose_internal.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvmc {

namespace {

constexpr int kRecvSize = 4096;
constexpr int kPreviewSlots = 10;

// "EnterOSD" or "Connect" and one entry per console position, row by row.
std::string PositionsText(bool connect) {
    std::string text = connect ? "Connect" : "EnterOSD";
    const int rows = std::clamp(Records().local_kvm.rows, 0, 2);
    const int cols = std::clamp(Records().local_kvm.columns, 0, 4);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            text += ',';
            text += ConsoleText(Records().local_kvm.ip[r][c]);
            if (connect) {
                text += '|';
                text += ConsoleText(Records().local_kvm.target[r][c]);
            }
        }
    }
    if (text.size() > 199) text.resize(199);  // 200-byte buffer
    return text;
}

void TellExtenderService(UDPSocket& sock, bool connect, bool switch_byte) {
    const std::string text = PositionsText(connect);
    if (!Extender().gEnableSdvoe) return;
    const std::string server = Extender().ast_server_ip;
    sock.SendTo(server.c_str(), kAstServicePort, text.data(), static_cast<long>(text.size()));
    if (switch_byte && Handles().ast) Handles().ast->write_port("A", 1);
}

bool LoggedIn() { return ConsoleState().sel_user >= 0 && ConsoleState().sel_user < Records().user_num && ConsoleState().sel_user < KVM_MAX_USERS; }

// Hot key of a 12-byte key frame: switches the console's own position to the
// first source of the user's groups whose hot key is the key. True when the
// key was taken.
bool HotKey(UDPSocket& sock, const std::string& key) {
    if (key.empty() || ConsoleState().lock_state != 0 || Records().local_kvm.mark_state != 0 || ConsoleState().ui_mode != 0 || Records().local_kvm.group_count <= 0)
        return false;
    const int groups = std::min(Records().local_kvm.group_count, KVM_MAX_GROUPS);
    for (int g = 0; g < groups; ++g) {
        const int gi = Records().local_kvm.group_list[g];
        if (gi < 0 || gi >= KVM_MAX_GROUPS) continue;
        const SignalGroup& grp = Records().in_groups[gi];
        const int n = std::min(grp.signal_count, KVM_MAX_SIGNALS);
        for (int s = 0; s < n; ++s) {
            const int si = grp.signal_list[s];
            if (si < 0 || si >= KVM_MAX_SIGNALS || ConsoleText(Records().in_signals[si].hotkey) != key) continue;
            const PointerCell here = PointerState().cell;
            if (here.real_x == Records().local_kvm.push_col && here.real_y == Records().local_kvm.push_row) {
                // switching at the position of an accepted push ends that push
                Records().local_kvm.push_user = -1;
                Records().local_kvm.mark_level = LoggedIn() && Records().users[ConsoleState().sel_user].mark ? Records().local_kvm.level : 0;
            }
            ConnectInToKVM(&sock, si, here.real_y, here.real_x, false);
            return true;
        }
    }
    return false;
}

// Appends to the focused field, which keeps at most kLoginFieldMax characters.
void AppendToField(const std::string& s) {
    SharedText& field = ConsoleState().type_name ? ConsoleState().user_name : ConsoleState().user_password;
    std::string text = ConsoleText(field);
    if (text.size() + s.size() > kLoginFieldMax) return;
    SetConsoleText(field, text + s);
}

void Login(UDPSocket& sock) {
    ConsoleState().error_flg = 1;
    const std::string name = ConsoleText(ConsoleState().user_name);
    const std::string passwd = ConsoleText(ConsoleState().user_password);
    const int count = std::min(Records().local_kvm.user_count, KVM_MAX_USERS);
    for (int k = 0; k < count; ++k) {
        const int u = Records().local_kvm.user_list[k];
        if (u < 0 || u >= Records().user_num || u >= KVM_MAX_USERS) continue;  // only a loaded record logs in
        if (ConsoleText(Records().users[u].name) != name || ConsoleText(Records().users[u].password) != passwd) continue;
        const bool other = u != ConsoleState().sel_user;
        if (other) {
            Records().local_kvm.apply_user = -1;
            SetConsoleText(Records().local_kvm.apply_ip, "");
            Records().local_kvm.apply_source = -1;
            SetConsoleText(Records().local_kvm.connected_ip, "");
            Records().push_num = 0;
            ConsoleState().scene_on = 0;
            ConsoleState().group_list_on = 0;
            ConsoleState().panel_list_on = 0;
        }
        ConsoleState().sel_user = u;
        ConsoleState().error_flg = 0;
        ConsoleState().lock_state = 0;
        StartKVMMode(&sock);
        printf("sel  group:%d\n", ConsoleState().sel_group.load());
        ConsoleState().mouse_here = 1;
        if (other)
            ReadSelfScenes(&sock);
        else
            ConnectInToKVM(&sock, -5, 0, 0, false);
        LockScreen(&sock);
        if (!Records().users[u].share) {
            char text[50];
            std::snprintf(text, sizeof text, "UserLogin=%d,%d", Records().local_kvm.kvm_id, u);
            sock.SendTo("224.168.1.1", KVM_PORT, text, static_cast<long>(std::strlen(text)));
        }
    }
    set_ui_true();
}

void LockedKey(UDPSocket& sock, const std::string& key) {
    if (ConsoleState().type_name) printf("get str:%s\n", key.c_str());
    if (key == "TAB") {
        ConsoleState().type_name = ConsoleState().type_name ? 0 : 1;
        if (ConsoleState().type_name)
            SetConsoleText(ConsoleState().user_name, "");
        else
            SetConsoleText(ConsoleState().user_password, "");
    } else if (key == "ENTER" || key == "KPENTER") {
        Login(sock);
    } else if (key == "ESC") {
        ConsoleState().error_flg = 0;
        SetConsoleText(ConsoleState().user_name, "");
        SetConsoleText(ConsoleState().user_password, "");
        ConsoleState().type_name = 1;
    } else if (key == "BACKSPACE") {
        std::string s = ConsoleText(ConsoleState().type_name ? ConsoleState().user_name : ConsoleState().user_password);
        if (!s.empty()) {
            s.pop_back();
            SetConsoleText(ConsoleState().type_name ? ConsoleState().user_name : ConsoleState().user_password, s);
        }
    } else if (key.size() == 3 && key.find("KP") != std::string::npos) {
        AppendToField(key.substr(2, 1));
    } else if (key.size() == 1) {
        AppendToField(key);
    }
}

// Leaves the OSD (ESC); the thread ends afterwards.
void CloseOsd(UDPSocket& sock) {
    ConsoleState().scene_on = 0;
    ConsoleState().group_list_on = 0;
    ConsoleState().panel_list_on = 0;
    ConsoleState().lock_state = 0;
    PointerState().mouse_drag = 0;
    EndKVMMode(&sock);
    printf("KVM quit\n");
    const int row = std::clamp(Records().local_kvm.pos_y, 0, 1);
    const int col = std::clamp(Records().local_kvm.pos_x, 0, 3);
    const std::string own = ConsoleText(Records().local_kvm.target[row][col]);
    if (!own.empty() && own != "0.0.0.0") {
        const int n = std::min(Records().in_signal_num.load(), KVM_MAX_SIGNALS);
        for (int s = 0; s < n; ++s) {
            if (ConsoleText(Records().in_signals[s].id) == own) {
                SetAudios(&sock, s);
                break;
            }
        }
    }
    TellExtenderService(sock, true, true);
    if (LoggedIn()) SaveSelfSences(&sock, ConsoleText(Records().users[ConsoleState().sel_user].name));
    sock.CloseUDPSocket();
    if (Records().local_kvm.ast_output && Records().local_kvm.cell_ast[row][col]) astSwitch(true);
}

// The scene whose title the rename button opened for editing, or null.
SceneRef* EditedScene() {
    if (!ConsoleState().scene_on || ConsoleState().scene_name_edit == 0 || ConsoleState().sel_panel < 0 || ConsoleState().sel_panel >= Records().panel_num || ConsoleState().sel_panel >= KVM_MAX_PANELS)
        return nullptr;
    Panel& P = Records().panels[ConsoleState().sel_panel];
    if (P.sel_scene < 0 || P.sel_scene >= P.scene_count || P.sel_scene >= KVM_MAX_SCENES) return nullptr;
    return &P.scenes[P.sel_scene];
}

// The character a key types into a scene title; 0 for none. The Pelox
// separators and braces would cut the wall's scene line apart.
char TitleChar(const std::string& key) {
    std::string c = key == "SPACE" ? " " : key.size() == 3 && key.compare(0, 2, "KP") == 0 ? key.substr(2) : key;
    if (c.size() != 1 || std::strchr(";,{}|", c[0]) != nullptr) return 0;
    return c[0];
}

// Typing of a scene title; true when the key was taken.
bool SceneTitleKey(UDPSocket& sock, const std::string& key) {
    SceneRef* scene = EditedScene();
    if (!scene) return false;
    std::string title = ConsoleText(scene->title);
    if (key == "ENTER" || key == "KPENTER") {
        SaveScene(&sock, ConsoleState().sel_panel, ConsoleText(scene->name), title);
        ConsoleState().scene_name_edit = 0;
    } else if (key == "BACKSPACE") {
        if (ConsoleState().scene_name_edit == 1)
            title.clear();  // the first one of an edit replaces the title
        else if (!title.empty())
            title.pop_back();
        SetConsoleText(scene->title, title);
        ConsoleState().scene_name_edit = 2;
    } else if (char c = TitleChar(key)) {
        if (title.size() < kSceneTitleMax) SetConsoleText(scene->title, title + c);
        ConsoleState().scene_name_edit = 2;
    } else {
        return false;
    }
    ConsoleState().update_ui = 1;
    return true;
}

// Keys with the console unlocked; true when the OSD was closed.
bool UnlockedKey(UDPSocket& sock, const std::string& key) {
    if (SceneTitleKey(sock, key)) return false;
    if (key == "HOME") {
        if (Records().user_num == 0) return false;
        SetConsoleText(ConsoleState().user_name, "");
        SetConsoleText(ConsoleState().user_password, "");
        ConsoleState().type_name = 1;
        ConsoleState().error_flg = 0;
        ConsoleState().lock_state = 1;
        ConsoleState().scene_name_edit = 0;
        LockScreen(&sock);
        ConnectInToKVM(&sock, -1, 0, 0, false);
        HangupAll(&sock);
    } else if (key == "ESC") {
        if (ConsoleState().scene_name_edit != 0 && ConsoleState().sel_panel != -1) {
            ConsoleState().scene_name_edit = 0;
            GetSceneNames(&sock, ConsoleState().sel_panel);
        } else if (Records().local_kvm.mark_state != 0) {
            Records().local_kvm.mark_state = 0;
            Records().local_kvm.frame_tool = false;
        } else if (ConsoleState().ui_mode != 3) {
            CloseOsd(sock);
            return true;
        }
    } else if (key == "CTRL" && ConsoleState().ui_mode == 0 && Records().local_kvm.mark_state == 1) {
        Records().local_kvm.frame_tool = !Records().local_kvm.frame_tool;
    }
    return false;
}

}  // namespace

// The key name of one OSD key datagram; frame tells whether it was a
// keyboard frame of hidsender (12 bytes, 0x57 0xAB 0x01).
std::string OsdKeyName(const char* buf, int len, bool& frame) {
    frame = len == 12 && static_cast<uint8_t>(buf[0]) == 0x57 && static_cast<uint8_t>(buf[1]) == 0xAB &&
            static_cast<uint8_t>(buf[2]) == 0x01;
    if (!frame) return std::string(buf, strnlen(buf, static_cast<size_t>(len)));
    std::string name;
    KeyToStr(reinterpret_cast<const unsigned char*>(buf), name, static_cast<unsigned char>(buf[11]));
    return name;
}

}  // namespace kvmc

using namespace kvmc;

void* recvKVMOSD(void*) {
    const int W = ConsoleW();
    const int H = ConsoleH();
    PointerState().real_global_mouse_x = W * Records().local_kvm.pos_x + W / 2;
    PointerState().real_global_mouse_y = H * Records().local_kvm.pos_y + H / 2;
    PointerState().cell = PointerCell{Records().local_kvm.pos_x, Records().local_kvm.pos_y};
    PointerState().mouse_x = W / 2;
    PointerState().mouse_y = H / 2;
    PointerState().mouse_drag = 0;
    ConsoleState().sel_item = 0;

    UDPSocket sock;
    sock.CreateUDPServer(KVM_OSD_PORT, false, true);
    const std::string own = ConsoleText(ConsoleState().local_ip);
    SetConsoleText(ConsoleState().kvm_dest_ip, own);
    ShareMouse(&sock, PointerState().real_global_mouse_x, PointerState().real_global_mouse_y, 0);
    StartKVMMode(&sock);
    for (int j = 0; j < kPreviewSlots; ++j) {
        Records().jpeg_info[j].cur_signal = -1;
        if (CreateThread(RecvJpegAndShow, 80, SCHED_FIFO, true, reinterpret_cast<void*>(static_cast<intptr_t>(j)), ("kvm-osd-jpeg" + std::to_string(j)).c_str()) == 0)
            elog_output(ELOG_LVL_ASSERT, "LOW", __FILE__, __func__, __LINE__, "pthread_create() failed: RecvJpegAndShow");
    }
    printf("KVM start: %d\n", ConsoleState().ui_mode.load());
    TellExtenderService(sock, false, true);
    ConsoleState().enter_osd_finish = 1;

    char buf[kRecvSize + 1];
    while (!SharedDisplay().is_finishthd) {
        std::memset(buf, 0, sizeof buf);
        const int n = sock.RecvFrom(buf, kRecvSize);
        if (n < 0 && errno != EINTR) usleep(10000);  // no socket: do not spin at real-time priority
        if (n <= 0 || !Settings().gbEnKvmMode) continue;
        const std::string text(buf, strnlen(buf, static_cast<size_t>(n)));
        const sockaddr_in from = sock.GetClientSockaddr();
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        // Keys come from the hidsender of a screen of the desk, "ESC" from
        // the console thread of one.
        if (!kvm::FromGrid(ip)) {
            kvm::Refuse("OSD key", ip);
            continue;
        }
        if (text != "ESC" && text.compare(0, 2, "{\"") != 0)
            SetConsoleText(ConsoleState().real_master, std::strcmp(ip, "127.0.0.1") == 0 ? ConsoleText(ConsoleState().local_ip) : std::string(ip));
        bool frame = false;
        const std::string key = OsdKeyName(buf, n, frame);
        if (frame && HotKey(sock, key)) continue;
        if (key.empty()) continue;
        if (ConsoleState().lock_state != 0) {
            LockedKey(sock, key);
        } else if (UnlockedKey(sock, key)) {
            return nullptr;
        }
    }
    TellExtenderService(sock, true, false);
    sock.CloseUDPSocket();
    return nullptr;
}
