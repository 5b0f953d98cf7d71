/*
 * Keeps the current text of every setting in memory and moves it between there and the two
 * settings files. The constructor chooses the file paths, fills in the defaults and builds the
 * "key=" texts; ReadConfig then lays the stored values over them and puts defaults back where a
 * rule is broken. SetConfig changes memory only, so a change lasts beyond the run only after
 * SaveConfig or SaveNetConfig. The lock guards the values; the key texts are filled in by the
 * constructor and read without it.
 */
#include "software_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cap_log.h"
#include "common.h"
#include "global.h"
#include "settings_rules.h"

namespace capnode {

namespace {

// Boards whose loop-out switch line is on by default.
const char* const kLoopBoards[] = {"BRD-05", "BRD-06", "BRD-08", "BRD-12", "BRD-13", "BRD-18",
                                   "BRD-27", "BRD-30", "BRD-39", "BRD-42", "BRD-43"};

bool ValidId(int id) {
    return id >= 0 && id < SoftwareConfig::kConfigNum;
}

bool Exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The lines of a file read at once: LF ends a line, a CR before it is
// dropped, text after the last LF is one more line.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp)
        return lines;
    std::string text;
    if (std::fseek(fp, 0, SEEK_END) == 0) {
        long len = std::ftell(fp);
        // An empty file, or one whose length cannot be found, leaves the text empty and yields no
        // lines, the same result as a file that cannot be opened.
        if (len > 0 && std::fseek(fp, 0, SEEK_SET) == 0) {
            text.resize(static_cast<size_t>(len));
            // The second resize cuts the text to the bytes really read, so a short read leaves no
            // zero bytes at the end.
            text.resize(std::fread(&text[0], 1, text.size(), fp));
        }
    }
    std::fclose(fp);
    size_t at = 0;
    // "a=1\r\nb=2" gives "a=1" and "b=2". With a closing LF the position reaches the size and the
    // loop ends, so no empty line is added.
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf;
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }
    return lines;
}

}  // namespace

SoftwareConfig::SoftwareConfig() {
    if (Exists("/data")) {
        netfilepath_ = "/data/net.ini";
        filepath_ = "/data/venc.ini";
    } else if (mkdir("/data", 0777) == 0) {
        CAPNODE_PRT("make \"%s\" successfully\n", "/data");
        netfilepath_ = "/data/net.ini";
        filepath_ = "/data/venc.ini";
    } else {
        // Without /data the files are relative names and so lie in the working directory of the
        // process.
        CAPNODE_PRT("make \"%s\" errorly\n", "/data");
        netfilepath_ = "net.ini";
        filepath_ = "venc.ini";
    }

    values_.assign(kConfigNum, std::string());
    for (int id = 0; id < kConfigNum; ++id)
        values_[id] = SettingDefault(id);
    // Board values replace the general defaults and so must come after them; values read later
    // from the files replace both.
    if (std::strcmp(hw_info_, "BRD-27") == 0) {
        values_[kEdid] = "4";
        values_[kEdid_From] = "1";
    }
    for (const char* board : kLoopBoards)
        if (std::strcmp(hw_info_, board) == 0)
            values_[kHW_Loop_Enable] = "1";
    for (int id = 0; id < kConfigNum; ++id)
        std::snprintf(keys_[id], kKeyTextSize, "%s=", SettingKey(id));
}

SoftwareConfig::~SoftwareConfig() {
    CAPNODE_PRT("SoftwareConfig Normal Exit!\n");
}

// The caller holds the lock. The key may stand anywhere in a line, so leading blanks do no harm,
// and the value is the whole rest of the line, trailing blanks included. The "=" at the end of the
// key text keeps kEdid from matching a line of kEdid_From. An id without a line keeps the value it
// had.
void SoftwareConfig::Lookup(const std::vector<std::string>& lines, int first, int last) {
    for (int id = first; id <= last; ++id) {
        const char* key = keys_[id];
        for (const std::string& line : lines) {
            if (!line.empty() && (line[0] == ';' || line[0] == '#' || line[0] == '!'))
                continue;
            size_t at = line.find(key);
            if (at == std::string::npos)
                continue;
            std::string value = line.substr(at + std::strlen(key));
            // An empty value keeps the present one but still ends the search: after "kWebPort="
            // the port stays "80" even if a later line names another.
            if (!value.empty())
                values_[id] = value;
            break;  // the first line holding the key decides
        }
    }
}

int SoftwareConfig::ReadConfig() {
    CAPNODE_PRT("read_config:%s and %s\n", netfilepath_.c_str(), filepath_.c_str());
    // The files are read before the lock is taken, so other threads do not wait for the disk.
    std::vector<std::string> net = ReadLines(netfilepath_);
    std::vector<std::string> venc = ReadLines(filepath_);
    std::string name = ReadSthFile(kNodeNameFile, true);
    std::lock_guard<std::mutex> g(lock_);
    Lookup(net, kNetFirst, kNetLast - 1);  // the node name comes from its own file
    // ReadSthFile answers "null" for a file that cannot be opened.
    values_[kNodeName] = name;
    Lookup(venc, kVencFirst, kVencLast);
    // A stored value that breaks its key's rule (a file edited by hand, or
    // written before the rule) would bring the fault back at every start.
    for (int id = 0; id < kConfigNum; ++id)
        if (!SettingAllowed(id, values_[id])) {
            CAPNODE_PRT("stored %s\"%s\" is out of range: the default \"%s\" is used\n", keys_[id],
                        EscapeOutside(values_[id]).c_str(), SettingDefault(id));
            CAPNODE_LOG(ELOG_LVL_ERROR, "stored %s%s out of range, default %s", keys_[id], values_[id].c_str(),
                        SettingDefault(id));
            // Only memory is corrected here; the file keeps the bad value until the next save.
            values_[id] = SettingDefault(id);
        }
    return 1;
}

// The key of the RTSP password is printed with nothing after it, so the value does not reach the
// output.
void SoftwareConfig::PrintConfig() {
    std::lock_guard<std::mutex> g(lock_);
    for (int id = 0; id < kConfigNum; ++id)
        std::printf("%s%s\n", keys_[id], id == kRtspPasswd ? "" : values_[id].c_str());
    std::fflush(stdout);
}

// Empties the RTSP password in a settings text and keeps its key: "a=1\nkRtspPasswd=xyz\nb=2"
// becomes "a=1\nkRtspPasswd=\nb=2". The line break put in front lets a key on the first line match
// like the others, and the last step takes it off again. A key that does not begin its line is
// left alone.
std::string SoftwareConfig::WithoutSecrets(const std::string& text) {
    const std::string key = std::string("\n") + SettingKey(kRtspPasswd) + "=";
    std::string out = "\n" + text;
    // The erased part lies behind the key, so the position found stays valid and the search goes
    // on just after it.
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size())) {
        const size_t from = at + key.size();
        const size_t end = out.find('\n', from);
        out.erase(from, (end == std::string::npos ? out.size() : end) - from);
    }
    return out.substr(1);
}

int SoftwareConfig::Save(const std::string& path, int first, int last) {
    std::string text;
    {
        // The lock covers only the building of the text; the slow file work below runs on this
        // copy.
        std::lock_guard<std::mutex> g(lock_);
        for (int id = first; id <= last; ++id) {
            text += keys_[id];
            text += values_[id];
            text += '\n';
        }
    }
    // Written beside the file and renamed over it: a write that fails half
    // way never leaves a cut settings file behind.
    const std::string tmp = path + ".tmp";
    FILE* fp = std::fopen(tmp.c_str(), "wb");
    if (!fp) {
        CAPNODE_PRT("save config failed\n");
        return 0;
    }
    // Output is buffered, so a full disk may show only at the flush or the close. The calls stand
    // before "&& ok" so that both run after an earlier failure too and the file is closed in any
    // case.
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    ok = std::fflush(fp) == 0 && ok;
    ok = std::fclose(fp) == 0 && ok;
    if (ok)
        ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        std::remove(tmp.c_str());
        CAPNODE_PRT("save config failed\n");
        return 0;
    }
    CAPNODE_LOG(ELOG_LVL_DEBUG, "save config succeed");
    return 1;
}

int SoftwareConfig::SaveConfig() {
    return Save(filepath_, kVencFirst, kVencLast);
}

// The node name is written along with the network values, but ReadConfig takes it from
// kNodeNameFile, so that file decides at the next read.
int SoftwareConfig::SaveNetConfig() {
    return Save(netfilepath_, kNetFirst, kNetLast);
}

// Returns a copy made under the lock, so a later SetConfig cannot change the text in the caller's
// hands. An unknown id gives the text "error".
std::string SoftwareConfig::GetConfig(int id) {
    if (!ValidId(id))
        return "error";
    std::lock_guard<std::mutex> g(lock_);
    return values_[id];
}

// Returns 1 when the value was stored and 0 when it was refused, in which case the old value
// stays. A line break is refused because Save writes one line per setting: the part after the
// break would become a line of its own and could be read back as another key. The checks need no
// shared values, so the lock is taken only for the store.
int SoftwareConfig::SetConfig(int id, const std::string& value) {
    if (!ValidId(id))
        return 0;
    if (!IsOneLine(value)) {
        CAPNODE_PRT("a value with a line break is refused for %s\n", keys_[id]);
        return 0;
    }
    if (!SettingAllowed(id, value)) {
        CAPNODE_PRT("%s\"%s\" is out of range: refused\n", keys_[id], EscapeOutside(value).c_str());
        CAPNODE_LOG(ELOG_LVL_ERROR, "%s%s out of range: refused", keys_[id], value.c_str());
        return 0;
    }
    std::lock_guard<std::mutex> g(lock_);
    values_[id] = value;
    return 1;
}

// Goes through the text form, so a number meets the same rule as a text: 70000 for kRtspPort is
// refused here as well.
int SoftwareConfig::SetConfig(int id, int value) {
    return SetConfig(id, std::to_string(value));
}

const char* SoftwareConfig::KeyText(int id) const {
    return ValidId(id) ? keys_[id] : "";
}

// Compares the whole name, case included and without "=": "kEdid" gives 50, "kEdid=" gives -1.
int SoftwareConfig::FindKey(const std::string& key) const {
    for (int id = 0; id < kConfigNum; ++id)
        if (key == SettingKey(id))
            return id;
    return -1;
}

}  // namespace capnode
