// Video walls from the console: the layout and sound requests that make a
// wall's output nodes show the console's copy of its windows (with the
// main/sub stream choice per node), the layout and scene queries, the scene
// requests, and the handlers that read the walls' replies and notices back
// into the console's records.
#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "global.h"
#include "hi35xx_comm_fun.h"
#include "kvm_internal.h"
#include "udpsocket.h"

namespace kvm {

namespace {

// SetWindows writes the same id again as a literal in its layout text, so the two must change
// together.
constexpr const char* kPlaceholderId = "10.10.10.10-0";
// The stream values double as costs: ClassifyBudget subtracts a window's value straight from the
// node budget. The value -1 is reserved for a window with no decision yet.
constexpr int kMainStream = 4;
constexpr int kSubStream = 1;
constexpr int kNodeBudget = 16;

// snprintf into a buffer of n bytes: the text cut at n - 1 characters.
std::string Cut(const std::string& s, size_t n) { return s.size() < n ? s : s.substr(0, n - 1); }

// The attribute lets the compiler check the arguments against fmt. Text past 4095 characters is
// dropped.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Tests the count of panels in use and the array size as well, so a count larger than the array
// still cannot lead to a read past its end.
bool PanelIndexOk(int p) { return p >= 0 && p < Records().panel_num && p < KVM_MAX_PANELS; }

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

unsigned Area(const hiRECT_S& r) { return r.u32Width * r.u32Height; }

// Source index of each window: the InSignal with that id, -2 for the
// placeholder (when any source exists), -1 for an unknown id.
std::vector<int> WindowSources(const Panel& P) {
    // One entry per window at this moment. A caller that indexes the result by window must not
    // change window_count afterwards.
    std::vector<int> src(P.window_count);
    for (int w = 0; w < P.window_count; ++w) {
        std::string id = P.window_source[w].get();
        src[w] = SignalById(id);
        if (src[w] == -1 && id == kPlaceholderId && Records().in_signal_num > 0) src[w] = -2;
    }
    return src;
}

// A window lies wholly under a later one.
std::vector<bool> HiddenWindows(const Panel& P) {
    // Later windows lie on top. Window 0 at (0,0) 100x100 under window 1 at (0,0) 200x200
    // intersects to its own rectangle and is hidden. Of two equal rectangles the earlier one is
    // hidden. Two windows that cover a third only jointly do not hide it, since each is tested
    // alone.
    std::vector<bool> hidden(P.window_count, false);
    for (int w = 0; w < P.window_count; ++w)
        for (int v = w + 1; v < P.window_count && !hidden[w]; ++v)
            if (RectAndRect(P.window_rect[v], P.window_rect[w]) == P.window_rect[w]) hidden[w] = true;
    return hidden;
}

// The visible windows on one node, largest first, and the first window of
// each source among them.
void FillNodeWindows(Panel& P, NodeWindows& nw, const hiRECT_S& node, const std::vector<bool>& hidden) {
    nw.count = 0;
    for (int w = 0; w < P.window_count && nw.count < KVM_NODE_WINDOWS; ++w) {
        if (hidden[w]) continue;
        // A window that merely touches the node's edge has an intersection without width or height
        // and does not count as being on the node.
        hiRECT_S in = RectAndRect(P.window_rect[w], node);
        if (in.u32Width > 0 && in.u32Height > 0) nw.list[nw.count++] = w;
    }
    // Sorted by the area of the whole window, not of the part on this node. The stable sort keeps
    // windows of equal area in window order, so the same layout gives the same choice each time.
    std::stable_sort(nw.list, nw.list + nw.count,
                     [&](int a, int b) { return Area(P.window_rect[a]) > Area(P.window_rect[b]); });
    nw.unique_count = 0;
    // Because the list is already sorted, the window kept for a source is its largest one on the
    // node. ClassifyBudget relies on this order when it hands out main streams.
    for (int i = 0; i < nw.count; ++i) {
        bool seen = false;
        for (int j = 0; j < nw.unique_count && !seen; ++j)
            seen = P.window_source[nw.unique[j]] == P.window_source[nw.list[i]];
        if (!seen) nw.unique[nw.unique_count++] = nw.list[i];
    }
}

// Four-split rule: one source on the node gets the main stream, several the sub stream.
void ClassifyFourSplit(Panel& P, const NodeWindows& nw) {
    if (nw.unique_count == 0) return;
    // Counts sources, not windows: three windows of one source still get the main stream, while
    // two windows of two sources both get the sub stream. A window across several nodes is set
    // again by each of them, so the last node in row order decides.
    int cls = nw.unique_count > 1 ? kSubStream : kMainStream;
    for (int i = 0; i < nw.count; ++i) P.window_stream[nw.list[i]] = cls;
}

// Budget rule: 16 units per node, 4 per main stream and 1 per sub stream;
// as many of the largest open windows as fit get the main stream.
void ClassifyBudget(Panel& P, const NodeWindows& nw) {
    if (nw.unique_count == 0) return;
    int budget = kNodeBudget;
    std::vector<int> open;
    for (int i = 0; i < nw.unique_count; ++i) {
        int w = nw.unique[i];
        // A window that also lies on an earlier node was decided there. Its stream stays and its
        // cost is taken off this node's budget, which can drop below zero when many main streams
        // carry over.
        if (P.window_stream[w] != -1)
            budget -= P.window_stream[w];
        else
            open.push_back(w);
    }
    int n = static_cast<int>(open.size());
    // With room for a main stream for each open window, q is at least n and mains stays n.
    // Otherwise some main streams must be given up.
    int q = budget / 4;
    int mains = n;
    if (q < n) {
        // Giving up one main stream frees 4 units for 4 sub streams, a gain of 3 windows, so j is
        // the number to give up until n windows fit. With budget 16 and n = 6, q is 4 and j = 1
        // gives 3 + 4 = 7 places, so 3 main and 3 sub streams cost 15. With n = 8, j becomes 2,
        // and 2 main and 6 sub streams cost 14.
        int j = 1;
        while (3 * j + q + (budget & 3) < n) ++j;
        mains = std::max(q - j, 0);  // no room for a main stream: all sub streams
    }
    // The open list runs from the largest window to the smallest, so the first mains entries are
    // the largest.
    for (int i = 0; i < n; ++i) P.window_stream[open[i]] = i < mains ? kMainStream : kSubStream;
    // The budget was charged once per source, so each further window of that source on the node
    // must take the same stream as the window that was counted.
    for (int i = 0; i < nw.unique_count; ++i) {
        int u = nw.unique[i];
        for (int k = 0; k < nw.count; ++k)
            if (P.window_source[nw.list[k]] == P.window_source[u]) P.window_stream[nw.list[k]] = P.window_stream[u];
    }
}

// Decides the stream of the windows in two passes: first the window lists of the nodes, then the
// rule the panel uses. With the budget rule the row order matters, since a node inherits what
// earlier nodes decided for shared windows.
void ClassifyStreams(Panel& P) {
    std::vector<bool> hidden = HiddenWindows(P);
    // Must come before the rules, because ClassifyBudget reads any other value as an earlier
    // node's decision. Windows no node lists, such as hidden ones, keep -1.
    for (int& s : P.window_stream) s = -1;
    int rows = std::min(P.rows, KVM_NODE_ROWS), cols = std::min(P.columns, KVM_NODE_COLS);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) FillNodeWindows(P, P.node_windows[r][c], P.node_pos[r][c], hidden);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (P.nine_split)
                ClassifyBudget(P, P.node_windows[r][c]);
            else
                ClassifyFourSplit(P, P.node_windows[r][c]);
        }
}

// Returns a reference into the source record, so the result is valid only as long as that record
// is unchanged.
const std::string& ChosenUrl(const Panel& P, int w, const InSignal& s) {
    const hiRECT_S& r = P.window_rect[w];
    // An undecided window (-1) takes the main url as well.
    if (P.window_stream[w] != kSubStream) return s.url;
    // A window larger than 1280x720 in both directions gets the main url in spite of the sub
    // stream choice, unless the panel's stream setting is 1. At exactly 1280x720 it keeps the sub
    // url.
    if (r.u32Width > 1280 && r.u32Height > 720 && P.stream != 1) return s.url;
    return s.sub_url;
}

// Gives 0 for an index outside the table, which makes SetWindows start a new block after each such
// window.
int MultiCells(int m) {
    if (m < 0 || m >= KVM_MAX_MULTI) return 0;
    return Records().multi_signals[m].rows * Records().multi_signals[m].columns;
}

void SendPelox(UDPSocket* sock, const std::string& ip, const std::string& text) { SendText(sock, ip, PELOX_PORT, text); }

void SendToExtenderService(UDPSocket* sock, const std::string& text) {
    SendText(sock, Extender().ast_server_ip, Extender().ast_server_port, text);
}

// ---- reply parsing ----

std::vector<std::string> ReplyItems(const std::string& text) { return Split(Before(text, '}'), ";"); }

// The panel of the logged-in user's list with that wall id, -1 for none.
int UserPanelByUuid(int uuid) {
    // Walls outside the user's list are not found, so the reply handlers drop what arrives for
    // them.
    for (int i = 0; i < Records().local_kvm.panel_count && i < KVM_MAX_PANELS; ++i) {
        int p = Records().local_kvm.panel_list[i];
        if (p >= 0 && p < KVM_MAX_PANELS && Records().panels[p].uuid == uuid) return p;
    }
    return -1;
}

// Loads one window item ("name,url,x,y,w,h[,multi_tag]") as the next window;
// false when the item is not a window item.
bool LoadWindowItem(int p, const std::string& item, bool multi_by_tag) {
    Panel& P = Records().panels[p];
    std::vector<std::string> f = Split(item, ",");
    // A refused item uses up no slot. The callers ignore the result and go on with the next item,
    // so the loaded windows stay contiguous.
    if (f.size() < 6 || P.window_count >= KVM_MAX_WINDOWS) return false;
    int i = P.window_count;
    P.window_source[i] = f[0];
    P.window_url[i] = f[1];
    P.window_rect[i] = hiRECT_S{Num(f[2]), Num(f[3]), static_cast<unsigned>(Num(f[4])), static_cast<unsigned>(Num(f[5]))};
    int m = -1;
    if (f.size() >= 7) {
        // Layout replies carry the tag in the form SetWindows writes, with the multi index before
        // the first underscore, so "3_..." gives 3. Scene replies are read as a plain number.
        m = multi_by_tag ? Num(Before(f[6], '_')) : Num(f[6]);
        // An index without a multi-signal entry turns the window into a single one (-1), so later
        // code can use any other value as an index.
        if (m < 0 || m >= Records().multi_signal_num) m = -1;
    }
    P.window_multi[i] = m;
    P.window_osd_rect[i] = GetWindowRect(p, P.window_rect[i]);
    P.window_count = i + 1;
    return true;
}

// Ends a load that has filled the window records. A panel that is not selected has only its
// records brought up to date, with no change to the selection or the screen.
void FinishLoad(UDPSocket* sock, int p) {
    CleanPanelWindow(p);
    if (p != ConsoleState().sel_panel) return;
    // Selects the last and so topmost window. An empty layout gives -1, no selection.
    ConsoleState().sel_window = Records().panels[p].window_count - 1;
    if (ConsoleState().kvm_osd_mode != 0 && ConsoleState().ui_mode == 1) {
        SetPreview(sock);
        ConsoleState().update_ui = 1;
    }
}

// The number starts at the seventh character, after the notice's six-character head.
int NoticeWallId(const std::string& text) { return Num(text.size() > 6 ? text.substr(6) : std::string()); }

bool SelectedPanelIs(int uuid) {
    return ConsoleState().sel_panel >= 0 && ConsoleState().sel_panel < KVM_MAX_PANELS && Records().panels[ConsoleState().sel_panel].uuid == uuid;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers of the console thread.

void OnPanelNotice(UDPSocket* sock, const Datagram& d) {
    // The notice carries just the wall id, so the layout is asked for anew and arrives in
    // OnGetWindowsReply. Notices for walls other than the selected one are ignored.
    int n = NoticeWallId(d.text);
    if (SelectedPanelIs(n)) GetWindows(sock, ConsoleState().sel_panel, Records().panels[ConsoleState().sel_panel].ip.get());
}

void OnSceneNotice(UDPSocket* sock, const Datagram& d) {
    int n = NoticeWallId(d.text);
    if (!SelectedPanelIs(n) || !ConsoleState().scene_on) return;
    // The names are asked for before the scene, since OnGetSceneReply accepts a scene only when
    // its name is in the panel's list.
    GetSceneNames(sock, ConsoleState().sel_panel);
    const Panel& P = Records().panels[ConsoleState().sel_panel];
    if (P.sel_scene >= 0 && P.sel_scene < KVM_MAX_SCENES) GetScene(sock, ConsoleState().sel_panel, P.scenes[P.sel_scene].name.get());
}

void OnGetSceneReply(UDPSocket* sock, const Datagram& d) {
    std::vector<std::string> items = ReplyItems(d.text);
    // Item 1 is the wall id, item 2 starts with the scene name, item 3 is not read, and the
    // windows begin at item 4.
    if (items.size() < 4) return;
    int p = UserPanelByUuid(Num(items[1]));
    if (p < 0) return;
    Panel& P = Records().panels[p];
    std::string name = Before(items[2], ',');
    bool known = false;
    for (int i = 0; i < P.scene_count && i < KVM_MAX_SCENES && !known; ++i) known = P.scenes[i].name == name;
    if (!known) return;
    // Reached only after the wall and the scene name are accepted, so a refused reply leaves the
    // present layout as it was. LoadWindowItem appends from here.
    P.window_count = 0;
    for (size_t i = 4; i < items.size(); ++i) LoadWindowItem(p, items[i], false);
    FinishLoad(sock, p);
}

void OnGetSceneNamesReply(UDPSocket*, const Datagram& d) {
    std::vector<std::string> items = ReplyItems(d.text);
    if (items.size() < 2) return;
    int p = UserPanelByUuid(Num(items[1]));
    if (p < 0) return;
    Panel& P = Records().panels[p];
    // Without a logged-in user no scene is anybody's.
    bool all = ConsoleState().sel_user == 0;
    std::string user = ConsoleState().sel_user >= 0 && ConsoleState().sel_user < Records().user_num ? Records().users[ConsoleState().sel_user].name : std::string();
    P.scene_count = 0;
    for (size_t i = 2; i < items.size() && P.scene_count < KVM_MAX_SCENES; ++i) {
        const std::string& it = items[i];
        size_t comma = it.find(',');
        // An item without a comma serves as both name and title: substr with npos as its length
        // takes the whole text.
        std::string name = it.substr(0, comma);
        std::string title = comma == std::string::npos ? it : it.substr(comma + 1);
        // NewSceneName puts this mark at the front and the user's name at the end. The two tests
        // here depend on that form, so a change to it must be made in both places.
        if (!Contains(name, "KVM_")) continue;
        if (!all && (ConsoleState().sel_user < 0 || !Contains(name, user.c_str()))) continue;
        P.scenes[P.scene_count].name = name;
        P.scenes[P.scene_count].title = title;
        ++P.scene_count;
        printf("get new scene Name %s\n", title.c_str());
    }
    printf("panel %d sel %d scene_on %d\n", p, ConsoleState().sel_panel.load(), ConsoleState().scene_on.load());
    if (p == ConsoleState().sel_panel && ConsoleState().scene_on && ConsoleState().ui_mode == 1) ConsoleState().update_ui = 1;
}

void OnGetWindowsReply(UDPSocket* sock, const Datagram& d) {
    std::vector<std::string> items = ReplyItems(d.text);
    if (items.size() < 2) return;
    int uuid = Num(items[1]);
    // Answers the request GetWindows sends for p = 100. It concerns one cell of the local grid,
    // found by the sender's address, and not a wall from the user's list.
    if (uuid == 100) {
        for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
            for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) {
                if (Records().local_kvm.ip[r][c] != d.from) continue;
                // A first window item without a source name counts as no window.
                std::string src = items.size() == 2 ? std::string() : Before(items[2], ',');
                Records().local_kvm.target[r][c] = src.empty() ? std::string("0.0.0.0") : src;
                return;
            }
        return;
    }
    int p = UserPanelByUuid(uuid);
    if (p < 0) return;
    Panel& P = Records().panels[p];
    // Without a wall size the reply is dropped and the windows loaded before remain.
    if (P.width == 0 || P.height == 0) return;
    // Clears the whole array, so slots beyond the new window count hold no old multi index either.
    for (int& m : P.window_multi) m = -1;
    P.window_count = 0;
    for (size_t i = 2; i < items.size(); ++i) LoadWindowItem(p, items[i], true);
    FinishLoad(sock, p);
}

void OnRefresh(UDPSocket*, const Datagram& d) {
    std::vector<std::string> f = Split(d.text.size() > 8 ? d.text.substr(8) : std::string(), ",");
    for (int r = 0; r < Records().local_kvm.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < Records().local_kvm.columns && c < KVM_GRID_COLS; ++c) {
            // The targets come row by row. With 3 columns, row 1 and column 2 read field 5. Cells
            // past the end of a short list keep their target.
            size_t k = static_cast<size_t>(r * Records().local_kvm.columns + c);
            if (f.size() > k) Records().local_kvm.target[r][c] = f[k];
        }
    int r = Records().local_kvm.pos_y, c = Records().local_kvm.pos_x;
    if (r < 0 || r >= KVM_GRID_ROWS || c < 0 || c >= KVM_GRID_COLS) return;
    // The flag is renewed just for the console's own cell, from the source whose id equals its
    // target. Without a match it keeps its old value.
    std::string own = Records().local_kvm.target[r][c].get();
    for (int i = 0; i < Records().in_signal_num && i < KVM_MAX_SIGNALS; ++i) {
        if (Records().in_signals[i].id != own) continue;
        Records().local_kvm.cell_ast[r][c] = Records().in_signals[i].is_ast;
        printf("--- signal %d AST ---\n", Records().in_signals[i].is_ast ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------
// Operations of the panel page.

void ClearPanel(UDPSocket* sock, int p) {
    if (!PanelIndexOk(p)) return;
    Panel& P = Records().panels[p];
    // Emptied before the requests and the preview, so SetPreview finds the panel without windows.
    // Both requests name the wall with nothing after it, meaning no windows and no sound source.
    P.window_count = 0;
    SendPelox(sock, CONTROL_GROUP, Cut(Format("{SetWindows;%d}", P.uuid), 100));
    SendPelox(sock, CONTROL_GROUP, Cut(Format("{SetAudios;%d}", P.uuid), 100));
    ConsoleState().clear_flg = 1;
    SetPreview(sock);
    ConsoleState().update_ui = 1;
}

std::string NewSceneName() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::string user = ConsoleState().sel_user >= 0 && ConsoleState().sel_user < Records().user_num ? Records().users[ConsoleState().sel_user].name : std::string();
    // Seconds and microseconds tell apart scenes saved one after another by the same console and
    // user.
    return Cut(Format("KVM_%s%ld%ld_%s", ConsoleState().local_ip.get().c_str(), static_cast<long>(tv.tv_sec),
                      static_cast<long>(tv.tv_usec), user.c_str()),
               100);
}

void DeleteAllScenes(UDPSocket* sock, int p) {
    if (!PanelIndexOk(p)) return;
    Panel& P = Records().panels[p];
    if (P.scene_count == 0) return;
    std::string names;
    // Joins the names with commas so that a single request deletes them together. The running text
    // is held to 2047 characters, well within the limit DeleteScene applies.
    for (int i = 0; i < P.scene_count && i < KVM_MAX_SCENES; ++i)
        names = Cut(i == 0 ? P.scenes[i].name.get() : names + "," + P.scenes[i].name.get(), 2048);
    DeleteScene(sock, p, names);
    P.sel_scene = -1;
    ConsoleState().clear_flg = 2;
    ConsoleState().update_ui = 1;
}

}  // namespace kvm

using kvm::Cut;
using kvm::Format;

// ---------------------------------------------------------------------------
// Requests to the walls' output nodes.

void SetWindows(UDPSocket* sock, int p) {
    if (!kvm::PanelIndexOk(p)) return;
    CleanPanelWindow(p);
    Panel& P = Records().panels[p];
    // Taken after CleanPanelWindow, so sources and streams belong to the windows as that call left
    // them. The loop below indexes src by window and needs the count unchanged.
    std::vector<int> src = kvm::WindowSources(P);
    kvm::ClassifyStreams(P);

    std::string me = ConsoleState().local_ip.get();
    // Two texts grow side by side: layout, with names, urls and multi tags for the output nodes,
    // and service, with just the device part of the id and the rectangle for the extender service.
    std::string layout = Format("{SetWindows;%d", P.uuid);
    std::string service = Format("SetWindows;%d", P.uuid);
    // Numbers the multi-window blocks in steps of 16, so counter / 16 is the block number that
    // ends the tag.
    int counter = 0;
    for (int w = 0; w < P.window_count; ++w) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        const hiRECT_S& r = P.window_rect[w];
        int x = r.s32X, y = r.s32Y, ww = static_cast<int>(r.u32Width), hh = static_cast<int>(r.u32Height);
        long sec = static_cast<long>(tv.tv_sec), usec = static_cast<long>(tv.tv_usec);
        // A window whose source is unknown is left out of both texts. A placeholder window goes
        // into the layout alone, with a fixed url.
        if (src[w] == -1) continue;
        if (src[w] == -2) {
            layout += Format(";10.10.10.10-0,udp://224.168.10.10:30000,%d,%d,%d,%d,%d_%s%ld%ld%d", x, y, ww, hh,
                             P.window_multi[w], me.c_str(), sec, usec, counter / 16);
            continue;
        }
        const InSignal& s = Records().in_signals[src[w]];
        std::string head = kvm::Before(s.id, '-');
        service += Format(";%s,%d,%d,%d,%d", head.c_str(), x, y, ww, hh);
        const std::string& url = kvm::ChosenUrl(P, w, s);
        bool rtsp = url.compare(0, 4, "rtsp") == 0;
        if (P.window_multi[w] == -1) {
            // An rtsp camera is named by the part of its id before the dash plus "-IPC". Other
            // single windows carry the full id.
            std::string name = rtsp && kvm::Contains(s.id, "IPC") ? head + "-IPC" : s.id;
            layout += Format(";%s,%s,%d,%d,%d,%d", name.c_str(), url.c_str(), x, y, ww, hh);
        } else {
            std::string name = rtsp ? head : s.id;
            layout += Format(";%s,%s,%d,%d,%d,%d,%d_%s%ld%ld%d", name.c_str(), url.c_str(), x, y, ww, hh,
                             P.window_multi[w], me.c_str(), sec, usec, counter / 16);
            // Counts cells within a block, then jumps to the next multiple of 16. For a 2x2 block
            // the counter runs 0, 1, 2, 3; at 3 the test 4 < 4 fails and (3 + 17) & ~15 gives 16,
            // so the next block has number 1. A block of 16 cells reaches 16 by the plain
            // increment.
            if (((counter + 1) & 15) < kvm::MultiCells(P.window_multi[w]))
                ++counter;
            else
                counter = (counter + 17) & ~15;
        }
        layout = Cut(layout, 4096);
        service = Cut(service, 4096);
    }
    kvm::SendPelox(sock, CONTROL_GROUP, Cut(layout + "}", 4096));

    std::string sound = Format("{SetAudios;%d}", P.uuid);
    if (P.window_count > 0) {
        int top = P.window_count - 1;
        // Sound follows the topmost window, and only if it is a single window with a known source.
        // Otherwise the request goes out without a source. It names the main url whichever stream
        // the picture uses.
        if (P.window_multi[top] == -1 && src[top] >= 0)
            sound = Cut(Format("{SetAudios;%d;0|%s}", P.uuid, Records().in_signals[src[top]].url.c_str()), 512);
    }
    kvm::SendPelox(sock, CONTROL_GROUP, sound);

    if (Extender().gEnableSdvoe && !Extender().ast_server_ip.empty() && Extender().ast_server_ip != "0.0.0.0")
        kvm::SendToExtenderService(sock, Cut(service, 4096));
    ConsoleState().update_ui = 1;
}

void SetPanelAudio(UDPSocket* sock, int p, int w) {
    if (!kvm::PanelIndexOk(p) || w < 0 || w >= KVM_MAX_WINDOWS) return;
    const Panel& P = Records().panels[p];
    int s = kvm::SignalById(P.window_source[w].get());
    // Placeholder and unknown windows have no source record to take a url from, so the sound stays
    // as it is.
    if (s < 0) return;
    kvm::SendPelox(sock, CONTROL_GROUP, Cut(Format("{SetAudios;%d;0|%s}", P.uuid, Records().in_signals[s].url.c_str()), 512));
}

// For p = 100 the request goes to the given ip. For a wall the ip argument is not used and the
// panel's own address is taken.
void GetWindows(UDPSocket* sock, int p, const std::string& ip) {
    std::string me = ConsoleState().local_ip.get();
    if (p == 100) {
        kvm::SendPelox(sock, ip, Cut(Format("{GetWindows;100;%s,41237}", me.c_str()), 50));
        return;
    }
    if (!kvm::PanelIndexOk(p) || Records().panels[p].ip.unset()) return;
    // With the longest dotted IPv4 address the text is 35 characters plus the wall id, which fits
    // the 49 that Cut leaves.
    std::string text = Cut(Format("{GetWindows;%d;%s,41237}", Records().panels[p].uuid, me.c_str()), 50);
    kvm::SendPelox(sock, Records().panels[p].ip.get(), text);
    if (Extender().gEnableSdvoe) kvm::SendToExtenderService(sock, text);
}

void GetSceneNames(UDPSocket* sock, int p) {
    if (!kvm::PanelIndexOk(p) || Records().panels[p].ip.unset()) return;
    std::string me = ConsoleState().local_ip.get();
    kvm::SendPelox(sock, Records().panels[p].ip.get(), Cut(Format("{GetSceneNames;%d;%s,41237}", Records().panels[p].uuid, me.c_str()), 100));
    // The service is also told the user name. The wall is not, and OnGetSceneNamesReply does the
    // selection by user on its reply.
    if (Extender().gEnableSdvoe)
        kvm::SendToExtenderService(sock, Cut(Format("{GetSceneNames;%d;%s,%s,41237}", Records().panels[p].uuid,
                                                    ConsoleState().user_name.get().c_str(), me.c_str()),
                                             100));
}

void GetScene(UDPSocket* sock, int p, const std::string& name) {
    if (!kvm::PanelIndexOk(p) || Records().panels[p].ip.unset()) return;
    kvm::SendPelox(sock, Records().panels[p].ip.get(),
                   Cut(Format("{GetScene;%d;%s;%s,41237}", Records().panels[p].uuid, name.c_str(), ConsoleState().local_ip.get().c_str()), 100));
}

// Requests that change a wall go to the control group and carry the wall id to say which one is
// meant, while queries go to the panel's own address. The console's scene list is not touched
// here.
void SaveScene(UDPSocket* sock, int p, const std::string& name, const std::string& title) {
    if (!kvm::PanelIndexOk(p)) return;
    kvm::SendPelox(sock, CONTROL_GROUP,
                   Cut(Format("{SaveScene;%d;%s,%s}", Records().panels[p].uuid, name.c_str(), title.c_str()), 100));
}

// Takes one name or several joined by commas. The limit is far above that of the other scene
// requests because DeleteAllScenes passes its whole list.
void DeleteScene(UDPSocket* sock, int p, const std::string& names) {
    if (!kvm::PanelIndexOk(p)) return;
    kvm::SendPelox(sock, CONTROL_GROUP, Cut(Format("{DeleteScene;%d;%s}", Records().panels[p].uuid, names.c_str()), 4096));
}

void CallScene(UDPSocket* sock, int p, const std::string& name) {
    if (!kvm::PanelIndexOk(p)) return;
    kvm::SendPelox(sock, CONTROL_GROUP, Cut(Format("{CallScene;%d;%s}", Records().panels[p].uuid, name.c_str()), 100));
}
