#include "p2p/net/tcp_transport.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "p2p/net/quic_transport.hpp"
#include "p2p/net/tcp.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::net {
namespace {

constexpr int kPunchRetries = 12;

// 20 to 150 ms, random, so that two sides retrying at once do not stay in step (each SYN
// reset by the other's router before the other's SYN opened the way).
std::chrono::milliseconds punchRetryPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(rng));
}

ConnectionInfo infoOf(const TcpStream& raw, Direction dir) {
  ConnectionInfo info;
  info.local = raw.localAddr();
  info.remote = raw.remoteAddr();
  info.direction = dir;
  return info;
}

// By IP alone: a NAT that picks a fresh port per destination shows the peer's SYN from a
// port other than the one it told us.
std::string endpointKey(const Multiaddr& addr) {
  auto ep = tcpEndpointOf(addr);
  if (!ep) return {};
  return ep->address().to_string();
}

class TcpIncoming final : public Incoming {
 public:
  TcpIncoming(std::unique_ptr<TcpStream> raw, std::shared_ptr<const Upgrader> upgrader,
              Clock::duration timeout, std::shared_ptr<TcpTransport::PunchState> punch)
      : punch_(std::move(punch)),
        raw_(std::move(raw)),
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
    bool client = false;
    if (auto it = punch_->roleFor.find(endpointKey(remote_)); it != punch_->roleFor.end()) {
      client = it->second.client;
    }
    auto op = upgrader_->upgradeAs(std::move(raw_), std::move(info), std::move(anyone), admission,
                                   client);
    co_return co_await withTimeout(std::move(op), timeout_, "inbound handshake");
  }

  void close() override {
    if (raw_) raw_->close();
  }

 private:
  std::shared_ptr<TcpTransport::PunchState> punch_;
  std::unique_ptr<TcpStream> raw_;
  Multiaddr local_;
  Multiaddr remote_;
  std::shared_ptr<const Upgrader> upgrader_;
  Clock::duration timeout_;
};

class TcpTransportListener final : public Listener {
 public:
  TcpTransportListener(std::unique_ptr<TcpListener> inner, std::shared_ptr<const Upgrader> upgrader,
                       Clock::duration timeout, std::shared_ptr<TcpTransport::PunchState> punch)
      : inner_(std::move(inner)),
        upgrader_(std::move(upgrader)),
        timeout_(timeout),
        punch_(std::move(punch)) {}

  Task<Result<std::unique_ptr<Incoming>>> accept() override {
    auto raw = co_await inner_->accept();
    if (!raw) co_return fail(raw.error());
    co_return std::unique_ptr<Incoming>(
        std::make_unique<TcpIncoming>(std::move(*raw), upgrader_, timeout_, punch_));
  }
  void close() override { inner_->close(); }
  const Multiaddr& localAddr() const override { return inner_->localAddr(); }

 private:
  std::unique_ptr<TcpListener> inner_;
  std::shared_ptr<const Upgrader> upgrader_;
  Clock::duration timeout_;
  std::shared_ptr<TcpTransport::PunchState> punch_;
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
  if (auto ep = tcpEndpointOf((*inner)->localAddr())) {
    uint16_t& port = ep->address().is_v6() ? punch_->port6 : punch_->port4;
    if (port == 0) port = ep->port();
  }
  return std::unique_ptr<Listener>(std::make_unique<TcpTransportListener>(
      std::move(*inner), upgrader_, config_.handshakeTimeout, punch_));
}

Task<Result<std::shared_ptr<MuxedConn>>> TcpTransport::punch(Multiaddr addr, PeerId peer,
                                                             Admission& admission, bool client) {
  auto ep = tcpEndpointOf(addr);
  if (!ep) co_return fail(ErrorKind::kInvalidArgument, "not a TCP address: " + addr.toString());
  const uint16_t port = ep->address().is_v6() ? punch_->port6 : punch_->port4;
  if (port == 0) co_return fail(ErrorKind::kInvalidArgument, "no TCP listener to punch from");
  auto hold = holdPunchRole({addr}, client);
  // A SYN that reaches the other NAT before the other side's own SYN went out may be
  // answered with a reset (by the router, or a host with nothing on the port); once the
  // other side has dialled too, the next SYN passes. So a refusal is tried again, briefly.
  auto raw = co_await tcpDialFrom(addr, port, config_.dialTimeout);
  for (int i = 0; i < kPunchRetries && !raw; ++i) {
    const auto& code = raw.error().code();
    if (code != std::errc::connection_refused && code != std::errc::connection_reset) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, punchRetryPause());
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    raw = co_await tcpDialFrom(addr, port, config_.dialTimeout);
  }
  if (!raw) co_return fail(raw.error());
  ConnectionInfo info = infoOf(**raw, Direction::kOutbound);
  std::optional<PeerId> expected = std::move(peer);
  auto op = upgrader_->upgradeAs(std::move(*raw), std::move(info), std::move(expected), admission,
                                 client);
  co_return co_await withTimeout(std::move(op), config_.handshakeTimeout, "handshake");
}

TcpTransport::PunchHold TcpTransport::holdPunchRole(const std::vector<Multiaddr>& addrs,
                                                    bool client) {
  std::vector<std::string> keys;
  for (const auto& a : addrs) {
    std::string key = endpointKey(a);
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    auto& role = punch_->roleFor[key];
    role.client = client;
    ++role.holds;
    keys.push_back(std::move(key));
  }
  auto state = punch_;
  return PunchHold(static_cast<void*>(nullptr), [state, keys = std::move(keys)](void*) {
    for (const auto& key : keys) {
      auto it = state->roleFor.find(key);
      if (it != state->roleFor.end() && --it->second.holds <= 0) state->roleFor.erase(it);
    }
  });
}

Transports defaultTransports(const PrivateKey& identity) {
  return {std::make_shared<TcpTransport>(identity), std::make_shared<QuicTransport>(identity)};
}

}  // namespace p2p::net
