// The records and the shared state of the KVM console, with their start
// values. The records are defined in the order the console builds them.
#include "kvm.h"

LocalKVM local_kvm;
InSignal in_signals[KVM_MAX_SIGNALS];
SharedText user_name;
SharedText local_ip;
JpegInfo jpeg_info[KVM_JPEG_SLOTS];
SharedText real_master;
PushItem push_list[KVM_MAX_PUSH];
KVM kvms[KVM_MAX_KVMS];
MultiSignal multi_signals[KVM_MAX_MULTI];
SignalGroup in_groups[KVM_MAX_GROUPS];
PanelTable panels;
User users[KVM_MAX_USERS];
SharedText user_password;
SharedText kvm_dest_ip;

Panel* PanelTable::All() {
    static Panel* const table = new Panel[KVM_MAX_PANELS];
    return table;
}

int in_signal_num = 0;
int multi_signal_num = 0;
int in_group_num = 0;
int panel_num = 0;
int kvm_num = 0;
int user_num = 0;
int push_num = 0;

// Modes and requests
int ui_mode = 0;
int last_ui_mode = -1;
int kvm_osd_mode = 0;
int lock_state = 0;
int mouse_here = 0;
uint8_t update_ui = 0;
uint8_t enter_osd_finish = 1;
int apply_type = 0;
int call_type = 0;
uint8_t direct_mode3 = 0;
uint8_t reset_mode3 = 0;
uint8_t show_size = 0;

// Login box
int sel_user = -1;
uint8_t type_name = 1;
uint8_t error_flg = 0;

// OSD selections
int sel_item = 0;
int sel_group = -1;
int sel_input = -1;
int sel_multi = -1;
int sel_signal = -1;
int sel_signal_start = 0;
int sel_start = 0;
int sel_panel = -1;
int sel_window = -1;
int del_window = -1;
int sel_kvm = -1;
int sel_kvm_start = 0;
uint8_t group_list_on = 0;
uint8_t panel_list_on = 0;
uint8_t scene_on = 0;
int scene_name_edit = 0;
int clear_flg = 0;

// Pointer
int real_global_mouse_x = 0;
int real_global_mouse_y = 0;
int real_global_mouse_flg = 0;
int real_x = 0;
int real_y = 0;
int mouse_x = 0;
int mouse_y = 0;
int mouse_last_key = 0;
int mouse_delay = 0;
int last_mouse_x = 0;
int last_mouse_y = 0;
int mouse_drag = 0;
uint8_t move_flg = 0;
uint8_t window_moved = 0;
int resize_flg = 0;
int move_bk_x = 0;
int move_bk_y = 0;
int glTran = 0;
int ao_volume = -10;

// OSD geometry and colours
hiSIZE_S kvm_size = {1920, 1080};
int list_w = 220;
int preview_h = 128;
int kvm_h = 180;
int list_num_per_line = 21;
int osd_signal_column_h = 0;
hiRECT_S login_rect = {0, 0, 320, 188};
hiRECT_S drag_rect = {0, 0, 320, 204};
COLOR_RGB_S bk_clr = {32, 56, 100};
COLOR_RGB_S sel_clr = {255, 192, 0};
COLOR_RGB_S panel_edge_clr = {128, 255, 255};
COLOR_RGB_S window_edge_clr = {0, 160, 255};
hiRECT_S kvm_rect[KVM_GRID_ROWS * KVM_GRID_COLS] = {};

// Board and extender
uint8_t is_31a = 0;
ast_telnet* ast = nullptr;
uint8_t is_in_ast = 0;
uint8_t ast_init = 0;
uint8_t is_in_switch = 0;
uint8_t is_connect = 0;
uint8_t is_delay = 0;
int delay_num = 0;

int vpss_get_num[32] = {};
int wait_p = 0;
