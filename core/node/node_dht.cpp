// The node's DHT client: its construction from the bootstrap setting, the on-demand routing
// table refresh, the lookups by code and by peer, and the advertisement of the connecting
// code's record while the pairing window is open. In local-only mode there is no client and
// all of it does nothing.
//
// The client runs on the host's network thread; everything here calls its blocking forms
// from the node's own tasks, never holding the node lock.
#include <condition_variable>
#include <deque>

#include "core/base/build_settings.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/pairing/advert_schedule.hpp"
#include "core/pairing/codes.hpp"
#include "p2p/base/multihash.hpp"
#include "p2p/kad/kad_client.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;

// An on-demand refresh runs at most this often; the client refreshes hourly by itself.
constexpr auto kWarmEvery = 600s;
// Providers asked for in a lookup by code.
constexpr size_t kCodeProviders = 100;
// A lookup of a device's addresses gives up after this long.
constexpr auto kFindPeerTimeout = 25s;

// The providers a lookup by code has found and its reader has not handed on yet. The
// lookup pushes on the network thread; the reader pops on a task of the node.
class providerQueue {
 public:
  void push(AddrInfo info) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(info));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next provider; nothing once the queue is closed and empty or `ctx` ended.
  std::optional<AddrInfo> pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      if (ctx.done()) return std::nullopt;
      cv_.wait_for(lock, 100ms);
    }
    if (items_.empty() || ctx.done()) return std::nullopt;
    AddrInfo out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AddrInfo> items_;
  bool closed_ = false;
};

// The DHT record of a rendezvous key: providers are stored under the SHA-256 multihash of
// the key's text (the content id's multihash, which is what the DHT keys records by).
p2p::Bytes dhtRecordKey(const std::string& rendezvousKey) {
  return p2p::sha256Multihash(p2p::asBytes(rendezvousKey)).encode();
}

std::vector<p2p::kad::PeerInfo> bootstrapPeers(const std::vector<std::string>& texts) {
  std::vector<p2p::kad::PeerInfo> out;
  for (const auto& text : texts) {
    auto addr = Multiaddr::parse(text);
    if (!addr) continue;
    auto id = addr->peerId();
    if (!id) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.id == *id; });
    if (it == out.end()) it = out.insert(out.end(), p2p::kad::PeerInfo{*id, {}});
    it->addrs.push_back(addr->withoutPeerId());
  }
  return out;
}

}  // namespace

void Node::startDHT() {
  if (localOnly_) return;
  std::vector<std::string> texts;
  if (opts_.dhtBootstrap) {
    texts = *opts_.dhtBootstrap;
  } else {
    texts.assign(build::kDhtBootstrap.begin(), build::kDhtBootstrap.end());
  }
  p2p::kad::KadConfig cfg;
  cfg.bootstrap = bootstrapPeers(texts);
  if (opts_.dhtRequestTimeout.count() != 0) cfg.requestTimeout = opts_.dhtRequestTimeout;
  // Starting connects to the bootstrap peers (20 s each) and runs the first refresh; their
  // failures are left to the hourly refresh.
  dht_ = p2p::kad::KadClient::create(host_, std::move(cfg));
  dht_->start();
}

bool Node::dhtWarmDue(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (dhtWarmedAt_ && now - *dhtWarmedAt_ < kWarmEvery) return false;
  dhtWarmedAt_ = now;
  return true;
}

void Node::warmDHT(const std::string& reason) {
  if (!dht_) return;
  if (!dhtWarmDue(clock_->now())) return;
  dlog("dht: refreshing the routing table on demand (reason=%s)", reason);
  dht_->refreshNow();
}

bool Node::FindByCode(const Context& ctx, const std::string& code, FoundFn found) {
  if (normalizeCode(code).empty()) return false;
  std::function<void(const AddrInfo&)> hand = [this, ctx, found](const AddrInfo& info) {
    if (ctx.done() || info.id == self_ || info.addrs.empty()) return;
    host_->peerStore().addAddrs(info.id, info.addrs, p2p::PeerStore::kTempAddrTtl);
    found(info);
  };
  // The test seam stands in for the DHT, in local-only mode too.
  if (opts_.codeProviders) {
    std::vector<AddrInfo> providers = opts_.codeProviders(code);
    return tasks_.spawn([ctx, providers = std::move(providers), hand] {
      for (const auto& info : providers) {
        if (ctx.done()) return;
        hand(info);
      }
    });
  }
  if (!dht_) return false;
  warmDHT("find-by-code");
  if (dht_->routingTablePeers().empty()) return false;  // the lookup would fail at once
  auto queue = std::make_shared<providerQueue>();
  const p2p::Bytes key = dhtRecordKey(codeRendezvous(code));
  auto dht = dht_;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(ctx.remaining(), dht->config().queryTimeout));
  const bool lookup = tasks_.spawn([dht, queue, key, ctx, limit] {
    (void)dht->findProvidersSync(
        key, kCodeProviders, limit,
        [queue](const p2p::kad::PeerInfo& p) {
          queue->push(AddrInfo{p.id, p.addrs});
        },
        [ctx] { return ctx.done(); });
    queue->close();
  });
  if (!lookup) return false;
  return tasks_.spawn([queue, ctx, hand] {
    while (auto info = queue->pop(ctx)) hand(*info);
  });
}

p2p::Result<AddrInfo> Node::FindPeerOnDHT(const Context& ctx, const PeerId& peer) {
  if (!dht_) return p2p::fail(p2p::ErrorKind::kUnavailable, "no dht");
  warmDHT("find-peer");
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(ctx.remaining(), kFindPeerTimeout));
  auto found = dht_->findPeerSync(peer, limit);
  if (!found) return p2p::fail(found.error());
  return AddrInfo{found->id, found->addrs};
}

void Node::startAdvertisingCode() {
  Context::CancelFn old;
  std::string code;
  Context ctx = bg_;
  {
    std::lock_guard lock(mu_);
    old = std::move(advCancel_);
    advCancel_ = nullptr;
    if (dht_ && !code_.empty() && pairingOpen_) {
      code = code_;
      auto [c, cancel] = bg_.withCancel();
      ctx = c;
      advCancel_ = cancel;
    }
  }
  if (old) old();
  if (code.empty()) return;
  warmDHT("advertise");
  if (!tasks_.spawn([this, ctx, key = codeRendezvous(code)] { advertiseLoop(ctx, key); })) {
    std::lock_guard lock(mu_);
    advCancel_ = nullptr;
  }
}

void Node::stopAdvertisingCode() {
  Context::CancelFn old;
  {
    std::lock_guard lock(mu_);
    old = std::move(advCancel_);
    advCancel_ = nullptr;
  }
  if (old) old();
}

void Node::advertiseLoop(const Context& ctx, const std::string& key) {
  const p2p::Bytes record = dhtRecordKey(key);
  int failures = 0;
  for (;;) {
    const auto started = Clock::now();
    auto st = dht_->provideSync(record, kAdvertProvideTimeout);
    if (ctx.done()) return;
    const auto took = Clock::now() - started;
    std::chrono::seconds delay;
    if (!st) {
      failures++;
      delay = advertRetryDelay(failures);
      dlog("advert: code record not provided after %s (attempt %d: %v) — next try in %s",
           std::chrono::round<std::chrono::seconds>(took), failures, st.error(), delay);
    } else {
      delay = advertRenewDelay();
      const auto tookMs = std::chrono::round<std::chrono::milliseconds>(took);
      if (failures == 0) {
        dlog("advert: code record provided (%s) — re-providing in %s", tookMs, delay);
      } else {
        dlog("advert: code record provided after %d failed attempt(s) (%s) — re-providing in %s",
             failures, tookMs, delay);
      }
      failures = 0;
    }
    if (!ctx.sleepFor(delay)) return;
  }
}

}  // namespace core
