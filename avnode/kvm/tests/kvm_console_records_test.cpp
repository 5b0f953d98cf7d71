// The console's own record and the wall records built and destroyed on
// their own: construction values, and destruction freeing every text (the
// sanitizer build checks that nothing leaks).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvm.h"

// Builds the console's records on the heap, compares members with their start values, then fills
// the text members with 64-character strings and destroys the record through its unique_ptr.
// Nothing is asserted after a reset, so that half of a case can fail only by a crash or a memory
// checker's report.
TEST(ConsoleRecords, FreshLocalKvmAndWhatItsDestructionFrees) {
    auto k = std::make_unique<LocalKVM>();
    EXPECT_EQ(k->kvm_id, -1);
    EXPECT_EQ(k->rows, 0);
    EXPECT_EQ(k->columns, 0);
    EXPECT_EQ(k->mark_color, 0xFF0000);
    EXPECT_TRUE(k->start_flag);
    // Minus one stands for nobody or no cell, because 0 is already a usable index for users,
    // sources, columns and rows.
    for (int v : {k->apply_user, k->apply_source, k->link_col, k->link_row, k->call_user, k->push_user, k->push_kvm})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(k->apply_timer, 0);
    EXPECT_EQ(k->call_timer, 0);
    EXPECT_TRUE(k->saved_source.empty());
    EXPECT_TRUE(k->text_d.empty());
    EXPECT_TRUE(k->ast_text_a.empty());
    EXPECT_TRUE(k->texts_c[3].empty());

    // Every text holds a value longer than the small-string buffer.
    const std::string long_text(64, 'x');
    k->connected_ip = long_text;
    for (int r = 0; r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < KVM_GRID_COLS; ++c) {
            k->ip[r][c] = long_text;
            k->target[r][c] = long_text;
        }
    k->saved_source = long_text;
    for (int i = 0; i < 4; ++i) {
        k->texts_a[i] = long_text;
        k->texts_b[i] = long_text;
        k->texts_c[i] = long_text;
    }
    k->text_d = long_text;
    k->push_ip = long_text;
    k->apply_ip = long_text;
    k->call_ip = long_text;
    k->call_mcast_ip = long_text;
    k->ast_output_ip = long_text;
    k->ast_text_a = long_text;
    k->ast_link_id = long_text;
    k.reset();
}

TEST(ConsoleRecords, PanelWithAndWithoutTexts) {
    auto p = std::make_unique<Panel>();
    EXPECT_EQ(p->uuid, -1);
    EXPECT_EQ(p->ip, "0.0.0.0");
    EXPECT_EQ(p->width, 1920);
    EXPECT_EQ(p->height, 1080);
    EXPECT_EQ(p->sel_scene, -1);
    EXPECT_EQ(p->scene_count, 0);
    EXPECT_TRUE(p->nine_split);
    // Destroys a panel whose window and scene texts were never assigned, before the filled one is
    // built.
    p.reset();  // texts never assigned

    p = std::make_unique<Panel>();
    const std::string long_text(64, 'p');
    p->ip = long_text;
    for (int i = 0; i < KVM_MAX_WINDOWS; ++i) {
        p->window_source[i] = long_text;
        p->window_url[i] = long_text;
    }
    // Taken by reference, so the texts land in the panel's own scenes and not in copies.
    for (auto& s : p->scenes) {
        s.name = long_text;
        s.title = long_text;
    }
    p.reset();
}
