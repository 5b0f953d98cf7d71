// Where the control handlers may send what a message asks for (replies,
// diagnostic texts, level reports, file pieces): back to the sender of the
// message, to this board itself, to the configured control server, or to a
// host or group on one of the node's own networks. A message naming any
// other address gets nothing, so that a node cannot be made to send its
// data (or a flood of it) to a host far away.
#pragma once

#include <string>

// True when ip (dotted IPv4) with port may receive: the port is 1-65535 and
// the address is the sender (gClientIP), the control and management server
// of the settings (kASPSvIp), a loopback address, a multicast group, or
// inside the subnet of one of the node's IPv4 interfaces.
bool ReplyTargetAllowed(const std::string& ip, int port);
