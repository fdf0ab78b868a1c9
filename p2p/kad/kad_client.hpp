// A Kademlia DHT client for /ipfs/kad/1.0.0 (libp2p kad-dht spec), interoperable with the
// go-, rust- and js-libp2p servers: it looks peers and provider records up and announces
// provider records, but never answers queries. It registers no handler for the protocol, so
// the host neither lists it in identify nor accepts its streams, and servers keep this node
// out of their routing tables as a client should be.
//
// Lookups are iterative: the peers closest to the target by XOR distance are asked, at most
// `alpha` at a time, and the closer peers they name are asked in turn until the `k` closest
// peers known have all answered or failed. Each request has its own deadline, a lookup
// asks at most `maxPeersAsked` peers and ends at `queryTimeout` with what it has, so a
// lookup's work is bounded whatever the servers answer. Keys are the raw bytes the kad-dht spec
// names: a peer ID's bytes for FIND_NODE, the multihash of the content for provider
// records.
//
// Threading: the client lives on the host's network thread. The coroutines must be awaited
// there; the *Sync variants and start(), close(), refreshNow() and routingTablePeers() may
// be called from any other thread. Callbacks given to lookups run on the network thread and
// must not block.
//
// Lifetime: created with create() and kept by shared_ptr; running lookups keep it alive.
// close() ends the refresh loop and makes running lookups stop at their next step; closing
// the host ends everything still waiting.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/kad/kad_message.hpp"
#include "p2p/kad/routing_table.hpp"

namespace p2p::kad {

struct KadConfig {
  static constexpr size_t kDefaultK = RoutingTable::kDefaultBucketSize;
  static constexpr size_t kDefaultAlpha = 3;
  static constexpr size_t kDefaultMaxPeersAsked = 60;
  static constexpr std::chrono::seconds kDefaultRequestTimeout{10};
  static constexpr std::chrono::seconds kDefaultQueryTimeout{60};
  static constexpr std::chrono::hours kDefaultRefreshInterval{1};
  static constexpr std::chrono::seconds kDefaultBootstrapConnectTimeout{20};

  size_t k = kDefaultK;
  size_t alpha = kDefaultAlpha;
  size_t maxPeersAsked = kDefaultMaxPeersAsked;
  std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
  std::chrono::milliseconds queryTimeout = kDefaultQueryTimeout;
  std::chrono::milliseconds refreshInterval = kDefaultRefreshInterval;
  // start() connects to every bootstrap peer at once, each within this time; failures are
  // left to the refresh.
  std::chrono::milliseconds bootstrapConnectTimeout = kDefaultBootstrapConnectTimeout;
  // The peers the routing table starts from, and falls back to when it runs empty.
  std::vector<PeerInfo> bootstrap;
};

class KadClient : public std::enable_shared_from_this<KadClient> {
 public:
  using ProviderFn = std::function<void(const PeerInfo&)>;
  using StopFn = std::function<bool()>;

  static std::shared_ptr<KadClient> create(std::shared_ptr<Host> host, KadConfig config);
  KadClient(const KadClient&) = delete;
  KadClient& operator=(const KadClient&) = delete;

  // Puts the bootstrap peers into the routing table, connects to them, and starts the
  // refresh loop: a lookup of this node's own ID now and every refresh interval. Any thread;
  // once.
  void start();
  // Ends the refresh loop; running lookups stop at their next step. Idempotent, any thread.
  void close();
  // Runs a refresh now instead of at the next interval, without waiting for it.
  void refreshNow();
  std::vector<PeerId> routingTablePeers() const;
  const KadConfig& config() const { return config_; }

  // --- network thread ---
  // The k peers closest to `key` that answered, closest first.
  Task<Result<std::vector<PeerInfo>>> closestPeers(Bytes key);
  // Providers of `key` (a multihash), up to `count`; each new one goes to `onFound` as soon
  // as it is known. Providers without addresses are reported with the addresses the peer
  // store has, possibly none.
  Task<Result<std::vector<PeerInfo>>> findProviders(Bytes key, size_t count, ProviderFn onFound,
                                                    StopFn stop);
  // Announces this node, with the host's addresses, as a provider of `key` to the k peers
  // closest to it. Succeeds when at least one peer took the announcement.
  Task<Status> provide(Bytes key);
  // The peer's addresses: those of a live connection, else a FIND_NODE lookup of its ID.
  // kNotFound when no peer named it with addresses.
  Task<Result<PeerInfo>> findPeer(PeerId peer);

  // --- any other thread; `timeout` bounds the wait ---
  Status provideSync(const Bytes& key, std::chrono::milliseconds timeout);
  Result<std::vector<PeerInfo>> findProvidersSync(const Bytes& key, size_t count,
                                                  std::chrono::milliseconds timeout,
                                                  ProviderFn onFound, StopFn stop);
  Result<PeerInfo> findPeerSync(const PeerId& peer, std::chrono::milliseconds timeout);

 private:
  struct Lookup;
  KadClient(std::shared_ptr<Host> host, KadConfig config);

  // One request on a fresh stream; with `expectReply` false the message is written and the
  // stream half-closed (ADD_PROVIDER has no answer).
  Task<Result<Message>> rpc(PeerInfo peer, Message request, bool expectReply);
  Task<Result<Message>> rpcOnce(PeerInfo peer, Message request, bool expectReply);
  Task<Result<std::vector<PeerInfo>>> runLookup(std::shared_ptr<Lookup> lookup);
  Task<void> ask(std::shared_ptr<Lookup> lookup, PeerInfo peer);
  Task<void> refreshLoop();
  Task<Status> refresh();
  void seedBootstrapIfEmpty();
  std::vector<PeerInfo> nearestWithAddrs(const Key& target, size_t count);
  template <class T>
  Result<T> runSync(Task<Result<T>> op, std::chrono::milliseconds timeout);

  std::shared_ptr<Host> host_;
  KadConfig config_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;  // guards table_
  RoutingTable table_;
  // The refresh loop's wait; cancelled to refresh at once or to stop. Network thread.
  asio::steady_timer refreshTimer_;
};

}  // namespace p2p::kad
