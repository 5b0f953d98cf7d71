// The console's configuration: kvm.txt (desk, sources, multi-window
// sources, groups, walls, desks, users) and the extender map ast.txt.
//
// Both files come from the management tool. Lines are split at CR LF; a
// section runs from its header line to the first line starting with "}".
// Entries that would exceed a capacity of the records, grid digits outside
// the desk grid, and short values are skipped; blank lines are ignored.
#include <cstdlib>

#include "common.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvm {

// Turns two text files into the console's shared records and checks the lists before they are
// used. GetAllFromConfig resets the counts and the desk, walks the sections of kvm.txt, hands
// their lines to the matching handler, and then drops list entries that point past the loaded
// records. Handlers resolve names against what has been read so far, so sources must precede the
// multi-window sources and groups that name them, and panels must precede users. GetAstInfo adds
// extender data to loaded sources and so has to run after GetAllFromConfig. Some text helpers in
// namespace kvm also serve the connection code.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
    std::vector<std::string> v;
    SplitString(s, v, sep);
    return v;
}

// Without the separator the whole text comes back, so with '-' both "A-1" and "A" give "A". The
// connection code uses this to get the host part of a target.
std::string Before(const std::string& s, char c) {
    size_t p = s.find(c);
    return p == std::string::npos ? s : s.substr(0, p);
}

int Num(const std::string& s) { return static_cast<int>(strtol_(s, 10)); }

std::vector<std::string> ConfigLines(const std::string& text) { return Split(text, "\r\n"); }

// A missing socket or an unset address turns the call into a silent no-op, so callers such as
// PutMulti may pass a cell's address without testing it. The result of the send is not looked at.
void SendText(UDPSocket* sock, const std::string& ip, int port, const std::string& text) {
    // "0.0.0.0" marks an unset cell or target; Linux would deliver it to this node.
    if (!sock || ip.empty() || ip == "0.0.0.0") return;
    sock->SendTo(ip.c_str(), port, text.data(), static_cast<long>(text.size()));
}

}  // namespace kvm

using kvm::Num;
using kvm::Split;

namespace {

const char* const kKvmTxt = "/data/server_data/storage/kvm.txt";
const char* const kAstTxt = "/data/server_data/storage/ast.txt";

// Value after the first "=".
std::string AfterEq(const std::string& line) {
    size_t p = line.find('=');
    return p == std::string::npos ? std::string() : line.substr(p + 1);
}

// Value from a fixed position (the key standing at the start of the line).
bool From(const std::string& line, size_t n, std::string& out) {
    // A line of exactly n characters passes and gives an empty value; only a shorter one fails.
    if (line.size() < n) return false;
    out = line.substr(n);
    return true;
}

// Matches the key anywhere in the line. Branches that then cut the value with From also need the
// key at the very start, or the value begins at the wrong character.
bool Has(const std::string& line, const char* key) { return line.find(key) != std::string::npos; }

// Anything but a digit gives a number outside 0 to 9, so the caller has to check the range, as
// GridDigits does.
int Digit(char c) { return c - '0'; }

// Grid value: digit 0 a row (count), digit 2 a column (count).
bool GridDigits(const std::string& v, int& a, int& b, int amax, int bmax) {
    // Only characters 0 and 2 are read, whatever stands between them: "2x3" gives a = 2 and b = 3.
    // On false, a and b may already hold rejected values, so use them only after true.
    if (v.size() < 3) return false;
    a = Digit(v[0]);
    b = Digit(v[2]);
    return a >= 0 && a <= amax && b >= 0 && b <= bmax;
}

// "WxH" (both numbers from the whole text when it has no "x").
void Pair(const std::string& v, int& a, int& b) {
    // "1920x1080" gives 1920 and 1080, while "4" gives 4 and 4.
    size_t p = v.find('x');
    if (p == std::string::npos) {
        a = b = Num(v);
    } else {
        a = Num(v.substr(0, p));
        b = Num(v.substr(p + 1));
    }
}

// Searches only the sources read so far, so an id defined further down the file gives -1. With
// duplicate ids the lowest index wins.
int FindSignal(const std::string& id) {
    for (int i = 0; i < Records().in_signal_num; ++i)
        if (Records().in_signals[i].id == id) return i;
    return -1;
}

// Appends each list field as a number, within the capacity.
void AppendNumbers(const std::string& v, int* list, int& count, int cap, int skip_value, bool use_skip) {
    // Appends to what the list already holds; a caller that wants a fresh list sets count to 0
    // first.
    for (const std::string& f : Split(v, ",")) {
        int n = Num(f);
        // Tested before the capacity, so a skipped value takes no room.
        if (use_skip && n == skip_value) continue;
        if (count >= cap) break;
        list[count++] = n;
    }
}

bool Closing(const std::string& line) { return !line.empty() && line[0] == '}'; }

void LocalLine(const std::string& line) {
    int a, b;
    if (Has(line, "Scale=")) {
        if (GridDigits(AfterEq(line), a, b, KVM_GRID_ROWS, KVM_GRID_COLS)) {
            Records().local_kvm.rows = a;
            Records().local_kvm.columns = b;
        }
    } else if (Has(line, "NodeIP=")) {
        std::string v = AfterEq(line);
        // Positions count from 0, hence limits one below those of Scale=. The address starts at
        // character 4, after two digits and two separators: "0,1," followed by an address fills
        // ip[0][1].
        if (v.size() >= 4 && GridDigits(v, a, b, KVM_GRID_ROWS - 1, KVM_GRID_COLS - 1))
            Records().local_kvm.ip[a][b] = v.substr(4);
    } else if (Has(line, "UserList=")) {
        std::string v = AfterEq(line);
        if (!v.empty()) {
            // Only a non-empty value restarts the list. The numbers are stored unchecked, because
            // the users they index may stand further down the file; BoundIndexes filters them at
            // the end.
            Records().local_kvm.user_count = 0;
            AppendNumbers(v, Records().local_kvm.user_list, Records().local_kvm.user_count, KVM_MAX_USERS, 0, false);
        }
    }
}

void InNodeLine(const std::string& line) {
    if (Records().in_signal_num >= KVM_MAX_SIGNALS) return;
    InSignal& s = Records().in_signals[Records().in_signal_num++];
    std::vector<std::string> f = Split(line, ",");
    if (f.size() < 4) return;
    s.id = f[0];
    s.url = f[1];
    s.sub_url = f[2];
    // The fourth field is "group:port". Without a colon, substr takes the whole field as the group
    // and the port is not touched.
    size_t colon = f[3].find(':');
    s.preview_group = f[3].substr(0, colon);
    if (colon != std::string::npos) s.preview_port = Num(f[3].substr(colon + 1));
    if (f.size() >= 5) s.hotkey = f[4];
}

void MultiLine(const std::string& line) {
    if (Records().multi_signal_num >= KVM_MAX_MULTI) return;
    // Text up to the first comma is dropped; after it, commas separate rows and "|" separates
    // cells. "M,a|b,c|d" becomes 2 rows of 2 columns.
    size_t comma = line.find(',');
    std::string rest = comma == std::string::npos ? line : line.substr(comma + 1);
    std::vector<std::string> parts = Split(rest, ",");
    if (parts.size() > static_cast<size_t>(KVM_GRID_ROWS)) return;
    // The layout is split into local copies first, so one with too many rows or columns is turned
    // away whole, before the record is touched.
    std::vector<std::vector<std::string>> cells;
    for (const std::string& p : parts) {
        cells.push_back(Split(p, "|"));
        if (cells.back().size() > static_cast<size_t>(KVM_GRID_COLS)) return;
    }
    MultiSignal& m = Records().multi_signals[Records().multi_signal_num];
    m.rows = static_cast<int>(parts.size());
    for (size_t r = 0; r < cells.size(); ++r) {
        m.columns = static_cast<int>(cells[r].size());
        // An id that matches no source is stored as -1, and PutMulti leaves such a cell of the
        // desk alone.
        for (size_t c = 0; c < cells[r].size(); ++c) m.cell[r][c] = FindSignal(cells[r][c]);
    }
    // The slot is claimed last, so a layout without cells leaves it free for the next line.
    if (m.rows > 0 && m.columns > 0) ++Records().multi_signal_num;
}

void GroupLine(SignalGroup& g, const std::string& line) {
    if (Has(line, "SignalID=")) {
        for (const std::string& f : Split(AfterEq(line), ",")) {
            // Ids become indexes at once and unknown ones are dropped, so signal_list needs no
            // later check. Several SignalID= lines add up, whereas each MultiList= line starts its
            // list again.
            int i = FindSignal(f);
            if (i >= 0 && g.signal_count < KVM_MAX_SIGNALS) g.signal_list[g.signal_count++] = i;
        }
    } else if (Has(line, "MultiList=")) {
        g.multi_count = 0;
        AppendNumbers(AfterEq(line), g.multi_list, g.multi_count, KVM_MAX_MULTI, 0, false);
    }
}

void PanelLine(Panel& p, const std::string& line) {
    int a, b;
    if (Has(line, "Size=")) {
        Pair(AfterEq(line), a, b);
        p.width = a;
        p.height = b;
    } else if (Has(line, "Scale=")) {
        Pair(AfterEq(line), a, b);
        // Rows come first here, while Size= above gives the width first.
        p.rows = a;
        p.columns = b;
    } else if (Has(line, "UUID=")) {
        p.uuid = Num(AfterEq(line));
    } else if (Has(line, "IP=")) {
        p.ip = AfterEq(line);
    } else if (Has(line, "Stream=")) {
        p.stream = Num(AfterEq(line));
        // Values other than 4 and 9 leave nine_split as it was.
        if (p.stream == 4) p.nine_split = false;
        if (p.stream == 9) p.nine_split = true;
    } else if (Has(line, "NodePos=")) {
        // The fields are row, column, x, y and "WxH": "0,1,960,0,960x540" puts a 960 by 540
        // rectangle at x 960, y 0 into node_pos[0][1].
        std::vector<std::string> f = Split(AfterEq(line), ",");
        if (f.size() < 5) return;
        int r = Num(f[0]), c = Num(f[1]);
        if (r < 0 || r >= KVM_NODE_ROWS || c < 0 || c >= KVM_NODE_COLS) return;
        Pair(f[4], a, b);
        p.node_pos[r][c] = {Num(f[2]), Num(f[3]), static_cast<HI_U32>(a), static_cast<HI_U32>(b)};
    }
}

void DockLine(Panel& p, const std::string& line) {
    if (!Has(line, "DockPos=")) return;
    std::vector<std::string> f = Split(AfterEq(line), ",");
    if (f.size() < 3 || p.dock_pos_count >= KVM_MAX_DOCK_POS) return;
    int w, h;
    Pair(f[2], w, h);
    p.dock_pos[p.dock_pos_count] = {Num(f[0]), Num(f[1]), static_cast<HI_U32>(w), static_cast<HI_U32>(h)};
    // dock_count rises only when a dock section ends, so the dock being read is number dock_count
    // + 1: positions of the first dock get 1, those of the second get 2. The value 0 is left for
    // entries without a dock.
    p.dock_of_pos[p.dock_pos_count] = p.dock_count + 1;
    ++p.dock_pos_count;
}

void KvmLine(int index, const std::string& line) {
    KVM& k = Records().kvms[index];
    std::string v;
    int a, b;
    if (Has(line, "Scale=")) {
        if (From(line, 6, v) && GridDigits(v, a, b, KVM_GRID_ROWS, KVM_GRID_COLS)) {
            k.rows = a;
            k.columns = b;
        }
    } else if (Has(line, "Level=")) {
        if (From(line, 6, v)) k.level = Num(v);
    } else if (Has(line, "NodeIP=")) {
        if (From(line, 7, v) && v.size() >= 4 && GridDigits(v, a, b, KVM_GRID_ROWS - 1, KVM_GRID_COLS - 1)) {
            std::string addr = v.substr(4);
            k.ip[a][b] = addr;
            // The KVM section that lists this node's own address decides which KVM the desk
            // belongs to; if several do, the last one read wins.
            if (ConsoleState().local_ip == addr) Records().local_kvm.kvm_id = index;
        }
    }
}

void UserLine(User& u, const std::string& line) {
    std::string v;
    if (Has(line, "Name=")) {
        if (From(line, 5, v)) u.name = v;
    } else if (Has(line, "Password=")) {
        if (From(line, 9, v)) u.password = v;
    } else if (Has(line, "Level=")) {
        u.level = Num(AfterEq(line));
    } else if (Has(line, "Mark=")) {
        u.mark = Num(AfterEq(line)) != 0;
    } else if (Has(line, "Share=")) {
        u.share = Num(AfterEq(line)) != 0;
    } else if (Has(line, "GroupList=")) {
        v = AfterEq(line);
        if (!v.empty()) {
            u.group_count = 0;
            AppendNumbers(v, u.group_list, u.group_count, KVM_MAX_GROUPS, 0, false);
        }
    } else if (Has(line, "PanelList=")) {
        for (const std::string& f : Split(AfterEq(line), ",")) {
            size_t us = f.find('_');
            int uuid = Num(f.substr(0, us));
            // "7_4" stands for the panel with uuid 7 in mode 4; a plain "7" uses 7 for both. The
            // list stores the panel's index rather than its uuid, and a uuid that matches no
            // loaded panel is dropped.
            int mode = us == std::string::npos ? uuid : Num(f.substr(us + 1));
            for (int i = 0; i < Records().panel_num; ++i) {
                if (Records().panels[i].uuid != uuid) continue;
                if (u.panel_count < KVM_MAX_PANELS) {
                    u.panel_list[u.panel_count] = i;
                    u.panel_mode[u.panel_count] = mode;
                    ++u.panel_count;
                }
                break;
            }
        }
    } else if (Has(line, "KVMList=")) {
        // Leaves out the desk's own KVM. Its index is known only once the KVM section with the
        // local address has been read; until then kvm_id is -1.
        AppendNumbers(AfterEq(line), u.kvm_list, u.kvm_count, KVM_MAX_KVMS, Records().local_kvm.kvm_id, true);
    }
}

// Walks the lines of one section from `i` (the line after the header) to its
// closing line; returns the index of the closing line (or the line count).
template <typename F>
size_t Section(const std::vector<std::string>& lines, size_t i, F handle) {
    // The index is passed on as an lvalue, so a handler that takes it by reference can move the
    // walk forward, as the Panel handler does to step over a dock. A section without a closing
    // line runs to the end of the text.
    for (; i < lines.size() && !Closing(lines[i]); ++i)
        if (!lines[i].empty()) handle(lines, i);
    return i;
}

void ResetForLoad() {
    Records().in_signal_num = Records().multi_signal_num = Records().in_group_num = Records().panel_num = Records().kvm_num = Records().user_num = 0;
    Records().local_kvm.kvm_id = -1;
    Records().local_kvm.level = Records().local_kvm.columns = Records().local_kvm.rows = 0;
    Records().local_kvm.group_count = Records().local_kvm.mark_level = Records().local_kvm.panel_count = 0;
    Records().local_kvm.kvm_count = Records().local_kvm.user_count = 0;
    for (int r = 0; r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < KVM_GRID_COLS; ++c) {
            Records().local_kvm.ip[r][c] = "0.0.0.0";
            Records().local_kvm.target[r][c] = "0.0.0.0";
        }
}

void ReadKvmText(const std::vector<std::string>& lines) {
    // Section leaves i on the closing line and the loop's increment steps past it. Headers must
    // match exactly, and other lines outside a known section are passed over.
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& h = lines[i];
        if (h == "Local{") {
            i = Section(lines, i + 1, [](const auto& l, size_t j) { LocalLine(l[j]); });
        } else if (h == "InNodes{") {
            i = Section(lines, i + 1, [](const auto& l, size_t j) { InNodeLine(l[j]); });
        } else if (h == "MultiInNodes{") {
            i = Section(lines, i + 1, [](const auto& l, size_t j) { MultiLine(l[j]); });
        } else if (h == "SignalGroup{") {
            // With the table full, the section is still walked, but with a null record, so reading
            // resumes at its closing line. Panels, KVMs and users are handled alike.
            bool room = Records().in_group_num < KVM_MAX_GROUPS;
            SignalGroup* g = room ? &Records().in_groups[Records().in_group_num] : nullptr;
            if (g) g->signal_count = g->multi_count = 0;
            i = Section(lines, i + 1, [g](const auto& l, size_t j) {
                if (g) GroupLine(*g, l[j]);
            });
            if (room) ++Records().in_group_num;
        } else if (h == "Panel{") {
            bool room = Records().panel_num < KVM_MAX_PANELS;
            Panel* p = room ? &Records().panels[Records().panel_num] : nullptr;
            if (p) {
                p->dock_count = p->dock_pos_count = 0;
                for (int& d : p->dock_of_pos) d = 0;
            }
            // j is taken by reference here: after a dock it stands on the dock's "}", so the outer
            // walk goes on with the panel's next line instead of ending at that brace.
            i = Section(lines, i + 1, [p, &lines](const auto&, size_t& j) {
                if (lines[j] == "Dock{") {
                    j = Section(lines, j + 1, [p](const auto& l, size_t k) {
                        if (p) DockLine(*p, l[k]);
                    });
                    if (p) ++p->dock_count;
                    // The outer walk adds 1 again, which then lands exactly on the line count and
                    // ends the panel too.
                    if (j >= lines.size()) --j;  // dock left open at the end
                    return;
                }
                if (p) PanelLine(*p, lines[j]);
            });
            if (room) ++Records().panel_num;
        } else if (h == "KVM{") {
            bool room = Records().kvm_num < KVM_MAX_KVMS;
            int index = Records().kvm_num;
            i = Section(lines, i + 1, [room, index](const auto& l, size_t j) {
                if (room) KvmLine(index, l[j]);
            });
            if (room) ++Records().kvm_num;
        } else if (h == "User{") {
            bool room = Records().user_num < KVM_MAX_USERS;
            User* u = room ? &Records().users[Records().user_num] : nullptr;
            if (u) {
                u->group_count = u->panel_count = u->kvm_count = 0;
                u->mark = false;
                for (int& x : u->group_list) x = 0;
                for (int& x : u->panel_list) x = 0;
                for (int& x : u->panel_mode) x = 0;
                for (int& x : u->kvm_list) x = 0;
            }
            i = Section(lines, i + 1, [u](const auto& l, size_t j) {
                if (u) UserLine(*u, l[j]);
            });
            if (room) ++Records().user_num;
        }
    }
}

// Keeps the entries of a list that index a loaded record (0 to limit - 1),
// in their order; the others are dropped with a log line.
void KeepLoaded(int* list, int& count, int cap, int limit, const char* what) {
    // Compacts in place: kept never passes i, so no unread entry is overwritten. With limit 3, the
    // list 0, 5, 2 becomes 0, 2 and count becomes 2.
    int kept = 0;
    for (int i = 0; i < count && i < cap; ++i) {
        if (list[i] >= 0 && list[i] < limit)
            list[kept++] = list[i];
        else
            KVM_LOG(ELOG_LVL_WARN, "kvm.txt: %s entry %d dropped (%d loaded)", what, list[i], limit);
    }
    count = kept;
}

// Every index read from the file refers to a loaded record afterwards.
void BoundIndexes() {
    // Runs after the whole file is read, when the final counts are known. signal_list and
    // panel_list are absent because their entries were looked up among loaded records while
    // reading.
    KeepLoaded(Records().local_kvm.user_list, Records().local_kvm.user_count, KVM_MAX_USERS, Records().user_num, "UserList");
    for (int g = 0; g < Records().in_group_num; ++g)
        KeepLoaded(Records().in_groups[g].multi_list, Records().in_groups[g].multi_count, KVM_MAX_MULTI, Records().multi_signal_num, "MultiList");
    for (int u = 0; u < Records().user_num; ++u) {
        KeepLoaded(Records().users[u].group_list, Records().users[u].group_count, KVM_MAX_GROUPS, Records().in_group_num, "GroupList");
        KeepLoaded(Records().users[u].kvm_list, Records().users[u].kvm_count, KVM_MAX_KVMS, Records().kvm_num, "KVMList");
    }
}

}  // namespace

void GetAllFromConfig() {
    ResetForLoad();
    std::string text = ReadSthFile(kKvmTxt, true);
    // "null" stands for no text to read. The counts then stay 0 and the no-signal branch below is
    // taken.
    if (text != "null") ReadKvmText(kvm::ConfigLines(text));
    BoundIndexes();

    // A desk counts as configured only with a grid and at least one KVM section.
    if (Records().local_kvm.columns && Records().local_kvm.rows && Records().kvm_num) {
        for (int r = 0; r < Records().local_kvm.rows; ++r)
            for (int c = 0; c < Records().local_kvm.columns; ++c)
                if (Records().local_kvm.ip[r][c] == ConsoleState().local_ip.get()) {
                    Records().local_kvm.pos_x = c;
                    Records().local_kvm.pos_y = r;
                    // Leaves only the column loop; if the address stands in several rows, the last
                    // of them gives the position.
                    break;
                }
        // On a desk of one cell the pointer can be nowhere else.
        if (Records().local_kvm.columns == 1 && Records().local_kvm.rows == 1) ConsoleState().mouse_here = 1;
        kvm::LoadListPictures();
    } else {
        kvm::PaintNoSignal();
    }
}

// Both paths return 1, so the result does not tell whether the file was there.
int GetAstInfo() {
    std::string text = ReadSthFile(kAstTxt, true);
    if (text == "null") {
        KVM_LOG(ELOG_LVL_DEBUG, "not ast file");
        return 1;
    }
    std::vector<std::string> lines = kvm::ConfigLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "AST_INPUT{") {
            i = Section(lines, i + 1, [](const auto& l, size_t j) {
                std::vector<std::string> f = Split(l[j], ",");
                if (f.size() < 3) return;
                for (int s = 0; s < Records().in_signal_num; ++s) {
                    // Compares only the part of the id before "-", so one line can mark several
                    // sources: "A" matches both "A-0" and "A-1".
                    if (kvm::Before(Records().in_signals[s].id, '-') != f[0]) continue;
                    Records().in_signals[s].is_ast = true;
                    Records().in_signals[s].ast_name = f[1];
                    Records().in_signals[s].ast_id = f[2];
                }
            });
        } else if (lines[i] == "AST_OUTPUT{") {
            i = Section(lines, i + 1, [](const auto& l, size_t j) {
                std::vector<std::string> f = Split(l[j], ",");
                if (f.size() < 2) return;
                // An output line matters only if it names the address in this node's own cell,
                // whose position GetAllFromConfig has found.
                int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
                if (r < 0 || r >= KVM_GRID_ROWS || c < 0 || c >= KVM_GRID_COLS) return;
                if (Records().local_kvm.ip[r][c] == f[0]) {
                    Records().local_kvm.ast_output = true;
                    Records().local_kvm.ast_output_ip = f[1];
                }
            });
        }
    }
    return 1;
}
