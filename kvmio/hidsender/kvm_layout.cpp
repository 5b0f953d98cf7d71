/*
 * Turns the layout texts into the map of outputs with their inputs, tracks which output and input
 * the pointer is on, and builds the hot-key table. An entry text runs through spltLocationIp into
 * AddEntry, which puts outputs and inputs into KvmLayout().outInfo_; an output has to be in the
 * map before its inputs can be added. osdIpMapSet edits that map and ends in MapToSv, which writes
 * it back to the settings as the same kind of text. getCurrentInfo copies one output into
 * currentInfo. No function here takes StateLock(), so the caller holds it around each call.
 */
#include "kvm_layout.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "hidsender.h"
#include "inputevent.h"
#include "kvm_shared.h"
#include "outside_log.h"

namespace hidsender {

namespace {

// A coordinate field: decimal digits only, at most 19 characters; any other
// text counts as out of the grid.
uint32_t Coordinate(const std::string& field) {
    // 129 marks a bad field, and AddEntry refuses it by comparing with kMaxGrid. A number such as
    // 500 is passed on as it is and fails the same test.
    if (field.empty() || field.size() > 19)
        return kMaxGrid + 1;
    const int v = str2int(field);
    return v < 0 ? kMaxGrid + 1 : static_cast<uint32_t>(v);
}

bool PrintableName(const std::string& name) {
    // Unsigned, because a byte of 0x80 or more held in a signed char would be negative and count
    // as a control character.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Gives the output an input at 0,0. An input already at that position stays, since AddEntry uses
// emplace; the input grid becomes at least 1x1.
void PlaceholderInput(uint32_t out_key) {
    createMap("0,0,0.0.0.0", false, out_key);
}

}  // namespace

int spltLocationIp(const char* entry, uint32_t* x, uint32_t* y, char* name) {
    const std::string e = entry ? entry : "";
    const size_t c1 = e.find(',');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : e.find(',', c1 + 1);
    *x = Coordinate(e.substr(0, c1));
    *y = c1 == std::string::npos ? kMaxGrid + 1
                                 : Coordinate(e.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
    std::string n;
    size_t c3 = std::string::npos;
    if (c2 != std::string::npos) {
        c3 = e.find(',', c2 + 1);
        n = e.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    }
    // A name of 20 characters or more would leave no room for the terminator in the kNameSize
    // arrays.
    if (n.size() >= kNameSize || !PrintableName(n)) {
        kvmio::Line("name of entry %s refused", EscapeOutside(e).c_str());
        n.clear();  // counts as an entry without a name
    }
    memcpy(name, n.c_str(), n.size() + 1);
    if (c3 != std::string::npos) {
        // The port is not kept with the entry: every parse overwrites the one shared inputPort, so
        // the entry parsed last decides it. A port outside 1 .. 65535 or a missing one gives 80.
        const int port = str2int(e.substr(c3 + 1));
        Selection().inputPort = port > 0 && port <= 65535 ? port : 80;
        kvmio::Line("get input port %d", Selection().inputPort);
    } else {
        Selection().inputPort = 80;
    }
    return 1;
}

namespace {

// createMap with the outcome apart from the key (key 0 is column 0, row 0).
uint32_t AddEntry(const char* entry, bool is_output, uint32_t out_key, bool* added) {
    *added = false;
    if (!entry || !*entry) {
        kvmio::Line("ipmap error");
        return 0;
    }
    uint32_t x = 0, y = 0;
    // Zeroed, so that the copies of the full kNameSize bytes below hold no stray bytes after the
    // terminator.
    char name[kNameSize] = {};
    spltLocationIp(entry, &x, &y, name);
    if (is_output) {
        // An output is later looked up by its name and so must have one; an input entry may come
        // without.
        if (!name[0]) {
            kvmio::Line("no output ip");
            return 0;
        }
        if (x > kMaxGrid) {
            kvmio::Line("xOut location over");
            return 0;
        }
        if (y > kMaxGrid) {
            kvmio::Line("yOut location over");
            return 0;
        }
        OutInfo o;
        o.flag = 0;
        o.single_screen = 0;
        o.in_cols = 0;
        o.in_rows = 0;
        memcpy(o.ip, name, sizeof o.ip);
        kvmio::Line("1");
        const uint32_t key = GridKey(x, y);
        // emplace leaves an output already at this position as it is, with its name and inputs;
        // the call still counts as added and returns the key.
        KvmLayout().outInfo_.outputs.emplace(key, o);
        kvmio::Line("out:x:%d,y:%d,outkey:0x%x->ip:%s", x, y, key, EscapeOutside(name).c_str());
        // The size is the highest index plus one: an output at column 2, row 1 has key 0x20001 and
        // makes the wall at least 3 columns by 2 rows.
        KvmLayout().outInfo_.out_cols = std::max(KvmLayout().outInfo_.out_cols, x + 1);
        KvmLayout().outInfo_.out_rows = std::max(KvmLayout().outInfo_.out_rows, y + 1);
        *added = true;
        return key;
    }
    if (x > kMaxGrid) {
        kvmio::Line("xIn location over");
        return 0;
    }
    if (y > kMaxGrid) {
        kvmio::Line("yIn location over");
        return 0;
    }
    kvmio::Line("get osd data x:%d y:%d ip:%s", x, y, EscapeOutside(name).c_str());
    // The output must be in the map already; otherwise the input is dropped.
    auto it = KvmLayout().outInfo_.outputs.find(out_key);
    if (it == KvmLayout().outInfo_.outputs.end()) {
        kvmio::Line("no output 0x%x for input %s", out_key, EscapeOutside(name).c_str());
        return 0;
    }
    OutInfo& o = it->second;
    kvmio::Line("outkey-->0x%x(%d,%d)-->inx:%d,iny:%d", out_key, o.in_cols, o.in_rows, x, y);
    o.in_cols = std::max(o.in_cols, x + 1);
    o.in_rows = std::max(o.in_rows, y + 1);
    InInfo in;
    memcpy(in.ip, name, sizeof in.ip);
    // As with outputs, the first input at a position wins and a later duplicate is ignored.
    o.inputs.emplace(GridKey(x, y), in);
    kvmio::Line("in:xmax:%d,ymax:%d,ip:%s", o.in_cols, o.in_rows, EscapeOutside(name).c_str());
    *added = true;
    return out_key;
}

}  // namespace

// The result 0 means either a refused entry or the output at 0,0. Code that has to tell them apart
// calls AddEntry and looks at added.
uint32_t createMap(const char* entry, bool is_output, uint32_t out_key) {
    bool added;
    return AddEntry(entry, is_output, out_key, &added);
}

// Reads one map, "output#input#input...". The first piece gives the key under which the others are
// added; if it is refused, its inputs are skipped too. The result is 1 in each case.
int CreatOutIpMap(const char* text) {
    std::vector<std::string> pieces;
    SplitString(text ? text : "", pieces, "#");
    if (pieces.empty())
        return 1;
    char buf[64];
    kvmio::CopyText(buf, sizeof buf, pieces[0]);
    bool added;
    const uint32_t key = AddEntry(buf, true, 0, &added);
    if (!added)
        return 1;
    for (size_t i = 1; i < pieces.size(); ++i) {
        kvmio::CopyText(buf, sizeof buf, pieces[i]);
        createMap(buf, false, key);
    }
    // Comes after the listed inputs, so that an input given for 0,0 takes the place first.
    PlaceholderInput(key);
    return 1;
}

// Reads several maps joined by '&', each in the form CreatOutIpMap takes. A map whose output is
// refused is skipped with its inputs and the next one is still read. No placeholder input is added
// here.
int CreateInMap(const char* text) {
    std::vector<std::string> maps;
    SplitString(text ? text : "", maps, "&");
    for (const std::string& m : maps) {
        std::vector<std::string> pieces;
        SplitString(m, pieces, "#");
        if (pieces.empty())
            continue;
        bool added;
        const uint32_t key = AddEntry(pieces[0].c_str(), true, 0, &added);
        if (!added)
            continue;
        for (size_t i = 1; i < pieces.size(); ++i)
            createMap(pieces[i].c_str(), false, key);
    }
    return 1;
}

// Mode "out" replaces all outputs by the pieces; mode "in" takes an output's name first and
// replaces the inputs of that output by the remaining pieces. A call that returns 0 ends before
// MapToSv and stores nothing.
int osdIpMapSet(const char* text, const char* mode, uint32_t* out_key) {
    std::vector<std::string> pieces;
    SplitString(text ? text : "", pieces, "#");
    if (mode && strncmp(mode, "out", 3) == 0) {
        // The inputs are part of each output and go with it, so every output added below starts
        // with just the placeholder input.
        KvmLayout().outInfo_.outputs.clear();
        KvmLayout().outInfo_.out_cols = 0;
        KvmLayout().outInfo_.out_rows = 0;
        for (const std::string& p : pieces) {
            uint32_t x, y;
            char name[kNameSize] = {};
            spltLocationIp(p.c_str(), &x, &y, name);
            kvmio::Line("x:%d,y:%d-->ip:%s", x, y, EscapeOutside(name).c_str());
            if (!name[0]) {
                kvmio::Line("output ip NULL");
                return 0;
            }
            auto it = KvmLayout().outInfo_.outputs.find(GridKey(x, y));
            if (it == KvmLayout().outInfo_.outputs.end()) {
                kvmio::Line("%s no key in map", EscapeOutside(name).c_str());
                bool added;
                const uint32_t key = AddEntry(p.c_str(), true, 0, &added);
                if (added)
                    PlaceholderInput(key);
            } else if (strncmp(it->second.ip, name, strlen(name)) != 0) {
                memcpy(it->second.ip, name, sizeof it->second.ip);
            } else {
                kvmio::Line("key in map and ip same");
            }
        }
    } else if (mode && strncmp(mode, "in", 2) == 0) {
        if (pieces.empty()) {
            kvmio::Line("input list without output");
            return 0;
        }
        const std::string& first = pieces[0];
        // Runs in key order, column by column and by row within a column, and stops at the first
        // output whose name begins with the first piece.
        for (auto& [key, o] : KvmLayout().outInfo_.outputs) {
            if (strncmp(o.ip, first.c_str(), first.size()) != 0) {
                kvmio::Line("out ip not in map");
                continue;
            }
            // The input grid is reset with the inputs; createMap only ever enlarges it, so a
            // smaller new grid would otherwise keep the old size.
            o.inputs.clear();
            o.in_cols = 0;
            o.in_rows = 0;
            if (out_key)
                *out_key = key;
            for (size_t i = 1; i < pieces.size(); ++i) {
                uint32_t x, y;
                char name[kNameSize] = {};
                spltLocationIp(pieces[i].c_str(), &x, &y, name);
                kvmio::Line("inkey-->0x%x", GridKey(x, y));
                createMap(pieces[i].c_str(), false, key);
            }
            break;
        }
    } else {
        kvmio::Line("set osdIpMap error");
        return 0;
    }
    MapToSv();
    return 1;
}

// Stores each output as "x,y,name#x,y,name...", from kOutIpmap0 upwards without gaps.
// SoftwareConfig::Text needs that: beyond its fixed keys it stops at the first empty map.
int MapToSv() {
    auto cfg = Config();
    int n = 0;
    for (const auto& [key, o] : KvmLayout().outInfo_.outputs) {
        std::string text = std::to_string(key >> 16) + "," + std::to_string(key & 0xFFFF) + "," + o.ip;
        for (const auto& [ik, in] : o.inputs)
            text += "#" + std::to_string(ik >> 16) + "," + std::to_string(ik & 0xFFFF) + "," + in.ip;
        if (SoftwareConfig::kOutIpmap0 + n >= SoftwareConfig::kSoftWareConfigIDMax)
            break;
        cfg->SetConfig(SoftwareConfig::kOutIpmap0 + n, text);
        ++n;
    }
    // Empties the maps left from a longer layout. With 5 stored and 3 now, ids 7 to 9 were written
    // above and ids 10 and 11 are cleared here.
    const int stored = cfg->StoredMapCount();
    for (int i = n; i < stored && SoftwareConfig::kOutIpmap0 + i < SoftwareConfig::kSoftWareConfigIDMax; ++i)
        cfg->SetConfig(SoftwareConfig::kOutIpmap0 + i, "clear");
    cfg->SetConfig(SoftwareConfig::kOutNum, n);
    cfg->SetStoredMapCount(n);
    cfg->SaveConfig();
    return 1;
}

int GetIpFromName(const char* name, char* ip) {
    const char* dash = strchr(name, '-');
    const size_t n = dash ? static_cast<size_t>(dash - name) : strlen(name);
    const size_t m = n < kNameSize - 1 ? n : kNameSize - 1;
    memcpy(ip, name, m);
    ip[m] = 0;
    kvmio::Line("name:%s ip:%s", EscapeOutside(name).c_str(), EscapeOutside(ip).c_str());
    return 1;
}

int getOsdOutIp(const char* text, char* ip) {
    kvmio::Line("get osd outIp:%s", EscapeOutside(text).c_str());
    // The text up to the first '#' is the output part; it is cut to 19 characters like the names
    // in the map.
    const char* hash = strchr(text, '#');
    const size_t n = hash ? static_cast<size_t>(hash - text) : strlen(text);
    const size_t m = n < kNameSize - 1 ? n : kNameSize - 1;
    memcpy(ip, text, m);
    ip[m] = 0;
    return 1;
}

// The inputs are copied, so later changes to the output's map do not reach currentInfo until it is
// copied again. The pointer, the driven input and single_screen are left for the caller to set.
void CopyOutput(const OutInfo& o, uint32_t key) {
    KvmLayout().currentInfo.flag = o.flag;
    KvmLayout().currentInfo.in_cols = o.in_cols;
    KvmLayout().currentInfo.in_rows = o.in_rows;
    memcpy(KvmLayout().currentInfo.out_name, o.ip, sizeof KvmLayout().currentInfo.out_name);
    KvmLayout().currentInfo.inputs = o.inputs;
    KvmLayout().currentInfo.out_x = key >> 16;
    KvmLayout().currentInfo.out_y = key & 0xFFFF;
}

// Without a key, selects the first output whose name begins with the given one and starts at its
// input 0,0. With a key, moves from the current output to the one at that position and picks the
// input on the side where the pointer enters. Returns 0 and leaves currentInfo unchanged when
// there is no such output.
int getCurrentInfo(const uint32_t* key, const char* name) {
    if (!key) {
        // A null or empty name compares zero characters and so selects the first output in the
        // map.
        const std::string want = name ? name : "";
        for (const auto& [k, o] : KvmLayout().outInfo_.outputs) {
            if (strncmp(o.ip, want.c_str(), want.size()) != 0) {
                kvmio::Line("not find outIp:%s in map", EscapeOutside(want).c_str());
                continue;
            }
            CopyOutput(o, k);
            KvmLayout().currentInfo.single_screen = o.single_screen;
            KvmLayout().currentInfo.mouse_x = 0;
            KvmLayout().currentInfo.mouse_y = 0;
            char ip[kNameSize] = {};
            GetIpFromName(o.ip, ip);
            memcpy(Selection().curOutIp, ip, sizeof ip);
            if (o.in_cols == 1 && o.in_rows == 1) {
                kvmio::Line("this is a singal screen");
                KvmLayout().currentInfo.single_screen = 1;
            } else {
                kvmio::Line("this is multi_screen-->%dx%d", o.in_cols, o.in_rows);
                KvmLayout().currentInfo.single_screen = 0;
            }
            KvmLayout().currentInfo.in_x = 0;
            KvmLayout().currentInfo.in_y = 0;
            return 1;
        }
        return 0;
    }
    kvmio::Line("get outkey:0x%x", *key);
    auto it = KvmLayout().outInfo_.outputs.find(*key);
    kvmio::Line("find");
    if (it == KvmLayout().outInfo_.outputs.end()) {
        kvmio::Line("the mouse in the output boundary");
        return 0;
    }
    const OutInfo& o = it->second;
    const uint32_t nx = *key >> 16, ny = *key & 0xFFFF;
    // The old position is taken before CopyOutput overwrites it; the comparison below gives the
    // direction of the move.
    const uint32_t cx = KvmLayout().currentInfo.out_x, cy = KvmLayout().currentInfo.out_y;
    const bool single = o.in_cols == 1 && o.in_rows == 1;
    uint32_t in_x = KvmLayout().currentInfo.in_x, in_y = KvmLayout().currentInfo.in_y;
    // The pointer enters on the side facing the output it left. Going from output 1,0 to 0,0 is a
    // move left: mouse_x becomes XRIGHT and, with 2 input columns, in_x becomes 1. The index on
    // the other axis is kept.
    if (nx == cx && ny < cy) {
        KvmLayout().currentInfo.mouse_y = Selection().YDOWN;
        // An output without inputs has 0 rows, and 0 - 1 would wrap round to a huge unsigned
        // index.
        in_y = o.in_rows ? o.in_rows - 1 : 0;
    } else if (nx == cx && ny > cy) {
        KvmLayout().currentInfo.mouse_y = 0;
        in_y = 0;
    } else if (ny == cy && nx < cx) {
        KvmLayout().currentInfo.mouse_x = Selection().XRIGHT;
        in_x = o.in_cols ? o.in_cols - 1 : 0;
    } else if (ny == cy && nx > cx) {
        KvmLayout().currentInfo.mouse_x = 0;
        in_x = 0;
    } else {
        // Reached for a diagonal move or for the current position itself: the input falls back to
        // 0,0 and mouse_x and mouse_y stay as they were.
        kvmio::Line("move out error");
        in_x = 0;
        in_y = 0;
    }
    if (single) {
        in_x = 0;
        in_y = 0;
    }
    CopyOutput(o, *key);
    KvmLayout().currentInfo.single_screen = single ? 1 : 0;
    KvmLayout().currentInfo.in_x = in_x;
    KvmLayout().currentInfo.in_y = in_y;
    KvmLayout().currentInfo.ms_valid = 0;
    KvmLayout().currentInfo.ms_x = 0;
    KvmLayout().currentInfo.ms_y = 0;
    return 1;
}

int getTouchIp(const char* command) {
    const std::string c = command ? command : "";
    const size_t amp = c.find('&');
    if (amp == std::string::npos) {
        kvmio::Line("not touch local ip");
        return 0;
    }
    const size_t hash = c.find('#', amp + 1);
    const std::string out = c.substr(amp + 1, hash == std::string::npos ? std::string::npos : hash - amp - 1);
    if (Console().localip.compare(0, out.size(), out) != 0 || out.size() > Console().localip.size()) {
        kvmio::Line("not touch local ip");
        return 0;
    }
    const std::string rest = hash == std::string::npos ? "" : c.substr(hash + 1);
    if (rest.compare(0, 4, "0,0,") != 0) {
        kvmio::Line("not get 0,0 input ip");
        return 0;
    }
    auto in = Input();
    if (c.size() <= 48) {
        const size_t end = rest.find('#', 4);
        const std::string ip = rest.substr(4, end == std::string::npos ? std::string::npos : end - 4);
        kvmio::CopyText(in->touch_ip, sizeof in->touch_ip, ip);
        kvmio::Line("get main touchIp=%s", EscapeOutside(in->touch_ip).c_str());
        return 1;
    }
    kvmio::Line("not signal ");
    kvmio::CopyText(in->touch_ip, sizeof in->touch_ip, "0.0.0.0");
    return 0;
}

// Rebuilds the table from a '#'-separated list and stores the list. A command's pieces get "LEFT"
// in front: "ctrl+1#alt+2" is stored as "LEFTCTRL+1#LEFTALT+2#". With from_command false the
// pieces are used without adding it, so stored text can be read back. The caller's buffer is
// changed to upper case.
int createHotKey(char* list, bool from_command) {
    KvmLayout().hotkeyinfo_ = HotKeyTable();
    for (char* p = list; p && *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    std::vector<std::string> pieces;
    SplitString(list ? list : "", pieces, "#");
    std::string store = from_command ? "" : (list ? list : "");
    for (const std::string& p : pieces) {
        // An empty piece ("a##b") would give the entry "LEFT" (or an empty
        // one), which as a prefix matches every combination of a modifier.
        if (p.empty())
            continue;
        const std::string entry = from_command ? "LEFT" + p : p;
        // An entry has 64 bytes with its terminator, so at most 63 characters fit, the added
        // "LEFT" included.
        if (entry.size() >= sizeof KvmLayout().hotkeyinfo_.entry[0] || !PrintableName(entry)) {
            kvmio::Line("hot key %s refused", EscapeOutside(entry).c_str());
            continue;
        }
        if (KvmLayout().hotkeyinfo_.count >= kHotKeyMax) {
            kvmio::Line("hot key table full, %s left out", EscapeOutside(entry).c_str());
            continue;
        }
        memcpy(KvmLayout().hotkeyinfo_.entry[KvmLayout().hotkeyinfo_.count++], entry.c_str(), entry.size() + 1);
        if (from_command)
            store += entry + "#";
    }
    kvmio::Line("sv hotkey-->%s", EscapeOutside(store).c_str());
    auto cfg = Config();
    cfg->SetConfig(SoftwareConfig::kHotkeymap, store);
    kvmio::Line("set ok");
    cfg->SaveConfig();
    return 1;
}

}  // namespace hidsender
