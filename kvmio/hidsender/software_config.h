// hidsender's settings: /data/hidsender.ini, every value a text under an id
// 0 .. 4095 (key "k..." and '='); read once at start, the whole file
// rewritten on each save.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace hidsender {

class SoftwareConfig {
public:
    enum SoftWareConfigID {
        kUdpServerPort = 0,
        kActKeyEvent = 1,
        kHotkeymap = 2,
        kHotCmd0 = 3,
        kHotCmd1 = 4,
        kHotCmd2 = 5,
        kOutNum = 6,
        kOutIpmap0 = 7,  // kOutIpmap<n> is id 7 + n
        kSoftWareConfigIDMax = 4096,
    };

    SoftwareConfig();
    ~SoftwareConfig();

    int ReadConfig();
    int SaveConfig();
    void PrintConfig();
    // A copy of the value; "error" for an id of 4096 or more.
    std::string GetConfig(int id);
    // A text that begins with "clear" empties the value. 0 for an id above
    // 4095 or a text with a line end (it would break the file's lines).
    int SetConfig(int id, const std::string& text);
    int SetConfigChar(int id, const char* text);
    int SetConfig(int id, int number);
    int LoadConfigToGlobal(bool flag);

    // The control peers ("kControlPeers=", addresses separated by ','):
    // besides this board itself, the senders whose hot-key commands are
    // taken. Kept after the layout maps in the file.
    std::string ControlPeers();
    void SetControlPeers(const std::string& list);
    bool IsControlPeer(const std::string& address);

    int StoredMapCount();
    void SetStoredMapCount(int n);
    // The file (tests point it elsewhere).
    void SetPath(const std::string& path);

private:
    std::string KeyOf(int id) const;
    // The file's text as SaveConfig writes it.
    std::string Text();

    int stored_map_count_ = 0;
    std::string control_peers_;
    std::vector<std::string> values_;
    std::string path_ = "/data/hidsender.ini";
    std::vector<std::string> keys_;
    // Guards the values, the control peers and the file's writes. Taken
    // after StateLock() (the commands save the layout and hot keys under
    // it) and before the leaf locks of the log lines; no other lock is taken
    // while it is held (hidsender.h). The path is set before the threads.
    std::recursive_mutex lock_;
};

}  // namespace hidsender
