// The settings store of capnode: 243 texts addressed by number
// (SoftwareConfig::SoftWareConfigID), ids 0 to 5 in net.ini and 6 to 242 in
// venc.ini under /data (or the working directory when /data cannot be
// made). Every value is a text; users convert what they need.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "settings_keys.h"

namespace capnode {

class SoftwareConfig {
public:
#define CAPNODE_SETTING_ENUM(id, key, def, rule) key = id,
    enum SoftWareConfigID { CAPNODE_SETTINGS(CAPNODE_SETTING_ENUM) kConfigNum };
#undef CAPNODE_SETTING_ENUM

    // Ids of the network file (net.ini) and of the settings file (venc.ini).
    static constexpr int kNetFirst = 0;
    static constexpr int kNetLast = 5;
    static constexpr int kVencFirst = 6;
    static constexpr int kVencLast = 242;
    // Room of one key text ("key=" and its NUL).
    static constexpr size_t kKeyTextSize = 56;

    // Chooses the two paths and fills the defaults (board-dependent ones by
    // hw_info_, which start-up reads first) and the key texts.
    SoftwareConfig();
    ~SoftwareConfig();
    SoftwareConfig(const SoftwareConfig&) = delete;
    SoftwareConfig& operator=(const SoftwareConfig&) = delete;

    // net.ini (ids 0 to 4), /data/in_node_name (id 5), venc.ini (6 to 242);
    // a value read that breaks its key's rule is replaced by the default
    // with a line.
    int ReadConfig();
    // Every key text with its value on standard output, one line per id;
    // the RTSP password's value is left out.
    void PrintConfig();
    // A settings file's text with the value of the RTSP password line left
    // out (for reports that leave the node).
    static std::string WithoutSecrets(const std::string& text);
    // venc.ini / net.ini written whole; 1, or 0 when it cannot be written
    // (the old file then stays as it was).
    int SaveConfig();
    int SaveNetConfig();

    // A copy of the value; "error" for an id outside 0 to 242.
    std::string GetConfig(int id);
    // 1 stored; 0 for an id outside 0 to 242, a text with a line break
    // (it would change the file's lines) or a value that breaks the key's
    // rule (settings_rules.h), nothing stored then.
    int SetConfig(int id, const std::string& value);
    int SetConfig(int id, int value);

    // "key=" of an id (empty outside 0 to 242); the by-name look-up of the
    // settings uses these texts.
    const char* KeyText(int id) const;
    // The id whose key name is the text, -1 when there is none.
    int FindKey(const std::string& key) const;

    const std::string& NetFilePath() const { return netfilepath_; }
    const std::string& FilePath() const { return filepath_; }

private:
    int Save(const std::string& path, int first, int last);
    void Lookup(const std::vector<std::string>& lines, int first, int last);

    // Guards values_: held only to copy values in or out (a save collects the
    // file's text under it and writes without it); no other lock is taken
    // while it is held, so any lock of the callers may be held around it.
    std::mutex lock_;
    std::vector<std::string> values_;
    char keys_[kConfigNum][kKeyTextSize];
    std::string netfilepath_;
    std::string filepath_;
};

// Where the node name is read from at every ReadConfig.
constexpr const char kNodeNameFile[] = "/data/in_node_name";

}  // namespace capnode
