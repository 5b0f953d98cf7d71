// The KVM console of avnode: its records (the desk, the sources, groups,
// video walls, desks, users, incoming pushes, preview slots), its shared
// state (modes, OSD selections, pointer, addresses, OSD geometry and
// colours) and the services that the console thread, the OSD key thread,
// the preview threads and the display thread's per-frame compositing call.
//
// Every value exists once per process, in the groups below. The numbers
// that threads share are atomic (SharedValue); the texts that one thread
// replaces while others read them are `SharedText` (copied in and out under
// one lock).
//
// The records are built by their in-class initialisers (the values below are
// the start values the console relies on).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "mpp.h"
#include "shared_value.h"

#include "freetype.h"  // COLOR_RGB_S of the text renderer

class UDPSocket;
class ast_telnet;

// ---------------------------------------------------------------------------
// Capacities (hard limits of the data model).
constexpr int KVM_GRID_ROWS = 2;
constexpr int KVM_GRID_COLS = 4;
constexpr int KVM_MAX_SIGNALS = 256;
constexpr int KVM_MAX_MULTI = 128;
constexpr int KVM_MAX_GROUPS = 256;
constexpr int KVM_MAX_PANELS = 64;
constexpr int KVM_MAX_KVMS = 256;
constexpr int KVM_MAX_USERS = 256;
constexpr int KVM_MAX_PUSH = 6;
constexpr int KVM_JPEG_SLOTS = 10;
constexpr int KVM_MAX_WINDOWS = 256;
constexpr int KVM_MAX_SCENES = 128;
constexpr int KVM_MAX_DOCK_POS = 256;
constexpr int KVM_NODE_ROWS = 20;
constexpr int KVM_NODE_COLS = 12;
constexpr int KVM_NODE_WINDOWS = 64;
constexpr int KVM_MAX_PUSH_OFFERS = 4;

// Ports of the console.
constexpr int KVM_PORT = 41237;         // console messages
constexpr int KVM_OSD_PORT = 41238;     // key frames of the OSD key thread
constexpr int KVM_RIGHT_PORT = 2333;    // link answers of hidbridge
constexpr int HIDSENDER_PORT = 41236;   // hidsender commands
constexpr int HIDBRIDGE_PORT = 41302;   // KVM link messages to the source node
constexpr int PELOX_PORT = 41234;       // control port of output nodes
constexpr const char* CONTROL_GROUP = "224.168.1.1";

struct InputSize {
    int width = 0;
    int height = 0;
};

// This node's own desk.
struct LocalKVM {
    int kvm_id = -1;
    int level = 0;
    int columns = 0;
    int rows = 0;
    int pos_x = 0;
    int pos_y = 0;
    SharedText connected_ip;
    int cell_x = 0;
    int cell_y = 0;
    SharedText ip[KVM_GRID_ROWS][KVM_GRID_COLS];
    bool here[KVM_GRID_ROWS][KVM_GRID_COLS] = {};
    bool has_input = false;
    SharedText target[KVM_GRID_ROWS][KVM_GRID_COLS];
    SharedText saved_source;  // source recorded with the logged-in user's own scene
    SharedText texts_a[4];    // texts of the console thread, free for its use
    SharedText texts_b[4];
    SharedText texts_c[4];
    SharedText text_d;
    bool input_known[KVM_GRID_ROWS][KVM_GRID_COLS] = {};
    InputSize input_size[KVM_GRID_ROWS][KVM_GRID_COLS] = {};
    bool start_flag = true;
    int list_pic[4] = {};
    int group_pos = 0;
    int group_count = 0;
    int group_list[KVM_MAX_GROUPS] = {};
    int panel_pos = 0;
    int panel_count = 0;
    int panel_list[KVM_MAX_PANELS] = {};
    int panel_mode[KVM_MAX_PANELS] = {};
    int kvm_pos = 0;
    int kvm_count = 0;
    int kvm_list[KVM_MAX_KVMS] = {};
    int user_count = 0;
    int user_list[KVM_MAX_USERS] = {};
    int mark_level = 0;
    bool mark_on = false;
    int mark_color = 0xFF0000;
    int mark_width = 6;
    int mark_color_index = 2;
    int mark_width_index = 2;
    int mark_state = 0;
    bool frame_tool = false;
    int frame_x = 0;
    int frame_y = 0;
    SharedText push_ip;
    int push_user = -1;
    int push_kvm = -1;
    int push_flags = 1;
    int push_col = 0;
    int push_row = 0;
    int apply_user = -1;
    SharedText apply_ip;
    int apply_source = -1;
    int link_col = -1;
    int link_row = -1;
    int apply_timer = 0;
    hiRECT_S apply_rect = {0, 0, 0, 0};
    int call_user = -1;
    SharedText call_ip;
    SharedText call_mcast_ip;
    int call_timer = 0;
    hiRECT_S call_rect = {0, 0, 0, 0};
    bool ast_output = false;
    SharedText ast_output_ip;
    SharedText ast_text_a;  // a further extender text, free for the console's use
    SharedText ast_link_id;
    bool cell_ast[KVM_GRID_ROWS][KVM_GRID_COLS] = {};
};

// One source (an encoder channel or a camera).
struct InSignal {
    std::string id;
    std::string url;
    std::string sub_url;
    std::string hotkey;
    std::string preview_group;
    int preview_port = 0;
    bool is_ast = false;
    std::string ast_name;
    std::string ast_id;
};

// A multi-window source: up to 2 rows of up to 4 sources.
struct MultiSignal {
    int columns = 0;
    int rows = 0;
    int cell[KVM_GRID_ROWS][KVM_GRID_COLS] = {};
};

// A set of sources offered together in the OSD.
struct SignalGroup {
    int signal_count = 0;
    int signal_list[KVM_MAX_SIGNALS] = {};
    int multi_count = 0;
    int multi_list[KVM_MAX_MULTI] = {};
};

// Windows of a wall that overlap one output node.
struct NodeWindows {
    int list[KVM_NODE_WINDOWS] = {};
    int unique[KVM_NODE_WINDOWS] = {};
    int count = 0;
    int unique_count = 0;
};

// A scene of a wall: the full name the wall stores and the title shown.
struct SceneRef {
    SharedText name;
    SharedText title;
};

// One video wall as the console shows and edits it.
struct Panel {
    int uuid = -1;
    SharedText ip = "0.0.0.0";
    int width = 1920;
    int height = 1080;
    int columns = 1;
    int rows = 1;
    hiRECT_S osd_rect = {0, 0, 0, 0};
    int window_count = 0;
    SharedText window_source[KVM_MAX_WINDOWS];
    SharedText window_url[KVM_MAX_WINDOWS];
    hiRECT_S window_osd_rect[KVM_MAX_WINDOWS] = {};
    hiRECT_S window_rect[KVM_MAX_WINDOWS] = {};
    int window_stream[KVM_MAX_WINDOWS] = {};
    NodeWindows node_windows[KVM_NODE_ROWS][KVM_NODE_COLS];
    int window_multi[KVM_MAX_WINDOWS] = {};
    hiRECT_S node_pos[KVM_NODE_ROWS][KVM_NODE_COLS] = {};
    int stream = 1;
    int dock_count = 0;
    int dock_sel = 0;
    int dock_pos_count = 0;
    int dock_of_pos[KVM_MAX_DOCK_POS] = {};
    hiRECT_S dock_pos[KVM_MAX_DOCK_POS] = {};
    int scene_start = 0;
    int scene_rows = 0;
    int scene_count = 0;
    int sel_scene = -1;
    SceneRef scenes[KVM_MAX_SCENES];
    int rights = 0;
    bool nine_split = true;
};

// One desk of the system.
struct KVM {
    bool acked = false;
    int level = 0;
    int columns = 0;
    int rows = 0;
    SharedText ip[KVM_GRID_ROWS][KVM_GRID_COLS];
    int push_flags = 1;
    int push_count = 0;
    int push_timer[KVM_MAX_PUSH_OFFERS] = {};
    int push_source[KVM_MAX_PUSH_OFFERS] = {-1, -1, -1, -1};
    int push_state[KVM_MAX_PUSH_OFFERS] = {};
    int call_state = 0;
    int call_timer = 0;
};

// One user.
struct User {
    std::string name;
    std::string password;
    int level = 0;
    int group_count = 0;
    int group_list[KVM_MAX_GROUPS] = {};
    bool mark = false;
    bool share = false;
    int panel_count = 0;
    int panel_list[KVM_MAX_PANELS] = {};
    int panel_mode[KVM_MAX_PANELS] = {};
    int kvm_count = 0;
    int kvm_list[KVM_MAX_KVMS] = {};
};

// One source pushed to this console by another desk.
struct PushItem {
    SharedText from_ip;
    int from_user = -1;
    int from_kvm = -1;
    int source = -1;
    int flags = 1;
    int level = 0;
    int timer = 0;
    hiRECT_S rect = {0, 0, 0, 0};
};

// One preview thumbnail slot.
struct JpegInfo {
    int state = 0;
    int wait_frames = 0;
    int signal = -1;
    int cur_signal = -1;
    int width = 256;
    int height = 144;
    hiRECT_S rect = {0, 0, 0, 0};
};

// ---------------------------------------------------------------------------
// The console's state, one group a struct, one instance each behind its
// accessor (made on first use); `Group() = {}` puts a group back to its start
// values. The numbers are SharedValue (atomic), the texts SharedText; the
// rectangles, sizes and colours are set before the threads that read them.
//   Records()       the records the console builds from its configuration
//   ConsoleState()  modes and requests, login box, OSD selections, addresses
//   PointerState()  the pointer, the drag and the volume it sets
//   OsdLayout()     OSD geometry and colours
//   Board()         the board and the HDMI switch to the extender
//   Compositor()    what the per-frame compositing keeps
// The extender session (ast) is a handle: global.h, Handles().

// The walls, made on first use: the table is about 10 MB (each wall keeps
// the windows of each of its output nodes), which a program that never
// shows a wall need not clear and keep. There is one table: assigning one
// (as `Records() = {}` does) puts every wall back to its start values.
class PanelTable {
public:
    PanelTable() = default;
    PanelTable(const PanelTable&) = default;
    PanelTable& operator=(const PanelTable&) {
        Clear();
        return *this;
    }
    Panel& operator[](size_t i) { return All()[i]; }
    Panel* begin() { return All(); }
    Panel* end() { return All() + KVM_MAX_PANELS; }

private:
    static Panel* All();
    static void Clear();
};

struct KvmRecords {
    LocalKVM local_kvm;
    InSignal in_signals[KVM_MAX_SIGNALS];
    SharedValue<int> in_signal_num = 0;
    MultiSignal multi_signals[KVM_MAX_MULTI];
    SharedValue<int> multi_signal_num = 0;
    SignalGroup in_groups[KVM_MAX_GROUPS];
    SharedValue<int> in_group_num = 0;
    PanelTable panels;
    SharedValue<int> panel_num = 0;
    KVM kvms[KVM_MAX_KVMS];
    SharedValue<int> kvm_num = 0;
    User users[KVM_MAX_USERS];
    SharedValue<int> user_num = 0;
    PushItem push_list[KVM_MAX_PUSH];
    SharedValue<int> push_num = 0;
    JpegInfo jpeg_info[KVM_JPEG_SLOTS];
};
inline KvmRecords& Records() {
    static KvmRecords records;
    return records;
}

struct ConsoleStateValues {
    // Modes and requests
    // The OSD mode (0 off, 1 requested, 2 set up); the display asks for it
    // through its console hooks.
    SharedValue<int> kvm_osd_mode = 0;
    SharedValue<int> ui_mode = 0;        // 0 sources, 1 panels, 2 consoles, 3 mode 3, -1 none
    SharedValue<int> last_ui_mode = -1;  // page to return to after mode 3
    SharedValue<int> lock_state = 0;     // 0 unlocked, 1 lock requested, 2 locked
    SharedValue<int> mouse_here = 0;     // shared pointer on this screen (0 no, 1 arrived, 2/3 prepared)
    SharedValue<uint8_t> update_ui = 0;  // OSD redraw request
    SharedValue<uint8_t> enter_osd_finish = 1;
    SharedValue<int> apply_type = 0;     // request dialog kind
    SharedValue<int> call_type = 0;      // incoming audio call signalled
    SharedValue<uint8_t> direct_mode3 = 0;
    SharedValue<uint8_t> reset_mode3 = 0;
    SharedValue<uint8_t> show_size = 0;

    // Login box
    SharedValue<int> sel_user = -1;
    SharedText user_name;
    SharedText user_password;
    SharedValue<uint8_t> type_name = 1;
    SharedValue<uint8_t> error_flg = 0;

    // OSD selections
    SharedValue<int> sel_item = 0;
    SharedValue<int> sel_group = -1;
    SharedValue<int> sel_input = -1;
    SharedValue<int> sel_multi = -1;
    SharedValue<int> sel_signal = -1;
    SharedValue<int> sel_signal_start = 0;
    SharedValue<int> sel_start = 0;
    SharedValue<int> sel_panel = -1;
    SharedValue<int> sel_window = -1;
    SharedValue<int> del_window = -1;
    SharedValue<int> sel_kvm = -1;
    SharedValue<int> sel_kvm_start = 0;
    SharedValue<uint8_t> group_list_on = 0;
    SharedValue<uint8_t> panel_list_on = 0;
    SharedValue<uint8_t> scene_on = 0;
    SharedValue<int> scene_name_edit = 0;
    SharedValue<int> clear_flg = 0;
    // sel_scene of the selected panel before the last press (a press in the
    // scene list gives it back).
    SharedValue<int> saved_sel_scene = -1;

    // Addresses
    SharedText local_ip;
    SharedText real_master;
    SharedText kvm_dest_ip;
};
inline ConsoleStateValues& ConsoleState() {
    static ConsoleStateValues values;
    return values;
}

// The grid cell of the desk the pointer is in: written and read as one
// value, so that no reader sees a column of one position with the row of
// another.
struct PointerCell {
    int real_x = 0;
    int real_y = 0;
};

struct PointerValues {
    SharedValue<int> real_global_mouse_x = 0;
    SharedValue<int> real_global_mouse_y = 0;
    SharedValue<int> real_global_mouse_flg = 0;
    SharedValue<PointerCell> cell = PointerCell{};
    SharedValue<int> mouse_x = 0;
    SharedValue<int> mouse_y = 0;
    SharedValue<int> mouse_last_key = 0;
    SharedValue<int> mouse_delay = 0;
    SharedValue<int> last_mouse_x = 0;
    SharedValue<int> last_mouse_y = 0;
    SharedValue<int> mouse_drag = 0;
    SharedValue<uint8_t> move_flg = 0;
    // Set by the compositor once a move or resize changed the selected
    // window's rectangles; cleared by the press that starts one.
    SharedValue<uint8_t> window_moved = 0;
    SharedValue<int> resize_flg = 0;
    SharedValue<int> move_bk_x = 0;
    SharedValue<int> move_bk_y = 0;
    SharedValue<int> glTran = 0;
    SharedValue<int> ao_volume = -10;
};
inline PointerValues& PointerState() {
    static PointerValues values;
    return values;
}

struct OsdLayoutValues {
    hiSIZE_S kvm_size = {1920, 1080};
    SharedValue<int> list_w = 220;
    SharedValue<int> preview_h = 128;
    SharedValue<int> kvm_h = 180;
    SharedValue<int> list_num_per_line = 21;
    SharedValue<int> osd_signal_column_h = 0;
    hiRECT_S login_rect = {0, 0, 320, 188};
    hiRECT_S drag_rect = {0, 0, 320, 204};
    COLOR_RGB_S bk_clr = {32, 56, 100};
    COLOR_RGB_S sel_clr = {255, 192, 0};
    COLOR_RGB_S panel_edge_clr = {128, 255, 255};
    COLOR_RGB_S window_edge_clr = {0, 160, 255};
    hiRECT_S kvm_rect[KVM_GRID_ROWS * KVM_GRID_COLS] = {};
};
inline OsdLayoutValues& OsdLayout() {
    static OsdLayoutValues values;
    return values;
}

// Board and HDMI switch (the extender service itself: global.h, Extender()).
struct BoardValues {
    SharedValue<uint8_t> is_31a = 0;
    SharedValue<uint8_t> is_in_ast = 0;
    SharedValue<uint8_t> ast_init = 0;  // the HDMI switch has been set once
    SharedValue<uint8_t> is_in_switch = 0;
    SharedValue<uint8_t> is_connect = 0;
    SharedValue<uint8_t> is_delay = 0;
    SharedValue<int> delay_num = 0;
};
inline BoardValues& Board() {
    static BoardValues values;
    return values;
}

// Kept by the per-frame compositing (the display thread).
struct CompositorValues {
    int vpss_get_num[32] = {};
    int wait_p = 0;
    // While set, the window scalers keep the windows' own sizes with the OSD
    // shown (otherwise every window is scaled to the console size then).
    SharedValue<unsigned char> is_new_mode = 0;
};
inline CompositorValues& Compositor() {
    static CompositorValues values;
    return values;
}

// ---------------------------------------------------------------------------
// Services of the console side (called by the OSD key thread, the compositing
// and the console's own threads).

// Threads
void* recvHotKey(void*);
void* recvRight(void*);
void* RecvJpegAndShow(void* slot);
void* pth_Switch(void* to_extender);
void* pth_delay_switch(void*);
void* pth_ast_rcv(void*);

// Configuration
void GetAllFromConfig();
int GetAstInfo();
void SaveSelfSences(UDPSocket* sock, const std::string& name);
int ReadSelfScenes(UDPSocket* sock);

// Console messages and modes
int EnterLoginMode(UDPSocket* sock);
void Ack(UDPSocket* sock, const std::string& ip);
void ShareMouse(UDPSocket* sock, int x, int y, int flags);
void LockScreen(UDPSocket* sock);
void EnterMode3(UDPSocket* sock);
void QuitMode3(UDPSocket* sock);
void StartKVMMode(UDPSocket* sock);
void EndKVMMode(UDPSocket* sock);
void HangupAll(UDPSocket* sock);
bool set_ui_true();
void KeyToStr(const unsigned char* frame, std::string& out, int caps);

// Connections
void ConnectInToKVM(UDPSocket* sock, int code, int row, int col, bool hotkey);
void SetAudios(UDPSocket* sock, int source);
int seq_vi_wh(UDPSocket* sock, const std::string& id);
int fun_kChn0_VI_WH(const std::string& msg, const std::string& from);

// Walls and scenes
void SetWindows(UDPSocket* sock, int panel);
void SetPanelAudio(UDPSocket* sock, int panel, int window);
void GetWindows(UDPSocket* sock, int panel, const std::string& ip);
void GetSceneNames(UDPSocket* sock, int panel);
void GetScene(UDPSocket* sock, int panel, const std::string& name);
void SaveScene(UDPSocket* sock, int panel, const std::string& name, const std::string& title);
void DeleteScene(UDPSocket* sock, int panel, const std::string& names);
void CallScene(UDPSocket* sock, int panel, const std::string& name);

// Extender and HDMI switch
int initSwitch();
int astCmd();
int astSwitch(bool to_extender);

// Previews
void SetPreview(UDPSocket* sock);

// OSD drawing
void DrawOSD();
void DrawMouse(const hiVIDEO_FRAME_INFO_S& frame, unsigned x, unsigned y);
void DrawMulti(const hiVIDEO_FRAME_INFO_S& frame, hiRECT_S rect, int columns, int rows, unsigned gap,
               COLOR_RGB_S cell_clr, COLOR_RGB_S box_clr, bool fill);
bool PtInRect(const hiRECT_S& rect, int x, int y);
hiRECT_S GetWindowRect(int panel, hiRECT_S rect);
int GetMultiWindowPos(int panel, int multi, int window);
void CleanPanelWindow(int panel);
