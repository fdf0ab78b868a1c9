/*
 * Finds peers and provider records in a Kademlia DHT, and announces this node as a provider, by
 * asking ever closer peers over short-lived streams. closestPeers, findProviders and findPeer each
 * build a Lookup and hand it to runLookup, which spawns ask for the chosen candidates; ask sends
 * the request through rpc, records the outcome in the Lookup and the routing table, and wakes the
 * loop. provide runs closestPeers first, then sends its announcements to the peers it returned.
 * Lookup state belongs to the network thread and has no lock, while the routing table sits behind
 * mu_.
 */
#include "p2p/kad/kad_client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>

#include "p2p/net/delimited_io.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::kad {

namespace {

using namespace std::chrono_literals;

// The lookup loop wakes at least this often to check its deadline and stop condition, even
// when no answer arrives.
constexpr auto kLookupTick = 200ms;
// How long a half-closed ADD_PROVIDER stream waits for the server to close its side, so the
// announcement is not overtaken by a reset.
constexpr auto kDrainTimeout = 2s;

Task<Result<Message>> readMessage(StreamPtr s) {
  auto body = co_await net::readDelimited(*s, kMaxMessageSize, "kad");
  // A stream that ends here leaves the caller without the answer it waits for, so a plain end of
  // stream is turned into an error of its own kind.
  if (!body && body.error().is(ErrorKind::kEndOfStream)) {
    co_return fail(ErrorKind::kUnexpectedEof, "kad: stream ended before the answer");
  }
  if (!body) co_return fail(body.error());
  co_return decodeBody(*body);
}

// Reads and throws away bytes until the server ends its side or the read fails; either way nothing
// is left to wait for, so both return true. The loop has no bound of its own and relies on the
// caller's withTimeout.
Task<Result<bool>> drain(StreamPtr s) {
  std::array<uint8_t, 256> buf;
  for (;;) {
    auto r = co_await s->readSome(buf);
    if (!r || *r == 0) co_return true;
  }
}

}  // namespace

// The state of one iterative lookup, shared by its loop and its requests on the network
// thread.
struct KadClient::Lookup {
  enum class State { kNew, kWaiting, kAnswered, kFailed };
  struct Candidate {
    PeerInfo info;
    Key key;
    State state = State::kNew;
  };

  // target is hashed from the member key, not from the moved-from k; this works because key is
  // declared, and so initialised, before target.
  Lookup(asio::any_io_executor ex, Bytes k, MessageType t)
      : key(std::move(k)), target(keyOf(key)), type(t), wake(ex) {}

  Bytes key;
  Key target;
  MessageType type;
  // Keyed by ID, so a peer named in several answers has one entry and keeps its state. Map nodes
  // stay put on insertion, which keeps the pointers from byDistance valid when candidates are
  // added.
  std::map<PeerId, Candidate> candidates;
  size_t inflight = 0;
  size_t asked = 0;
  bool done = false;  // the caller has what it wanted; stop asking
  // Called with each answer; answers true when the lookup may stop.
  std::function<bool(const PeerId& from, const Message& answer)> onAnswer;
  // Asked at every step; true ends the lookup with what it has.
  StopFn stop;
  asio::steady_timer wake;

  void addCandidate(PeerInfo info, const PeerId& self) {
    if (info.id == self || candidates.contains(info.id)) return;
    // The hash and the copy of the ID are taken before info is moved into the candidate.
    const Key k = keyOf(info.id);
    PeerId id = info.id;
    candidates.emplace(std::move(id), Candidate{std::move(info), k});
  }
  std::vector<Candidate*> byDistance() {
    std::vector<Candidate*> out;
    for (auto& [id, c] : candidates) out.push_back(&c);
    std::sort(out.begin(), out.end(), [&](const Candidate* a, const Candidate* b) {
      return closer(target, a->key, b->key);
    });
    return out;
  }
};

std::shared_ptr<KadClient> KadClient::create(std::shared_ptr<Host> host, KadConfig config) {
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<KadClient>(new KadClient(std::move(host), std::move(config)));
}

KadClient::KadClient(std::shared_ptr<Host> host, KadConfig config)
    : host_(std::move(host)),
      config_(std::move(config)),
      table_(host_->id(), config_.k),
      refreshTimer_(host_->executor()) {}

void KadClient::start() {
  if (started_.exchange(true)) return;
  seedBootstrapIfEmpty();
  for (const auto& b : config_.bootstrap) {
    if (b.id == host_->id()) continue;
    // Both coroutine lambdas take parameters instead of captures: parameters are copied into the
    // coroutine frame, while captures would die with the lambda object at the end of this loop
    // step.
    auto connect = [](std::shared_ptr<Host> host, PeerInfo peer,
                      std::chrono::milliseconds limit) -> Task<void> {
      auto op = [](std::shared_ptr<Host> host, PeerInfo peer) -> Task<Result<bool>> {
        auto st = co_await host->connect(peer.id, peer.addrs);
        if (!st) co_return fail(st.error());
        co_return true;
      };
      auto attempt = op(std::move(host), std::move(peer));
      (void)co_await net::withTimeout(std::move(attempt), limit, "kad bootstrap connect");
    };
    asio::co_spawn(host_->executor(), connect(host_, b, config_.bootstrapConnectTimeout),
                   asio::detached);
  }
  // co_spawn keeps the function object until the coroutine ends, so the captured self keeps the
  // client alive as long as the loop runs.
  asio::co_spawn(
      host_->executor(), [self = shared_from_this()]() { return self->refreshLoop(); },
      asio::detached);
}

void KadClient::close() {
  if (closed_.exchange(true)) return;
  // The timer is not safe to use from two threads, so the cancel is posted to its own. closed_ is
  // set before that: a loop woken by the cancel sees it and ends, and a loop busy in refresh()
  // sees it before it would wait again.
  asio::post(host_->executor(), [self = shared_from_this()] { self->refreshTimer_.cancel(); });
}

void KadClient::refreshNow() {
  // Cancelling ends the loop's wait early; with closed_ still false, the loop goes round to
  // another refresh.
  asio::post(host_->executor(), [self = shared_from_this()] { self->refreshTimer_.cancel(); });
}

std::vector<PeerId> KadClient::routingTablePeers() const {
  std::lock_guard lock(mu_);
  return table_.peers();
}

void KadClient::seedBootstrapIfEmpty() {
  std::lock_guard lock(mu_);
  // ask removes peers that fail, so the table can run empty while the node is offline. A table
  // with at least one peer is left as it is.
  if (table_.size() != 0) return;
  for (const auto& b : config_.bootstrap) {
    if (b.id == host_->id()) continue;
    if (!b.addrs.empty()) host_->peerStore().addAddrs(b.id, b.addrs, PeerStore::kTempAddrTtl);
    table_.add(b.id);
  }
}

std::vector<PeerInfo> KadClient::nearestWithAddrs(const Key& target, size_t count) {
  std::vector<PeerId> ids;
  {
    // The lock covers just the copy of the IDs; the peer store is read after it is released.
    std::lock_guard lock(mu_);
    ids = table_.nearest(target, count);
  }
  std::vector<PeerInfo> out;
  for (auto& id : ids) {
    auto addrs = host_->peerStore().addrs(id);
    out.push_back({std::move(id), std::move(addrs)});
  }
  return out;
}

Task<void> KadClient::refreshLoop() {
  while (!closed_) {
    seedBootstrapIfEmpty();
    (void)co_await refresh();
    if (closed_) break;
    // as_tuple hands a cancelled wait back as a value instead of an exception, so expiry and
    // cancel both lead to the loop condition, which decides between another refresh and the end.
    refreshTimer_.expires_after(config_.refreshInterval);
    (void)co_await refreshTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<Status> KadClient::refresh() {
  // A lookup of our own ID fills the buckets near us and, on the way, the farther ones.
  Bytes self = host_->id().bytes();
  auto r = co_await closestPeers(std::move(self));
  if (!r) co_return fail(r.error());
  co_return Status{};
}

Task<Result<Message>> KadClient::rpcOnce(PeerInfo peer, Message request, bool expectReply) {
  // newStream is given an ID and no addresses, so those learned from another peer's answer go into
  // the peer store first.
  if (!peer.addrs.empty())
    host_->peerStore().addAddrs(peer.id, peer.addrs, PeerStore::kTempAddrTtl);
  std::vector<std::string> protocols{std::string(kProtocolId)};
  StreamOptions opts;
  opts.reason = "kad";
  auto opened = co_await host_->newStream(peer.id, std::move(protocols), std::move(opts));
  if (!opened) co_return fail(opened.error());
  StreamPtr s = *opened;
  const Bytes frame = encode(request);
  if (auto st = co_await s->write(frame); !st) {
    s->close();
    co_return fail(st.error());
  }
  if (!expectReply) {
    (void)co_await s->closeWrite();
    (void)co_await net::withTimeout(drain(s), kDrainTimeout, "kad drain");
    s->close();
    // The empty message merely marks success; its type and key mean nothing to the caller.
    co_return Message{};
  }
  auto answer = co_await readMessage(s);
  (void)co_await s->closeWrite();
  s->close();
  co_return answer;
}

Task<Result<Message>> KadClient::rpc(PeerInfo peer, Message request, bool expectReply) {
  auto op = rpcOnce(std::move(peer), std::move(request), expectReply);
  co_return co_await net::withTimeout(std::move(op), config_.requestTimeout, "kad request");
}

Task<void> KadClient::ask(std::shared_ptr<Lookup> lookup, PeerInfo peer) {
  Message request;
  request.type = lookup->type;
  request.key = lookup->key;
  // Copied because peer is moved into the request, and the ID is needed again once the answer is
  // in.
  const PeerId id = peer.id;
  auto answer = co_await rpc(std::move(peer), std::move(request), true);
  lookup->inflight--;
  auto it = lookup->candidates.find(id);
  // An answer of the wrong type becomes an error here, so it takes the same path as a failed
  // request: the candidate is marked failed and the peer leaves the routing table.
  if (answer && answer->type != lookup->type) {
    answer = fail(ErrorKind::kProtocol, "kad: answer of another type");
  }
  if (!answer) {
    if (it != lookup->candidates.end()) it->second.state = Lookup::State::kFailed;
    std::lock_guard lock(mu_);
    table_.remove(id);
  } else {
    if (it != lookup->candidates.end()) it->second.state = Lookup::State::kAnswered;
    {
      std::lock_guard lock(mu_);
      table_.add(id);
    }
    // An answer that arrives after the lookup ended still updates the routing table, but no longer
    // calls onAnswer, whose caller may already have its result.
    if (!lookup->done) {
      // onAnswer must run before the loop below, which moves the peers out of closerPeers;
      // findPeer's callback searches that same list.
      if (lookup->onAnswer && lookup->onAnswer(id, *answer)) lookup->done = true;
      for (auto& p : answer->closerPeers) lookup->addCandidate(std::move(p), host_->id());
    }
  }
  lookup->wake.cancel();
}

Task<Result<std::vector<PeerInfo>>> KadClient::runLookup(std::shared_ptr<Lookup> lookup) {
  seedBootstrapIfEmpty();
  for (auto& p : nearestWithAddrs(lookup->target, config_.k)) {
    lookup->addCandidate(std::move(p), host_->id());
  }
  // Still empty after seeding when no bootstrap peer other than this node is configured.
  if (lookup->candidates.empty()) {
    co_return fail(ErrorKind::kUnavailable, "kad: no peers in the routing table");
  }
  const auto deadline = std::chrono::steady_clock::now() + config_.queryTimeout;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (closed_) {
      lookup->done = true;
      co_return fail(ErrorKind::kCancelled, "kad: client closed");
    }
    if (lookup->done || std::chrono::steady_clock::now() >= deadline) break;
    if (lookup->stop && lookup->stop()) break;
    // Ask the closest unasked peers among the k closest that have not failed.
    size_t window = 0;
    // Waiting and answered peers take a place in the window, failed ones do not, so each failure
    // lets a farther peer in. With k = 20 and alpha = 3, the first pass asks the three closest;
    // when one answers, inflight drops to 2 and the next pass asks one more, perhaps a closer peer
    // that the answer just named.
    for (auto* c : lookup->byDistance()) {
      if (c->state == Lookup::State::kFailed) continue;
      if (window++ >= config_.k) break;
      if (c->state != Lookup::State::kNew) continue;
      // Once maxPeersAsked is reached nothing new is spawned, inflight drains to zero, and the
      // check below ends the loop.
      if (lookup->inflight >= config_.alpha || lookup->asked >= config_.maxPeersAsked) break;
      c->state = Lookup::State::kWaiting;
      lookup->inflight++;
      lookup->asked++;
      asio::co_spawn(
          ex,
          [self = shared_from_this(), lookup, info = c->info] { return self->ask(lookup, info); },
          asio::detached);
    }
    if (lookup->inflight == 0) break;  // every close peer answered or failed
    // ask cancels this timer when a request finishes, so the loop reacts at once; otherwise the
    // deadline, closed_ and stop are looked at again after one tick.
    lookup->wake.expires_after(kLookupTick);
    (void)co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Requests may still be in flight after a timeout or a stop; they hold the Lookup themselves,
  // and this flag keeps them from calling onAnswer.
  lookup->done = true;
  std::vector<PeerInfo> closest;
  for (auto* c : lookup->byDistance()) {
    if (closest.size() == config_.k) break;
    // Peers that are still waiting or were not asked are left out. If none answered, the list is
    // empty and the result is still a success, which provide checks for.
    if (c->state == Lookup::State::kAnswered) closest.push_back(c->info);
  }
  co_return closest;
}

Task<Result<std::vector<PeerInfo>>> KadClient::closestPeers(Bytes key) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex, std::move(key), MessageType::kFindNode);
  co_return co_await runLookup(std::move(lookup));
}

Task<Result<std::vector<PeerInfo>>> KadClient::findProviders(Bytes key, size_t count,
                                                             ProviderFn onFound, StopFn stop) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex, std::move(key), MessageType::kGetProviders);
  auto found = std::make_shared<std::vector<PeerInfo>>();
  auto seen = std::make_shared<std::set<PeerId>>();
  lookup->stop = stop;
  // found and seen are shared pointers because the callback lives in the Lookup, which a late
  // request can keep alive after this coroutine has returned.
  lookup->onAnswer = [this, found, seen, count, onFound](const PeerId&, const Message& m) {
    for (const auto& p : m.providerPeers) {
      if (found->size() >= count) break;
      // With count = 2 and A already found, an answer naming A, B and C skips A, adds B, and stops
      // at C because the list is full.
      if (!seen->insert(p.id).second) continue;
      PeerInfo info = p;
      if (info.addrs.empty()) info.addrs = host_->peerStore().addrs(info.id);
      found->push_back(info);
      if (onFound) onFound(info);
    }
    // A count of zero makes this true at the first answer, so the lookup ends with an empty list.
    return found->size() >= count;
  };
  auto r = co_await runLookup(std::move(lookup));
  // Providers found before the lookup failed, for example because the client was closed, are
  // returned rather than lost.
  if (!r && found->empty()) co_return fail(r.error());
  co_return *found;
}

Task<Status> KadClient::provide(Bytes key) {
  PeerInfo self{host_->id(), host_->addrs()};
  if (self.addrs.empty()) {
    co_return fail(ErrorKind::kUnavailable, "kad: no addresses to announce");
  }
  // closestPeers consumes its key, and the original is needed for the announcement below.
  Bytes lookupKey = key;
  auto closest = co_await closestPeers(std::move(lookupKey));
  if (!closest) co_return fail(closest.error());
  if (closest->empty()) co_return fail(ErrorKind::kUnavailable, "kad: no peer answered");

  // The announcements go out together; each is bounded by the request timeout.
  struct Fanout {
    // Held by shared_ptr, since closing the client ends the wait below while announcements may
    // still be running and will update these counters.
    explicit Fanout(asio::any_io_executor ex) : wake(ex) {}
    size_t pending = 0;
    size_t ok = 0;
    std::optional<Error> last;
    asio::steady_timer wake;
  };
  auto ex = co_await asio::this_coro::executor;
  auto fan = std::make_shared<Fanout>(ex);
  const Message announce = addProviderRequest(key, self);
  for (const auto& peer : *closest) {
    fan->pending++;
    auto one = [](std::shared_ptr<KadClient> client, std::shared_ptr<Fanout> fan, PeerInfo peer,
                  Message m) -> Task<void> {
      auto r = co_await client->rpc(std::move(peer), std::move(m), false);
      fan->pending--;
      if (r) {
        fan->ok++;
      } else {
        fan->last = r.error();
      }
      fan->wake.cancel();
    };
    asio::co_spawn(ex, one(shared_from_this(), fan, peer, announce), asio::detached);
  }
  // pending is checked again after each wake, so it makes no difference whether the wait ended by
  // expiry or by an announcement's cancel.
  while (fan->pending > 0 && !closed_) {
    fan->wake.expires_after(kLookupTick);
    (void)co_await fan->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // last is unset when the client closed before any announcement finished, hence the second error.
  if (fan->ok == 0) {
    co_return fail(fan->last
                       ? fan->last->withContext("kad: no peer took the provider record")
                       : Error(ErrorKind::kUnavailable, "kad: no peer took the provider record"));
  }
  co_return Status{};
}

Task<Result<PeerInfo>> KadClient::findPeer(PeerId peer) {
  // A connected peer with no stored addresses falls through to the lookup.
  if (host_->connectedness(peer) == Connectedness::kConnected) {
    auto addrs = host_->peerStore().addrs(peer);
    if (!addrs.empty()) co_return PeerInfo{peer, std::move(addrs)};
  }
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex, peer.bytes(), MessageType::kFindNode);
  auto result = std::make_shared<std::optional<PeerInfo>>();
  lookup->onAnswer = [peer, result](const PeerId&, const Message& m) {
    for (const auto& p : m.closerPeers) {
      if (p.id == peer && !p.addrs.empty()) {
        *result = p;
        return true;
      }
    }
    return false;
  };
  auto r = co_await runLookup(std::move(lookup));
  // The result is checked before the lookup's error, so an address already found wins over a later
  // failure.
  if (*result) co_return **result;
  if (!r) co_return fail(r.error());
  co_return fail(ErrorKind::kNotFound, "kad: peer not found");
}

template <class T>
Result<T> KadClient::runSync(Task<Result<T>> op, std::chrono::milliseconds timeout) {
  // Blocks the calling thread until the network thread has finished op, so on the network thread
  // itself it would wait for work that cannot run. With a timeout of 10 s, withTimeout has its
  // limit at 10 s and the wait here gives up at 15 s.
  if (closed_) return fail(ErrorKind::kCancelled, "kad: client closed");
  auto fut = asio::co_spawn(
      host_->executor(), net::withTimeout(std::move(op), timeout, "kad lookup"), asio::use_future);
  // The network loop may go away (host closed) with the operation still queued: never
  // wait much past the operation's own deadline.
  if (fut.wait_for(timeout + 5s) != std::future_status::ready) {
    return fail(ErrorKind::kTimeout, "kad lookup: timed out");
  }
  // get() rethrows what the coroutine threw, or a broken promise if the operation was destroyed
  // before it finished; both become an error value.
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return fail(ErrorKind::kCancelled, std::string("kad: ") + e.what());
  }
}

Status KadClient::provideSync(const Bytes& key, std::chrono::milliseconds timeout) {
  // runSync needs a Task of a Result, so the Status is wrapped as Result<bool>. The key is copied
  // into the coroutine frame, since the operation can outlive the caller's reference when the wait
  // gives up.
  auto op = [](std::shared_ptr<KadClient> self, Bytes key) -> Task<Result<bool>> {
    auto st = co_await self->provide(std::move(key));
    if (!st) co_return fail(st.error());
    co_return true;
  };
  auto r = runSync<bool>(op(shared_from_this(), key), timeout);
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<PeerInfo>> KadClient::findProvidersSync(const Bytes& key, size_t count,
                                                           std::chrono::milliseconds timeout,
                                                           ProviderFn onFound, StopFn stop) {
  auto op = [](std::shared_ptr<KadClient> self, Bytes key, size_t count, ProviderFn onFound,
               StopFn stop) -> Task<Result<std::vector<PeerInfo>>> {
    co_return co_await self->findProviders(std::move(key), count, std::move(onFound),
                                           std::move(stop));
  };
  return runSync<std::vector<PeerInfo>>(
      op(shared_from_this(), key, count, std::move(onFound), std::move(stop)), timeout);
}

Result<PeerInfo> KadClient::findPeerSync(const PeerId& peer, std::chrono::milliseconds timeout) {
  auto op = [](std::shared_ptr<KadClient> self, PeerId peer) -> Task<Result<PeerInfo>> {
    co_return co_await self->findPeer(std::move(peer));
  };
  return runSync<PeerInfo>(op(shared_from_this(), peer), timeout);
}

}  // namespace p2p::kad
