// The console's configuration readers against kvm.txt and ast.txt files
// written into the sandbox's /data.
#include <gtest/gtest.h>

#include "kvm.h"
#include "kvm_test_util.h"

using kvmtest::WriteAstTxt;
using kvmtest::WriteKvmTxt;

namespace {

// One desk that mixes complete lines with short, unknown or incomplete ones, so a single load
// shows both what is read and what is dropped. Order matters: sources, panels and desks are later
// referred to by their position in the file, and the expectations below use those positions.
const std::vector<std::string> kDesk = {
    "# made by the management tool",
    "Local{",
    "Scale=2x2",
    "NodeIP=0,0,10.77.0.11",
    "NodeIP=0,1,10.77.0.12",
    "NodeIP=1,0,10.77.0.2",
    "NodeIP=1,1,10.77.0.14",
    "UserList=0,1",
    "}",
    "InNodes{",
    "10.77.0.50-0,rtsp://10.77.0.50/0,rtsp://10.77.0.50/1,239.1.1.1:5000,F1",
    "10.77.0.50-1,rtsp://10.77.0.50/2,rtsp://10.77.0.50/3,239.1.1.2",
    "short,line,three",
    "10.77.0.60-IPC,rtsp://cam/0,rtsp://cam/1,239.1.1.3:5003",
    "}",
    "MultiInNodes{",
    "m0,10.77.0.50-0|10.77.0.50-1,nosuch|10.77.0.60-IPC",
    "10.77.0.50-1|10.77.0.50-0",
    "m2,",
    "}",
    "SignalGroup{",
    "SignalID=10.77.0.60-IPC,unknown,10.77.0.50-0",
    "MultiList=1,0",
    "}",
    "Panel{",
    "Size=3840x2160",
    "Scale=2x2",
    "UUID=7",
    "IP=10.77.0.30",
    "Stream=4",
    "NodePos=1,1,1920,1080,1920x1080",
    "NodePos=1,1,5",
    "Dock{",
    "DockPos=0,0,960x540",
    "DockPos=960,0,960x540",
    "}",
    "Dock{",
    "DockPos=0,0,1920",
    "}",
    "}",
    "Panel{",
    "Size=1920",
    "UUID=9",
    "Stream=1",
    "}",
    "KVM{",
    "Scale=1x2",
    "Level=3",
    "NodeIP=0,0,10.77.0.70",
    "NodeIP=0,1,10.77.0.71",
    "}",
    "KVM{",
    "Scale=2x2",
    "Level=5",
    "NodeIP=1,0,10.77.0.2",
    "}",
    "User{",
    "Name=admin",
    "Password=secret",
    "Level=4",
    "Mark=1",
    "Share=1",
    "GroupList=0",
    "PanelList=9_1,8_2,7_3,9",
    "KVMList=0,1",
    "}",
    "User{",
    "xName=bob",
    "Password=pw",
    "}",
};

}  // namespace

TEST(KvmConfig, ReadsEverySectionOfADesk) {
    // Set before the load, because the reader compares it with the NodeIP lines to find this
    // node's own cell and its own desk.
    ConsoleState().local_ip = "10.77.0.2";
    WriteKvmTxt(kDesk);
    GetAllFromConfig();

    EXPECT_EQ(Records().local_kvm.rows, 2);
    EXPECT_EQ(Records().local_kvm.columns, 2);
    EXPECT_EQ(Records().local_kvm.ip[0][1], "10.77.0.12");
    // NodeIP gives row, column, address. A cell without a line, here column 3 of a two-column
    // grid, reads as the unset address.
    EXPECT_EQ(Records().local_kvm.ip[0][3], "0.0.0.0");
    EXPECT_EQ(Records().local_kvm.target[1][1], "0.0.0.0");
    // The own address stands at row 1, column 0, so pos_x is the column and pos_y the row.
    EXPECT_EQ(Records().local_kvm.pos_x, 0);
    EXPECT_EQ(Records().local_kvm.pos_y, 1);
    EXPECT_EQ(ConsoleState().mouse_here, 0);  // 2 x 2 grid
    ASSERT_EQ(Records().local_kvm.user_count, 2);
    EXPECT_EQ(Records().local_kvm.user_list[1], 1);

    ASSERT_EQ(Records().in_signal_num, 4);  // the short line takes a record too
    // The fourth field is split at the colon into group and port. The second source has no colon,
    // so its port is 0, and with no fifth field it needs no hotkey.
    EXPECT_EQ(Records().in_signals[0].preview_group, "239.1.1.1");
    EXPECT_EQ(Records().in_signals[0].preview_port, 5000);
    EXPECT_EQ(Records().in_signals[0].hotkey, "F1");
    EXPECT_EQ(Records().in_signals[1].preview_port, 0);
    // A line with three fields keeps its place with an empty id, so the source after it has index
    // 3 and not 2.
    EXPECT_EQ(Records().in_signals[2].id, "");
    EXPECT_EQ(Records().in_signals[3].sub_url, "rtsp://cam/1");

    ASSERT_EQ(Records().multi_signal_num, 2);  // "m2," has no cells and does not count
    // Commas part the rows and bars part the cells. The first row names sources 0 and 1, the
    // second an unknown id and source 3, which gives a 2 x 2 layout of 0, 1, -1, 3. An unknown id
    // keeps its cell as -1 so that the others do not shift.
    EXPECT_EQ(Records().multi_signals[0].rows, 2);
    EXPECT_EQ(Records().multi_signals[0].columns, 2);
    EXPECT_EQ(Records().multi_signals[0].cell[0][1], 1);
    EXPECT_EQ(Records().multi_signals[0].cell[1][0], -1);
    EXPECT_EQ(Records().multi_signals[0].cell[1][1], 3);
    // Without a comma the whole line is the cell list.
    EXPECT_EQ(Records().multi_signals[1].rows, 1);
    EXPECT_EQ(Records().multi_signals[1].columns, 2);
    EXPECT_EQ(Records().multi_signals[1].cell[0][0], 1);

    ASSERT_EQ(Records().in_group_num, 1);
    // Unlike in a multi-window layout, an unknown id is dropped here: three names give two
    // entries, 3 and 0, in the order of the line.
    ASSERT_EQ(Records().in_groups[0].signal_count, 2);
    EXPECT_EQ(Records().in_groups[0].signal_list[0], 3);
    EXPECT_EQ(Records().in_groups[0].signal_list[1], 0);
    ASSERT_EQ(Records().in_groups[0].multi_count, 2);
    // MultiList holds positions of multi-window sources, not names, and keeps the order of the
    // line.
    EXPECT_EQ(Records().in_groups[0].multi_list[0], 1);

    ASSERT_EQ(Records().panel_num, 2);
    const Panel& p = Records().panels[0];
    EXPECT_EQ(p.width, 3840);
    EXPECT_EQ(p.height, 2160);
    EXPECT_EQ(p.uuid, 7);
    EXPECT_EQ(p.ip, "10.77.0.30");
    // Stream=4 clears the flag, while the second panel with Stream=1 still has it set.
    EXPECT_FALSE(p.nine_split);
    // The fields are row, column, x, y and size. The next line repeats cell 1,1 with only three
    // fields; x staying 1920 instead of 5 shows that a short line does not overwrite a good one.
    EXPECT_EQ(p.node_pos[1][1].s32X, 1920);
    EXPECT_EQ(p.node_pos[1][1].u32Height, 1080u);
    EXPECT_EQ(p.dock_count, 2);
    // Positions of all docks lie in one flat list, and dock_of_pos holds the dock's number counted
    // from 1: entries 0 and 1 belong to dock 1, entry 2 to dock 2.
    ASSERT_EQ(p.dock_pos_count, 3);
    EXPECT_EQ(p.dock_of_pos[1], 1);
    EXPECT_EQ(p.dock_of_pos[2], 2);
    // The size "1920" has no "x", so the one number serves as both width and height. The second
    // panel's Size=1920 is read the same way.
    EXPECT_EQ(p.dock_pos[2].u32Width, 1920u);
    EXPECT_EQ(p.dock_pos[2].u32Height, 1920u);
    EXPECT_EQ(Records().panels[1].width, 1920);
    EXPECT_EQ(Records().panels[1].height, 1920);
    EXPECT_TRUE(Records().panels[1].nine_split);  // Stream=1 leaves it

    ASSERT_EQ(Records().kvm_num, 2);
    EXPECT_EQ(Records().kvms[0].rows, 1);
    EXPECT_EQ(Records().kvms[0].columns, 2);
    EXPECT_EQ(Records().kvms[0].level, 3);
    EXPECT_EQ(Records().kvms[0].ip[0][1], "10.77.0.71");
    // Index of the KVM section that contains the own address, here the second one.
    EXPECT_EQ(Records().local_kvm.kvm_id, 1);

    ASSERT_EQ(Records().user_num, 2);
    const User& u = Records().users[0];
    EXPECT_EQ(u.name, "admin");
    EXPECT_EQ(u.password, "secret");
    EXPECT_EQ(u.level, 4);
    EXPECT_TRUE(u.mark);
    EXPECT_TRUE(u.share);
    // Each entry is uuid_mode, and the uuid is turned into a panel index: 9_1 gives panel 1 in
    // mode 1, 8_2 is dropped, 7_3 gives panel 0 in mode 3.
    ASSERT_EQ(u.panel_count, 3);  // uuid 8 names no panel
    EXPECT_EQ(u.panel_list[0], 1);
    EXPECT_EQ(u.panel_mode[0], 1);
    EXPECT_EQ(u.panel_list[1], 0);
    EXPECT_EQ(u.panel_mode[1], 3);
    EXPECT_EQ(u.panel_mode[2], 9);  // no "_": the whole field for both
    ASSERT_EQ(u.kvm_count, 1);      // the own desk (1) is left out
    EXPECT_EQ(u.kvm_list[0], 0);
    // "Name=" not at the start: the line from position 5 on.
    EXPECT_EQ(Records().users[1].name, "=bob");
}

// Loads twice in one process. The second file lacks most sections, which shows what a load resets
// and what survives in a reused record.
TEST(KvmConfig, ReloadKeepsWhatTheFileNoLongerSets) {
    ConsoleState().local_ip = "10.77.0.2";
    WriteKvmTxt({"Local{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "}", "KVM{", "Scale=1x1", "NodeIP=0,0,10.77.0.2",
                 "}", "User{", "Name=a", "Share=1", "Mark=1", "}"});
    GetAllFromConfig();
    EXPECT_EQ(ConsoleState().mouse_here, 1);  // one-cell grid
    EXPECT_TRUE(Records().users[0].share);
    EXPECT_EQ(Records().local_kvm.kvm_id, 0);

    // Cleared by hand so that the check at the end can tell whether the second load, which has no
    // one-cell grid, sets it again.
    ConsoleState().mouse_here = 0;
    WriteKvmTxt({"User{", "Name=b", "}"});
    GetAllFromConfig();
    EXPECT_EQ(Records().user_num, 1);
    EXPECT_EQ(Records().users[0].name, "b");
    EXPECT_TRUE(Records().users[0].share);  // kept from the previous load
    EXPECT_FALSE(Records().users[0].mark);  // cleared by the section start
    // Without a KVM section no desk holds the own address, and -1 replaces the 0 of the first
    // load.
    EXPECT_EQ(Records().local_kvm.kvm_id, -1);
    EXPECT_EQ(Records().local_kvm.rows, 0);
    EXPECT_EQ(ConsoleState().mouse_here, 0);
}

TEST(KvmConfig, NoFileOrNoCrLfGivesNoRecords) {
    GetAllFromConfig();  // no file
    EXPECT_EQ(Records().in_signal_num + Records().user_num + Records().panel_num + Records().kvm_num, 0);
    EXPECT_EQ(Records().local_kvm.ip[0][0], "0.0.0.0");

    // The lines end in a bare line feed. The source line has its four fields and would count as
    // one record if the ending were accepted.
    kvmtest::WriteFile("/data/server_data/storage/kvm.txt", "InNodes{\na,b,c,d\n}\n");
    GetAllFromConfig();
    EXPECT_EQ(Records().in_signal_num, 0);
}

// Malformed input never faults and is skipped.
struct BadCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char* name;
    std::vector<std::string> lines;
};

// GoogleTest finds this through the argument's type and prints the name in messages instead of the
// object's raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class KvmConfigBad : public ::testing::TestWithParam<BadCase> {};

// The load must return at all, and no count may pass the size of its array. The exact counts are
// left open, since some cases stop at a limit and others yield few records or none.
TEST_P(KvmConfigBad, SkippedWithoutFault) {
    ConsoleState().local_ip = "10.77.0.2";
    WriteKvmTxt(GetParam().lines);
    GetAllFromConfig();
    EXPECT_LE(Records().local_kvm.rows, KVM_GRID_ROWS);
    EXPECT_LE(Records().local_kvm.columns, KVM_GRID_COLS);
    EXPECT_LE(Records().in_signal_num, KVM_MAX_SIGNALS);
    EXPECT_LE(Records().user_num, KVM_MAX_USERS);
    EXPECT_LE(Records().panel_num, KVM_MAX_PANELS);
}

// Builds n sections of head, body and closing brace. With "User{", "Name=x" and 300 this makes 900
// lines; an empty body is left out instead of adding a blank line.
static std::vector<std::string> Many(const std::string& head, const std::string& body, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(head);
        if (!body.empty()) v.push_back(body);
        v.push_back("}");
    }
    return v;
}

// Puts a comma before every number but the first, so key "UserList=" and n = 3 give
// "UserList=0,1,2". Returned as a one-line vector so that Cat can join it to other lines.
static std::vector<std::string> LongList(const std::string& key, int n) {
    std::string s = key;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
    return {s};
}

// Takes a by value, so it can be extended and returned without touching the caller's lines.
static std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case aims at one kind of damage: missing fields, indexes outside the grid, or more entries
// than a table holds. In "NodeIP=/,0" the slash is the character just before "0", so plain digit
// arithmetic would give -1. The function at the end turns the case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, KvmConfigBad,
    ::testing::Values(
        BadCase{"blank_lines", {"Local{", "", "Scale=1x1", "", "}", "InNodes{", "", "}", "User{", "", "}"}},
        BadCase{"open_section_at_end", {"Panel{", "Dock{", "DockPos=1,2"}},
        BadCase{"short_scale", {"Local{", "Scale=2", "}", "KVM{", "Scale=", "Level=", "NodeIP=0", "}"}},
        BadCase{"short_nodeip", {"Local{", "NodeIP=0,1", "NodeIP=", "}"}},
        BadCase{"grid_digits_outside", {"Local{", "Scale=9x9", "NodeIP=5,7,1.2.3.4", "NodeIP=/,0,1.2.3.4", "}",
                                        "KVM{", "Scale=3x5", "NodeIP=2,0,10.77.0.2", "}"}},
        BadCase{"empty_preview_field", {"InNodes{", "a,b,c,,F2", "a,b,c,", "}"}},
        BadCase{"nodepos_outside", {"Panel{", "NodePos=20,0,0,0,1x1", "NodePos=0,12,0,0,1x1", "NodePos=-1,0,0,0,1x1",
                                    "}"}},
        BadCase{"too_many_records", Cat(Many("User{", "Name=x", 300), Many("Panel{", "UUID=1", 70))},
        BadCase{"too_many_signals", Cat({"InNodes{"}, std::vector<std::string>(300, "a-1,u,s,g:1"))},
        BadCase{"too_many_list_entries",
                Cat(Cat({"Local{"}, LongList("UserList=", 400)), Cat({"}", "User{"}, LongList("KVMList=", 400)))},
        BadCase{"multi_too_big", {"InNodes{", "a,u,s,p", "}", "MultiInNodes{", "m,a|a|a|a|a,a", "m,a,a,a", "}"}},
        BadCase{"too_many_docks", Cat({"Panel{", "Dock{"}, std::vector<std::string>(300, "DockPos=0,0,1x1"))}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(KvmConfig, MultiLineTooLargeIsNotCounted) {
    // Five cells in a row and three rows are both too large. Only "m,a|a" fits, and it takes index
    // 0, so refused lines leave no gap.
    WriteKvmTxt({"InNodes{", "a,u,s,p", "}", "MultiInNodes{", "m,a|a|a|a|a", "m,a,a,a", "m,a|a", "}"});
    GetAllFromConfig();
    ASSERT_EQ(Records().multi_signal_num, 1);
    EXPECT_EQ(Records().multi_signals[0].columns, 2);
}

TEST(KvmAstInfo, MarksSourcesAndThisExtenderOutput) {
    ConsoleState().local_ip = "10.77.0.2";
    // Three ids belong to the extender's node, two with a suffix and one bare. The third id is a
    // near miss whose address is a prefix of that node's, so comparing only beginnings would mark
    // it wrongly.
    WriteKvmTxt({"Local{", "Scale=1x2", "NodeIP=0,0,10.77.0.11", "NodeIP=0,1,10.77.0.2", "}", "InNodes{",
                 "10.77.0.50-0,u,s,p", "10.77.0.50-1,u,s,p", "10.77.0.5-0,u,s,p", "10.77.0.50,u,s,p", "}", "KVM{",
                 "Scale=1x2", "NodeIP=0,1,10.77.0.2", "}"});
    GetAllFromConfig();
    // The output lookup below relies on the own cell being found, here column 1 of the two.
    ASSERT_EQ(Records().local_kvm.pos_x, 1);
    // Input lines are address, name, extender address; the ones with fewer fields are passed over.
    // In the output section the first line is for the other cell and the second has no extender
    // address, so only the third counts for this node.
    WriteAstTxt({"AST_INPUT{", "10.77.0.50,ext-a,192.168.1.23", "10.77.0.9", "", "}", "AST_OUTPUT{",
                 "10.77.0.11,192.168.9.9", "10.77.0.2", "10.77.0.2,192.168.1.40", "}"});
    EXPECT_EQ(GetAstInfo(), 1);
    for (int i : {0, 1, 3}) {
        EXPECT_TRUE(Records().in_signals[i].is_ast) << i;
        EXPECT_EQ(Records().in_signals[i].ast_id, "192.168.1.23");
        EXPECT_EQ(Records().in_signals[i].ast_name, "ext-a");
    }
    EXPECT_FALSE(Records().in_signals[2].is_ast);
    EXPECT_TRUE(Records().local_kvm.ast_output);
    EXPECT_EQ(Records().local_kvm.ast_output_ip, "192.168.1.40");

    // A later map without this node's output line keeps what was set.
    WriteAstTxt({"AST_OUTPUT{", "10.77.0.11,192.168.9.9", "}"});
    GetAstInfo();
    EXPECT_TRUE(Records().local_kvm.ast_output);
    EXPECT_EQ(Records().local_kvm.ast_output_ip, "192.168.1.40");
}

// The map names an address that is in no cell of the desk, so the own output must stay unmarked.
TEST(KvmAstInfo, OtherDeskCellDoesNotMakeAnOutput) {
    ConsoleState().local_ip = "10.77.0.2";
    WriteKvmTxt({"Local{", "Scale=1x1", "NodeIP=0,0,10.77.0.2", "}", "KVM{", "Scale=1x1", "NodeIP=0,0,10.77.0.2",
                 "}"});
    GetAllFromConfig();
    WriteAstTxt({"AST_OUTPUT{", "10.77.0.99,192.168.9.9", "}"});
    GetAstInfo();
    EXPECT_FALSE(Records().local_kvm.ast_output);
    // The result is 1 although no output matched, so it cannot be used to ask whether this node
    // has one.
    EXPECT_EQ(GetAstInfo(), 1);
}
