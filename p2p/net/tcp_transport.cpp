#include "p2p/net/tcp_transport.hpp"

#include "p2p/net/quic_transport.hpp"
#include "p2p/net/tcp.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::net {
namespace {

ConnectionInfo infoOf(const TcpStream& raw, Direction dir) {
  ConnectionInfo info;
  info.local = raw.localAddr();
  info.remote = raw.remoteAddr();
  info.direction = dir;
  return info;
}

class TcpIncoming final : public Incoming {
 public:
  TcpIncoming(std::unique_ptr<TcpStream> raw, std::shared_ptr<const Upgrader> upgrader,
              Clock::duration timeout)
      : raw_(std::move(raw)),
        local_(raw_->localAddr()),
        remote_(raw_->remoteAddr()),
        upgrader_(std::move(upgrader)),
        timeout_(timeout) {}
  ~TcpIncoming() override { close(); }

  const Multiaddr& localAddr() const override { return local_; }
  const Multiaddr& remoteAddr() const override { return remote_; }

  Task<Result<std::shared_ptr<MuxedConn>>> upgrade(Admission& admission) override {
    if (!raw_) co_return fail(ErrorKind::kInternal, "inbound connection already used");
    ConnectionInfo info = infoOf(*raw_, Direction::kInbound);
    std::optional<PeerId> anyone;
    auto op = upgrader_->upgrade(std::move(raw_), std::move(info), std::move(anyone), admission);
    co_return co_await withTimeout(std::move(op), timeout_, "inbound handshake");
  }

  void close() override {
    if (raw_) raw_->close();
  }

 private:
  std::unique_ptr<TcpStream> raw_;
  Multiaddr local_;
  Multiaddr remote_;
  std::shared_ptr<const Upgrader> upgrader_;
  Clock::duration timeout_;
};

class TcpTransportListener final : public Listener {
 public:
  TcpTransportListener(std::unique_ptr<TcpListener> inner, std::shared_ptr<const Upgrader> upgrader,
                       Clock::duration timeout)
      : inner_(std::move(inner)), upgrader_(std::move(upgrader)), timeout_(timeout) {}

  Task<Result<std::unique_ptr<Incoming>>> accept() override {
    auto raw = co_await inner_->accept();
    if (!raw) co_return fail(raw.error());
    co_return std::unique_ptr<Incoming>(
        std::make_unique<TcpIncoming>(std::move(*raw), upgrader_, timeout_));
  }
  void close() override { inner_->close(); }
  const Multiaddr& localAddr() const override { return inner_->localAddr(); }

 private:
  std::unique_ptr<TcpListener> inner_;
  std::shared_ptr<const Upgrader> upgrader_;
  Clock::duration timeout_;
};

}  // namespace

TcpTransport::TcpTransport(PrivateKey identity, TcpTransportConfig config)
    : config_(config),
      upgrader_(std::make_shared<const Upgrader>(std::move(identity), config.yamux)) {}

// Plain TCP only: an IP address and a port, then at most the peer's /p2p id. A relayed
// address (/p2p-circuit after the relay's id) or another protocol carried over TCP is for
// another transport to dial, whatever order the host asks its transports in.
bool TcpTransport::canDial(const Multiaddr& addr) const {
  if (!tcpEndpointOf(addr)) return false;
  const auto comps = addr.components();
  return comps.size() == 2 || (comps.size() == 3 && comps[2].code == proto::kP2p);
}

bool TcpTransport::canListen(const Multiaddr& addr) const {
  return tcpEndpointOf(addr).has_value();
}

Task<Result<std::shared_ptr<MuxedConn>>> TcpTransport::dial(Multiaddr addr, PeerId peer,
                                                            Admission& admission) {
  auto raw = co_await tcpDial(addr, config_.dialTimeout);
  if (!raw) co_return fail(raw.error());
  ConnectionInfo info = infoOf(**raw, Direction::kOutbound);
  std::optional<PeerId> expected = std::move(peer);
  auto op = upgrader_->upgrade(std::move(*raw), std::move(info), std::move(expected), admission);
  co_return co_await withTimeout(std::move(op), config_.handshakeTimeout, "handshake");
}

Result<std::unique_ptr<Listener>> TcpTransport::listen(asio::any_io_executor ex,
                                                       const Multiaddr& addr) {
  auto inner = TcpListener::listen(std::move(ex), addr);
  if (!inner) return fail(inner.error());
  return std::unique_ptr<Listener>(std::make_unique<TcpTransportListener>(
      std::move(*inner), upgrader_, config_.handshakeTimeout));
}

Transports defaultTransports(const PrivateKey& identity) {
  return {std::make_shared<TcpTransport>(identity), std::make_shared<QuicTransport>(identity)};
}

}  // namespace p2p::net
