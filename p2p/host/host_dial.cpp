// Dialling and accepting connections through the host's transports, and taking the
// upgraded connections into the host: admission (gater, resource limits), the connection
// table, identify.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/host/host_internal.hpp"

namespace p2p {
namespace {

// Counts attempts started within one runDial, not connections across the host. With ten distinct
// dialable addresses, eight are tried and two end up in detail.skipped.
constexpr size_t kMaxParallelDials = 8;
// Wait after the first failure for a peer and address pair. noteDialFailure doubles it with each
// further failure, up to kBackoffMax.
constexpr auto kBackoffBase = std::chrono::seconds(5);
constexpr auto kBackoffMax = std::chrono::minutes(5);

}  // namespace

// Runs once the remote peer id is known. It rejects our own id first, then asks the gater, and
// makes room for a new inbound connection before the reservation is tied to the peer. A failed
// status means the connection must not go on.
Status Host::ConnAdmission::secured(const PeerId& peer, const Multiaddr& local,
                                    const Multiaddr& remote) {
  if (peer == host_.id_) return fail(ErrorKind::kInvalidArgument, "dial to self attempted");
  std::shared_ptr<ConnectionGater> gater;
  {
    // The gater is copied under mu_ and called after the lock is released. The copy keeps the
    // gater alive even if gater_ is replaced meanwhile, and a slow or re-entrant gater does not
    // hold up the host's lock. The other methods here that consult the gater follow the same
    // pattern.
    std::lock_guard lock(host_.mu_);
    gater = host_.gater_;
  }
  if (gater && !gater->interceptSecured(dir_, peer, local, remote)) {
    return fail(ErrorKind::kPermissionDenied,
                "gater rejected connection with peer " + peer.toBase58());
  }
  // With no gater set, the flag is true for each peer, so the eviction below does not run.
  // Outbound connections skip eviction as well, whatever the gater says.
  const bool trusted = !gater || gater->trusted(peer);
  if (!trusted && dir_ == Direction::kInbound) {
    // A full share makes room by closing the stranger that has sat idle longest, from the
    // same source when that source holds its whole allowance.
    switch (host_.resources_->untrustedShare(reservation->source())) {
      case ResourceManager::Share::kSourceFull:
        host_.evictIdleUntrusted(reservation->source());
        break;
      case ResourceManager::Share::kFull:
        host_.evictIdleUntrusted({});
        break;
      case ResourceManager::Share::kRoom:
        break;
    }
  }
  // The eviction has to come before this call, because its status is the final verdict on whether
  // the peer fits within the limits.
  return reservation->setPeer(peer, trusted);
}

// The first match wins, so the order of transports_ decides when several could handle the address.
// Callers must check for nullptr, which means no transport fits.
std::shared_ptr<net::Transport> Host::transportFor(const Multiaddr& addr, bool listen) const {
  for (const auto& t : transports_) {
    if (listen ? t->canListen(addr) : t->canDial(addr)) return t;
  }
  return nullptr;
}

// Each accepted connection gets its own coroutine, so a slow handshake does not delay the next
// accept. The loop ends when the listener reports cancellation or the host is closed; other accept
// errors are retried after a pause.
Task<void> Host::acceptLoop(std::shared_ptr<net::Listener> listener) {
  asio::steady_timer pause(io_);
  while (!closed_) {
    auto incoming = co_await listener->accept();
    if (!incoming) {
      if (incoming.error().is(ErrorKind::kCancelled) || closed_) break;
      // Out of descriptors and the like: give the system a moment instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto hs = std::make_shared<Handshake>();
    hs->source = sourceKey((*incoming)->remoteAddr());
    // The cancellation signal lives in hs, which the coroutine also receives as a shared pointer,
    // so the signal exists as long as the handshake it can cancel. makeHandshakeRoom emits on it.
    asio::co_spawn(io_, handleInbound(std::move(*incoming), hs),
                   asio::bind_cancellation_slot(hs->cancel.slot(), asio::detached));
  }
}

// Tries to free one handshake slot for the given source and returns whether there is room. At most
// one running handshake is cancelled per call.
Task<bool> Host::makeHandshakeRoom(const std::string& source) {
  using Share = ResourceManager::Share;
  auto share = resources_->handshakeShare(source);
  if (share == Share::kRoom) co_return true;
  // handleInbound appends to handshakes_, so walking from the front finds the oldest first. When
  // only this source is full, handshakes from other sources are passed over, since ending them
  // would not help.
  for (auto& hs : handshakes_) {
    if (hs->done || (share == Share::kSourceFull && hs->source != source)) continue;
    // Marked before the signal goes out, so another newcomer arriving while this one unwinds picks
    // a different victim.
    hs->done = true;
    hs->cancel.emit(asio::cancellation_type::terminal);
    break;
  }
  // The cancelled handshake gives its slot back as it unwinds, a few turns of the loop on.
  for (int turn = 0; turn < 32; ++turn) {
    co_await asio::post(io_, asio::use_awaitable);
    if (resources_->handshakeShare(source) == Share::kRoom) co_return true;
  }
  co_return false;
}

Task<void> Host::handleInbound(std::unique_ptr<net::Incoming> incoming,
                               std::shared_ptr<Handshake> hs) {
  std::shared_ptr<ConnectionGater> gater;
  {
    std::lock_guard lock(mu_);
    gater = gater_;
  }
  if (gater && !gater->interceptAccept(incoming->localAddr(), incoming->remoteAddr())) {
    incoming->close();
    co_return;
  }
  // Connections that never finish their handshake must not keep newcomers out: the one
  // waiting longest makes way.
  if (!co_await makeHandshakeRoom(hs->source)) {
    incoming->close();
    co_return;
  }
  // Room found above is no promise: the reservation itself can still be refused, and then the
  // connection is closed before any handshake work.
  auto reservation = resources_->openConnection(Direction::kInbound, true, hs->source);
  if (!reservation) {
    incoming->close();
    co_return;
  }
  // Listed only once it holds a reservation, so cancelling a listed handshake has a slot to give
  // back.
  handshakes_.push_back(hs);
  ConnAdmission admission(*this, Direction::kInbound, std::move(*reservation));
  // The admission object owns the reservation during the upgrade. If the upgrade fails, the
  // reservation goes away with it; on success it moves into the Conn.
  auto mux = co_await incoming->upgrade(admission);
  hs->done = true;
  handshakes_.remove(hs);
  if (!mux) co_return;
  activate(adopt(std::move(*mux), std::move(admission.reservation)));
}

// Wraps an upgraded connection with its id, opening time and reservation, but does not enter it in
// the connection table. That is left to activate, so a dial that loses its race can be closed
// without the table having seen it.
std::shared_ptr<Host::Conn> Host::adopt(std::shared_ptr<net::MuxedConn> mux,
                                        std::unique_ptr<ConnReservation> reservation) {
  auto c = std::make_shared<Conn>();
  c->info = mux->info();
  c->info.opened = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    c->info.id = nextConnId_++;
  }
  // Copied back after the id and time are set, so the info held by the mux agrees with c->info.
  mux->setInfo(c->info);
  c->mux = std::move(mux);
  c->reservation = std::move(reservation);
  return c;
}

// Puts an adopted connection into service. The handlers are set and the table entry made before
// the mux starts, so that an early stream or close finds the host ready for it.
void Host::activate(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<ConnectionGater> gater;
  {
    std::lock_guard lock(mu_);
    gater = gater_;
  }
  if (closed_ || (gater && !gater->interceptUpgraded(c->info))) {
    // A refused connection is started without handlers and then closed. It was not added to the
    // table, so there is nothing to remove.
    c->mux->start(nullptr, nullptr);
    c->mux->close();
    return;
  }
  // The callbacks below are handed to the mux, which the Conn owns. Strong pointers in them would
  // form a cycle and keep the connection, or the whole host, alive.
  std::weak_ptr<Host> weak = shared_from_this();
  std::weak_ptr<Conn> weakConn = c;
  const PeerId peer = c->info.peer;
  const uint64_t id = c->info.id;
  c->mux->setRttHandler([weak, peer](net::Clock::duration rtt) {
    if (auto self = weak.lock()) self->peerStore_.recordLatency(peer, rtt);
  });
  c->mux->setMeter([weak, peer](bool in, const std::string& proto, size_t n) {
    auto self = weak.lock();
    if (!self) return;
    if (in) {
      self->bandwidth_.recordIn(peer, proto, n);
    } else {
      self->bandwidth_.recordOut(peer, proto, n);
    }
  });
  // Must precede start: the close handler removes by id, and a close reported before the entry
  // existed would leave a dead connection in the table.
  addConn(c);
  c->mux->start(
      [weak, weakConn](StreamPtr s) {
        auto self = weak.lock();
        auto conn = weakConn.lock();
        if (!self || !conn) {
          s->close();
          return;
        }
        self->onInboundStream(std::move(s), conn);
      },
      [weak, id](const Error&) {
        if (auto self = weak.lock()) self->removeConn(id);
      });
  asio::co_spawn(io_, identifyPeer(c), asio::detached);
}

// An expired entry no longer blocks dialling but stays in the map with its failure count, so the
// next failure still waits longer than the last.
bool Host::inBackoff(const PeerId& peer, const Multiaddr& addr) {
  std::lock_guard lock(mu_);
  auto it = backoff_.find({peer, addr.toString()});
  return it != backoff_.end() && std::chrono::steady_clock::now() < it->second.first;
}

void Host::noteDialFailure(const PeerId& peer, const Multiaddr& addr) {
  std::lock_guard lock(mu_);
  auto& [until, tries] = backoff_[{peer, addr.toString()}];
  // A new entry starts with tries at zero, giving 5 s, then 10, 20, 40, 80 and 160 s. The seventh
  // failure computes 5 * 64 = 320 s, which is cut to 300. Capping the exponent at 6 keeps the
  // shift from overflowing however often the address fails.
  auto wait = kBackoffBase * (1 << std::min(tries, 6));
  if (wait > kBackoffMax) wait = std::chrono::duration_cast<decltype(wait)>(kBackoffMax);
  until = std::chrono::steady_clock::now() + wait;
  ++tries;
}

void Host::clearDialBackoff(const PeerId& peer) {
  std::lock_guard lock(mu_);
  for (auto it = backoff_.begin(); it != backoff_.end();) {
    // erase returns the following iterator, so the walk goes on correctly after a removal.
    it = it->first.first == peer ? backoff_.erase(it) : std::next(it);
  }
}

// One attempt on one address. The reservation is taken before the dial, so connections still being
// set up count against the limits too; it is released with the admission object if the dial fails.
Task<Result<std::shared_ptr<Host::Conn>>> Host::dialAddr(PeerId peer, Multiaddr addr) {
  auto transport = transportFor(addr, false);
  if (!transport) co_return fail(ErrorKind::kInvalidArgument, "no transport for protocol");
  auto reservation = resources_->openConnection(Direction::kOutbound, true);
  if (!reservation) co_return fail(reservation.error());
  ConnAdmission admission(*this, Direction::kOutbound, std::move(*reservation));
  auto mux = co_await transport->dial(std::move(addr), std::move(peer), admission);
  if (!mux) co_return fail(mux.error());
  co_return adopt(std::move(*mux), std::move(admission.reservation));
}

Task<Status> Host::connect(PeerId peer, std::vector<Multiaddr> addrs, DialOptions opts) {
  if (peer == id_) co_return fail(ErrorKind::kInvalidArgument, "dial to self attempted");
  if (closed_) co_return fail(ErrorKind::kCancelled, "host closed");
  // A limited connection is enough unless a direct one is asked for; that one is dialled on
  // the addresses that do not go through a relay.
  if (bestConnTo(peer, !opts.forceDirect)) co_return Status{};
  // Supplied addresses are merged into the peer store and the dial then uses all addresses known
  // for the peer, so an empty list still works when the store has some.
  if (!addrs.empty()) peerStore_.addAddrs(peer, addrs, PeerStore::kTempAddrTtl);
  auto known = peerStore_.addrs(peer);
  if (opts.forceDirect) std::erase_if(known, [](const Multiaddr& a) { return a.isCircuit(); });
  co_return co_await dialPeer(peer, std::move(known));
}

// Callers that dial the same peer share one DialRace. The first one passes the gater and starts
// runDial; later ones only wait and receive the same result.
Task<Status> Host::dialPeer(PeerId peer, std::vector<Multiaddr> addrs) {
  std::shared_ptr<ConnectionGater> gater;
  std::shared_ptr<DialRace> race;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    gater = gater_;
    auto it = dialing_.find(peer);
    if (it != dialing_.end()) {
      race = it->second;
    }
  }
  if (!race) {
    if (gater && !gater->interceptPeerDial(peer)) {
      co_return fail(ErrorKind::kPermissionDenied,
                     "gater disallows connection to peer " + peer.toBase58());
    }
    race = std::make_shared<DialRace>(io_.get_executor());
    {
      std::lock_guard lock(mu_);
      dialing_[peer] = race;
    }
    first = true;
  }
  if (first) {
    // The dial runs on its own so that a caller giving up does not abandon it halfway.
    asio::co_spawn(io_, runDial(peer, std::move(addrs), race, gater), asio::detached);
  }
  // finished is tested before waiting, so a race that is already over is noticed without a
  // wake-up. A cancelled wait ends only this caller's interest; runDial carries on for the others.
  while (!race->finished) {
    if (!co_await waitWake(race->done)) co_return fail(ErrorKind::kCancelled, "dial cancelled");
  }
  if (race->error) co_return fail(*race->error);
  co_return Status{};
}

Task<void> Host::runDial(PeerId peer, std::vector<Multiaddr> addrs, std::shared_ptr<DialRace> race,
                         std::shared_ptr<ConnectionGater> gater) {
  // Held by shared pointer because attempts may still be running after runDial has returned with a
  // winner.
  struct Attempts {
    explicit Attempts(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    size_t pending = 0;
    std::shared_ptr<Conn> winner;
    std::vector<AddrDialError> errors;
    bool over = false;
  };
  auto state = std::make_shared<Attempts>(io_.get_executor());
  DialErrorDetail detail;
  std::vector<std::string> seen;
  size_t started = 0;
  for (const auto& a : addrs) {
    const std::string text = a.toString();
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(text);
    if (!transportFor(a, false)) {
      detail.addrErrors.push_back({a, "no transport for protocol"});
      continue;
    }
    if (gater && !gater->interceptAddrDial(peer, a)) {
      detail.addrErrors.push_back({a, "gater disallows connection to address"});
      continue;
    }
    if (inBackoff(peer, a)) {
      detail.addrErrors.push_back({a, "dial backoff"});
      continue;
    }
    // Checked after the filters, so duplicate, refused or backed-off addresses do not use up one
    // of the parallel slots.
    if (started == kMaxParallelDials) {
      ++detail.skipped;
      continue;
    }
    ++started;
    ++state->pending;
    // The lambda takes its state as parameters instead of captures: the closure is a temporary
    // that is gone once the coroutine runs, while parameters are kept in the coroutine's frame.
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Host> self, PeerId peer, Multiaddr addr,
           std::shared_ptr<Attempts> st) -> Task<void> {
          auto r = co_await self->dialAddr(peer, addr);
          --st->pending;
          if (!r) {
            // Only a real dial failure extends the backoff. Addresses filtered out above are
            // reported but not penalised.
            self->noteDialFailure(peer, addr);
            st->errors.push_back({addr, r.error().message()});
          } else if (st->over || st->winner) {
            (*r)->mux->start(nullptr, nullptr);
            (*r)->mux->close();
          } else {
            st->winner = *r;
          }
          st->wake.cancel();
        }(shared_from_this(), peer, a, state),
        asio::detached);
  }
  while (!state->winner && state->pending > 0) co_await waitWake(state->wake);
  // From here on, a late success sees over and closes its own connection instead of becoming a
  // winner nobody collects.
  state->over = true;

  if (state->winner) {
    // Done before finished is set, so the connection has been through activate by the time the
    // waiting callers resume.
    activate(state->winner);
  } else {
    for (auto& e : state->errors) detail.addrErrors.push_back(std::move(e));
    if (detail.addrErrors.empty()) detail.cause = "no addresses";
    race->error = makeDialError(std::move(detail));
  }
  // The error and the flag must be in place before the timer is cancelled, as the woken callers
  // read both.
  race->finished = true;
  race->done.cancel();
  std::lock_guard lock(mu_);
  auto it = dialing_.find(peer);
  // Only this race's own entry is removed; the pointer comparison leaves any other race for the
  // same peer alone.
  if (it != dialing_.end() && it->second == race) dialing_.erase(it);
}

}  // namespace p2p
