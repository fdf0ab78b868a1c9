/*
 * Runs a headless node driven from stdin, and plays single exchanges of the main app against
 * another device. In cmdServe the main thread waits for a stop signal while EventWatch polls the
 * node and prints what changed; a third thread runs console commands and pokes the watcher so that
 * their effects show soon. The other commands check their target, open a client node, pair or
 * exchange JSON over one stream, and return. Results and events leave through emit as JSON, usage
 * errors as text on stderr with status 2.
 */
#include "tools/pylon-peer/node_commands.hpp"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/build_settings.hpp"
#include "core/base/statefile.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/wire/client.hpp"
#include "tools/pylon-peer/client_node.hpp"

namespace peer_tool {
namespace {

using core::Context;
using core::Node;
using p2p::Multiaddr;
using p2p::PeerId;
using json = nlohmann::ordered_json;

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty pieces are dropped: "a,,b," gives a and b. min turns the npos of the last search into
  // the text's size, and start then moves one past it, which ends the loop: for "a,b" it goes 0,
  // 2, 4 with size 3.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Watches the node and prints one line per change it observes: pairings made, held and
// dropped, devices connecting and disconnecting, heartbeats received.
class EventWatch {
 public:
  explicit EventWatch(Node& n) : node_(n) {}

  // Only sets a flag and wakes the watcher, so it is cheap enough for a node callback. The scan
  // stays on the thread in run(), which is why devices_ and pending_ need no lock.
  void poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_one();
  }

  void run(const std::atomic<bool>& stop) {
    while (!stop) {
      // Runs without holding mu_, so a poke doesn't wait for a scan. A poke that arrives during
      // the scan leaves poked_ set, the wait below returns at once, and another scan follows.
      scan();
      std::unique_lock lock(mu_);
      // The 200 ms limit finds changes that nothing pokes for, such as heartbeats received or new
      // pending pairings. State is compared and not queued, so something that comes and goes
      // between two scans is not printed.
      cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return poked_ || stop.load(); });
      poked_ = false;
    }
  }

 private:
  // The defaults are also the starting point for a device not seen before, so its first scan
  // prints only what differs from "not connected, no heartbeat".
  struct Seen {
    bool connected = false;
    int64_t lastBeat = 0;
    bool paused = false;
  };

  void scan() {
    // Built up afresh and compared with devices_ from the last scan. The first scan has nothing to
    // compare with, so devices already paired in the state folder are printed as paired when
    // serving starts.
    std::map<std::string, Seen> now;
    for (const auto& d : node_.ListPaired()) {
      const std::string id = d.ID.toBase58();
      Seen s{d.Connected, d.LastBeatUnix, d.Paused};
      auto old = devices_.find(id);
      if (old == devices_.end()) {
        emit({{"event", "paired"},
              {"peer", id},
              {"name", d.Name},
              {"product", d.Product},
              {"version", d.Version}});
      }
      // A new device that is connected and has no heartbeat yet prints two lines, paired and then
      // connection with true. One that is not connected prints paired alone.
      const Seen prev = old == devices_.end() ? Seen{} : old->second;
      if (s.connected != prev.connected) {
        emit({{"event", "connection"}, {"peer", id}, {"connected", s.connected}});
      }
      // Compares the time of the last heartbeat, so several between two scans give one line. A
      // return to 0 is not a heartbeat and prints nothing.
      if (s.lastBeat != prev.lastBeat && s.lastBeat != 0) {
        emit({{"event", "heartbeat"}, {"peer", id}, {"paused", s.paused}});
      }
      now[id] = s;
    }
    // Must come before devices_ is replaced, because a removed device is one the old map has and
    // the new one lacks.
    for (const auto& [id, s] : devices_) {
      if (!now.count(id)) emit({{"event", "unpaired"}, {"peer", id}});
    }
    devices_ = std::move(now);

    // A request is announced when its ID first shows up. Leaving the list prints nothing here, but
    // the ID is forgotten, so a later request from the same device is announced again.
    std::map<std::string, std::string> held;
    for (const auto& p : node_.PendingConfirmations()) {
      const std::string id = p.ID.toBase58();
      held[id] = p.Confirm;
      if (!pending_.count(id)) {
        emit({{"event", "pending"},
              {"peer", id},
              {"name", p.Name},
              {"confirm", p.Confirm},
              {"version", p.Version}});
      }
    }
    pending_ = std::move(held);
  }

  // Not owned: the node must outlive the thread in run(), and cmdServe joins that thread before it
  // closes the node.
  Node& node_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;
  std::map<std::string, Seen> devices_;
  std::map<std::string, std::string> pending_;
};

// Commands read from stdin while serving, one per line.
void runConsole(Node& n, EventWatch& watch) {
  std::string line;
  // The end of stdin ends only this loop. The node goes on serving, because cmdServe waits for a
  // signal and not for the console.
  while (std::getline(std::cin, line)) {
    // Only the first space separates, so the argument may hold more: "offer /tmp/my file" offers
    // /tmp/my file. A line without a space is all command, with an empty argument.
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    // Stays true for commands that give no result to check, such as pause or open-pairing.
    bool ok = true;
    if (cmd == "confirm") {
      ok = n.ConfirmPairingByID(arg);
    } else if (cmd == "reject") {
      ok = n.RejectPairingByID(arg);
    } else if (cmd == "open-pairing") {
      n.OpenForPairing();
    } else if (cmd == "close-pairing") {
      n.ClosePairing();
    } else if (cmd == "pause") {
      n.Pause();
    } else if (cmd == "resume") {
      n.Resume();
    } else if (cmd == "offer") {
      auto offer = n.OfferFile(arg);
      ok = offer.has_value();
      if (ok) {
        emit({{"event", "offer"},
              {"id", offer->id},
              {"name", offer->name},
              {"size", offer->size},
              {"isDir", offer->isDir}});
      }
    } else if (cmd == "clip-text") {
      // clip-text PEER TEXT: shares a text item with a paired device.
      const size_t sp2 = arg.find(' ');
      // The argument is split once more at its first space, so the text keeps its own spaces:
      // "clip-text ID two words" sends "two words" to ID.
      core::ClipboardItem item;
      item.kind = "text";
      item.text = sp2 == std::string::npos ? "" : arg.substr(sp2 + 1);
      auto sent = n.ShareClipboardTo(arg.substr(0, sp2), std::move(item));
      ok = sent.has_value();
      if (!ok) emit({{"event", "error"}, {"command", cmd}, {"error", sent.error().message()}});
    } else if (cmd == "dial") {
      // dial ADDR: connects to the device at ADDR (ending in /p2p/ID), relay circuits too.
      auto ma = p2p::Multiaddr::parse(arg);
      ok = ma && ma->peerId();
      if (ok) {
        // This call may hold the console for up to 10 seconds; lines typed meanwhile wait in
        // stdin.
        auto st = n.host().connectSync(*ma->peerId(), {ma->withoutPeerId()}, {},
                                       std::chrono::seconds(10));
        ok = bool(st);
        if (!ok) emit({{"event", "error"}, {"command", cmd}, {"error", st.error().message()}});
      }
    } else if (cmd == "beat") {
      n.SendHeartbeats(Context::background());
    } else if (cmd == "forget" || cmd == "disconnect") {
      auto id = PeerId::parse(arg);
      ok = id.has_value();
      // The result is dropped, so ok says only that the ID could be parsed. The effect itself
      // shows as an unpaired or connection event from the watcher.
      if (ok) (void)(cmd == "forget" ? n.Unpair(*id) : n.Disconnect(*id));
    } else if (cmd.empty()) {
      // Skips the command event below, so a blank line prints nothing.
      continue;
    } else {
      ok = false;
    }
    // Printed for unknown commands too, with ok false, so a script gets one such line for each
    // nonblank line it sends. The poke saves the watcher's wait of up to 200 ms.
    emit({{"event", "command"}, {"command", cmd}, {"ok", ok}});
    watch.poke();
  }
}

// --share NAME=PATH[:rw|:ro] (read-only unless ":rw").
p2p::Result<std::vector<core::SharedFolder>> shareFlags(const Args& args) {
  std::vector<core::SharedFolder> out;
  for (const auto& text : args.all("share")) {
    auto f = core::parseShareSpec(text);
    if (!f) {
      return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                       "--share wants NAME=PATH[:rw], got \"" + text + "\"");
    }
    // A relative path counts from the folder the tool was started in: "docs/../pics" run in /home
    // becomes /home/pics. The normalising works on the text alone, so it neither follows symbolic
    // links nor needs the folder to exist.
    f->path = std::filesystem::absolute(f->path).lexically_normal().string();
    out.push_back(std::move(*f));
  }
  return out;
}

constexpr const char* kServeHelp =
    "usage: pylon-peer serve --state DIR [--code CODE] [--open-pairing] [--local-only] "
    "[--no-mdns]\n"
    "         [--listen MULTIADDR]... [--share NAME=PATH[:rw]]... [--name NAME]\n"
    "         [--product NAME] [--dht-bootstrap MULTIADDR]... [--no-dht] [--no-broker]\n"
    "  Runs a headless Pylon on the state folder DIR (its log is written there too) and\n"
    "  prints {\"peerId\",\"addrs\",\"code\"}, then one JSON line per event (paired, pending,\n"
    "  connection, heartbeat, unpaired, offer, update, progress, command).\n"
    "  --code CODE        the connecting code to show (a new one when absent)\n"
    "  --open-pairing     open the pairing window at once\n"
    "  --local-only       no discovery beyond the local network\n"
    "  --no-mdns          no mDNS on the local network either (tests outside a namespace)\n"
    "  --listen MULTIADDR one listen address per flag (every interface when absent)\n"
    "  --share NAME=PATH[:rw]   a folder to serve, read-only unless \":rw\"\n"
    "  --name NAME        the device name (the host name when absent)\n"
    "  --dht-bootstrap MULTIADDR   a DHT bootstrap peer (ending in /p2p/ID), one per flag;\n"
    "                     the public bootstrap peers when absent and not --local-only\n"
    "  --no-dht           a DHT client without bootstrap peers (it finds nothing)\n"
    "  --no-broker        \"find each other automatically\" off: no rendezvous broker\n"
    "  --product NAME     the product it announces (\"pylon\"; \"orvella\" answers pairing\n"
    "                     as the main app does, so that a Pylon can pair with it)\n"
    "  Commands on stdin, one a line: confirm ID, reject ID, open-pairing, close-pairing,\n"
    "  pause, resume, offer PATH, clip-text PEER TEXT, beat, forget ID, disconnect ID,\n"
    "  dial ADDR (connect to the device at ADDR, ending in /p2p/ID; relay circuits too).\n";

}  // namespace

int cmdServe(const Args& args, const std::function<void(core::Node&)>& setup) {
  if (args.has("help")) {
    std::fputs(kServeHelp, stdout);
    return 0;
  }
  // Has to come before the node is made: threads started later inherit the blocked signals, and
  // the stop signal is left for sigwait below.
  sigset_t stop = blockStopSignals();
  auto state = args.get("state");
  if (!state) {
    std::fprintf(stderr, "pylon-peer serve: --state DIR is required\n");
    return 2;
  }
  auto listen = listenFlags(args);
  if (!listen) return failWith(listen.error());
  // The same diagnostic log as the desktop app's, in the state directory.
  const core::LogFile log = core::OpenStateLog(*state);
  core::NodeOptions opts;
  opts.localOnly = args.has("local-only");
  opts.mdns = !args.has("no-mdns");
  opts.listenAddrs = *listen;
  if (auto boot = args.all("dht-bootstrap"); !boot.empty()) opts.dhtBootstrap = boot;
  if (args.has("no-dht")) opts.dhtBootstrap = std::vector<std::string>{};
  opts.autoDetect = !args.has("no-broker");
  if (auto name = args.get("name")) opts.hostName = *name;
  auto created = Node::NewNode(*state, std::move(opts));
  if (!created) return failWith(created.error());
  std::unique_ptr<Node> node = std::move(*created);
  // Version and product are set before sharing starts, so that other devices meet the node with
  // the right ones.
  node->SetVersion(std::string(core::build::kAppVersion));
  node->SetProduct(args.get("product").value_or(std::string(core::build::kProduct)));

  // The callback below and two threads hold references to this object and to the node, so both
  // must stay alive until the process ends.
  EventWatch watch(*node);
  node->SetOnConnectionChange([&watch] { watch.poke(); });
  node->SetOnUpdateNotice([](const std::string& latest, const std::string& current,
                             const std::string& notes, const std::string& url) {
    emit({{"event", "update"},
          {"latest", latest},
          {"current", current},
          {"notes", notes},
          {"url", url}});
  });

  node->SetOnTransferProgress([](const core::TransferProgress& p) { emit(progressJson(p)); });
  // Runs after the node's own callbacks are set and before sharing starts, so a caller can attach
  // its hooks before the first item arrives.
  if (setup) setup(*node);
  auto shares = shareFlags(args);
  if (!shares) return failWith(shares.error());
  // What is printed later is the code this call returns and not the flag, since --code may be
  // absent.
  auto code = node->StartSharingWithCode(*shares, args.get("code").value_or(""));
  if (!code) return failWith(code.error());
  if (args.has("open-pairing")) node->OpenForPairing();

  json addrs = json::array();
  // The node's ID is appended to each address, giving the form ending in /p2p/ID that the other
  // commands take as ADDR.
  for (const auto& a : node->host().addrs()) addrs.push_back(a.withPeerId(node->ID()).toString());
  emit({{"peerId", node->ID().toBase58()}, {"addrs", addrs}, {"code", *code}});

  // The watcher starts after the address line is out, so its events can't come before that line.
  std::atomic<bool> stopping{false};
  std::thread watcher([&] { watch.run(stopping); });
  // The console thread may block in getline after we stop; it is detached and ends with us.
  std::thread([&node, &watch] { runConsole(*node, watch); }).detach();

  int sig = 0;
  sigwait(&stop, &sig);
  // Set before the poke, so the woken loop sees it and ends. poke takes the watcher's lock, so the
  // wake-up can't slip in between its check and its wait. The join comes before Close, so no scan
  // touches a node being closed.
  stopping = true;
  watch.poke();
  watcher.join();
  (void)node->Close();
  // _Exit runs no destructors and doesn't flush stdio, so buffered output would be lost without
  // this.
  std::fflush(stdout);
  std::_Exit(0);  // the console thread may still sit in getline on stdin
}

int cmdPair(const Args& args) {
  if (args.positional.size() < 2) {
    std::fprintf(stderr, "usage: pylon-peer pair ADDR CODE [--state DIR]\n");
    return 2;
  }
  auto target = parseTarget(args.positional[0]);
  if (!target) return failWith(target.error());
  ClientNode c;
  if (auto st = openClient(args, c); !st) return failWith(st.error());
  // Marks the peer as being paired with while it is dialled. Each way out from here on has to call
  // endPairDial, as both the failed dial and the finished pairing do.
  c.node->beginPairDial(target->peer);
  auto st = reach(*c.node, *target);
  if (!st) {
    c.node->endPairDial(target->peer);
    emit({{"ok", false}, {"error", st.error().message()}});
    return 1;
  }
  // The 30 seconds cover the pairing exchange alone, since the connection was already made by
  // reach.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(30));
  auto name = c.node->Pair(ctx, target->peer, args.positional[1]);
  cancel();
  c.node->endPairDial(target->peer);
  if (!name) {
    emit({{"ok", false}, {"error", name.error().message()}});
    return 1;
  }
  emit({{"ok", true},
        {"peer", target->peer.toBase58()},
        {"name", *name},
        {"self", c.node->ID().toBase58()}});
  return 0;
}

int cmdBeat(const Args& args) {
  if (args.positional.empty()) {
    std::fprintf(stderr, "usage: pylon-peer beat ADDR [--state DIR] [--caps a,b] [--paused]\n");
    return 2;
  }
  auto target = parseTarget(args.positional[0]);
  if (!target) return failWith(target.error());
  ClientNode c;
  // Also opens the node in c, so c.node may be used only after this has succeeded.
  auto s = streamTo(args, c, *target, core::kProtoHeartbeat, std::chrono::seconds(10));
  if (!s) return failWith(s.error());
  json hb = {{"paused", args.has("paused")},
             {"version", c.node->Version()},
             {"product", c.node->Product()}};
  // --caps replaces the default pair and doesn't add to it: "--caps a,b" sends just a and b.
  hb["caps"] = splitList(args.get("caps").value_or("clip_receipt,collab_sync"));
  if (auto st = core::writeJSON((*s)->io(), hb); !st) return failWith(st.error());
  nlohmann::json answer;
  auto st = core::readJSON((*s)->io(), answer);
  (*s)->close();
  // The stream is closed before this check, so a failed read closes it as well.
  if (!st) {
    emit({{"ok", false}, {"error", st.error().message()}});
    return 1;
  }
  emit({{"ok", true}, {"answer", answer}});
  return 0;
}

int cmdNotice(const Args& args) {
  if (args.positional.size() < 2) {
    std::fprintf(stderr,
                 "usage: pylon-peer notice ADDR VERSION [--current V] [--notes T] [--url U]\n");
    return 2;
  }
  auto target = parseTarget(args.positional[0]);
  if (!target) return failWith(target.error());
  ClientNode c;
  auto s = streamTo(args, c, *target, core::kProtoUpdate, std::chrono::seconds(10));
  if (!s) return failWith(s.error());
  // VERSION goes out as "latest". The other keys are left out when their flags are absent, so the
  // receiver can tell "not given" from an empty value.
  json notice = {{"latest", args.positional[1]}};
  if (auto v = args.get("current")) notice["current"] = *v;
  if (auto v = args.get("notes")) notice["notes"] = *v;
  if (auto v = args.get("url")) notice["url"] = *v;
  // No answer is read: ok means the notice was written to the stream, not that the other device
  // showed it.
  auto st = core::writeJSON((*s)->io(), notice);
  (*s)->close();
  if (!st) return failWith(st.error());
  emit({{"ok", true}});
  return 0;
}

int cmdSync(const Args& args) {
  if (args.positional.size() < 2) {
    std::fprintf(stderr, "usage: pylon-peer sync ADDR FRAMES.json [--state DIR]\n");
    return 2;
  }
  auto target = parseTarget(args.positional[0]);
  if (!target) return failWith(target.error());
  // The file is read and checked before any connection is made, so a bad one never reaches the
  // peer.
  auto text = core::readSmallFile(args.positional[1]);
  if (!text) return failWith(text.error());
  // The false turns exceptions off. A syntax error then gives a discarded value, which is not an
  // array, so the check below catches both bad JSON and JSON of another shape.
  json frames = json::parse(*text, nullptr, false);
  if (!frames.is_array()) {
    std::fprintf(stderr, "pylon-peer sync: %s must hold a JSON array of frames\n",
                 args.positional[1].c_str());
    return 2;
  }
  ClientNode c;
  auto s = streamTo(args, c, *target, core::kProtoSync, std::chrono::seconds(20));
  if (!s) return failWith(s.error());
  auto& io = (*s)->io();
  // The frames are written one after another, and answers are read only when the last one is out.
  for (const auto& f : frames) {
    if (auto st = core::writeJSON(io, f); !st) {
      emit({{"event", "sync-end"}, {"error", st.error().message()}});
      return 1;
    }
    // A push frame is followed by its content: "size" bytes of filler.
    if (f.value("t", "") == "push" && f.contains("size") && f["size"].is_number_unsigned()) {
      // Without this content the peer would take the next frame for it: {"t":"push","size":5} is
      // followed by five 'x' bytes. A size that is missing, negative or fractional sends none.
      p2p::Bytes content(f["size"].get<size_t>(), 'x');
      if (auto st = io.writeAll(content); !st) {
        emit({{"event", "sync-end"}, {"error", st.error().message()}});
        return 1;
      }
    }
  }
  // The number of answers isn't known beforehand, so reading goes on until it fails. That is the
  // normal way out, and the status is 0 whether the peer closed the stream or broke it off.
  for (;;) {
    nlohmann::json answer;
    auto st = core::readJSON(io, answer);
    if (!st) {
      // Only a clean end of stream counts as "closed"; any other read error is printed as "reset",
      // with its message beside it.
      const bool eof = st.error().is(p2p::ErrorKind::kEndOfStream);
      emit({{"event", "sync-end"},
            {"reason", eof ? "closed" : "reset"},
            {"error", st.error().message()}});
      break;
    }
    emit({{"event", "frame"}, {"frame", answer}});
  }
  (*s)->reset();
  return 0;
}

}  // namespace peer_tool
