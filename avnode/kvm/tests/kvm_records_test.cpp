// Start values of the console's records and state: what the console thread
// and the loaders rely on before any configuration is read.
#include <gtest/gtest.h>

#include <thread>

#include "case_files.h"
#include "kvm_console_state.h"
#include "kvm.h"

// Each case finds the sandbox's files and the console's records as a
// fresh process in a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();
// Initialisers at file scope run before main and in the order written, so both hooks are in place,
// files first, when the first case starts.
static const bool kConsoleFresh = kvmtest::FreshConsoleAroundEachCase();

// In these records -1 stands for "none", because 0 is a valid index for a user, a desk or a
// source. A field that started at 0 would silently point at the first entry.
TEST(KvmRecords, StartValuesBeforeAnyConfiguration) {
    EXPECT_EQ(Records().local_kvm.kvm_id, -1);
    EXPECT_EQ(Records().local_kvm.rows, 0);
    EXPECT_EQ(Records().local_kvm.columns, 0);
    EXPECT_EQ(Records().local_kvm.user_count, 0);
    EXPECT_EQ(Records().local_kvm.mark_color, 0xFF0000);
    EXPECT_EQ(Records().local_kvm.mark_width, 6);
    EXPECT_EQ(Records().local_kvm.mark_color_index, 2);
    EXPECT_EQ(Records().local_kvm.mark_width_index, 2);
    for (int v : {Records().local_kvm.push_user, Records().local_kvm.push_kvm, Records().local_kvm.apply_user, Records().local_kvm.apply_source,
                  Records().local_kvm.link_col, Records().local_kvm.link_row, Records().local_kvm.call_user})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(Records().local_kvm.push_flags, 1);
    EXPECT_TRUE(Records().local_kvm.ip[1][3].empty());

    // Walks the whole array although panel_num is 0, so entries not loaded yet are covered too.
    for (const Panel& p : Records().panels) {
        EXPECT_EQ(p.width, 1920);
        EXPECT_EQ(p.height, 1080);
        EXPECT_EQ(p.rows, 1);
        EXPECT_EQ(p.columns, 1);
        EXPECT_EQ(p.stream, 1);
        EXPECT_TRUE(p.nine_split);
        EXPECT_EQ(p.uuid, -1);
        EXPECT_EQ(p.sel_scene, -1);
        EXPECT_EQ(p.ip, "0.0.0.0");
    }
    // 256 by 144 is also the size the receiver cases start their decoder channels with. State 0
    // means that no receiver runs on the slot.
    for (const JpegInfo& j : Records().jpeg_info) {
        EXPECT_EQ(j.width, 256);
        EXPECT_EQ(j.height, 144);
        EXPECT_EQ(j.signal, -1);
        EXPECT_EQ(j.cur_signal, -1);
        EXPECT_EQ(j.state, 0);
    }
    for (const PushItem& p : Records().push_list) {
        EXPECT_EQ(p.source, -1);
        EXPECT_EQ(p.flags, 1);
    }
    for (const KVM& k : Records().kvms) {
        EXPECT_EQ(k.push_flags, 1);
        for (int s : k.push_source) EXPECT_EQ(s, -1);
    }
    // Adds up seven counts. As a count is not negative, a sum of 0 means that each of them is 0.
    EXPECT_EQ(Records().in_signal_num + Records().multi_signal_num + Records().in_group_num + Records().panel_num + Records().kvm_num + Records().user_num + Records().push_num, 0);
}

TEST(KvmState, StartValues) {
    EXPECT_EQ(ConsoleState().ui_mode, 0);
    // Differs from ui_mode at the start, so the two do not compare as equal before a first page is
    // shown.
    EXPECT_EQ(ConsoleState().last_ui_mode, -1);
    // 0 is the value at which the preview receivers leave, so none would keep running on a fresh
    // console.
    EXPECT_EQ(ConsoleState().kvm_osd_mode.load(), 0);
    EXPECT_EQ(ConsoleState().lock_state, 0);
    EXPECT_EQ(ConsoleState().mouse_here, 0);
    EXPECT_EQ(ConsoleState().enter_osd_finish, 1);
    EXPECT_EQ(ConsoleState().sel_user, -1);
    EXPECT_EQ(ConsoleState().type_name, 1);
    EXPECT_EQ(PointerState().ao_volume, -10);
    for (int v : {ConsoleState().sel_group, ConsoleState().sel_input, ConsoleState().sel_multi, ConsoleState().sel_signal, ConsoleState().sel_panel, ConsoleState().sel_window, ConsoleState().del_window, ConsoleState().sel_kvm})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(ConsoleState().sel_item, 0);
    EXPECT_EQ(ConsoleState().sel_signal_start, 0);
    EXPECT_EQ(ConsoleState().sel_kvm_start, 0);
    EXPECT_EQ(OsdLayout().kvm_size.u32Width, 1920u);
    EXPECT_EQ(OsdLayout().kvm_size.u32Height, 1080u);
    EXPECT_EQ(OsdLayout().login_rect.u32Width, 320u);
    EXPECT_EQ(OsdLayout().login_rect.u32Height, 188u);
    EXPECT_EQ(OsdLayout().drag_rect.u32Height, 204u);
    // Three different colours, each checked by a single component.
    EXPECT_EQ(OsdLayout().bk_clr.r, 32);
    EXPECT_EQ(OsdLayout().sel_clr.g, 192);
    EXPECT_EQ(OsdLayout().window_edge_clr.b, 255);
}

// Texts replaced while other threads read them: a reader sees either the
// old or the new text, never a torn one.
TEST(KvmState, SharedTextReplacedUnderReaders) {
    // Lengths of 200 and 3 make a torn read visible as a wrong length or mixed letters. The long
    // text also needs heap memory in common std::string implementations, while the short one
    // usually does not.
    const std::string a(200, 'a'), b(3, 'b');
    SharedText t = a;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            // Takes one copy and compares that. Reading t once for each comparison could meet two
            // different texts and count a false error.
            std::string s = t;
            if (s != a && s != b) ++bad;
        }
    });
    // Odd rounds store the long text and even rounds the short one, so each assignment changes the
    // length.
    for (int i = 0; i < 20000; ++i) t = (i & 1) ? a : b;
    // Must come before the join, as the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}
