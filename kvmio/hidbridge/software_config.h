// hidbridge's settings: 26 texts in ./hidbridge.ini under the section line
// "[serial]", one "key=value" line each, in id order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hidbridge {

class SoftwareConfig {
public:
    enum SoftWareConfigID {
        kComPort = 0,
        kBaudRate,
        kDataBits,
        kParity,
        kStopBits,
        kVTime,
        kVMin,
        kUdpServerPort,
        kPerEnable,
        kUsbPower,
        kKvmIsLinkPc,
        kIp,
        kDelay,
        kChipVersion,
        kChipModel,
        kConnectName,
        kConnectPer,
        kConnectIp0,  // .. kConnectIp7 = 24
        // The management hosts: IPv4 addresses separated by ',' (blanks
        // around each allowed), empty by default (only this board).
        kManageHosts = 25,
        kSoftWareConfigIDMax = 26,
    };

    SoftwareConfig();
    ~SoftwareConfig();

    bool ReadConfig();
    bool SaveConfig();
    void PrintConfig();
    // Ids 0 .. 25: the value; kSoftWareConfigIDMax: the whole settings text;
    // any other id: an empty text.
    std::string GetConfig(int id);
    // False for an id outside 0 .. 25, a value with a line end (it would
    // break the file's lines) or a manage_hosts that is no address list.
    bool SetConfig(int id, const std::string& value);
    // The addresses of a manage_hosts text (network byte order); false for a
    // text that is no list of IPv4 addresses (an empty text is the empty
    // list).
    static bool AddressList(const std::string& text, std::vector<uint32_t>* addresses);
    bool LoadConfigToGlobal(bool print);

    // The file (tests point it elsewhere).
    void SetPath(const std::string& path) { filepath_ = path; }
    const std::string& Path() const { return filepath_; }

private:
    std::string Text() const;

    std::vector<std::string> configvalue_;
    std::string filepath_ = "./hidbridge.ini";
    // Guards the values and the file's writes. Taken last but for the leaf
    // locks of the log lines: ChipLock(), the frame queue's lock and
    // LinkLock() may be held when it is taken (hidbridge.h), and nothing
    // else is taken while it is held. The path is set before the threads.
    mutable std::recursive_mutex lock_;
};

// The lines of a file, without their line ends.
class line_read {
public:
    explicit line_read(std::string file) : file_(std::move(file)) {}
    bool read_all(std::vector<std::string>& lines);

private:
    std::string file_;
};

class read_ini {
public:
    explicit read_ini(const std::string& file);
    // The value after the first line (not a comment) that holds the key
    // (with its '='); an empty value leaves the caller's value.
    bool find_value(const std::string& key, std::string& value) const;

    std::vector<std::string> lines;
};

}  // namespace hidbridge
