// The console's records and shared state (kvm.h) as a case found them, put
// back when it ends: the cases were written for a process each, and the
// console keeps its state in process-wide records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "global.h"
#include "hi_lowlatency.h"
#include "kvm.h"
#include "kvm_compose.h"
#include "kvm_internal.h"

namespace kvmtest {

class KeptConsole {
public:
    KeptConsole() {
        Keep(local_kvm), Keep(in_signals), Keep(in_signal_num), Keep(multi_signals), Keep(multi_signal_num);
        Keep(in_groups), Keep(in_group_num), Keep(panel_num), Keep(kvms), Keep(kvm_num), Keep(users);
        Keep(user_num), Keep(push_list), Keep(push_num), Keep(jpeg_info);
        for (Panel& p : panels)
            Keep(p);
        // Modes, requests, login box, selections.
        Keep(ui_mode), Keep(last_ui_mode), Keep(kvm_osd_mode), Keep(lock_state), Keep(mouse_here);
        Keep(update_ui), Keep(enter_osd_finish), Keep(apply_type), Keep(call_type), Keep(direct_mode3);
        Keep(reset_mode3), Keep(show_size), Keep(sel_user), Keep(user_name), Keep(user_password);
        Keep(type_name), Keep(error_flg), Keep(sel_item), Keep(sel_group), Keep(sel_input), Keep(sel_multi);
        Keep(sel_signal), Keep(sel_signal_start), Keep(sel_start), Keep(sel_panel), Keep(sel_window);
        Keep(del_window), Keep(sel_kvm), Keep(sel_kvm_start), Keep(group_list_on), Keep(panel_list_on);
        Keep(scene_on), Keep(scene_name_edit), Keep(clear_flg), Keep(kvm::saved_sel_scene);
        // Pointer.
        Keep(real_global_mouse_x), Keep(real_global_mouse_y), Keep(real_global_mouse_flg), Keep(real_x);
        Keep(real_y), Keep(mouse_x), Keep(mouse_y), Keep(mouse_last_key), Keep(mouse_delay), Keep(last_mouse_x);
        Keep(last_mouse_y), Keep(mouse_drag), Keep(move_flg), Keep(window_moved), Keep(resize_flg);
        Keep(move_bk_x), Keep(move_bk_y), Keep(glTran), Keep(ao_volume);
        // Addresses, geometry and colours, board and extender.
        Keep(local_ip), Keep(real_master), Keep(kvm_dest_ip), Keep(kvm_size), Keep(list_w), Keep(preview_h);
        Keep(kvm_h), Keep(list_num_per_line), Keep(osd_signal_column_h), Keep(login_rect), Keep(drag_rect);
        Keep(bk_clr), Keep(sel_clr), Keep(panel_edge_clr), Keep(window_edge_clr), Keep(kvm_rect), Keep(is_31a);
        Keep(ast), Keep(is_in_ast), Keep(ast_init), Keep(is_in_switch), Keep(is_connect), Keep(is_delay);
        Keep(delay_num), Keep(vpss_get_num), Keep(wait_p), Keep(kvm::osd_key_thread), Keep(is_new_mode);
        // What the console shares with the display: the output size it
        // starts for, the hold and the stop of the display's threads.
        Keep(gVoSize), Keep(kvm_hold), Keep(is_finishthd);
    }
    ~KeptConsole() {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
            (*it)();
    }
    KeptConsole(const KeptConsole&) = delete;
    KeptConsole& operator=(const KeptConsole&) = delete;

private:
    template <typename T>
    void Keep(T& value) {
        undo_.push_back([&value, saved = value] { value = saved; });
    }
    template <typename T, size_t N>
    void Keep(T (&values)[N]) {
        undo_.push_back([&values, saved = std::vector<T>(values, values + N)] {
            std::copy(saved.begin(), saved.end(), values);
        });
    }

    std::vector<std::function<void()>> undo_;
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
