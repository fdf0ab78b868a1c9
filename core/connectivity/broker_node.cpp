// The node's use of the rendezvous broker: the report loop that posts this node's reachable
// addresses under its peer key (and, while the pairing window is open, under its code's
// key), the presence register read of the reconnect loop, and the code lookups of
// connect-by-code. All of it runs only while the user's auto-detect setting is on and the
// node is not local-only.
//
// Requests run on the calling thread (report loop, reconnect tasks, connect-by-code tasks)
// and never under the node lock, which is taken only to copy the code, the pairing state,
// the setting and the identity fields.
#include <algorithm>

#include "core/base/format.hpp"
#include "core/connectivity/broker_client.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/pairing/codes.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// Between two reports. The broker drops entries that are not renewed, so a device that
// quits disappears from its answers within a few periods.
constexpr auto kReportInterval = 45s;
// Between two code lookups of one connect-by-code search.
constexpr auto kCodeLookupInterval = 3s;
// What this build reports as its operating system.
constexpr std::string_view kReportedOS = "linux";

}  // namespace

bool Node::AutoDetectOn() const {
  std::lock_guard lock(mu_);
  return autodetect_ && !localOnly_;
}

void Node::SetAutoDetect(bool on) {
  bool turnedOn = false, advertise = false;
  {
    std::lock_guard lock(mu_);
    turnedOn = on && !autodetect_;
    advertise = turnedOn && !code_.empty() && pairingOpen_;
    autodetect_ = on;
  }
  if (advertise) startAdvertisingCode();
  // This device becomes findable at the broker now rather than at the next report.
  if (turnedOn && !localOnly_) tasks_.spawn([this] { reportRendezvousOnce(bg_); });
}

void Node::SetOnServedRelays(ServedRelaysFn fn) {
  std::lock_guard lock(mu_);
  onServedRelays_ = std::move(fn);
}

void Node::rendezvousReportLoop(Context ctx) {
  do {
    reportRendezvousOnce(ctx);
  } while (ctx.sleepFor(kReportInterval));
}

void Node::reportRendezvousOnce(const Context& ctx) {
  if (!AutoDetectOn() || ctx.done()) return;
  const std::vector<std::string> addrs = ReachableAddrs();
  if (addrs.empty()) {
    dlog("rendezvous: nothing to publish — no public or relay address available");
    return;
  }
  const auto relayed = std::count_if(addrs.begin(), addrs.end(), [](const std::string& a) {
    return a.find("/p2p-circuit") != std::string::npos;
  });
  dlog("rendezvous: publishing %d addrs (%d direct, %d relayed)", addrs.size(),
       addrs.size() - static_cast<size_t>(relayed), relayed);
  std::vector<std::string> keys{peerRendezvous(self_)};
  {
    std::lock_guard lock(mu_);
    if (!code_.empty() && pairingOpen_) keys.push_back(codeRendezvous(code_));
  }
  postRendezvousAll(ctx, keys, addrs);
}

void Node::postRendezvousAll(const Context& ctx, const std::vector<std::string>& keys,
                             const std::vector<std::string>& addrs) {
  if (localOnly_) return;
  rvEntry e;
  e.peer = self_.toBase58();
  e.addrs = addrs;
  e.appid = appid_;
  e.name = name_;
  e.os = std::string(kReportedOS);
  {
    std::lock_guard lock(mu_);
    e.product = product_;
    e.version = version_;
  }
  const std::string base = rendezvousBase(opts_.rendezvousURL);
  // A failed post is not retried: the next report posts again.
  for (const auto& key : keys) (void)postRendezvous(ctx, base, key, e);
}

brokerRead Node::fetchRendezvous(const Context& ctx, const std::string& key) {
  if (localOnly_) return {};
  brokerRead read = core::fetchRendezvous(ctx, rendezvousBase(opts_.rendezvousURL), key);
  if (!read.answered) return read;
  applyServedRelays(read.relays);
  ServedRelaysFn relays;
  {
    std::lock_guard lock(mu_);
    relays = onServedRelays_;
  }
  if (relays) relays(read.relays);
  return read;
}

std::vector<AddrInfo> Node::entriesToAddrInfos(const std::vector<rvEntry>& entries) {
  std::vector<AddrInfo> out;
  for (auto& rec : entriesToRecords(entries, self_)) {
    host_->peerStore().addAddrs(rec.id, rec.addrs, p2p::PeerStore::kTempAddrTtl);
    out.push_back({std::move(rec.id), std::move(rec.addrs)});
  }
  return out;
}

Node::peerEntryRead Node::lookupPeerEntry(const Context& ctx, const PeerId& peer) {
  peerEntryRead out;
  if (!AutoDetectOn()) return out;
  const brokerRead read = fetchRendezvous(ctx, peerRendezvous(peer));
  if (!read.answered) return out;
  out.answered = true;
  for (auto& info : entriesToAddrInfos(read.entries)) {
    if (info.id == peer) {
      out.listed = std::move(info);
      break;
    }
  }
  return out;
}

std::vector<AddrInfo> Node::LookupRendezvous(const Context& ctx, const std::string& code) {
  if (!AutoDetectOn() || normalizeCode(code).empty()) return {};
  const brokerRead read = fetchRendezvous(ctx, codeRendezvous(code));
  if (!read.answered) return {};
  return entriesToAddrInfos(read.entries);
}

bool Node::findByCodeAtBroker(const Context& ctx, const std::string& code, FoundFn found) {
  if (!AutoDetectOn() || normalizeCode(code).empty()) return false;
  return tasks_.spawn([this, ctx, code, found = std::move(found)] {
    do {
      for (const auto& info : LookupRendezvous(ctx, code)) {
        if (ctx.done()) return;
        found(info);
      }
    } while (ctx.sleepFor(kCodeLookupInterval));
  });
}

}  // namespace core
