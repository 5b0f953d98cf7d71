/*
 * Keeps the settings in memory as one text per id and moves them to and from a file of key=value
 * lines. ReadConfig fills the values from the file; the SetConfig overloads change memory only, so
 * a change outlasts the process only after SaveConfig. After construction the values are read and
 * changed under lock_, which is recursive because SaveConfig calls Text while holding it. The
 * layout maps have to fill their ids without gaps, since Text stops at the first empty one beyond
 * the fixed keys.
 */
#include "software_config.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common.h"
#include "kvm_shared.h"

namespace hidsender {

namespace {
constexpr int kIds = SoftwareConfig::kSoftWareConfigIDMax;
constexpr int kFixedKeys = 23;  // ids 0 .. 22 are always written
const char kControlPeersKey[] = "kControlPeers=";
}  // namespace

// Prepares the keys of ids 0 .. 22: seven named ones, then kOutIpmap0 to kOutIpmap15. The order of
// kNames has to match the enum, as the index is the id. The port and the map count get defaults;
// the other values start empty.
SoftwareConfig::SoftwareConfig() : values_(kIds), keys_(kFixedKeys) {
    static const char* const kNames[] = {"kUdpServerPort", "kActKeyEvent", "kHotkeymap", "kHotCmd0",
                                         "kHotCmd1",       "kHotCmd2",     "kOutNum"};
    for (int i = 0; i < 7; ++i)
        keys_[i] = std::string(kNames[i]) + "=";
    for (int i = 7; i < kFixedKeys; ++i)
        keys_[i] = "kOutIpmap" + std::to_string(i - 7) + "=";
    values_[kUdpServerPort] = "80";
    values_[kOutNum] = "0";
}

SoftwareConfig::~SoftwareConfig() {
    printf("[%s]-%d: ", "~SoftwareConfig", 64);
    printf("SoftwareConfig Normal Exit!\n");
}

// Ids from 23 up have no prepared key: id 23 gives "kOutIpmap16=". FindMaps recognises the same
// form when reading.
std::string SoftwareConfig::KeyOf(int id) const {
    return id < kFixedKeys ? keys_[id] : "kOutIpmap" + std::to_string(id - 7) + "=";
}

void SoftwareConfig::SetPath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    path_ = path;
}

// The number of maps the file was last known to hold, which MapToSv uses to clear those that a
// shorter layout no longer needs.
int SoftwareConfig::StoredMapCount() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return stored_map_count_;
}

void SoftwareConfig::SetStoredMapCount(int n) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    stored_map_count_ = n;
}

namespace {

bool Comment(const std::string& line) {
    return !line.empty() && (line[0] == ';' || line[0] == '!' || line[0] == '*');
}

// The value after the key in the first line (not a comment) that holds
// it; false when no line does.
bool FindValue(const std::vector<std::string>& lines, const std::string& key, std::string* value) {
    for (const std::string& line : lines) {
        if (Comment(line))
            continue;
        const size_t at = line.find(key);
        if (at != std::string::npos) {
            *value = line.substr(at + key.size());
            return true;
        }
    }
    return false;
}

// The layout maps: for map n, the value behind the first "kOutIpmap<n>="
// of the first line (not a comment) that holds it. One pass over the lines
// instead of one per id.
std::vector<std::pair<bool, std::string>> FindMaps(const std::vector<std::string>& lines, size_t count) {
    // The word is searched anywhere in a line, not just at its start, and one line can supply
    // several maps.
    static const std::string kWord = "kOutIpmap";
    std::vector<std::pair<bool, std::string>> maps(count);
    for (const std::string& line : lines) {
        if (Comment(line))
            continue;
        for (size_t at = line.find(kWord); at != std::string::npos; at = line.find(kWord, at + 1)) {
            size_t end = at + kWord.size();
            while (end < line.size() && line[end] >= '0' && line[end] <= '9')
                ++end;
            const size_t digits = end - at - kWord.size();
            // "kOutIpmap<n>=" with n written as the id forms it (no leading zeros).
            if (digits == 0 || digits > 4 || end >= line.size() || line[end] != '=' ||
                (digits > 1 && line[at + kWord.size()] == '0'))
                continue;
            const size_t n = static_cast<size_t>(std::stoul(line.substr(at + kWord.size(), digits)));
            if (n >= count || maps[n].first)
                continue;
            maps[n] = {true, line.substr(end + 1)};
        }
    }
    return maps;
}

}  // namespace

int SoftwareConfig::ReadConfig() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    printf("[%s]-%d: ", "ReadConfig", 69);
    printf("read_config:%s\n", path_.c_str());
    std::string text;
    // The result is not looked at: if text stays empty, no key is found and the values stay as
    // they are.
    kvmio::ReadFileText(path_, &text);
    const std::vector<std::string> lines = kvmio::SplitLines(text);
    // Every key is read on its own: a missing key keeps its own default
    // and nothing else.
    for (int id = 0; id < kOutIpmap0; ++id) {
        std::string value;
        // A key with nothing after it counts like a missing key.
        if (FindValue(lines, keys_[id], &value) && !value.empty())
            values_[id] = value;
    }
    const auto maps = FindMaps(lines, kIds - kOutIpmap0);
    for (size_t n = 0; n < maps.size(); ++n) {
        if (maps[n].first && !maps[n].second.empty())
            values_[kOutIpmap0 + n] = maps[n].second;
    }
    std::string peers;
    // Unlike the settings above, an empty list is taken over: a line with just the key leaves no
    // control peers.
    if (FindValue(lines, kControlPeersKey, &peers))
        control_peers_ = peers;
    // Taken from the file's kOutNum, or from the default 0, so that the first MapToSv knows how
    // many old maps to clear.
    stored_map_count_ = str2int(values_[kOutNum]);
    return 1;
}

std::string SoftwareConfig::Text() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string text;
    for (int id = 0; id < kIds; ++id) {
        // The fixed keys are written even when empty; after them the first empty map ends the
        // list, and a map behind a gap would not be saved.
        if (id >= kFixedKeys && values_[id].empty())
            break;
        text += KeyOf(id) + values_[id] + "\n";
    }
    return text + kControlPeersKey + control_peers_ + "\n";
}

std::string SoftwareConfig::ControlPeers() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return control_peers_;
}

// A list with a line end would break the file's lines, so it is dropped without a message and the
// old list stays.
void SoftwareConfig::SetControlPeers(const std::string& list) {
    if (!IsOneLine(list))
        return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    control_peers_ = list;
}

// Works on the copy from ControlPeers, so lock_ is not held while comparing. The address must
// equal a listed one in full; an empty address matches none.
bool SoftwareConfig::IsControlPeer(const std::string& address) {
    std::vector<std::string> peers;
    SplitString(ControlPeers(), peers, ",");
    for (const std::string& p : peers) {
        if (!address.empty() && p == address)
            return true;
    }
    return false;
}

// The lock is held through the write, so the text cannot change in between and two saves cannot
// overlap. On failure the values in memory stay as set.
int SoftwareConfig::SaveConfig() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Written beside the file and renamed over it: a save cut short (power
    // loss, a full disk) leaves the previous file, never a part of one.
    if (!kvmio::WriteFileAtomic(path_, Text())) {
        kvmio::Line("[%s]-%d: save config failed", "SaveConfig", 114);
        return 0;
    }
    kvmio::Line("[%s]-%d: save config succeed", "SaveConfig", 110);
    return 1;
}

void SoftwareConfig::PrintConfig() {
    printf("%s", Text().c_str());
}

std::string SoftwareConfig::GetConfig(int id) {
    if (id < 0 || id >= kIds)
        return "error";
    std::lock_guard<std::recursive_mutex> g(lock_);
    return values_[id];
}

int SoftwareConfig::SetConfig(int id, const std::string& text) {
    kvmio::Line("set string");
    if (id < 0 || id >= kIds)
        return 0;
    // Refused before the lock is taken; the old value stays.
    if (!IsOneLine(text)) {
        kvmio::Line("refused setting %d: a value holds a line end", id);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Any text starting with "clear" empties the value, which is how MapToSv removes surplus maps.
    values_[id] = text.compare(0, 5, "clear") == 0 ? "" : text;
    return 1;
}

int SoftwareConfig::SetConfigChar(int id, const char* text) {
    return SetConfig(id, std::string(text ? text : ""));
}

// Needs no line-end test, as a number's text holds only digits and perhaps a minus sign.
int SoftwareConfig::SetConfig(int id, int number) {
    printf("setconfig int\n");
    if (id < 0 || id >= kIds)
        return 0;
    std::lock_guard<std::recursive_mutex> g(lock_);
    values_[id] = std::to_string(number);
    return 1;
}

int SoftwareConfig::LoadConfigToGlobal(bool) {
    return 1;
}

}  // namespace hidsender
