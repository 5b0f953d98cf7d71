/*
 * Keeps the settings as plain texts indexed by id. The constructor fills in the defaults,
 * ReadConfig lays the values found by read_ini over them, and SaveConfig writes all of them back
 * as one text. Reads and changes of a value go through the recursive lock, and a change reaches
 * the file only when SaveConfig is called. Only manage_hosts has its content checked; the other
 * values are taken as they come.
 */
#include "software_config.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common.h"
#include "kvm_shared.h"
#include "outside_log.h"

namespace hidbridge {

namespace {

// The position in this table is the id, so its order must match both SoftWareConfigID and
// kDefaults. The spellings are what existing files hold: a key spelled differently here would no
// longer find its line.
const char* const kKeys[SoftwareConfig::kSoftWareConfigIDMax] = {
    "com_port",     "buad_rate",   "data_bits",    "parity",      "stop_bits",   "vtime",       "vmin",
    "udpserver_port", "per_enable", "usb_power",  "kvm_is_link_pc", "ip",       "delay",       "chip_vision",
    "chip_model",   "connect_name", "connect_per", "connect_ip0", "connect_ip1", "connect_ip2", "connect_ip3",
    "connect_ip4",  "connect_ip5", "connect_ip6",  "connect_ip7", "manage_hosts"};

const char* const kDefaults[SoftwareConfig::kSoftWareConfigIDMax] = {
    "COM3", "9600", "8", "N", "1", "10", "1", "80", "0", "0", "", "128.0.111.55", "20", "CH9329", "abs", "", "0",
    "", "", "", "", "", "", "", "", ""};

}  // namespace

SoftwareConfig::SoftwareConfig() : configvalue_(kSoftWareConfigIDMax) {
    for (int i = 0; i < kSoftWareConfigIDMax; ++i)
        configvalue_[i] = kDefaults[i];
}

SoftwareConfig::~SoftwareConfig() {
    printf("[%s]-%d: ", "~SoftwareConfig", 36);
    printf("SoftwareConfig Normal Exit!\n");
}

bool line_read::read_all(std::vector<std::string>& lines) {
    std::string text;
    if (!kvmio::ReadFileText(file_, &text))
        return false;
    lines = kvmio::SplitLines(text);
    return true;
}

// A file that cannot be read leaves lines empty; find_value then finds nothing and the caller's
// values stay as they were.
read_ini::read_ini(const std::string& file) {
    line_read(file).read_all(lines);
}

bool read_ini::find_value(const std::string& key, std::string& value) const {
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '!')
            continue;
        // The key may stand anywhere in the line and the first such line wins. The '=' passed with
        // it keeps "ip=" from matching "connect_ip0=", where a digit comes between.
        const size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        const std::string v = line.substr(at + key.size());
        if (!v.empty())
            value = v;
        return true;
    }
    return false;
}

bool SoftwareConfig::ReadConfig() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    printf("[%s]-%d: ", "ReadConfig", 41);
    printf("read_config:%s\n", filepath_.c_str());
    read_ini ini(filepath_);
    // A key that is missing or has an empty value keeps what configvalue_ held before, so a second
    // read does not go back to the defaults.
    for (int i = 0; i < kSoftWareConfigIDMax; ++i)
        ini.find_value(std::string(kKeys[i]) + "=", configvalue_[i]);
    // The management hosts are taken whole or not at all: a text that is
    // no address list leaves only this board.
    if (!AddressList(configvalue_[kManageHosts], nullptr)) {
        printf("manage_hosts refused, no list of IPv4 addresses: %s\n",
               EscapeOutside(configvalue_[kManageHosts]).c_str());
        configvalue_[kManageHosts] = kDefaults[kManageHosts];
    }
    return true;
}

// Takes the lock itself although GetConfig calls it with the lock held; this is why the mutex is
// recursive.
std::string SoftwareConfig::Text() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string text = "[serial]\n";
    for (int i = 0; i < kSoftWareConfigIDMax; ++i)
        text += std::string(kKeys[i]) + "=" + configvalue_[i] + "\n";
    return text;
}

bool SoftwareConfig::SaveConfig() {
    const std::string text = Text();
    // Written beside the file and renamed over it: a power cut during the
    // save leaves the previous settings, not an empty file (which would turn
    // permission mode off at the next start).
    if (!kvmio::WriteFileAtomic(filepath_, text)) {
        kvmio::Line("[%s]-%d: save %s failed", "SaveConfig", 115, filepath_.c_str());
        return false;
    }
    kvmio::Line("[%s]-%d: save %s succeed", "SaveConfig", 110, filepath_.c_str());
    return true;
}

void SoftwareConfig::PrintConfig() {
    printf("%s", Text().c_str());
    fflush(stdout);
}

std::string SoftwareConfig::GetConfig(int id) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (id >= 0 && id < kSoftWareConfigIDMax)
        return configvalue_[id];
    if (id == kSoftWareConfigIDMax)
        return Text();
    return "";
}

bool SoftwareConfig::SetConfig(int id, const std::string& value) {
    // Both checks look only at the arguments, so they run before the lock is taken, and a refused
    // value leaves the old one in place.
    if (id < 0 || id >= kSoftWareConfigIDMax || !IsOneLine(value))
        return false;
    if (id == kManageHosts && !AddressList(value, nullptr))
        return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    configvalue_[id] = value;
    return true;
}

bool SoftwareConfig::AddressList(const std::string& text, std::vector<uint32_t>* addresses) {
    std::vector<uint32_t> found;
    size_t at = 0;
    // The text does not change in the loop, so this condition only lets an empty text through as
    // the empty list; otherwise the loop ends at the last entry. In "a,b" the first entry is cut
    // from 0 to the comma and the second starts at 2.
    while (!text.empty()) {
        const size_t comma = text.find(',', at);
        std::string entry = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t first = entry.find_first_not_of(" \t");
        const size_t last = entry.find_last_not_of(" \t");
        entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
        in_addr a;
        // A comma at the end or two in a row give an empty entry, which refuses the whole text.
        if (entry.empty() || inet_pton(AF_INET, entry.c_str(), &a) != 1)
            return false;
        found.push_back(a.s_addr);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    // Written only once every entry has passed, so a refused text leaves the caller's list
    // untouched. Callers that only want the check pass null.
    if (addresses)
        *addresses = found;
    return true;
}

bool SoftwareConfig::LoadConfigToGlobal(bool) {
    return true;
}

}  // namespace hidbridge
