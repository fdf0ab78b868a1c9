/*
 * Gives the commands a short-lived node and the helpers around it. streamTo is the whole path:
 * openClient configures a loopback node, openNode starts it on its state folder, reach connects it
 * to the target, and then one stream is opened. Errors are passed up as results, and failWith
 * turns one into a message and an exit code. The ClientNode owns both the node and any temporary
 * folder, so it has to live as long as the node is used.
 */
#include "tools/pylon-peer/client_node.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/base/build_settings.hpp"

namespace peer_tool {

using core::Context;
using core::Node;
using p2p::Multiaddr;
using p2p::PeerId;

namespace {
// Held by emit for a whole line, as progress and clipboard callbacks may print from other threads.
std::mutex outMu;
}  // namespace

void emit(const nlohmann::ordered_json& j) {
  // The newline is part of the string and the text is built before the lock, so one write under
  // the lock puts out a complete line.
  const std::string s = j.dump() + "\n";
  std::lock_guard lock(outMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

nlohmann::ordered_json progressJson(const core::TransferProgress& p) {
  return {{"event", "progress"}, {"peer", p.Peer.toBase58()}, {"name", p.Name}, {"dir", p.Dir},
          {"sent", p.Sent},      {"total", p.Total},          {"done", p.Done}, {"ok", p.OK}};
}

int failWith(const p2p::Error& e) {
  std::fprintf(stderr, "pylon-peer: %s\n", e.message().c_str());
  return 1;
}

p2p::Result<std::vector<Multiaddr>> listenFlags(const Args& args) {
  std::vector<Multiaddr> out;
  for (const auto& text : args.all("listen")) {
    auto ma = Multiaddr::parse(text);
    // One bad address fails the whole list; without any --listen flag the result is an empty list,
    // not an error.
    if (!ma) return p2p::fail(ma.error());
    out.push_back(*ma);
  }
  return out;
}

p2p::Result<Target> parseTarget(const std::string& text) {
  auto ma = Multiaddr::parse(text);
  if (!ma) return p2p::fail(ma.error());
  auto id = ma->peerId();
  if (!id) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "the address must end in /p2p/<peer id>");
  }
  return Target{*id, ma->withoutPeerId()};
}

ClientNode::~ClientNode() {
  // The node is closed before its state folder is deleted under it. The error_code form of
  // remove_all is used because a destructor must not throw.
  if (node) (void)node->Close();
  if (!tmp.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  }
}

namespace {

p2p::Result<std::string> makeTempState() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pylon-peer-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return p2p::fail(p2p::ErrorKind::kUnavailable, "cannot create a temporary state folder");
  }
  return tmpl;
}

}  // namespace

p2p::Status openNode(const Args& args, ClientNode& c, core::NodeOptions opts,
                     const std::string& version, const std::string& product) {
  std::string state;
  if (auto s = args.get("state")) {
    state = *s;
  } else {
    auto tmp = makeTempState();
    if (!tmp) return p2p::fail(tmp.error());
    // Recorded before the node is made, so the folder is removed even if NewNode fails. A folder
    // given with --state never gets into c.tmp and so is kept.
    c.tmp = state = *tmp;
  }
  if (auto name = args.get("name")) opts.hostName = *name;
  auto n = Node::NewNode(state, std::move(opts));
  if (!n) return p2p::fail(n.error());
  c.node = std::move(*n);
  c.node->SetVersion(version);
  c.node->SetProduct(product);
  return {};
}

p2p::Status openClient(const Args& args, ClientNode& c) {
  core::NodeOptions opts;
  opts.localOnly = true;
  // A client that dials a given address has no use for discovery.
  opts.mdns = false;
  opts.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  return openNode(args, c, std::move(opts), args.get("app-version").value_or("1.0.0"),
                  args.get("product").value_or(std::string(core::build::kMainAppProduct)));
}

// Connects the client to the target, lifting any suppression (an explicit connect).
p2p::Status reach(Node& n, const Target& t) {
  // The 20 seconds cover this connect alone; streamTo starts a separate timeout for opening the
  // stream.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
  auto st = n.Connect(ctx, t.peer, {t.addr});
  cancel();
  return st;
}

// Opens the client node, connects it to the target and opens one stream of `protocol`.
p2p::Result<std::unique_ptr<core::PeerStream>> streamTo(const Args& args, ClientNode& c,
                                                        const Target& t, std::string_view protocol,
                                                        std::chrono::seconds timeout) {
  if (auto st = openClient(args, c); !st) return p2p::fail(st.error());
  if (auto st = reach(*c.node, t); !st) return p2p::fail(st.error());
  auto [ctx, cancel] = Context::background().withTimeout(timeout);
  auto s = c.node->openStream(ctx, t.peer, protocol);
  cancel();
  return s;
}

}  // namespace peer_tool
