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

namespace hidsender {

outInf outInfo_;
currentCtl currentInfo;
HotKeyTable hotkeyinfo_;

namespace {

// A coordinate field: decimal digits only, at most 19 characters; any other
// text counts as out of the grid.
uint32_t Coordinate(const std::string& field) {
    if (field.empty() || field.size() > 19)
        return kMaxGrid + 1;
    const int v = str2int(field);
    return v < 0 ? kMaxGrid + 1 : static_cast<uint32_t>(v);
}

bool PrintableName(const std::string& name) {
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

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
    if (n.size() >= kNameSize || !PrintableName(n)) {
        printf("name of entry %s refused\n", e.c_str());
        n.clear();  // counts as an entry without a name
    }
    memcpy(name, n.c_str(), n.size() + 1);
    if (c3 != std::string::npos) {
        const int port = str2int(e.substr(c3 + 1));
        inputPort = port > 0 && port <= 65535 ? port : 80;
        printf("get input port %d\n", inputPort);
    } else {
        inputPort = 80;
    }
    return 1;
}

namespace {

// createMap with the outcome apart from the key (key 0 is column 0, row 0).
uint32_t AddEntry(const char* entry, bool is_output, uint32_t out_key, bool* added) {
    *added = false;
    if (!entry || !*entry) {
        printf("ipmap error\n");
        return 0;
    }
    uint32_t x = 0, y = 0;
    char name[kNameSize] = {};
    spltLocationIp(entry, &x, &y, name);
    if (is_output) {
        if (!name[0]) {
            printf("no output ip\n");
            return 0;
        }
        if (x > kMaxGrid) {
            printf("xOut location over\n");
            return 0;
        }
        if (y > kMaxGrid) {
            printf("yOut location over\n");
            return 0;
        }
        OutInfo o;
        o.flag = 0;
        o.single_screen = 0;
        o.in_cols = 0;
        o.in_rows = 0;
        memcpy(o.ip, name, sizeof o.ip);
        printf("1\n");
        const uint32_t key = GridKey(x, y);
        outInfo_.outputs.emplace(key, o);
        printf("out:x:%d,y:%d,outkey:0x%x->ip:%s\n", x, y, key, name);
        outInfo_.out_cols = std::max(outInfo_.out_cols, x + 1);
        outInfo_.out_rows = std::max(outInfo_.out_rows, y + 1);
        *added = true;
        return key;
    }
    if (x > kMaxGrid) {
        printf("xIn location over\n");
        return 0;
    }
    if (y > kMaxGrid) {
        printf("yIn location over\n");
        return 0;
    }
    printf("get osd data x:%d y:%d ip:%s\n", x, y, name);
    auto it = outInfo_.outputs.find(out_key);
    if (it == outInfo_.outputs.end()) {
        printf("no output 0x%x for input %s\n", out_key, name);
        return 0;
    }
    OutInfo& o = it->second;
    printf("outkey-->0x%x(%d,%d)-->inx:%d,iny:%d\n", out_key, o.in_cols, o.in_rows, x, y);
    o.in_cols = std::max(o.in_cols, x + 1);
    o.in_rows = std::max(o.in_rows, y + 1);
    InInfo in;
    memcpy(in.ip, name, sizeof in.ip);
    o.inputs.emplace(GridKey(x, y), in);
    printf("in:xmax:%d,ymax:%d,ip:%s\n", o.in_cols, o.in_rows, name);
    *added = true;
    return out_key;
}

}  // namespace

uint32_t createMap(const char* entry, bool is_output, uint32_t out_key) {
    bool added;
    return AddEntry(entry, is_output, out_key, &added);
}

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
    PlaceholderInput(key);
    return 1;
}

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

int osdIpMapSet(const char* text, const char* mode, uint32_t* out_key) {
    std::vector<std::string> pieces;
    SplitString(text ? text : "", pieces, "#");
    if (mode && strncmp(mode, "out", 3) == 0) {
        outInfo_.outputs.clear();
        outInfo_.out_cols = 0;
        outInfo_.out_rows = 0;
        for (const std::string& p : pieces) {
            uint32_t x, y;
            char name[kNameSize] = {};
            spltLocationIp(p.c_str(), &x, &y, name);
            printf("x:%d,y:%d-->ip:%s\n", x, y, name);
            if (!name[0]) {
                printf("output ip NULL\n");
                return 0;
            }
            auto it = outInfo_.outputs.find(GridKey(x, y));
            if (it == outInfo_.outputs.end()) {
                printf("%s no key in map\n", name);
                bool added;
                const uint32_t key = AddEntry(p.c_str(), true, 0, &added);
                if (added)
                    PlaceholderInput(key);
            } else if (strncmp(it->second.ip, name, strlen(name)) != 0) {
                memcpy(it->second.ip, name, sizeof it->second.ip);
            } else {
                printf("key in map and ip same\n");
            }
        }
    } else if (mode && strncmp(mode, "in", 2) == 0) {
        if (pieces.empty()) {
            printf("input list without output\n");
            return 0;
        }
        const std::string& first = pieces[0];
        for (auto& [key, o] : outInfo_.outputs) {
            if (strncmp(o.ip, first.c_str(), first.size()) != 0) {
                printf("out ip not in map\n");
                continue;
            }
            o.inputs.clear();
            o.in_cols = 0;
            o.in_rows = 0;
            if (out_key)
                *out_key = key;
            for (size_t i = 1; i < pieces.size(); ++i) {
                uint32_t x, y;
                char name[kNameSize] = {};
                spltLocationIp(pieces[i].c_str(), &x, &y, name);
                printf("inkey-->0x%x\n", GridKey(x, y));
                createMap(pieces[i].c_str(), false, key);
            }
            break;
        }
    } else {
        printf("set osdIpMap error\n");
        return 0;
    }
    MapToSv();
    return 1;
}

int MapToSv() {
    auto cfg = Config();
    int n = 0;
    for (const auto& [key, o] : outInfo_.outputs) {
        std::string text = std::to_string(key >> 16) + "," + std::to_string(key & 0xFFFF) + "," + o.ip;
        for (const auto& [ik, in] : o.inputs)
            text += "#" + std::to_string(ik >> 16) + "," + std::to_string(ik & 0xFFFF) + "," + in.ip;
        if (SoftwareConfig::kOutIpmap0 + n >= SoftwareConfig::kSoftWareConfigIDMax)
            break;
        cfg->SetConfig(SoftwareConfig::kOutIpmap0 + n, text);
        ++n;
    }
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
    printf("name:%s ip:%s\n", name, ip);
    return 1;
}

int getOsdOutIp(const char* text, char* ip) {
    printf("get osd outIp:%s\n", text);
    const char* hash = strchr(text, '#');
    const size_t n = hash ? static_cast<size_t>(hash - text) : strlen(text);
    const size_t m = n < kNameSize - 1 ? n : kNameSize - 1;
    memcpy(ip, text, m);
    ip[m] = 0;
    return 1;
}

void CopyOutput(const OutInfo& o, uint32_t key) {
    currentInfo.flag = o.flag;
    currentInfo.in_cols = o.in_cols;
    currentInfo.in_rows = o.in_rows;
    memcpy(currentInfo.out_name, o.ip, sizeof currentInfo.out_name);
    currentInfo.inputs = o.inputs;
    currentInfo.out_x = key >> 16;
    currentInfo.out_y = key & 0xFFFF;
}

int getCurrentInfo(const uint32_t* key, const char* name) {
    if (!key) {
        const std::string want = name ? name : "";
        for (const auto& [k, o] : outInfo_.outputs) {
            if (strncmp(o.ip, want.c_str(), want.size()) != 0) {
                printf("not find outIp:%s in map\n", want.c_str());
                continue;
            }
            CopyOutput(o, k);
            currentInfo.single_screen = o.single_screen;
            currentInfo.mouse_x = 0;
            currentInfo.mouse_y = 0;
            char ip[kNameSize] = {};
            GetIpFromName(o.ip, ip);
            memcpy(curOutIp, ip, sizeof ip);
            if (o.in_cols == 1 && o.in_rows == 1) {
                printf("this is a singal screen\n");
                currentInfo.single_screen = 1;
            } else {
                printf("this is multi_screen-->%dx%d\n", o.in_cols, o.in_rows);
                currentInfo.single_screen = 0;
            }
            currentInfo.in_x = 0;
            currentInfo.in_y = 0;
            return 1;
        }
        return 0;
    }
    printf("get outkey:0x%x\n", *key);
    auto it = outInfo_.outputs.find(*key);
    printf("find\n");
    if (it == outInfo_.outputs.end()) {
        printf("the mouse in the output boundary\n");
        return 0;
    }
    const OutInfo& o = it->second;
    const uint32_t nx = *key >> 16, ny = *key & 0xFFFF;
    const uint32_t cx = currentInfo.out_x, cy = currentInfo.out_y;
    const bool single = o.in_cols == 1 && o.in_rows == 1;
    uint32_t in_x = currentInfo.in_x, in_y = currentInfo.in_y;
    if (nx == cx && ny < cy) {
        currentInfo.mouse_y = YDOWN;
        in_y = o.in_rows ? o.in_rows - 1 : 0;
    } else if (nx == cx && ny > cy) {
        currentInfo.mouse_y = 0;
        in_y = 0;
    } else if (ny == cy && nx < cx) {
        currentInfo.mouse_x = XRIGHT;
        in_x = o.in_cols ? o.in_cols - 1 : 0;
    } else if (ny == cy && nx > cx) {
        currentInfo.mouse_x = 0;
        in_x = 0;
    } else {
        printf("move out error\n");
        in_x = 0;
        in_y = 0;
    }
    if (single) {
        in_x = 0;
        in_y = 0;
    }
    CopyOutput(o, *key);
    currentInfo.single_screen = single ? 1 : 0;
    currentInfo.in_x = in_x;
    currentInfo.in_y = in_y;
    currentInfo.ms_valid = 0;
    currentInfo.ms_x = 0;
    currentInfo.ms_y = 0;
    return 1;
}

int getTouchIp(const char* command) {
    const std::string c = command ? command : "";
    const size_t amp = c.find('&');
    if (amp == std::string::npos) {
        printf("not touch local ip\n");
        return 0;
    }
    const size_t hash = c.find('#', amp + 1);
    const std::string out = c.substr(amp + 1, hash == std::string::npos ? std::string::npos : hash - amp - 1);
    if (localip.compare(0, out.size(), out) != 0 || out.size() > localip.size()) {
        printf("not touch local ip\n");
        return 0;
    }
    const std::string rest = hash == std::string::npos ? "" : c.substr(hash + 1);
    if (rest.compare(0, 4, "0,0,") != 0) {
        printf("not get 0,0 input ip\n");
        return 0;
    }
    auto in = Input();
    if (c.size() <= 48) {
        const size_t end = rest.find('#', 4);
        const std::string ip = rest.substr(4, end == std::string::npos ? std::string::npos : end - 4);
        kvmio::CopyText(in->touch_ip, sizeof in->touch_ip, ip);
        printf("get main touchIp=%s\n", in->touch_ip);
        return 1;
    }
    printf("not signal \n");
    kvmio::CopyText(in->touch_ip, sizeof in->touch_ip, "0.0.0.0");
    return 0;
}

int createHotKey(char* list, bool from_command) {
    hotkeyinfo_ = HotKeyTable();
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
        if (entry.size() >= sizeof hotkeyinfo_.entry[0] || !PrintableName(entry)) {
            printf("hot key %s refused\n", entry.c_str());
            continue;
        }
        if (hotkeyinfo_.count >= kHotKeyMax) {
            printf("hot key table full, %s left out\n", entry.c_str());
            continue;
        }
        memcpy(hotkeyinfo_.entry[hotkeyinfo_.count++], entry.c_str(), entry.size() + 1);
        if (from_command)
            store += entry + "#";
    }
    printf("sv hotkey-->%s\n", store.c_str());
    auto cfg = Config();
    cfg->SetConfig(SoftwareConfig::kHotkeymap, store);
    printf("set ok\n");
    cfg->SaveConfig();
    return 1;
}

}  // namespace hidsender
