/*
 * Answers hop requests and carries the bytes of the circuits that result. The handler set in
 * start() passes a stream to serve(), which reads one request under a timeout and hands the stream
 * to reserve() or connect(). reserve() records an expiry per peer; connect() needs such an entry
 * for its target, gets the target's consent on a stop stream, and then splice() runs one pump per
 * direction. The reservation and circuit counts are shared under mu_, which is released before
 * every co_await.
 */
#include "p2p/relay/hop_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/net/timeout.hpp"
#include "p2p/proto/circuit_voucher.hpp"
#include "p2p/relay/circuit_io.hpp"

namespace p2p::circuit {
namespace {

// Applied separately to reading the request, opening the stop stream and waiting for the target's
// answer, so the two waits on a target can add up to 20 s.
constexpr std::chrono::seconds kRequestTimeout{10};
// Allocated once per pump: a circuit has two and takes 32 KiB, so 64 circuits take 2 MiB.
constexpr size_t kPumpBuffer = 16 * 1024;

// Wall-clock time, for the expiry sent to the other peer. This server's own expiry checks use the
// steady clock.
uint64_t unixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// (No default arguments: GCC 12 destroys a defaulted class-type argument of a coroutine
// twice.)
Task<Status> answerWith(Stream& s, HopMessage m) {
  m.type = HopMessage::Type::kStatus;
  const Bytes body = encode(m);
  co_return co_await net::writeDelimited(s, body);
}

// Not a coroutine itself: the message is moved into answerWith's by-value parameter and so lives
// on after this function returns. The stream is held by reference and must outlive the returned
// task.
Task<Status> answer(Stream& s, StatusCode status) {
  HopMessage m;
  m.status = status;
  return answerWith(s, std::move(m));
}

Task<Status> answerOk(Stream& s, std::optional<Reservation> rsvp, std::optional<Limit> limit) {
  HopMessage m;
  m.status = StatusCode::kOk;
  m.reservation = std::move(rsvp);
  m.limit = limit;
  return answerWith(s, std::move(m));
}

// Moves bytes one way until the end of `from`; past `limit` bytes (0: none) both streams are
// reset, which ends the circuit.
Task<void> pump(StreamPtr from, StreamPtr to, uint64_t limit) {
  Bytes buf(kPumpBuffer);
  uint64_t moved = 0;
  for (;;) {
    auto n = co_await from->readSome(buf);
    if (!n) break;
    // Zero bytes means `from` has ended. Only the write side of `to` is closed, so the opposite
    // direction can still finish.
    if (*n == 0) {
      (void)co_await to->closeWrite();
      co_return;
    }
    // Checked before writing, so a chunk that would cross the limit is not forwarded even in part.
    // With a limit of 131072 and 131000 moved, 72 more bytes pass and 73 end the circuit.
    if (limit != 0 && moved + *n > limit) break;
    moved += *n;
    if (!co_await to->write(BytesView(buf.data(), *n))) break;
  }
  from->close();
  to->close();
}

}  // namespace

HopServer::HopServer(std::shared_ptr<Host> host, HopConfig config) : host_(host), config_(config) {}

std::shared_ptr<HopServer> HopServer::start(std::shared_ptr<Host> host, HopConfig config) {
  std::shared_ptr<HopServer> self(new HopServer(host, config));
  // The host stores these callbacks, so they hold the server weakly; the caller has to keep the
  // returned pointer for requests to be served.
  std::weak_ptr<HopServer> weak = self;
  host->setStreamHandler(std::string(kHopProtocol), [weak](StreamPtr s) -> Task<void> {
    auto me = weak.lock();
    if (!me) {
      s->close();
      co_return;
    }
    co_await me->serve(std::move(s));
  });
  Notifiee n;
  n.disconnected = [weak](const ConnectionInfo& info) {
    auto me = weak.lock();
    auto h = me ? me->host_.lock() : nullptr;
    // The notice concerns one connection and the peer may have others. Without this test,
    // reserve() closing a peer's older connections would erase the reservation it has just made.
    if (!h || h->connectedness(info.peer) != Connectedness::kNotConnected) return;
    std::lock_guard lock(me->mu_);
    me->reservations_.erase(info.peer);
  };
  host->addNotifiee(std::move(n));
  return self;
}

void HopServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    reservations_.clear();
  }
  if (auto h = host_.lock()) h->removeStreamHandler(std::string(kHopProtocol));
}

size_t HopServer::reservations() const {
  std::lock_guard lock(mu_);
  return reservations_.size();
}

size_t HopServer::circuits() const {
  std::lock_guard lock(mu_);
  return circuits_;
}

// The same value is announced to the reserving peer, to the target and to the source.
// RelayTransport marks a connection as limited when a limit is present at all, so "no limit" has
// to be nullopt and not a Limit of zeros.
std::optional<Limit> HopServer::limit() const {
  if (config_.durationSeconds == 0 && config_.dataBytes == 0) return std::nullopt;
  return Limit{config_.durationSeconds, config_.dataBytes};
}

bool HopServer::hasReservation(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return false;
  if (it->second > std::chrono::steady_clock::now()) return true;
  // Expiry is lazy: no timer runs, and an outdated entry goes when a CONNECT looks it up or its
  // peer disconnects.
  reservations_.erase(it);
  return false;
}

Task<void> HopServer::serve(StreamPtr s) {
  auto read = readHop(*s);
  auto msg = co_await net::withTimeout(std::move(read), kRequestTimeout, "relay request");
  if (!msg) {
    // Only a message that was read but made no sense gets an answer; after a timeout or a broken
    // stream the exchange is just ended.
    if (msg.error().is(ErrorKind::kProtocol))
      (void)co_await answer(*s, StatusCode::kMalformedMessage);
    co_await net::finishExchange(s);
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // Catches requests whose handler was already running when stop() removed it.
    if (stopped_) {
      s->close();
      co_return;
    }
  }
  // A peer that reached us through another relay gets nothing here.
  if (s->connection()->limited()) {
    (void)co_await answer(*s, StatusCode::kPermissionDenied);
    co_await net::finishExchange(s);
    co_return;
  }
  switch (msg->type) {
    case HopMessage::Type::kReserve:
      co_await reserve(std::move(s));
      break;
    case HopMessage::Type::kConnect:
      co_await connect(std::move(s), std::move(*msg->peer));
      break;
    case HopMessage::Type::kStatus:
      (void)co_await answer(*s, StatusCode::kUnexpectedMessage);
      co_await net::finishExchange(s);
      break;
  }
}

Task<void> HopServer::reserve(StreamPtr s) {
  auto host = host_.lock();
  if (!host) co_return;
  const PeerId peer = s->connection()->remotePeer();
  const auto expiry = std::chrono::steady_clock::now() + config_.reservationTtl;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // A peer that already holds a reservation can renew it when the table is full: with 128
    // entries a new peer is refused, but each of the 128 still gets its expiry moved.
    if (reservations_.size() >= config_.maxReservations && !reservations_.contains(peer)) {
      refused = true;
    } else {
      reservations_[peer] = expiry;
    }
  }
  if (refused) {
    (void)co_await answer(*s, StatusCode::kReservationRefused);
    co_await net::finishExchange(s);
    co_return;
  }
  Reservation r;
  r.expire = unixNow() + static_cast<uint64_t>(config_.reservationTtl.count());
  for (const auto& a : host->addrs()) {
    if (!a.isCircuit()) r.addrs.push_back(a.withPeerId(host->id()));
  }
  auto voucher = sealVoucher(host->identity(), Voucher{host->id(), peer, r.expire});
  // If sealing fails the voucher stays empty and the reservation is granted all the same;
  // AutoRelay accepts one without a voucher.
  if (voucher) r.voucher = std::move(*voucher);
  const uint64_t via = s->connection()->info().id;
  const bool ok = static_cast<bool>(co_await answerOk(*s, std::move(r), limit()));
  if (ok) co_await net::finishExchange(s);
  s->close();
  // A peer that reserves over a newer connection has left the older ones behind, typically
  // when its network changed: nothing told this side that they died, and circuits opened on
  // them would go nowhere until TCP gives up on them, minutes later.
  if (ok) {
    for (const auto& c : host->connectionsToPeer(peer)) {
      // Relies on later connections having higher ids. A reservation over id 7 closes id 3, while
      // one over id 3 leaves id 7 open.
      if (c.id < via && !c.closed) host->closeConnection(c.id);
    }
  }
}

Task<void> HopServer::connect(StreamPtr s, PeerInfo target) {
  auto host = host_.lock();
  if (!host) co_return;
  const PeerId source = s->connection()->remotePeer();
  if (!hasReservation(target.id)) {
    (void)co_await answer(*s, StatusCode::kNoReservation);
    co_await net::finishExchange(s);
    co_return;
  }
  bool full = false;
  {
    std::lock_guard lock(mu_);
    auto it = circuitsBySource_.find(source);
    const size_t mine = it == circuitsBySource_.end() ? 0 : it->second;
    full = circuits_ >= config_.maxCircuits || mine >= config_.maxCircuitsPerPeer;
  }
  if (full) {
    (void)co_await answer(*s, StatusCode::kResourceLimitExceeded);
    co_await net::finishExchange(s);
    co_return;
  }
  if (s->connection()->closed()) co_return;
  StreamOptions opts;
  // A reservation ends with its peer's last connection, so the target should be reachable over one
  // that exists; the relay does not dial out on behalf of a source.
  opts.dialIfNeeded = false;
  std::vector<std::string> protos{std::string(kStopProtocol)};
  auto open = host->newStream(target.id, std::move(protos), opts);
  auto stop = co_await net::withTimeout(std::move(open), kRequestTimeout, "relay stop stream");
  if (!stop) {
    (void)co_await answer(*s, StatusCode::kConnectionFailed);
    co_await net::finishExchange(s);
    co_return;
  }
  StopMessage req;
  req.type = StopMessage::Type::kConnect;
  // The id comes from the connection the request arrived on, not from anything the source wrote in
  // it.
  req.peer = PeerInfo{source, {}};
  req.limit = limit();
  const Bytes body = encode(req);
  // Collects a failed write, a failed read and a refusal, so that all three share one cleanup. The
  // source is told only kConnectionFailed.
  std::optional<Error> failed;
  if (auto w = co_await net::writeDelimited(**stop, body); !w) failed = w.error();
  if (!failed) {
    auto read = readStop(**stop);
    auto resp = co_await net::withTimeout(std::move(read), kRequestTimeout, "relay stop answer");
    if (!resp) {
      failed = resp.error();
    } else if (resp->type != StopMessage::Type::kStatus || *resp->status != StatusCode::kOk) {
      failed = Error(ErrorKind::kUnavailable, "target refused the circuit");
    }
  }
  if (failed) {
    (*stop)->close();
    (void)co_await answer(*s, StatusCode::kConnectionFailed);
    co_await net::finishExchange(s);
    co_return;
  }
  // Sent only after the target has accepted. From here on both streams carry the peers' own bytes,
  // and no further relay message may be written to them.
  if (!co_await answerOk(*s, std::nullopt, limit())) {
    (*stop)->close();
    s->close();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    ++circuits_;
    ++circuitsBySource_[source];
  }
  co_await splice(s, *stop);
  std::lock_guard lock(mu_);
  --circuits_;
  // Entries are removed at zero, so the map holds only sources with a running circuit.
  if (--circuitsBySource_[source] == 0) circuitsBySource_.erase(source);
}

Task<void> HopServer::splice(StreamPtr a, StreamPtr b) {
  using namespace boost::asio::experimental::awaitable_operators;
  const uint64_t data = config_.dataBytes;
  // Nothing moves until this is awaited. && waits for both pumps, so a circuit with one side
  // finished runs on until the other ends. The data limit counts per direction: 131072 allows up
  // to 256 KiB in total.
  auto both = pump(a, b, data) && pump(b, a, data);
  if (config_.durationSeconds == 0) {
    co_await std::move(both);
    co_return;
  }
  // The timer closes both streams itself, which ends both pumps at once; a race with || would
  // leave the cut to how the pumps' reads answer cancellation.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    std::chrono::seconds(config_.durationSeconds));
  timer->async_wait([a, b, timer](const boost::system::error_code& ec) {
    if (ec) return;  // the circuit ended first
    a->close();
    b->close();
  });
  co_await std::move(both);
  // Makes the handler run with an error and let go of the streams and the timer it captured;
  // otherwise they would be held until the full duration had passed.
  timer->cancel();
}

}  // namespace p2p::circuit
