// The console's records and shared state (kvm.h) as a case found them, put
// back when it ends: the cases were written for a process each, and the
// console keeps its state in process-wide records. The extender handle
// (ast) is the cases' own to make and delete.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "display_console.h"
#include "global.h"
#include "kept_values.h"
#include "kvm.h"
#include "kvm_compose.h"
#include "kvm_internal.h"

namespace kvmtest {

class KeptConsole : public nodetest::KeptValues {
public:
    KeptConsole() {
        Keep(local_kvm, in_signals, in_signal_num, multi_signals, multi_signal_num, in_groups, in_group_num,
             panel_num, kvms, kvm_num, users, user_num, push_list, push_num, jpeg_info);
        for (Panel& p : panels)
            Keep(p);
        // Modes, requests, login box, selections.
        Keep(ui_mode, last_ui_mode, kvm_osd_mode, lock_state, mouse_here, update_ui, enter_osd_finish, apply_type,
             call_type, direct_mode3, reset_mode3, show_size, sel_user, user_name, user_password, type_name,
             error_flg, sel_item, sel_group, sel_input, sel_multi, sel_signal, sel_signal_start, sel_start,
             sel_panel, sel_window, del_window, sel_kvm, sel_kvm_start, group_list_on, panel_list_on, scene_on,
             scene_name_edit, clear_flg, kvm::saved_sel_scene);
        // Pointer.
        Keep(real_global_mouse_x, real_global_mouse_y, real_global_mouse_flg, real_x, real_y, mouse_x, mouse_y,
             mouse_last_key, mouse_delay, last_mouse_x, last_mouse_y, mouse_drag, move_flg, window_moved,
             resize_flg, move_bk_x, move_bk_y, glTran, ao_volume);
        // Addresses, geometry and colours, board and extender.
        Keep(local_ip, real_master, kvm_dest_ip, kvm_size, list_w, preview_h, kvm_h, list_num_per_line,
             osd_signal_column_h, login_rect, drag_rect, bk_clr, sel_clr, panel_edge_clr, window_edge_clr, kvm_rect,
             is_31a, is_in_ast, ast_init, is_in_switch, is_connect, is_delay, delay_num, vpss_get_num, wait_p,
             kvm::osd_key_thread, is_new_mode);
        // What the console shares with the display: the output size it
        // starts for, the hold and the stop of the display's threads.
        Keep(gVoSize, SharedDisplay().kvm_hold, SharedDisplay().is_finishthd);
    }
};

// Every case of this binary runs with the console as the case before found
// it (from a static initialiser of one of its sources):
//   static const bool kConsoleKept = kvmtest::KeepConsoleAroundEachCase();
inline bool KeepConsoleAroundEachCase() {
    class Listener : public testing::EmptyTestEventListener {
        void OnTestStart(const testing::TestInfo&) override { kept_ = std::make_unique<KeptConsole>(); }
        void OnTestEnd(const testing::TestInfo&) override { kept_.reset(); }
        std::unique_ptr<KeptConsole> kept_;
    };
    static const bool added = [] {
        testing::UnitTest::GetInstance()->listeners().Append(new Listener);
        return true;
    }();
    return added;
}

}  // namespace kvmtest
