/*
 * Starts and stops the network loop, keeps the table of live connections and carries streams from
 * negotiation to their handlers. Listening and closing are posted to the loop, while queries from
 * other threads copy what they need under mu_. That mutex is not recursive, so gater, notifiee and
 * address factory are called after it is released. An inbound stream passes onInboundStream(),
 * which reserves room, then serveInbound(), which finds the handler and claims a thread slot for a
 * blocking one. close() depends on its order: end connections, wait for handlers, bar further
 * posts, stop and join the loop.
 */
#include "p2p/host/host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>

#include "p2p/host/host_internal.hpp"
#include "p2p/net/optimistic_stream.hpp"

namespace p2p {

Result<std::shared_ptr<Host>> Host::create(PrivateKey identity, HostConfig config) {
  auto h = std::shared_ptr<Host>(new Host(std::move(identity), std::move(config)));
  // Done before a listener exists, so the first inbound stream already finds these handlers.
  h->installBuiltinHandlers();
  // The thread gets a bare pointer to the loop: a shared pointer to the host would keep it from
  // reaching the destructor that joins this thread. The work guard keeps run() from returning
  // while the loop is idle.
  h->thread_ = std::thread([io = &h->io_] {
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  if (!h->config_.listenAddrs.empty()) {
    auto st = h->listen(h->config_.listenAddrs);
    if (!st) {
      h->close();
      return fail(st.error());
    }
  }
  return h;
}

// Members are initialised in the order the class declares them. id_ and the transports read
// identity_ and config_, which must stay declared ahead of them.
Host::Host(PrivateKey identity, HostConfig config)
    : identity_(std::move(identity)),
      id_(PeerId::fromPublicKey(identity_.publicKey())),
      config_(std::move(config)),
      transports_(config_.transports ? config_.transports(identity_)
                                     : net::defaultTransports(identity_)),
      connManager_(config_.connManager),
      eventBus_(EventBus::create()),
      resources_(ResourceManager::create(config_.limits)),
      slotFreed_(io_, asio::steady_timer::time_point::max()) {
  handlerSlots_ = HandlerSlots::create(config_.handlerThreads, [this] {
    // Slots are released by handler threads, which hold the host while they run, but may
    // release theirs while close() takes the loop down: posting then would race with it.
    std::lock_guard lock(loopMu_);
    // Posted because the timer belongs to the network thread, while a slot is released on a
    // handler thread.
    if (!loopDown_) asio::post(io_, [this] { slotFreed_.cancel(); });
  });
}

Host::~Host() { close(); }

void Host::close() {
  // The exchange lets one caller through; the destructor's call after an explicit close() returns
  // here.
  if (closed_.exchange(true)) return;
  // The posted job refers to this promise, which stays valid even if the wait below times out,
  // because the loop is joined before the function returns.
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    std::vector<std::shared_ptr<net::Listener>> listeners;
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      listeners.swap(listeners_);
      // Copied, not emptied: removeConn() takes the entries out as the connections end, and the
      // polling below watches for that.
      for (auto& [id, c] : conns_) conns.push_back(c);
    }
    for (auto& l : listeners) l->close();
    for (auto& c : conns) c->mux->close();
    if (ifaceWatch_) ifaceWatch_->close();
    done.set_value();
  });
  if (thread_.joinable()) done.get_future().wait_for(std::chrono::seconds(2));
  // Let the closed connections finish on the network thread (their read loops see the
  // end and remove them, and the peers see an orderly close).
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu_);
      if (conns_.empty()) break;
    }
    // Sleeps without the lock, so that removeConn() can take it. 200 rounds of 5 ms bound the wait
    // to about a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Handler threads see their streams fail now; give them a moment to return.
  handlerSlots_->waitIdle(std::chrono::seconds(2));
  {
    // waitIdle() may have timed out, or returned between a slot's count dropping and its callback.
    // Setting the flag under the lock the callback holds while posting makes a late release post
    // nothing.
    std::lock_guard lock(loopMu_);
    loopDown_ = true;
  }
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // After the join no thread runs the loop, so suspended coroutines can be destroyed without one
  // of them resuming meanwhile.
  io_.dropPending();
}

Status Host::listen(const std::vector<Multiaddr>& addrs) {
  std::promise<Status> result;
  // The caller blocks until this job has answered, which keeps the captured references valid. On
  // the network thread it would wait for itself.
  asio::post(io_, [this, &addrs, &result] {
    for (const auto& a : addrs) {
      auto transport = transportFor(a, true);
      if (!transport) {
        result.set_value(
            fail(ErrorKind::kInvalidArgument, "no transport listens on " + a.toString()));
        return;
      }
      auto l = transport->listen(io_.get_executor(), a);
      if (!l) {
        result.set_value(fail(l.error()));
        return;
      }
      // Shared between listeners_, through which close() reaches it, and the accept loop.
      std::shared_ptr<net::Listener> shared(std::move(*l));
      {
        std::lock_guard lock(mu_);
        listeners_.push_back(shared);
      }
      asio::co_spawn(io_, acceptLoop(shared), asio::detached);
    }
    watchInterfaces();
    result.set_value(Status{});
  });
  auto st = result.get_future().get();
  if (st) eventBus_->emit(EvtLocalAddressesUpdated{addrs});
  return st;
}

void Host::watchInterfaces() {
  // Each successful listen() comes through here; a watch that is already running makes later calls
  // do nothing.
  if (ifaceWatch_ || !config_.watchInterfaces) return;
  // A machine that refuses the notification socket keeps working; its addresses are then
  // only re-read when a listener is added.
  auto w = net::InterfaceWatch::start(io_.get_executor(), [this] {
    eventBus_->emit(EvtLocalAddressesUpdated{addrs()});
    pushIdentify();
  });
  if (w) ifaceWatch_ = *w;
}

std::vector<Multiaddr> Host::listenAddrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(l->localAddr());
  return out;
}

std::vector<Multiaddr> Host::interfaceListenAddrs() const {
  const auto listen = listenAddrs();
  std::vector<IpAddress> v4, v6;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      // getifaddrs can list an interface without an address.
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      IpAddress ip;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
        v4.push_back(ip);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        // Link-local IPv6 needs a zone to be dialled; it is not advertised.
        if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
        v6.push_back(ip);
      }
    }
    freeifaddrs(ifs);
  }
  std::vector<Multiaddr> out;
  for (const auto& l : listen) {
    // The circuit listener is no address of its own; reservations give the real ones.
    if (l.isCircuit()) continue;
    auto comps = l.components();
    auto first = l.firstIp();
    if (!first || !first->isUnspecified() || comps.empty()) {
      out.push_back(l);
      continue;
    }
    for (const auto& ip : first->v6 ? v6 : v4) {
      comps[0].value.assign(ip.bytes.begin(), ip.bytes.begin() + (ip.v6 ? 16 : 4));
      out.push_back(Multiaddr::fromComponents(comps));
    }
  }
  return out;
}

std::vector<Multiaddr> Host::addrs() const {
  // Called before mu_ is taken, because it locks mu_ itself through listenAddrs().
  auto a = interfaceListenAddrs();
  {
    std::lock_guard lock(mu_);
    a.insert(a.end(), relayAddrs_.begin(), relayAddrs_.end());
  }
  if (config_.addrsFactory) return config_.addrsFactory(std::move(a));
  return a;
}

void Host::setRelayAddrs(std::vector<Multiaddr> circuits) {
  {
    std::lock_guard lock(mu_);
    // The same list again causes neither an event nor an identify push. The comparison includes
    // the order, so a reordered list counts as a change.
    if (relayAddrs_ == circuits) return;
    relayAddrs_ = circuits;
  }
  eventBus_->emit(EvtRelayAddressesUpdated{std::move(circuits)});
  pushIdentify();
}

std::vector<Multiaddr> Host::observedAddrs() const {
  std::lock_guard lock(mu_);
  return observed_;
}

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::lock_guard lock(mu_);
    // serveInbound() goes by which of the two functions is set. Streams already being served keep
    // the copy they took, so replacing the entry does not disturb them.
    handlers_[protocol] = Handler{std::move(handler), nullptr};
  }
  pushIdentify();
}

void Host::setBlockingStreamHandler(const std::string& protocol, BlockingStreamHandler handler,
                                    size_t untrustedPerPeer) {
  {
    std::lock_guard lock(mu_);
    handlers_[protocol] = Handler{nullptr, std::move(handler), untrustedPerPeer};
  }
  pushIdentify();
}

void Host::removeStreamHandler(const std::string& protocol) {
  {
    std::lock_guard lock(mu_);
    handlers_.erase(protocol);
  }
  pushIdentify();
}

std::vector<std::string> Host::protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void Host::addNotifiee(Notifiee n) {
  std::lock_guard lock(mu_);
  notifiees_.push_back(std::move(n));
}

void Host::setGater(std::shared_ptr<ConnectionGater> gater) {
  std::lock_guard lock(mu_);
  gater_ = std::move(gater);
}

void Host::addConn(const std::shared_ptr<Conn>& c) {
  std::vector<Notifiee> notifiees;
  {
    std::lock_guard lock(mu_);
    conns_[c->info.id] = c;
    // A copy, so that a notifiee added from another thread meanwhile cannot disturb the loop
    // below.
    notifiees = notifiees_;
  }
  // The two lifetimes are those of removeConn() in reverse.
  peerStore_.updateAddrs(c->info.peer, PeerStore::kRecentlyConnectedTtl,
                         PeerStore::kConnectedAddrTtl);
  for (const auto& n : notifiees) {
    if (n.connected) n.connected(c->info);
  }
  // Comes after the callbacks, so if the new connection is itself a victim, its close is not
  // requested before its connected notice has gone out.
  trimConnections();
}

void Host::removeConn(uint64_t id) {
  std::shared_ptr<Conn> c;
  std::vector<Notifiee> notifiees;
  bool peerGone = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    // A second removal of the same id ends here, so notifiees hear of a disconnect once.
    if (it == conns_.end()) return;
    c = it->second;
    conns_.erase(it);
    c->info.closed = true;
    notifiees = notifiees_;
    // Judged after the erase: of two connections to a peer, losing the first leaves the address
    // lifetimes alone, and losing the second changes them.
    peerGone = std::none_of(conns_.begin(), conns_.end(),
                            [&](const auto& kv) { return kv.second->info.peer == c->info.peer; });
  }
  if (peerGone) {
    peerStore_.updateAddrs(c->info.peer, PeerStore::kConnectedAddrTtl,
                           PeerStore::kRecentlyConnectedTtl);
  }
  for (const auto& n : notifiees) {
    if (n.disconnected) n.disconnected(c->info);
  }
}

// Walks the table in id order and keeps the first direct connection, or the first limited one if
// no direct one turns up. With 3 limited, 5 direct and 8 direct, 5 replaces 3 and 8 does not
// replace 5. A connection whose muxer has closed may still be in the table and is passed over.
std::shared_ptr<Host::Conn> Host::bestConnTo(const PeerId& peer, bool allowLimited) const {
  std::lock_guard lock(mu_);
  std::shared_ptr<Conn> best;
  for (const auto& [id, c] : conns_) {
    if (c->info.peer != peer || c->mux->closed()) continue;
    if (c->info.limited && !allowLimited) continue;
    if (!best || (best->info.limited && !c->info.limited)) best = c;
  }
  return best;
}

void Host::closePeer(const PeerId& peer) {
  // The job keeps the host alive until it has run. Connections are gathered under the lock and
  // closed after it, since the end of a connection leads to removeConn(), which takes mu_.
  asio::post(io_, [self = shared_from_this(), peer] {
    std::vector<std::shared_ptr<Conn>> victims;
    {
      std::lock_guard lock(self->mu_);
      for (auto& [id, c] : self->conns_) {
        if (c->info.peer == peer) victims.push_back(c);
      }
    }
    for (auto& c : victims) c->mux->close();
  });
}

void Host::closeConnection(uint64_t connId) {
  asio::post(io_, [self = shared_from_this(), connId] {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->conns_.find(connId);
      // An id that has left the table by the time this runs is ignored.
      if (it != self->conns_.end()) c = it->second;
    }
    if (c) c->mux->close();
  });
}

std::vector<ConnectionInfo> Host::connections() const {
  std::lock_guard lock(mu_);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : conns_) out.push_back(c->info);
  return out;
}

std::vector<ConnectionInfo> Host::connectionsToPeer(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : conns_) {
    if (c->info.peer == peer) out.push_back(c->info);
  }
  return out;
}

Connectedness Host::connectedness(const PeerId& peer) const {
  bool limited = false;
  std::lock_guard lock(mu_);
  // One direct connection settles the answer; limited is reported when the peer has connections
  // but none of them is direct.
  for (const auto& [id, c] : conns_) {
    if (c->info.peer != peer) continue;
    if (!c->info.limited) return Connectedness::kConnected;
    limited = true;
  }
  return limited ? Connectedness::kLimited : Connectedness::kNotConnected;
}

std::vector<PeerId> Host::connectedPeers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [id, c] : conns_) {
    // A peer with several connections appears once, at the place of its lowest connection id.
    if (std::find(out.begin(), out.end(), c->info.peer) == out.end()) out.push_back(c->info.peer);
  }
  return out;
}

void Host::trimConnections() {
  // Victims are chosen from a snapshot, so one may be gone already; closeConnection() allows for
  // that.
  auto victims = connManager_.trimVictims(connections(), std::chrono::system_clock::now());
  for (uint64_t id : victims) closeConnection(id);
}

// The gater is asked afresh on each call, so the answer can change during a connection's life;
// closeUntrusted() and evictIdleUntrusted() build on that. Must not be called with mu_ held.
bool Host::trusted(const PeerId& peer) {
  std::shared_ptr<ConnectionGater> gater;
  {
    std::lock_guard lock(mu_);
    gater = gater_;
  }
  return !gater || gater->trusted(peer);
}

void Host::onInboundStream(StreamPtr s, const std::shared_ptr<Conn>& c) {
  // Asked once and handed on, so the reservation and the thread slot are counted under the same
  // share even if the gater's answer changes in between.
  const bool trust = trusted(c->info.peer);
  auto reservation = resources_->openStream(c->info.peer, trust);
  if (!reservation) {
    s->close();
    return;
  }
  s->attach(std::shared_ptr<StreamReservation>(std::move(*reservation)));
  asio::co_spawn(io_, serveInbound(std::move(s), trust), asio::detached);
}

void Host::closeUntrusted() {
  asio::post(io_, [self = shared_from_this()] {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(self->mu_);
      for (auto& [id, c] : self->conns_) {
        if (c->reservation && c->reservation->untrusted()) conns.push_back(c);
      }
    }
    // A separate pass, because trusted() takes mu_.
    for (auto& c : conns) {
      if (self->trusted(c->info.peer)) {
        c->reservation->trust();
      } else {
        c->mux->close();
      }
    }
  });
}

bool Host::evictIdleUntrusted(const std::string& source) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) {
      if (!c->reservation || !c->reservation->untrusted()) continue;
      if (!source.empty() && c->reservation->source() != source) continue;
      conns.push_back(c);
    }
  }
  std::shared_ptr<Conn> victim;
  for (auto& c : conns) {
    if (trusted(c->info.peer)) {
      // Moving this connection out of the untrusted share already makes room there, so nothing has
      // to be closed.
      c->reservation->trust();
      return true;
    }
    if (c->mux->closed() || c->mux->streamCount() != 0) continue;
    // Age counts from the opening. With the default grace of 5 s, idle connections opened 3, 7 and
    // 9 s ago leave the first one alone, and the one opened 9 s ago becomes the victim.
    if (now - c->info.opened < config_.untrustedIdleGrace) continue;
    if (!victim || c->info.opened < victim->info.opened) victim = c;
  }
  if (!victim) return false;
  // Its place is given back now, not when its close has run its course.
  victim->reservation.reset();
  // Without its reservation, the connection is skipped by the first test above if this runs again
  // before removeConn() drops it.
  victim->mux->close();
  return true;
}

// True for a wake-up, false when the wait was cancelled. The timer never expires and is
// never re-armed (re-arming would wake the other waiters), so several streams can wait.
Task<Result<bool>> Host::waitHandlerSlot() {
  // A wake-up through slotFreed_.cancel() and a cancelled wait both complete with an aborted
  // error, so the coroutine's own cancellation state has to tell them apart. as_tuple keeps that
  // error from being thrown.
  co_await slotFreed_.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return Result<bool>(cs.cancelled() == asio::cancellation_type::none);
}

Task<void> Host::serveInbound(StreamPtr s, bool trust) {
  mss::Listener::Matcher matcher = [this](std::string_view proto) {
    std::lock_guard lock(mu_);
    return handlers_.find(proto) != handlers_.end();
  };
  auto neg = co_await net::withTimeout(net::negotiateInbound(*s, std::move(matcher)),
                                       config_.negotiateTimeout, "stream negotiation");
  if (!neg) {
    s->close();
    co_return;
  }
  s->setProtocol(neg->protocol);
  // Bytes read past the negotiation belong to the protocol itself; put back, they are there for
  // the handler to read.
  s->unread(std::move(neg->leftover));
  Handler h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(neg->protocol);
    // The handler may have been removed between the match and this lookup.
    if (it == handlers_.end()) {
      s->close();
      co_return;
    }
    // The copy lives in this coroutine's frame, so an async handler's captures stay valid across
    // its awaits even if the table entry is replaced or removed.
    h = it->second;
  }
  if (h.async) {
    co_await h.async(s);
    co_return;
  }
  const PeerId peer = s->connection()->remotePeer();
  auto slot = handlerSlots_->claim(peer, neg->protocol, trust, h.untrustedPerPeer);
  // No thread free: the stream waits, holding nothing but its reservation.
  const auto until = std::chrono::steady_clock::now() + config_.negotiateTimeout;
  // The deadline is set before the loop, so losing the race for a freed slot does not extend it:
  // with 10 s allowed, a stream woken in vain after 4 s waits at most 6 s more.
  while (!slot && !closed_) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto wait = waitHandlerSlot();
    auto woke = co_await net::withTimeout(std::move(wait), left, "handler thread");
    // Tried even when the wait timed out, so a slot freed at the last moment is still taken. One
    // release wakes all the waiting streams, and those refused here go round again.
    slot = handlerSlots_->claim(peer, neg->protocol, trust, h.untrustedPerPeer);
    if (!woke || !*woke) break;
  }
  if (!slot) {
    s->close();
    co_return;
  }
  std::thread([self = shared_from_this(), h = std::move(h.blocking), s,
               slot = std::move(slot)]() mutable {
    h(std::move(s));
    // The handler's captures go before the slot, so waitIdle() does not report idle while they are
    // being destroyed. The slot goes before self, because its release callback uses the host. If
    // self is the last reference, ~Host() runs close() on this thread, and waitIdle() would
    // otherwise wait for this very slot.
    h = nullptr;
    slot.reset();
  }).detach();
}

Task<Result<StreamPtr>> Host::newStream(PeerId peer, std::vector<std::string> protocols,
                                        StreamOptions opts) {
  auto c = bestConnTo(peer, opts.allowLimited);
  if (!c && opts.dialIfNeeded) {
    auto known = peerStore_.addrs(peer);
    auto st = co_await connect(peer, std::move(known));
    if (!st) co_return fail(st.error());
    // connect() answers a status, not a connection, so the table is searched again.
    c = bestConnTo(peer, opts.allowLimited);
  }
  if (!c) {
    // A second look that accepts limited connections tells a peer reachable only that way from one
    // with no connection at all.
    if (bestConnTo(peer, true)) {
      co_return fail(ErrorKind::kLimited,
                     "failed to open stream: transient connection to peer " + peer.toBase58());
    }
    co_return fail(ErrorKind::kUnavailable, "no connection to peer " + peer.toBase58());
  }
  // Room is reserved first, so a refusal opens no stream. If a later step fails before the
  // reservation is attached, it is dropped with the coroutine's frame.
  auto reservation = resources_->openStream(peer);
  if (!reservation) co_return fail(reservation.error());
  auto s = co_await c->mux->openStream();
  if (!s) co_return fail(s.error());
  std::shared_ptr<StreamReservation> held(std::move(*reservation));
  if (protocols.size() == 1 && !opts.negotiateFully) {
    auto o = co_await net::OptimisticStream::open(*s, std::move(protocols[0]));
    if (!o) {
      (*s)->close();
      co_return fail(o.error());
    }
    (*o)->attach(std::move(held));
    co_return *o;
  }
  auto neg = co_await net::withTimeout(net::negotiateOutbound(**s, protocols),
                                       config_.negotiateTimeout, "stream negotiation");
  if (!neg) {
    (*s)->close();
    co_return fail(neg.error());
  }
  (*s)->setProtocol(neg->protocol);
  (*s)->unread(std::move(neg->leftover));
  (*s)->attach(std::move(held));
  co_return *s;
}

template <class T>
Result<T> Host::runSync(Task<Result<T>> op, std::chrono::steady_clock::duration timeout) {
  if (closed_) return fail(ErrorKind::kCancelled, "host closed");
  // Blocks the calling thread until the loop has finished the operation, so the caller must not be
  // the network thread.
  auto fut =
      asio::co_spawn(io_, net::withTimeout(std::move(op), timeout, "operation"), asio::use_future);
  try {
    // The future rethrows what escaped the operation, including the broken promise left when
    // close() destroys one still suspended; the caller gets an error value instead.
    return fut.get();
  } catch (const std::exception& e) {
    return fail(ErrorKind::kInternal, e.what());
  }
}

Status Host::connectSync(const PeerId& peer, std::vector<Multiaddr> addrs, DialOptions opts,
                         std::chrono::steady_clock::duration timeout) {
  // runSync() works on Result<T>, so success is carried as a true that is then discarded. The
  // lambda captures nothing: its parameters are kept in the coroutine's frame, where self holds
  // the host alive as long as the operation exists.
  auto op = [](std::shared_ptr<Host> self, PeerId peer, std::vector<Multiaddr> addrs,
               DialOptions opts) -> Task<Result<bool>> {
    auto st = co_await self->connect(std::move(peer), std::move(addrs), std::move(opts));
    if (!st) co_return fail(st.error());
    co_return true;
  };
  auto r = runSync<bool>(op(shared_from_this(), peer, std::move(addrs), std::move(opts)), timeout);
  if (!r) return fail(r.error());
  return {};
}

Result<StreamPtr> Host::newStreamSync(const PeerId& peer, std::vector<std::string> protocols,
                                      StreamOptions opts,
                                      std::chrono::steady_clock::duration timeout) {
  // This timeout spans the whole operation, including a dial if one is needed; full negotiation is
  // also limited by negotiateTimeout, so the shorter of the two ends it.
  return runSync<StreamPtr>(newStream(peer, std::move(protocols), std::move(opts)), timeout);
}

Result<std::chrono::nanoseconds> Host::pingSync(const PeerId& peer,
                                                std::chrono::steady_clock::duration timeout) {
  return runSync<std::chrono::nanoseconds>(ping(peer), timeout);
}

}  // namespace p2p
