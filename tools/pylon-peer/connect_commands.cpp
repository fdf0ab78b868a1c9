/*
 * Opens a Pylon node for one command, pairs it with another device or asks it for its direct link,
 * and prints the outcome as one JSON line. The pairing commands parse their own flags first, then
 * open the node through openPylon, and then make one blocking call on it under a deadline. The
 * ClientNode is a local of each command, so the node is held no longer than the command runs. Help
 * returns 0, wrong usage 2 and a failed pairing or missing link 1.
 */
#include "tools/pylon-peer/connect_commands.hpp"

#include <chrono>
#include <cstdio>
#include <map>

#include "core/base/build_settings.hpp"
#include "core/node/node.hpp"
#include "tools/pylon-peer/client_node.hpp"

namespace peer_tool {
namespace {

using core::Context;
using core::Node;
using p2p::Multiaddr;
using p2p::PeerId;
using json = nlohmann::ordered_json;

constexpr const char* kConnectHelp =
    "usage: pylon-peer connect CODE [--state DIR] [--listen MULTIADDR]... [--local-only] "
    "[--no-mdns]\n"
    "         [--timeout SECONDS] [--sighting PEERID=MULTIADDR]... [--name NAME]\n"
    "         [--dht-bootstrap MULTIADDR]... [--no-dht] [--no-broker]\n"
    "  Pairs this device, a Pylon, with the device showing CODE, searching as the app does\n"
    "  for --timeout seconds (45 by default). Each --sighting reports a device on the local\n"
    "  network as mDNS would. Prints one JSON line: {\"ok\":true,\"peer\",\"name\",\"self\"}, or\n"
    "  {\"ok\":false,\"kind\",\"error\"} with the sentence the app shows, and exits 1.\n"
    "  Progress lines go to stderr. Without --state a temporary folder is used; without\n"
    "  --listen the node listens on every interface.\n";
constexpr const char* kLinkHelp =
    "usage: pylon-peer link [--state DIR] [--listen MULTIADDR]... [--local-only] [--name NAME]\n"
    "  Starts a Pylon node and prints its direct link as one JSON line:\n"
    "  {\"ok\":true,\"link\",\"addrs\"}, or {\"ok\":false,\"error\"} and exit 1 when it has no\n"
    "  public or relay address to put in one.\n";
constexpr const char* kPairLinkHelp =
    "usage: pylon-peer pair-link LINK --code CODE [--state DIR] [--listen MULTIADDR]...\n"
    "         [--local-only] [--timeout SECONDS] [--name NAME]\n"
    "  Dials the device a direct link (or a multiaddr ending in /p2p/ID) names and pairs\n"
    "  with it as a Pylon, for --timeout seconds (40 by default). Prints one JSON line:\n"
    "  {\"ok\":true,\"peer\",\"name\",\"self\"}, or {\"ok\":false,\"error\"} and exits 1.\n";

// A Pylon node as the app runs it, on --state (a temporary folder when absent).
p2p::Status openPylon(const Args& args, ClientNode& c) {
  // Read before anything else, so a malformed --listen returns its error here and openNode is
  // never reached.
  auto listen = listenFlags(args);
  if (!listen) return p2p::fail(listen.error());
  // dhtBootstrap has three states: left unset the node uses its default, a filled list names the
  // peers, and an empty list means none. --no-dht is applied after --dht-bootstrap, so it wins
  // when both are given.
  core::NodeOptions opts;
  opts.localOnly = args.has("local-only");
  opts.mdns = !args.has("no-mdns");
  opts.listenAddrs = *listen;
  // The DHT's bootstrap peers (the public ones when none is given and not local-only).
  if (auto boot = args.all("dht-bootstrap"); !boot.empty()) opts.dhtBootstrap = boot;
  // No bootstrap peers: the DHT finds nothing. No broker: "find each other automatically"
  // off, as the user can set it.
  if (args.has("no-dht")) opts.dhtBootstrap = std::vector<std::string>{};
  opts.autoDetect = !args.has("no-broker");
  return openNode(args, c, std::move(opts), std::string(core::build::kAppVersion),
                  std::string(core::build::kProduct));
}

// --timeout SECONDS (fractions allowed), or `fallback`.
p2p::Result<std::chrono::milliseconds> timeoutFlag(const Args& args,
                                                   std::chrono::milliseconds fallback) {
  auto text = args.get("timeout");
  if (!text) return fallback;
  // stod stops at the first character it can't use and reports how many it took. "5s" gives used 1
  // against size 2 and is refused, and text with no number at all makes it throw. Both cases fall
  // through to the one error return at the end.
  try {
    size_t used = 0;
    const double seconds = std::stod(*text, &used);
    // Both bounds are exclusive, so 0 and 86400 are refused. "nan" and "inf" parse as doubles but
    // fail these comparisons, so the cast below only sees a small finite value.
    if (used == text->size() && seconds > 0 && seconds < 86400) {
      // The product is cut to whole milliseconds: 1.5 gives 1500 and 0.25 gives 250.
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    }
  } catch (const std::exception&) {
  }
  return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                   "--timeout wants a number of seconds, got \"" + *text + "\"");
}

// --sighting PEERID=MULTIADDR, grouped by device.
p2p::Result<std::map<PeerId, std::vector<Multiaddr>>> sightingFlags(const Args& args) {
  std::map<PeerId, std::vector<Multiaddr>> out;
  for (const auto& text : args.all("sighting")) {
    // Splits at the first '=', so a later one stays in the address. Without any, eq is npos: the
    // peer side gets the whole text and the address side an empty one.
    const size_t eq = text.find('=');
    auto peer = PeerId::parse(text.substr(0, eq));
    auto addr = Multiaddr::parse(eq == std::string::npos ? "" : text.substr(eq + 1));
    // An address that is nothing but /p2p/ID leaves nothing to dial once the ID is removed, so it
    // is refused too. The tests run left to right, which keeps addr from being dereferenced when
    // it didn't parse.
    if (!peer || !addr || addr->withoutPeerId().empty()) {
      return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                       "--sighting wants PEERID=MULTIADDR, got \"" + text + "\"");
    }
    // The device is the one named before the '='; an ID at the end of the address is dropped.
    // Repeated flags for one device collect in one vector, so the node hears of it in a single
    // call.
    out[*peer].push_back(addr->withoutPeerId());
  }
  return out;
}

// Both pairing commands report success through this, which keeps their lines the same.
void printPaired(Node& n, const PeerId& peer, const std::string& name) {
  emit({{"ok", true}, {"peer", peer.toBase58()}, {"name", name}, {"self", n.ID().toBase58()}});
}

}  // namespace

int cmdConnect(const Args& args) {
  if (args.has("help")) {
    std::fputs(kConnectHelp, stdout);
    return 0;
  }
  if (args.positional.size() != 1) {
    std::fputs(kConnectHelp, stderr);
    return 2;
  }
  auto timeout = timeoutFlag(args, std::chrono::seconds(45));
  if (!timeout) return failWith(timeout.error());
  auto sightings = sightingFlags(args);
  if (!sightings) return failWith(sightings.error());
  ClientNode c;
  if (auto st = openPylon(args, c); !st) return failWith(st.error());
  // Sightings can only be reported to an open node, and they go in before the search so that
  // ConnectByCode starts with these devices already reported.
  for (const auto& [peer, addrs] : *sightings) c.node->HandlePeerFound(peer, addrs);

  // The deadline is set after the node is open, so the time spent opening it doesn't count against
  // --timeout.
  auto [ctx, cancel] = Context::background().withTimeout(*timeout);
  const core::ConnectByCodeResult r = c.node->ConnectByCode(
      ctx, args.positional[0],
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  // Called before the result is looked at, so that success and failure both release the context.
  cancel();
  if (!r.ok()) {
    emit({{"ok", false}, {"kind", r.kind}, {"error", r.error}});
    return 1;
  }
  printPaired(*c.node, r.peer, r.name);
  return 0;
}

int cmdLink(const Args& args) {
  if (args.has("help")) {
    std::fputs(kLinkHelp, stdout);
    return 0;
  }
  ClientNode c;
  if (auto st = openPylon(args, c); !st) return failWith(st.error());
  auto link = c.node->DirectLink();
  // A missing link comes without a reason to pass on, so the message is worded here.
  if (!link) {
    emit({{"ok", false},
          {"error", "no direct link — this device has no public or relay address to put in one"}});
    return 1;
  }
  emit({{"ok", true}, {"link", *link}, {"addrs", c.node->ReachableAddrs()}});
  return 0;
}

int cmdPairLink(const Args& args) {
  if (args.has("help")) {
    std::fputs(kPairLinkHelp, stdout);
    return 0;
  }
  auto code = args.get("code");
  // --code is a flag but not optional: without it, or without exactly one LINK, the usage goes to
  // stderr and no node is opened.
  if (args.positional.size() != 1 || !code) {
    std::fputs(kPairLinkHelp, stderr);
    return 2;
  }
  auto timeout = timeoutFlag(args, std::chrono::seconds(40));
  if (!timeout) return failWith(timeout.error());
  ClientNode c;
  if (auto st = openPylon(args, c); !st) return failWith(st.error());
  auto [ctx, cancel] = Context::background().withTimeout(*timeout);
  // Dialling and pairing share one context, so --timeout bounds the two together.
  auto r = c.node->DialAndPair(ctx, args.positional[0], *code);
  cancel();
  if (!r) {
    emit({{"ok", false}, {"error", r.error().message()}});
    return 1;
  }
  printPaired(*c.node, r->peer, r->name);
  return 0;
}

}  // namespace peer_tool
