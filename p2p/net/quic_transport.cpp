#include "p2p/net/quic_transport.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "p2p/net/timeout.hpp"

namespace p2p::net {

namespace {

// The stateless reset key of this host's endpoints: a hash of a fixed message signed with the
// host key. Ed25519 signatures are deterministic, so the key, and with it every reset token,
// is the same after a restart, which is when a peer needs to be told its connection is gone.
std::array<uint8_t, 32> resetKeyOf(const PrivateKey& identity) {
  std::array<uint8_t, 32> key{};
  auto sig = identity.sign(asBytes(std::string_view("libp2p quic stateless reset key")));
  if (sig) {
    unsigned len = 0;
    EVP_Digest(sig->data(), sig->size(), key.data(), &len, EVP_sha256(), nullptr);
  } else {
    RAND_bytes(key.data(), static_cast<int>(key.size()));
  }
  return key;
}

}  // namespace

struct QuicTransport::State {
  PrivateKey identity;
  QuicConfig config;
  std::array<uint8_t, 32> resetKey;
  std::vector<std::weak_ptr<QuicEndpoint>> listeners;
  std::weak_ptr<QuicEndpoint> dial4;
  std::weak_ptr<QuicEndpoint> dial6;

  // A listening socket that can reach `to`: same family, bound to the wildcard address or
  // to a loopback address when `to` is one.
  std::shared_ptr<QuicEndpoint> listenerFor(const Udp::endpoint& to) {
    std::erase_if(listeners, [](const auto& w) {
      auto ep = w.lock();
      return !ep || !ep->listening();
    });
    for (const auto& w : listeners) {
      auto ep = w.lock();
      const auto& bound = ep->localEndpoint().address();
      if (bound.is_v4() != to.address().is_v4()) continue;
      if (bound.is_unspecified() || (bound.is_loopback() && to.address().is_loopback())) {
        return ep;
      }
    }
    return nullptr;
  }

  Result<std::shared_ptr<QuicEndpoint>> endpointFor(asio::any_io_executor ex,
                                                    const Udp::endpoint& to) {
    if (auto ep = listenerFor(to); ep && ep->executor() == ex) return ep;
    auto& slot = to.address().is_v4() ? dial4 : dial6;
    if (auto ep = slot.lock(); ep && ep->isOpen() && ep->executor() == ex) return ep;
    const Udp::endpoint any(to.address().is_v4() ? Udp::v4() : Udp::v6(), 0);
    auto ep = QuicEndpoint::open(std::move(ex), any, /*listening=*/false);
    if (!ep) return fail(ep.error());
    (*ep)->setResetKey(resetKey);
    slot = *ep;
    return *ep;
  }
};

namespace {

// One certificate for all connections of the host, made with the transport and again once it
// is a day old (it is valid for a year, from a day back). Making one costs a P-256 key and a
// signature, the larger part of a connection's set-up on a fast path; the libp2p TLS handshake
// lets an endpoint use one key and certificate for many connections.
class SharedCertificate {
 public:
  explicit SharedCertificate(const PrivateKey& identity) { (void)get(identity); }

  Result<tls::Certificate> get(const PrivateKey& identity) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(m_);
    if (!cert_ || now < made_ || now - made_ > std::chrono::hours(24)) {
      auto fresh = tls::makeCertificate(identity);
      if (!fresh) return fail(fresh.error());
      cert_ = std::move(*fresh);
      made_ = now;
    }
    return *cert_;
  }

 private:
  std::mutex m_;
  std::optional<tls::Certificate> cert_;
  std::chrono::system_clock::time_point made_;
};

QuicConfig withSharedCertificate(const PrivateKey& identity, QuicConfig config) {
  if (!config.certificate) {
    config.certificate = [shared = std::make_shared<SharedCertificate>(identity)](
                             const PrivateKey& key) { return shared->get(key); };
  }
  return config;
}

// Our address as the peer should see it: a socket bound to the wildcard address talks to
// a loopback peer from the loopback address.
Multiaddr localFor(const QuicEndpoint& ep, const Udp::endpoint& remote) {
  auto local = ep.localEndpoint();
  if (local.address().is_unspecified() && remote.address().is_loopback()) {
    local.address(remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                           : asio::ip::address(asio::ip::address_v6::loopback()));
  }
  return quicMultiaddrOf(local);
}

// The owner's handle on a connection: once its last copy is gone, the connection is closed
// (the peer gets a CONNECTION_CLOSE), on the connection's executor. A connection keeps
// itself alive while it runs (quic_conn.hpp), so a handle dropped unclosed would otherwise
// leave it up without an owner, answering the peer and sending keep-alives. That happens to
// a dial whose caller stopped waiting just as it finished: the awaitable `||` cancels the
// loser and discards its result even when the result is a connection.
std::shared_ptr<MuxedConn> ownerHandle(std::shared_ptr<QuicConn> conn) {
  MuxedConn* raw = conn.get();
  return std::shared_ptr<MuxedConn>(raw, [conn = std::move(conn)](MuxedConn*) mutable {
    auto ex = conn->executor();
    asio::post(ex, [conn = std::move(conn)] { conn->close(); });
  });
}

// The handshake within the deadline, then the owner's admission. The connection is closed
// when either fails, and when its caller drops the result.
Task<Result<std::shared_ptr<MuxedConn>>> establish(std::shared_ptr<QuicConn> conn, Direction dir,
                                                   Clock::duration timeout, Admission& admission) {
  auto op = conn->handshake();
  auto peer = co_await withTimeout(std::move(op), timeout, "quic handshake");
  if (!peer) {
    conn->close();
    co_return fail(peer.error());
  }
  ConnectionInfo info;
  info.peer = *peer;
  info.local = localFor(*conn->endpoint(), conn->remoteEndpoint());
  info.remote = quicMultiaddrOf(conn->remoteEndpoint());
  info.direction = dir;
  if (auto st = admission.secured(info.peer, info.local, info.remote); !st) {
    conn->close();
    co_return fail(st.error());
  }
  conn->setInfo(std::move(info));
  co_return ownerHandle(std::move(conn));
}

class QuicIncoming final : public Incoming {
 public:
  QuicIncoming(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicInitial> initial,
               std::shared_ptr<QuicTransport::State> state)
      : ep_(std::move(ep)),
        initial_(std::move(initial)),
        state_(std::move(state)),
        local_(localFor(*ep_, initial_->from)),
        remote_(quicMultiaddrOf(initial_->from)) {}
  ~QuicIncoming() override { close(); }

  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

  Task<Result<std::shared_ptr<MuxedConn>>> upgrade(Admission& admission) override {
    if (!initial_) co_return fail(ErrorKind::kInternal, "inbound connection already used");
    auto initial = std::move(initial_);
    auto conn = QuicConn::accept(ep_, *initial, state_->identity, state_->config);
    if (!conn) co_return fail(conn.error());
    co_return co_await establish(std::move(*conn), Direction::kInbound,
                                 state_->config.handshakeTimeout, admission);
  }

  void close() override {
    if (initial_) ep_->dropInitial(initial_->dcid);
    initial_.reset();
  }

 private:
  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicInitial> initial_;
  std::shared_ptr<QuicTransport::State> state_;
  Multiaddr local_;
  Multiaddr remote_;
};

class QuicListener final : public Listener {
 public:
  QuicListener(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<QuicTransport::State> state)
      : ep_(std::move(ep)), state_(std::move(state)) {}
  ~QuicListener() override { close(); }

  Task<Result<std::unique_ptr<Incoming>>> accept() override {
    auto initial = co_await ep_->accept();
    if (!initial) co_return fail(initial.error());
    co_return std::unique_ptr<Incoming>(
        std::make_unique<QuicIncoming>(ep_, std::move(*initial), state_));
  }
  void close() override { ep_->stopListening(); }
  const Multiaddr& localAddr() const override { return ep_->localAddr(); }

 private:
  std::shared_ptr<QuicEndpoint> ep_;
  std::shared_ptr<QuicTransport::State> state_;
};

}  // namespace

QuicTransport::QuicTransport(PrivateKey identity, QuicConfig config)
    : state_(std::make_shared<State>(State{identity,
                                           withSharedCertificate(identity, std::move(config)),
                                           resetKeyOf(identity),
                                           {},
                                           {},
                                           {}})) {}

const QuicConfig& QuicTransport::config() const { return state_->config; }

bool QuicTransport::canDial(const Multiaddr& addr) const {
  return quicEndpointOf(addr).has_value();
}

bool QuicTransport::canListen(const Multiaddr& addr) const {
  return quicEndpointOf(addr).has_value();
}

Task<Result<std::shared_ptr<MuxedConn>>> QuicTransport::dial(Multiaddr addr, PeerId peer,
                                                             Admission& admission) {
  auto to = quicEndpointOf(addr);
  if (!to) co_return fail(ErrorKind::kInvalidArgument, "not a QUIC address: " + addr.toString());
  auto state = state_;
  auto ep = state->endpointFor(co_await asio::this_coro::executor, *to);
  if (!ep) co_return fail(ep.error());
  auto conn = QuicConn::dial(std::move(*ep), *to, state->identity, std::move(peer), state->config);
  if (!conn) co_return fail(conn.error());
  co_return co_await establish(std::move(*conn), Direction::kOutbound,
                               state->config.handshakeTimeout, admission);
}

Result<std::unique_ptr<Listener>> QuicTransport::listen(asio::any_io_executor ex,
                                                        const Multiaddr& addr) {
  auto bind = quicEndpointOf(addr);
  if (!bind) return fail(ErrorKind::kInvalidArgument, "not a QUIC address: " + addr.toString());
  auto ep = QuicEndpoint::open(std::move(ex), *bind, /*listening=*/true);
  if (!ep) return fail(ep.error());
  (*ep)->setResetKey(state_->resetKey);
  state_->listeners.push_back(*ep);
  return std::unique_ptr<Listener>(std::make_unique<QuicListener>(std::move(*ep), state_));
}

Status QuicTransport::punch(const Multiaddr& addr, size_t count) {
  auto to = quicEndpointOf(addr);
  if (!to) return fail(ErrorKind::kInvalidArgument, "not a QUIC address: " + addr.toString());
  auto ep = state_->listenerFor(*to);
  if (!ep) return fail(ErrorKind::kUnavailable, "no QUIC listener can reach " + addr.toString());
  return ep->punch(*to, count);
}

}  // namespace p2p::net
