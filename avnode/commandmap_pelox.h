// Pelox control protocol of avnode: the command map that routes each
// command line to the handler registered for its header, after checking
// the handler's minimum item count.
//
// The header table holds the commands built so far; a line with any other
// header is logged as an invalid header (with the list of supported
// headers) and dropped. The handlers are added with the Pelox command set.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wnd_info.h"

class CommandMap_Pelox {
public:
    // Raised when a window command changed the window table; the control
    // receive thread then copies the table, the display thread lowers it.
    bool b_wnd_changed_ = true;
    // The windows of the Pelox protocol.
    WND_INFO_MAP m_wndinfomap;

    CommandMap_Pelox() = default;
    CommandMap_Pelox(const CommandMap_Pelox&) = delete;
    CommandMap_Pelox& operator=(const CommandMap_Pelox&) = delete;

    // True when the header's handler ran and returned true; false for a
    // header not in the table, too few items, or a refusing handler.
    bool ProcessCmd(std::string header, std::vector<std::string> items);

private:
    typedef bool (CommandMap_Pelox::*Handler)(std::vector<std::string>);
    struct PeloxHandler {
        int min_items;  // the header counts as one item
        Handler handler;
    };

    std::map<std::string, PeloxHandler> m_headerMap;
};
