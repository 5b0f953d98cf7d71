// Pelox transmit routes and signal state: SetTransmit, GetTransmit,
// GetSignalsState.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Pelox.h"
#include "commandmap_pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "hi_lowlatency.h"
#include "signalsource.h"

using namespace pelox_detail;

namespace {

// A transmit route takes no decoder channel of the windows.
constexpr unsigned kTransmitChannel = static_cast<unsigned>(-100);

struct Route {
    std::string source;
    std::string destination;
};

// The parts of "<scheme>://<address>:<port>"; `got` counts the parts read
// (0: none, 1: the address, 2: address and port). The address is cut to
// the record's field; the port is read wide, so that any digits give a
// number (a port outside 1..65535 is refused by the caller).
struct Destination {
    int got = 0;
    char ip[sizeof(TRANSMIT_INFO_S::ip)] = {0};
    long long port = 0;
};

Destination ParseDestination(const std::string& destination) {
    Destination d;
    char port[16] = {0};
    d.got = sscanf(destination.c_str(), "%*[^:/]://%23[^:]:%15s", d.ip, port);
    if (d.got < 0) d.got = 0;
    if (d.got >= 2) {
        char* end = nullptr;
        d.port = strtoll(port, &end, 10);
        if (end == port) d.got = 1;  // no number: the port keeps its value
    }
    return d;
}

// A route target whose port lies outside 1..65535.
bool PortOutOfRange(const std::string& destination) {
    const Destination d = ParseDestination(destination);
    return d.got >= 2 && (d.port < 1 || d.port > 65535);
}

// Reads the target into the record's re-multicast target. What does not
// match is empty (no address, port 0), as on a new record: the target is
// what the route names, not what an earlier route left (the saved line
// could not give that back).
void ReadDestination(const std::string& destination, TRANSMIT_INFO_S* target) {
    const Destination d = ParseDestination(destination);
    memset(target->ip, 0, sizeof target->ip);
    target->port = 0;
    if (d.got >= 1) {
        memcpy(target->ip, d.ip, sizeof d.ip);
        target->ip[sizeof target->ip - 1] = '\0';
    }
    if (d.got >= 2) target->port = static_cast<uint32_t>(d.port);
}

}  // namespace

bool CommandMap_Pelox::SetTransmitHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    std::vector<Route> routes;
    for (size_t i = 2; i < items.size(); ++i) {
        if (!m_pelox->isArray(items[i])) continue;
        std::vector<std::string> v = m_pelox->GetPeloxValues(items[i]);
        if (v.size() == 2)
            routes.push_back({v[0], v[1]});
        else
            elog_e(kTag, "Pelox CMD Format Error!");
    }
    if (routes.size() > kMaxTransmitRoutes) {
        // Each route receives a stream of its own: more than the board decodes is refused whole.
        elog_e(kTag, "SetTransmit: %zu routes, at most %zu: refused", routes.size(), kMaxTransmitRoutes);
        return true;
    }
    for (const Route& r : routes) {
        if (!PortOutOfRange(r.destination)) continue;
        elog_e(kTag, "SetTransmit: the port of %s is outside 1-65535: refused", Masked(r.destination).c_str());
        return true;
    }
    // Records whose source no route names go (all of them without routes).
    for (auto it = m_transmits.begin(); it != m_transmits.end();) {
        const std::string& url = (*it)->m_url;
        bool named = false;
        for (const Route& r : routes) named = named || r.source == url;
        if (named) {
            ++it;
        } else {
            delete *it;
            it = m_transmits.erase(it);
        }
    }
    for (const Route& route : routes) {
        SignalSource* record = nullptr;
        for (SignalSource* r : m_transmits) {
            if (r->m_url != route.source) continue;
            if (r->m_transmitUrl != route.destination) {
                elog_d(kTag, "Close (%s) Transmit (%s)", Masked(r->m_url).c_str(), Masked(r->m_transmitUrl).c_str());
                r->DeleteTransmit();
            }
            record = r;
        }
        if (record == nullptr) {
            record = new SignalSource(kTransmitChannel);
            m_transmits.push_back(record);
            record->m_videoOn = true;
            record->m_audioOn = true;
            record->Play(route.source);
            elog_d(kTag, "create new one in the ts! [%s] -> [%s]", Masked(route.source).c_str(),
                   Masked(route.destination).c_str());
        }
        if (record->m_transmitUrl != route.destination) {
            ReadDestination(route.destination, &record->m_transmit);
            record->InitTransmit();
            record->m_url = route.source;
            record->m_transmitUrl = route.destination;
        }
    }

    const std::string line = items.size() == 2 ? std::string() : JoinLine(items);
    StoreMediaLine(2, m_curTransmit, line);
    DebugPrint("SetTransmitHandler", __LINE__);
    return true;
}

bool CommandMap_Pelox::GetTransmitHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    ACK(StoredLineReply(m_curTransmit, "SetTransmit", items[0]), items, 2);
    return true;
}

bool CommandMap_Pelox::GetSignalsState(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    std::string reply, states;
    m_pelox->AddItem(reply, items[0]);
    m_pelox->AddItem(reply, m_videoWallId);
    for (const std::string& value : m_pelox->GetPeloxValues(items[2])) {
        int n = str2int(value);
        if (n >= 0 && n < kDispVdecMax)
            m_pelox->AddValueToItem(states, static_cast<int32_t>(Display().l_vdecFrame[n]));
        else
            m_pelox->AddValueToItem(states, std::string("ERR"));
    }
    m_pelox->AddItem(reply, states);
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, 3);
    return true;
}

// A request without its channel list: the answer holds no state.
bool CommandMap_Pelox::GetSignalsStateShort(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    std::string reply;
    m_pelox->AddItem(reply, items[0]);
    m_pelox->AddItem(reply, m_videoWallId);
    m_pelox->AddItem(reply, std::string());
    m_pelox->CreatePeloxStr(reply);
    ACK(reply, items, static_cast<uint32_t>(items.size()));  // to the sender: the line names no address
    return true;
}
