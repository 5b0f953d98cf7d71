// The JSON command interpreter of capnode as far as the control receive
// thread needs it: the four envelope keywords ("Type", "Function",
// "Params", "Value") reach ProcessCmd; "Type" and "Function" are kept and a
// "Value" runs the handler of the kept Function. The Function table is
// still empty, so every Value counts as not handled (the walker then logs
// the missing first-level keyword); the command set comes with the control
// protocol.
#pragma once

#include <map>
#include <string>

#include "cJSON.h"

namespace capnode {

class CommandMap {
public:
    CommandMap();
    ~CommandMap() = default;
    CommandMap(const CommandMap&) = delete;
    CommandMap& operator=(const CommandMap&) = delete;

    // false when the key is not a keyword, the kept Function has no
    // handler, or the handler refused the item.
    bool ProcessCmd(const std::string& key, cJSON* item);

    const std::string& Type() const { return m_type; }
    const std::string& Function() const { return m_function; }

private:
    typedef bool (CommandMap::*Handler)(cJSON*);

    bool TypeHandler(cJSON* item);
    bool FuncHandler(cJSON* item);
    bool ParamsHandler(cJSON* item);
    bool ValueHandler(cJSON* item);

    std::string m_type;
    std::string m_function;
    std::map<std::string, Handler> m_keywordMap;
    std::map<std::string, Handler> m_functionMap;
};

}  // namespace capnode
