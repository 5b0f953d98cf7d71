// JSON control protocol of avnode: the walker JsonParse::ParsingJson and
// the command map CommandMap with its envelope keywords ("Type",
// "Function", "Params", "Value"), its Function table and its replies.
//
// The Function table holds the commands built so far ("setLogConfig"); a
// "Value" of any other Function is logged as a missing first-level keyword
// and ignored. The media commands, their media.json keeper and the other
// handlers are added with the JSON command set.
#pragma once

#include <map>
#include <string>

#include "cJSON.h"
#include "wnd_info.h"

class UDPSocket;

class CommandMap {
public:
    // Raised by the safe-restart command; main polls it and ends the program.
    bool b_quit_ = false;
    // Raised by the window commands when they changed the window table; the
    // control receive thread then copies the table, the display thread lowers it.
    bool b_wnd_changed_ = true;
    // Raised by the subtitle command; used by the display thread.
    bool b_display_start_ = false;
    // The windows of the JSON protocol.
    WND_INFO_MAP m_wndinfomap;

    // media.json auto-save on.
    static bool b_save_;

    CommandMap();
    ~CommandMap();
    CommandMap(const CommandMap&) = delete;
    CommandMap& operator=(const CommandMap&) = delete;

    // Hands one envelope keyword with its item to its handler; false when
    // the key is not a keyword or the handler refused the item.
    bool ProcessCmd(const std::string& key, cJSON* item);
    // Counts one change for the media.json auto-save when auto-save is on
    // and the last command's Type is "Video" or "Audio".
    void AutoSaveCommandCnt();
    // Changes counted for the media.json auto-save so far.
    int AutoSaveChanges() const { return m_saveCnt; }

    // Sends the text (without its NUL) to gClientIP:gClientPort; true when
    // sent or when there is no sender yet.
    bool LetMeTellYou(const char* text);
    // The reply format filled with the Function name (and a code), sent back.
    bool ACK(const char* format, const char* function);
    bool ACK(const char* format, int code, const char* function);

    const std::string& Type() const { return m_type; }
    const std::string& Function() const { return m_function; }

private:
    typedef bool (CommandMap::*Handler)(cJSON*);

    bool TypeHandler(cJSON* item);
    bool FuncHandler(cJSON* item);
    bool ParamsHandler(cJSON* item);
    bool ValueHandler(cJSON* item);

    bool SetLogHandler(cJSON* value);

    std::string m_ownIp;        // IPv4 address of eth0 at construction
    bool m_controlled = true;   // false: skip the next "Value"
    std::string m_type;
    std::string m_function;
    std::map<std::string, Handler> m_keywordMap;
    std::map<std::string, Handler> m_functionMap;
    int m_saveCnt = 0;
    UDPSocket* m_replySocket = nullptr;
};

// Holds the parsed tree of the text being handled and walks it.
class JsonParse {
public:
    cJSON* root_ = nullptr;

    // Hands every named child of the item to CommandMap::ProcessCmd (a key
    // that is not taken is logged); unnamed children (array elements) are
    // walked the same way.
    void ParsingJson(cJSON* item);
};
