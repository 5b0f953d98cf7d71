// The companion page (mode 3): entering it on "ENTERMODE3" as master (the
// OSD overlay is up) or as slave (the screen showed its source), and leaving
// it on "QUITMODE3" once no push, request or call is pending.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "display_console.h"
#include "global.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvm {

namespace {

constexpr int kExtenderServicePort = 51235;
constexpr size_t kNoticeMax = 199;  // the notices are built in 200-byte buffers

// "EnterOSD"/"Connect" notice: the keyword and one item per grid cell (empty
// cells included), row by row, cut at the buffer size.
template <typename Item>
std::string GridNotice(const char* keyword, Item item) {
    std::string text = keyword;
    for (int r = 0; r < local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < local_kvm.columns && c < KVM_GRID_COLS; ++c) text += "," + item(r, c);
    if (text.size() > kNoticeMax) text.resize(kNoticeMax);
    return text;
}

void NotifyExtenderService(UDPSocket* sock, const std::string& text) {
    if (gEnableSdvoe) SendText(sock, ast_server_ip, kExtenderServicePort, text);
}

void StartPreviewReceivers() {
    for (int i = 0; i < KVM_JPEG_SLOTS; ++i) {
        jpeg_info[i].cur_signal = -1;
        if (CreateThread(RecvJpegAndShow, 80, SCHED_FIFO, true, reinterpret_cast<void*>(static_cast<intptr_t>(i)), ("kvm-m3-jpeg" + std::to_string(i)).c_str()) == 0)
            KVM_LOG(ELOG_LVL_ASSERT, "pthread_create() failed: RecvJpegAndShow");
    }
}

}  // namespace

bool OwnCellAst() {
    int r = local_kvm.pos_y, c = local_kvm.pos_x;
    return r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS && local_kvm.cell_ast[r][c];
}

void ResetPreviews() {
    for (JpegInfo& j : jpeg_info) {
        j.state = 0;
        j.wait_frames = 1;
        j.signal = -1;
        j.cur_signal = -1;
    }
    for (auto& v : SharedDisplay().get_vpss) v = 600;
}

bool ApplyPending() {
    return local_kvm.apply_user != -1 && !local_kvm.apply_ip.empty() && local_kvm.apply_source != -1;
}

bool CallPending() { return local_kvm.call_user != -1 && !local_kvm.call_ip.empty(); }

void OnEnterMode3(UDPSocket* sock, const Datagram&) {
    if (ui_mode != 3) last_ui_mode = ui_mode;
    if (kvm_osd_mode != 0) {
        printf("Master enter mode 3 from: %d\n", ui_mode);
        kvm_osd_mode = 1;
        if (ui_mode == 3) {
            reset_mode3 = 1;
            if (direct_mode3) last_ui_mode = 3;
        } else {
            direct_mode3 = 0;
        }
        ui_mode = 3;
        SetPreview(sock);
        update_ui = 1;
        return;
    }
    printf("SLAVE enter mode 3 from: %d\n", ui_mode);
    kvm_osd_mode = 1;
    direct_mode3 = 1;
    last_ui_mode = -1;
    StartPreviewReceivers();
    ui_mode = 3;
    SetPreview(sock);
    update_ui = 1;
    std::string master = real_master.get();
    if (local_ip == master) SendText(sock, master, HIDSENDER_PORT, "OSDSTART");
    NotifyExtenderService(sock, GridNotice("EnterOSD", [](int r, int c) { return local_kvm.ip[r][c].get(); }));
    if (local_kvm.ast_output && is_in_ast) astSwitch(false);
}

void OnQuitMode3(UDPSocket* sock, const Datagram& d) {
    if (ui_mode != 3) return;
    size_t colon = d.text.find(':');
    // The sender's count of pending pushes, within the push list.
    if (colon != std::string::npos) push_num = std::clamp(atoi(d.text.c_str() + colon + 1), 0, KVM_MAX_PUSH);

    if (push_num != 0 || ApplyPending() || CallPending()) {
        SetPreview(sock);
    } else if (direct_mode3 == 0 || reset_mode3 == 1) {
        printf("Quit mode 3\n");
        ui_mode = last_ui_mode;
        last_ui_mode = -1;
        SetPreview(sock);
    } else {
        printf("osd_mode = 0 Quit mode 3\n");
        ui_mode = -1;
        kvm_osd_mode = 0;
        direct_mode3 = 0;
        show_size = 0;
        if (mouse_here != 0) mouse_here = 1;
        ResetPreviews();
        if (mouse_here != 0) SendText(sock, real_master.get(), HIDSENDER_PORT, "OSDQUIT");
        if (local_kvm.ast_output && OwnCellAst()) astSwitch(true);
        NotifyExtenderService(sock, GridNotice("Connect", [](int r, int c) {
                                  return local_kvm.ip[r][c].get() + "|" + local_kvm.target[r][c].get();
                              }));
        if (sel_user >= 0 && sel_user < user_num) SaveSelfSences(sock, users[sel_user].name);
    }
    reset_mode3 = 0;
    if (!ApplyPending()) apply_type = 0;
    if (!CallPending()) call_type = 0;
    update_ui = 1;
    mouse_drag = 0;
}

}  // namespace kvm
