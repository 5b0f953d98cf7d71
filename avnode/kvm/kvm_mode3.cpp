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
    // A grid of one row and two columns with an empty second cell gives the keyword, a comma, the
    // first item and a trailing comma, so the position in the list still identifies the cell.
    std::string text = keyword;
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) text += "," + item(r, c);
    // The cut goes by length alone and can fall inside an item.
    if (text.size() > kNoticeMax) text.resize(kNoticeMax);
    return text;
}

void NotifyExtenderService(UDPSocket* sock, const std::string& text) {
    if (Extender().gEnableSdvoe) SendText(sock, Extender().ast_server_ip, kExtenderServicePort, text);
}

void StartPreviewReceivers() {
    for (int i = 0; i < KVM_JPEG_SLOTS; ++i) {
        // Set before the slot's thread is created, so the thread starts with no current signal.
        // The slot number travels in the pointer value itself, not as the address of the loop
        // variable.
        Records().jpeg_info[i].cur_signal = -1;
        if (CreateThread(RecvJpegAndShow, 80, SCHED_FIFO, true, reinterpret_cast<void*>(static_cast<intptr_t>(i)), ("kvm-m3-jpeg" + std::to_string(i)).c_str()) == 0)
            KVM_LOG(ELOG_LVL_ASSERT, "pthread_create() failed: RecvJpegAndShow");
    }
}

}  // namespace

bool OwnCellAst() {
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    return r >= 0 && r < KVM_GRID_ROWS && c >= 0 && c < KVM_GRID_COLS && Records().local_kvm.cell_ast[r][c];
}

void ResetPreviews() {
    for (JpegInfo& j : Records().jpeg_info) {
        j.state = 0;
        j.wait_frames = 1;
        j.signal = -1;
        j.cur_signal = -1;
    }
    for (auto& v : SharedDisplay().get_vpss) v = 600;
}

// All three fields must be set; -1 is the unset mark, so user 0 and source 0 count as real values.
bool ApplyPending() {
    return Records().local_kvm.apply_user != -1 && !Records().local_kvm.apply_ip.empty() && Records().local_kvm.apply_source != -1;
}

bool CallPending() { return Records().local_kvm.call_user != -1 && !Records().local_kvm.call_ip.empty(); }

void OnEnterMode3(UDPSocket* sock, const Datagram&) {
    // A repeated "ENTERMODE3" must not overwrite the page to return to with mode 3 itself.
    if (ConsoleState().ui_mode != 3) ConsoleState().last_ui_mode = ConsoleState().ui_mode;
    if (ConsoleState().kvm_osd_mode != 0) {
        printf("Master enter mode 3 from: %d\n", ConsoleState().ui_mode.load());
        ConsoleState().kvm_osd_mode = 1;
        if (ConsoleState().ui_mode == 3) {
            // Makes the next quit take the branch that restores last_ui_mode. After a direct entry
            // that value is 3, so the first quit stays on the page and clears reset_mode3; a
            // second quit, with nothing pending, then leaves the OSD.
            ConsoleState().reset_mode3 = 1;
            if (ConsoleState().direct_mode3) ConsoleState().last_ui_mode = 3;
        } else {
            ConsoleState().direct_mode3 = 0;
        }
        ConsoleState().ui_mode = 3;
        SetPreview(sock);
        ConsoleState().update_ui = 1;
        return;
    }
    printf("SLAVE enter mode 3 from: %d\n", ConsoleState().ui_mode.load());
    ConsoleState().kvm_osd_mode = 1;
    ConsoleState().direct_mode3 = 1;
    // Replaces the value saved at the top: a slave came from its source picture and has no OSD
    // page to go back to.
    ConsoleState().last_ui_mode = -1;
    StartPreviewReceivers();
    ConsoleState().ui_mode = 3;
    SetPreview(sock);
    ConsoleState().update_ui = 1;
    std::string master = ConsoleState().real_master.get();
    if (ConsoleState().local_ip == master) SendText(sock, master, HIDSENDER_PORT, "OSDSTART");
    NotifyExtenderService(sock, GridNotice("EnterOSD", [](int r, int c) { return Records().local_kvm.ip[r][c].get(); }));
    // Switches only if the board is in that state now; the matching astSwitch(true) is in
    // OnQuitMode3.
    if (Records().local_kvm.ast_output && Board().is_in_ast) astSwitch(false);
}

void OnQuitMode3(UDPSocket* sock, const Datagram& d) {
    if (ConsoleState().ui_mode != 3) return;
    size_t colon = d.text.find(':');
    // The sender's count of pending pushes, within the push list.
    if (colon != std::string::npos) Records().push_num = std::clamp(atoi(d.text.c_str() + colon + 1), 0, KVM_MAX_PUSH);

    // Any pending item keeps the page open and only refreshes the previews.
    if (Records().push_num != 0 || ApplyPending() || CallPending()) {
        SetPreview(sock);
    } else if (ConsoleState().direct_mode3 == 0 || ConsoleState().reset_mode3 == 1) {
        // Entered from another OSD page, or entered again while open: go back to the remembered
        // page and keep the overlay up.
        printf("Quit mode 3\n");
        ConsoleState().ui_mode = ConsoleState().last_ui_mode;
        ConsoleState().last_ui_mode = -1;
        SetPreview(sock);
    } else {
        printf("osd_mode = 0 Quit mode 3\n");
        // Entered directly from the source picture: the overlay is taken down and the switches
        // made on entry are undone.
        ConsoleState().ui_mode = -1;
        ConsoleState().kvm_osd_mode = 0;
        ConsoleState().direct_mode3 = 0;
        ConsoleState().show_size = 0;
        if (ConsoleState().mouse_here != 0) ConsoleState().mouse_here = 1;
        ResetPreviews();
        if (ConsoleState().mouse_here != 0) SendText(sock, ConsoleState().real_master.get(), HIDSENDER_PORT, "OSDQUIT");
        if (Records().local_kvm.ast_output && OwnCellAst()) astSwitch(true);
        NotifyExtenderService(sock, GridNotice("Connect", [](int r, int c) {
                                  return Records().local_kvm.ip[r][c].get() + "|" + Records().local_kvm.target[r][c].get();
                              }));
        if (ConsoleState().sel_user >= 0 && ConsoleState().sel_user < Records().user_num) SaveSelfSences(sock, Records().users[ConsoleState().sel_user].name);
    }
    // Runs for all three outcomes, also when the page stayed open. The request and call types are
    // cleared only if their own request is no longer pending, so a blocked quit keeps the type
    // that is still in use.
    ConsoleState().reset_mode3 = 0;
    if (!ApplyPending()) ConsoleState().apply_type = 0;
    if (!CallPending()) ConsoleState().call_type = 0;
    ConsoleState().update_ui = 1;
    PointerState().mouse_drag = 0;
}

}  // namespace kvm
