// What the pylon-peer commands that play the main app share: output lines, the target
// address, and a client node connected to the target.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/node/node.hpp"
#include "core/wire/peer_stream.hpp"
#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

// One JSON line on stdout, flushed; safe from any thread.
void emit(const nlohmann::ordered_json& j);
// The line of a transfer progress event.
nlohmann::ordered_json progressJson(const core::TransferProgress& p);
// Prints the error on stderr and returns the exit code 1.
int failWith(const p2p::Error& e);
// The --listen flags as multiaddrs.
p2p::Result<std::vector<p2p::Multiaddr>> listenFlags(const Args& args);

struct Target {
  p2p::PeerId peer;
  p2p::Multiaddr addr;
};
// A multiaddr that ends in /p2p/<peer id>.
p2p::Result<Target> parseTarget(const std::string& text);

// A node for one command, with the temporary state folder it was given (removed with it).
struct ClientNode {
  std::string tmp;
  std::unique_ptr<core::Node> node;
  ~ClientNode();
};

// Starts `c.node` with `opts` on --state DIR (a fresh temporary folder when absent, removed
// with `c`), named by --name when given, announcing `version` and `product`.
p2p::Status openNode(const Args& args, ClientNode& c, core::NodeOptions opts,
                     const std::string& version, const std::string& product);
// The main app's side: a node with product "orvella" on --state DIR (a fresh temporary
// folder when absent), listening on loopback only.
p2p::Status openClient(const Args& args, ClientNode& c);
// Connects the client to the target, lifting any suppression (an explicit connect).
p2p::Status reach(core::Node& n, const Target& t);
// Opens the client node, connects it to the target and opens one stream of `protocol`.
p2p::Result<std::unique_ptr<core::PeerStream>> streamTo(const Args& args, ClientNode& c,
                                                        const Target& t, std::string_view protocol,
                                                        std::chrono::seconds timeout);

}  // namespace peer_tool
