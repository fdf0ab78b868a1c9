// Connect by code: the search for the device that shows a connecting code, the pairing
// dials that pass the user's disconnect, and the retry of a pairing whose connection
// dropped. The sentences and error classes are in connectbycode.hpp.
//
// One search runs on its caller's thread; the rendezvous lookups feed it from tasks of
// their own through `rendezvousFinds`, the only state they share with it.
#include <map>
#include <set>

#include "core/base/format.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/pairing/codes.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// The pause between two passes over the candidates.
constexpr auto kPassInterval = 1s;
// A dropped pairing is retried once after this pause: long enough for the other side to
// notice the dead connection, short against the search's deadline.
constexpr auto kPairRetryDelay = 300ms;

// The devices found through a rendezvous during one search. A device in it counts as found
// over the internet, which decides the failure kind.
class rendezvousFinds {
 public:
  void put(const AddrInfo& info) {
    std::lock_guard lock(mu_);
    found_[info.id] = info;
  }
  std::vector<AddrInfo> all() const {
    std::lock_guard lock(mu_);
    std::vector<AddrInfo> out;
    for (const auto& [id, info] : found_) out.push_back(info);
    return out;
  }
  bool contains(const PeerId& peer) const {
    std::lock_guard lock(mu_);
    return found_.contains(peer);
  }

 private:
  mutable std::mutex mu_;
  std::map<PeerId, AddrInfo> found_;
};

}  // namespace

ConnectByCodeResult Node::ConnectByCode(const Context& ctx, const std::string& code,
                                        const ConnectProgressFn& progress) {
  auto say = [&progress](const std::string& line) {
    if (progress) progress(line);
  };
  // The lookups end with the search.
  auto [search, stopLookups] = ctx.withCancel();
  struct StopOnExit {
    Context::CancelFn& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopLookups};

  auto finds = std::make_shared<rendezvousFinds>();
  FindByCode(search, code, [finds, progress, search](const AddrInfo& info) {
    finds->put(info);
    if (progress && !search.done()) {
      progress(formatf("connect-by-code: DHT found %s advertising the code — addrs %s",
                       shortPeer(info.id), addrSummary(info.addrs)));
    }
  });
  // The rendezvous broker is the third source: a lookup of the code's key every 3 s
  // (broker_node.cpp) that feeds `finds` like the DHT.
  findByCodeAtBroker(search, code, [finds, progress, search](const AddrInfo& info) {
    const bool fresh = !finds->contains(info.id);
    finds->put(info);
    if (fresh && progress && !search.done()) {
      progress(formatf("connect-by-code: rendezvous broker found %s — addrs %s", shortPeer(info.id),
                       addrSummary(info.addrs)));
    }
  });

  std::set<PeerId> rejected;
  std::set<std::string> loggedDials;
  bool anyCandidate = false, wrongCode = false, unreachable = false;
  std::string lastPairErr, lastDialErr;
  while (!ctx.done()) {
    std::vector<AddrInfo> candidates = Discovered();
    for (auto& info : finds->all()) candidates.push_back(std::move(info));
    if (!candidates.empty()) anyCandidate = true;

    for (const auto& cand : candidates) {
      if (ctx.done()) break;
      if (rejected.contains(cand.id)) continue;
      std::optional<p2p::Error> dialErr, pairErr;
      std::string name;
      (void)withPairDial(cand.id, [&]() -> p2p::Status {
        if (auto st = Dial(ctx, cand.id, cand.addrs); !st) {
          dialErr = st.error();
          return st;
        }
        auto paired =
            connectAndPair(ctx, cand.id, code, [&] { return Dial(ctx, cand.id, cand.addrs); });
        if (!paired) {
          pairErr = paired.error();
          return p2p::fail(paired.error());
        }
        name = *paired;
        return {};
      });
      if (dialErr || pairErr) dropIfStillBlocked(cand.id);

      if (dialErr) {
        lastDialErr = dialErr->message();
        if (loggedDials.insert(cand.id.toBase58() + "|" + lastDialErr).second) {
          say(formatf("connect-by-code: dial %s failed — tried %s — %v", shortPeer(cand.id),
                      addrSummary(cand.addrs), *dialErr));
        }
        continue;
      }
      if (!pairErr) {
        say(formatf("connect-by-code: SUCCESS with %s (%q)", shortPeer(cand.id), name));
        return {cand.id, name, "", ""};
      }
      // Only a device that a rendezvous listed under this code tells us something about
      // the code: a device merely seen on the local network may show another one.
      const bool viaRendezvous = finds->contains(cand.id);
      if (isProofRejection(*pairErr)) {
        rejected.insert(cand.id);
        if (viaRendezvous) wrongCode = true;
      } else if (viaRendezvous) {
        unreachable = true;
      }
      say(formatf("connect-by-code: %s pair error (viaDHT=%v): %v", shortPeer(cand.id),
                  viaRendezvous, *pairErr));
      lastPairErr = pairErr->message();
    }
    if (!ctx.sleepFor(kPassInterval)) break;
  }

  ConnectByCodeResult out;
  out.error = pairFailureMessage(anyCandidate, wrongCode, unreachable, lastPairErr, lastDialErr);
  if (wrongCode) {
    out.kind = kFailWrongCode;
  } else if (unreachable) {
    out.kind = kFailUnreachable;
  }
  return out;
}

p2p::Status Node::withPairDial(const PeerId& peer, const std::function<p2p::Status()>& fn) {
  beginPairDial(peer);
  struct EndOnExit {
    Node& node;
    const PeerId& peer;
    ~EndOnExit() { node.endPairDial(peer); }
  } endOnExit{*this, peer};
  clearDialBackoff(peer);
  return fn();
}

void Node::clearDialBackoff(const PeerId& peer) { host_->clearDialBackoff(peer); }

void Node::dropIfStillBlocked(const PeerId& peer) {
  if (reconnectSuppressed(peer)) {
    (void)closePeerBecause(peer, "pairing failed — device stays forgotten");
  }
}

p2p::Result<std::string> Node::connectAndPair(const Context& ctx, const PeerId& peer,
                                              const std::string& code,
                                              const std::function<p2p::Status()>& dial) {
  for (int attempt = 1;; ++attempt) {
    if (auto st = dial(); !st) return p2p::fail(st.error());
    auto paired = Pair(ctx, peer, code);
    if (paired || attempt > 1 || isProofRejection(paired.error()) ||
        !isDroppedConnection(paired.error())) {
      return paired;
    }
    ilog("pair: code pairing with %s lost its connection (%v) — retrying once on a fresh one",
         logPeer(peer), paired.error());
    host_->closePeer(peer);
    clearDialBackoff(peer);
    if (!ctx.sleepFor(kPairRetryDelay)) return paired;
  }
}

}  // namespace core
