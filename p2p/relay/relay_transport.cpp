/*
 * Makes streams through a relay usable as ordinary connections. Outbound, dial() asks the relay
 * for a circuit, wraps the stream in a RelayedStream and runs the handshake over it. Inbound,
 * serveStop() answers the relay and puts a CircuitIncoming into the Inbox shared with a
 * CircuitListener; accept() hands it out, and the handshake runs only when upgrade() is called on
 * it. bind() has to come first, since dial() needs the host and the stop handler is set there;
 * inbound circuits also need an open listener.
 */
#include "p2p/relay/relay_transport.hpp"

#include "p2p/net/timeout.hpp"
#include "p2p/net/wake.hpp"
#include "p2p/relay/circuit_io.hpp"
#include "p2p/relay/relayed_stream.hpp"

namespace p2p::circuit {
namespace {

constexpr std::chrono::seconds kStopReadTimeout{10};

// Parsed once and kept for the life of the program, so localAddr() can return a reference to it.
const Multiaddr& listenAddr() {
  static const Multiaddr a = *Multiaddr::parse("/p2p-circuit");
  return a;
}

// <relay's address>/p2p/<relay>/p2p-circuit, then /p2p/<peer> when a peer is given.
Multiaddr circuitAddr(const Multiaddr& relayRemote, const PeerId& relay, const PeerId& peer) {
  Multiaddr a = relayRemote.withoutPeerId().withPeerId(relay).encapsulate(listenAddr());
  return peer.valid() ? a.withPeerId(peer) : a;
}

struct Circuit {
  std::shared_ptr<net::MuxedStream> stream;
  std::optional<Limit> limit;
};

// On success the stream is left open right after the relay's status message: whatever is read next
// already belongs to the relayed connection. The target is sent without addresses, because the
// relay finds it by its reservation.
Task<Result<Circuit>> openCircuit(std::shared_ptr<Host> host, PeerId relay,
                                  std::vector<Multiaddr> relayAddrs, PeerId target) {
  auto st = co_await host->connect(relay, std::move(relayAddrs));
  if (!st) co_return fail(st.error().withContext("relay " + relay.toBase58()));
  std::vector<std::string> protos{std::string(kHopProtocol)};
  auto s = co_await host->newStream(relay, std::move(protos));
  if (!s) co_return fail(s.error().withContext("relay " + relay.toBase58()));
  HopMessage req;
  req.type = HopMessage::Type::kConnect;
  req.peer = PeerInfo{target, {}};
  const Bytes body = encode(req);
  auto w = co_await net::writeDelimited(**s, body);
  if (!w) co_return fail(w.error());
  auto resp = co_await readHop(**s);
  if (!resp) {
    (*s)->close();
    co_return fail(resp.error());
  }
  if (resp->type != HopMessage::Type::kStatus) {
    (*s)->close();
    co_return fail(ErrorKind::kProtocol, "relay answered CONNECT with another request");
  }
  if (*resp->status != StatusCode::kOk) {
    (*s)->close();
    co_return fail(ErrorKind::kUnavailable,
                   "relay refused the circuit: " + statusText(*resp->status));
  }
  co_return Circuit{*s, resp->limit};
}

// An accepted circuit that has not been through the handshake yet. It works once: upgrade() moves
// the stream out, after which a second upgrade() fails and close() does nothing.
class CircuitIncoming final : public net::Incoming {
 public:
  CircuitIncoming(std::shared_ptr<net::MuxedStream> stream, ConnectionInfo info, PeerId announced,
                  std::shared_ptr<const net::Upgrader> upgrader, net::Clock::duration timeout)
      : stream_(std::move(stream)),
        info_(std::move(info)),
        announced_(std::move(announced)),
        upgrader_(std::move(upgrader)),
        timeout_(timeout) {}
  // Ends circuits that were never upgraded, such as those still queued when the listener closes.
  ~CircuitIncoming() override { close(); }

  const Multiaddr& localAddr() const override { return info_.local; }
  const Multiaddr& remoteAddr() const override { return info_.remote; }

  Task<Result<std::shared_ptr<net::MuxedConn>>> upgrade(net::Admission& admission) override {
    if (!stream_) co_return fail(ErrorKind::kInternal, "relayed connection already used");
    std::unique_ptr<net::AsyncStream> raw = std::make_unique<RelayedStream>(std::move(stream_));
    // No particular peer is demanded in the handshake; the identity it proves is compared with the
    // announced one afterwards.
    std::optional<PeerId> anyone;
    auto op = upgrader_->upgrade(std::move(raw), info_, std::move(anyone), admission);
    auto conn = co_await net::withTimeout(std::move(op), timeout_, "relayed handshake");
    if (!conn) co_return fail(conn.error());
    // The announced id is only the relay's word, while remotePeer() comes from the handshake with
    // the peer itself.
    if ((*conn)->remotePeer() != announced_) {
      (*conn)->start(nullptr, nullptr);
      (*conn)->close();
      co_return fail(ErrorKind::kProtocol, "relayed peer is not the one the relay announced");
    }
    co_return *conn;
  }

  void close() override {
    if (stream_) stream_->close();
  }

 private:
  std::shared_ptr<net::MuxedStream> stream_;
  ConnectionInfo info_;
  PeerId announced_;
  std::shared_ptr<const net::Upgrader> upgrader_;
  net::Clock::duration timeout_;
};

}  // namespace

// Joins the transport, which adds circuits, to one listener, which takes them. It has no lock, so
// both must run on the same thread. The timer never expires by itself; cancelling it is the signal
// that the queue or `closed` has changed.
struct RelayTransport::Inbox {
  explicit Inbox(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::unique_ptr<net::Incoming>> queue;
  asio::steady_timer wake;
  bool closed = false;
};

namespace {

class CircuitListener final : public net::Listener {
 public:
  explicit CircuitListener(std::shared_ptr<RelayTransport::Inbox> inbox)
      : inbox_(std::move(inbox)) {}
  ~CircuitListener() override { close(); }

  Task<Result<std::unique_ptr<net::Incoming>>> accept() override {
    auto inbox = inbox_;  // the listener may go while this waits
    // The state is tested again after a wake, since a wake alone does not say whether a circuit
    // arrived or the listener closed.
    while (inbox->queue.empty() && !inbox->closed) {
      if (!co_await net::waitWake(inbox->wake)) break;
    }
    if (inbox->closed || inbox->queue.empty()) {
      co_return fail(ErrorKind::kCancelled, "relay listener closed");
    }
    auto next = std::move(inbox->queue.front());
    inbox->queue.pop_front();
    co_return next;
  }
  void close() override {
    if (inbox_->closed) return;
    // Set before the wake so that a waiting accept() sees it. Clearing the queue destroys the
    // waiting circuits, which closes their streams. The destructor calls this again, hence the
    // early return.
    inbox_->closed = true;
    inbox_->queue.clear();
    inbox_->wake.cancel();
  }
  const Multiaddr& localAddr() const override { return listenAddr(); }

 private:
  std::shared_ptr<RelayTransport::Inbox> inbox_;
};

}  // namespace

// Accepts a relay part with a peer id, then /p2p-circuit, then at most one /p2p/<peer>. The bare
// /p2p-circuit names no relay and is refused here; it is the listen address instead.
bool isCircuitAddr(const Multiaddr& addr) {
  if (!addr.isCircuit()) return false;
  auto [relay, rest] = addr.splitAtCircuit();
  if (!relay.peerId()) return false;
  const auto tail = rest.components();
  if (tail.empty() || tail[0].code != proto::kP2pCircuit) return false;
  return tail.size() == 1 || (tail.size() == 2 && tail[1].code == proto::kP2p);
}

RelayTransport::RelayTransport(PrivateKey identity, RelayTransportConfig config)
    : config_(config),
      upgrader_(std::make_shared<const net::Upgrader>(std::move(identity), config.yamux)) {}

void RelayTransport::bind(const std::shared_ptr<Host>& host) {
  host_ = host;
  // The transport must already be owned by a shared_ptr; otherwise this pointer is empty and the
  // handler closes every stop stream. Being weak, it does not let the host keep the transport
  // alive.
  std::weak_ptr<RelayTransport> weak = weak_from_this();
  host->setStreamHandler(std::string(kStopProtocol), [weak](StreamPtr s) -> Task<void> {
    auto self = weak.lock();
    if (!self) {
      s->close();
      co_return;
    }
    co_await self->serveStop(std::move(s));
  });
}

bool RelayTransport::canDial(const Multiaddr& addr) const { return isCircuitAddr(addr); }

bool RelayTransport::canListen(const Multiaddr& addr) const { return addr == listenAddr(); }

Task<Result<std::shared_ptr<net::MuxedConn>>> RelayTransport::dial(Multiaddr addr, PeerId peer,
                                                                   net::Admission& admission) {
  auto host = host_.lock();
  if (!host) co_return fail(ErrorKind::kUnavailable, "relay transport has no host");
  if (!isCircuitAddr(addr)) co_return fail(ErrorKind::kInvalidArgument, "not a circuit address");
  auto [relayPart, rest] = addr.splitAtCircuit();
  // isCircuitAddr() has made sure that the relay part has a peer id.
  const PeerId relay = *relayPart.peerId();
  if (relay == peer || relay == host->id()) {
    co_return fail(ErrorKind::kInvalidArgument, "a circuit through the peer itself");
  }
  std::vector<Multiaddr> relayAddrs;
  // An address that gives only the relay's id leaves the list empty, and connect() then has just
  // the id to go by.
  if (!relayPart.withoutPeerId().empty()) relayAddrs.push_back(relayPart.withoutPeerId());
  auto open = openCircuit(host, relay, std::move(relayAddrs), peer);
  // Covers reaching the relay and getting its answer. The handshake has its own timeout below, so
  // a dial can take as long as both together.
  auto circuit = co_await net::withTimeout(std::move(open), config_.dialTimeout, "relay dial");
  if (!circuit) co_return fail(circuit.error());
  auto stream = std::move(circuit->stream);
  ConnectionInfo info;
  // Taken from the connection in use, which may differ from the address that was dialled.
  const Multiaddr relayRemote = stream->connection()->info().remote;
  info.remote = circuitAddr(relayRemote, relay, peer);
  info.local = circuitAddr(relayRemote, relay, PeerId());
  info.direction = Direction::kOutbound;
  // Set from the relay's answer. HopServer::serve() turns away requests that arrive over a limited
  // connection.
  info.limited = circuit->limit.has_value();
  std::unique_ptr<net::AsyncStream> raw = std::make_unique<RelayedStream>(std::move(stream));
  std::optional<PeerId> expected = peer;
  auto op = upgrader_->upgrade(std::move(raw), std::move(info), std::move(expected), admission);
  co_return co_await net::withTimeout(std::move(op), config_.handshakeTimeout, "relayed handshake");
}

Result<std::unique_ptr<net::Listener>> RelayTransport::listen(asio::any_io_executor ex,
                                                              const Multiaddr& addr) {
  if (!canListen(addr)) return fail(ErrorKind::kInvalidArgument, "not a circuit listen address");
  auto inbox = std::make_shared<Inbox>(std::move(ex));
  // Kept as a weak pointer: the listener owns the inbox, and serveStop() drops entries whose
  // listener has gone or closed.
  inboxes_.push_back(inbox);
  return std::unique_ptr<net::Listener>(std::make_unique<CircuitListener>(std::move(inbox)));
}

Task<void> RelayTransport::serveStop(StreamPtr s) {
  auto read = readStop(*s);
  auto msg = co_await net::withTimeout(std::move(read), kStopReadTimeout, "relay stop");
  // Captures the stream by reference, so each answer has to be awaited while serveStop() still
  // holds it.
  auto answer = [&](StatusCode status) -> Task<Status> {
    StopMessage m;
    m.type = StopMessage::Type::kStatus;
    m.status = status;
    const Bytes body = encode(m);
    co_return co_await net::writeDelimited(*s, body);
  };
  if (!msg) {
    if (msg.error().is(ErrorKind::kProtocol)) (void)co_await answer(StatusCode::kMalformedMessage);
    co_await net::finishExchange(s);
    co_return;
  }
  if (msg->type != StopMessage::Type::kConnect) {
    (void)co_await answer(StatusCode::kUnexpectedMessage);
    co_await net::finishExchange(s);
    co_return;
  }
  std::erase_if(inboxes_, [](const std::weak_ptr<Inbox>& w) {
    auto i = w.lock();
    return !i || i->closed;
  });
  // With several listeners open, the oldest one still open gets the circuit.
  std::shared_ptr<Inbox> inbox = inboxes_.empty() ? nullptr : inboxes_.front().lock();
  if (!inbox || inbox->queue.size() >= config_.backlog) {
    (void)co_await answer(inbox ? StatusCode::kResourceLimitExceeded
                                : StatusCode::kConnectionFailed);
    co_await net::finishExchange(s);
    co_return;
  }
  const auto conn = s->connection();
  const PeerId relay = conn->remotePeer();
  ConnectionInfo info;
  info.remote = circuitAddr(conn->info().remote, relay, msg->peer->id);
  info.local = circuitAddr(conn->info().remote, relay, PeerId());
  info.direction = Direction::kInbound;
  info.limited = msg->limit.has_value();
  // Written before the circuit is queued: once accept() can hand the stream out, handshake bytes
  // may follow on it, and the status must come ahead of them.
  if (!co_await answer(StatusCode::kOk)) {
    s->close();
    co_return;
  }
  // The listener may have closed during the write above, and nobody would take a circuit from its
  // queue any more.
  if (inbox->closed) {
    s->close();
    co_return;
  }
  inbox->queue.push_back(std::make_unique<CircuitIncoming>(s, std::move(info), msg->peer->id,
                                                           upgrader_, config_.handshakeTimeout));
  // Wakes a waiting accept(). If none is waiting nothing is lost, because accept() looks at the
  // queue before it sleeps.
  inbox->wake.cancel();
}

}  // namespace p2p::circuit
