// The envelope of the JSON control texts of both node programs. The control
// receive thread hands every named item of a text to ProcessCmd: "Type" and
// "Function" are kept (from one message to the next), "Params" holds the
// per-message switches ("controlled": the addresses of the nodes that are to
// carry out this message's Value; a node not in the list skips it; the
// program's own switches follow), and "Value" runs the handler that the
// program registered for the kept Function.
//
// A command map derives as `class CommandMap : public
// nodecore::CommandEnvelope<CommandMap>`, fills m_functionMap and defines
// `void TakeParams(cJSON* params)` for its own Params switches (the
// envelope is its friend when that is private).
#pragma once

#include <map>
#include <string>

#include "cJSON.h"

namespace nodecore {

// The text of a string item, "null" for anything else.
std::string TextOrNull(const cJSON* item);
// The IPv4 address of eth0, "" when there is none.
std::string Eth0Address();
// For a Params item: 1 when its "controlled" array holds the address, 0
// when the array does not, -1 when there is no such array.
int ControlledHolds(const cJSON* params, const std::string& address);

template <class Map>
class CommandEnvelope {
public:
    typedef bool (Map::*Handler)(cJSON*);

    // false when the key is not a keyword, the kept Function has no
    // handler, or the handler refused the item.
    bool ProcessCmd(const std::string& key, cJSON* item) {
        if (key == "Type") {
            m_type = TextOrNull(item);
            return true;
        }
        if (key == "Function") {
            m_function = TextOrNull(item);
            return true;
        }
        if (key == "Params") {
            const int held = ControlledHolds(item, m_ownIp);
            if (held >= 0)
                m_controlled = held == 1;
            static_cast<Map*>(this)->TakeParams(item);
            return true;
        }
        if (key == "Value") {
            if (!m_controlled) {
                m_controlled = true;  // this Value was meant for other nodes
                return true;
            }
            auto it = m_functionMap.find(m_function);
            if (it == m_functionMap.end())
                return false;
            return (static_cast<Map*>(this)->*(it->second))(item);
        }
        return false;
    }

    const std::string& Type() const { return m_type; }
    const std::string& Function() const { return m_function; }

protected:
    CommandEnvelope() : m_ownIp(Eth0Address()) {}
    ~CommandEnvelope() = default;

    std::string m_type;
    std::string m_function;
    std::string m_ownIp;       // IPv4 address of eth0 at construction
    bool m_controlled = true;  // false: skip the next "Value"
    std::map<std::string, Handler> m_functionMap;
};

}  // namespace nodecore
