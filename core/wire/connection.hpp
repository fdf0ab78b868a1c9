// Address classes and connection queries on which every connectivity decision rests:
// which addresses are relay circuits, public, private or dialable, and which of a
// device's connections are live, usable and best. All functions are pure.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "p2p/base/multiaddr.hpp"
#include "p2p/net/connection_info.hpp"

namespace core {

using p2p::ConnectionInfo;
using p2p::Multiaddr;

bool isRelayCircuit(const Multiaddr& addr);
// Empty, or not a relay circuit.
bool notCircuit(const Multiaddr& addr);
// The first component (IPv6 zones skipped) decides both classes; an address can be
// neither (documentation ranges, multicast, other protocols). DNS names are compared
// without regard to ASCII letter case and without a final root dot.
bool isPublicAddr(const Multiaddr& addr);
bool isPrivateAddr(const Multiaddr& addr);
// Private, or an IP loopback address: the "over the local network" test.
bool isPrivateOrLoopback(const Multiaddr& addr);
// The address can lead to the remote device: a relay circuit, a name, or an IP that is
// not loopback, unspecified or link-local (IPv4-mapped IPv6 is judged by its IPv4).
// The empty address leads nowhere.
bool remoteDialable(const Multiaddr& addr);
// "QUIC", "WebSocket", "TCP" or empty.
std::string transportName(const Multiaddr& addr);

// The connections that are not closed.
std::vector<ConnectionInfo> liveConns(std::span<const ConnectionInfo> conns);
// At least one live connection is not limited.
bool hasUsableConn(std::span<const ConnectionInfo> conns);
// The first connection with the highest score (direct unlimited 3, unlimited circuit 2,
// direct limited 1, limited circuit 0), or null for an empty list.
const ConnectionInfo* bestConn(std::span<const ConnectionInfo> conns);

// How a device is connected, as the paired-device list shows it.
struct ConnDetails {
  std::string IP;
  std::string Transport;
  bool OverLAN = false;
  bool Relayed = false;
  bool connected = false;  // false: "no connection", all other fields empty
};
// Details of the best of the given live connections (closed ones are skipped).
ConnDetails connDetailOf(std::span<const ConnectionInfo> liveConnections);

// "path=... limited=... transport=... conns=N (direct=.., relayed=.., limited=..)"
// for the log's link summaries: the path, limit and transport of the best live connection
// and counts over all of `conns`. "down" when none of `conns` is live.
std::string linkState(std::span<const ConnectionInfo> conns);

}  // namespace core
