#include "p2p/dcutr/holepunch.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/dcutr/dcutr_msg.hpp"
#include "p2p/net/delimited_io.hpp"
#include "p2p/net/quic_endpoint.hpp"
#include "p2p/net/tcp.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::dcutr {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kStreamTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr size_t kMaxOwnAddrs = 8;

bool publicIp4(const Bytes& b) {
  if (b.size() != 4) return false;
  const uint8_t a = b[0], c = b[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 169 && c == 254) return false;
  if (a == 172 && (c & 0xf0) == 16) return false;
  if (a == 192 && c == 168) return false;
  if (a == 100 && (c & 0xc0) == 64) return false;  // carrier-grade NAT
  return true;
}

bool publicIp6(const Bytes& b) {
  if (b.size() != 16) return false;
  if (std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; })) return false;
  if (b[0] == 0xff || (b[0] & 0xfe) == 0xfc) return false;  // multicast, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link local
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return publicIp4(Bytes(b.begin() + 12, b.end()));
  return true;
}

Task<Result<Message>> readMsg(net::AsyncStream& s) {
  auto body = co_await net::readDelimited(s, kMaxMessageSize, "hole-punch");
  if (!body) co_return fail(body.error());
  co_return decode(*body);
}

Task<Status> writeMsg(net::AsyncStream& s, const Message& m) {
  co_return co_await net::writeDelimited(s, encode(m));
}

Task<Result<Message>> readMsgFor(net::AsyncStream& s) {
  auto op = readMsg(s);
  co_return co_await net::withTimeout(std::move(op), kStreamTimeout, "hole-punch message");
}

// The transports of `addrs` ("tcp", "quic"), each once.
std::vector<std::string> transportsOf(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string t = transportName(a);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// The remote's addresses worth a punch, best first (as sent), at most kMaxDialAddrs of each
// transport in `transports` (those we offered ourselves).
std::vector<Multiaddr> dialable(const std::vector<Multiaddr>& addrs, const PeerId& peer,
                                const std::vector<std::string>& transports) {
  std::vector<Multiaddr> out;
  std::vector<std::pair<std::string, size_t>> taken;
  for (const auto& a : addrs) {
    if (!punchable(a, peer)) continue;
    const std::string t = transportName(a);
    if (std::find(transports.begin(), transports.end(), t) == transports.end()) continue;
    auto it =
        std::find_if(taken.begin(), taken.end(), [&t](const auto& p) { return p.first == t; });
    if (it == taken.end()) it = taken.insert(taken.end(), {t, 0});
    if (it->second == kMaxDialAddrs) continue;
    auto plain = a.withoutPeerId();  // dial without the /p2p part
    if (std::find(out.begin(), out.end(), plain) == out.end()) {
      out.push_back(std::move(plain));
      ++it->second;
    }
  }
  return out;
}

// The transport of the direct connection to `peer`, if there is one.
std::string directTransport(const Host& host, const PeerId& peer) {
  for (const auto& c : host.connectionsToPeer(peer)) {
    if (!c.limited && !c.remote.isCircuit()) return transportName(c.remote);
  }
  return {};
}

// Events are built outside the coroutines: GCC 12 miscompiles designated initializers there.
Event makeEvent(Event::Kind kind, const PeerId& peer) {
  Event e;
  e.kind = kind;
  e.peer = peer;
  return e;
}

Event attemptEvent(const PeerId& peer, int n) {
  Event e = makeEvent(Event::Kind::kAttempt, peer);
  e.attempt = n;
  return e;
}

Event startEvent(const PeerId& peer, std::vector<Multiaddr> addrs, SteadyClock::duration rtt) {
  Event e = makeEvent(Event::Kind::kStart, peer);
  e.addrs = std::move(addrs);
  e.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
  return e;
}

Event outcomeEvent(Event::Kind kind, const PeerId& peer, SteadyClock::duration elapsed,
                   const Status& st, std::string transport) {
  Event e = makeEvent(kind, peer);
  e.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  e.ok = bool(st);
  if (!st) e.error = st.error().message();
  if (st) e.transport = std::move(transport);
  return e;
}

Status statusOf(const Result<ConnectionInfo>& r) {
  if (!r) return fail(r.error());
  return Status{};
}

std::string transportOf(const Result<ConnectionInfo>& r) {
  return r ? transportName(r->remote) : std::string();
}

Event protocolErrorEvent(const PeerId& peer, const std::string& err) {
  Event e = makeEvent(Event::Kind::kProtocolError, peer);
  e.error = err;
  return e;
}

}  // namespace

bool punchable(const Multiaddr& addr, const PeerId& peer) {
  const std::string transport = transportName(addr);
  if (transport.empty()) return false;
  const auto comps = addr.components();
  // The components up to the /p2p part: ip/tcp, or ip/udp/quic-v1.
  const size_t direct = transport == "tcp" ? 2 : 3;
  if (comps.size() > direct + 1) return false;
  if (comps[1].value.size() != 2 || (comps[1].value[0] == 0 && comps[1].value[1] == 0)) {
    return false;
  }
  const bool ipOk = (comps[0].code == proto::kIp4 && publicIp4(comps[0].value)) ||
                    (comps[0].code == proto::kIp6 && publicIp6(comps[0].value));
  if (!ipOk) return false;
  if (comps.size() == direct + 1) {
    if (comps[direct].code != proto::kP2p) return false;
    auto id = PeerId::fromBytes(comps[direct].value);
    if (!id || !(*id == peer)) return false;
  }
  return true;
}

std::string transportName(const Multiaddr& addr) {
  const auto comps = addr.components();
  if (comps.size() < 2) return {};
  if (comps[1].code == proto::kTcp) return "tcp";
  if (comps[1].code == proto::kUdp && comps.size() >= 3 && comps[2].code == proto::kQuicV1) {
    return "quic";
  }
  return {};
}

std::shared_ptr<HolePunchService> HolePunchService::create(std::shared_ptr<Host> host,
                                                           Tracer tracer) {
  auto svc =
      std::shared_ptr<HolePunchService>(new HolePunchService(std::move(host), std::move(tracer)));
  svc->install();
  return svc;
}

HolePunchService::HolePunchService(std::shared_ptr<Host> host, Tracer tracer)
    : host_(host), tracer_(std::move(tracer)) {}

void HolePunchService::install() {
  auto host = host_.lock();
  if (!host) return;
  std::weak_ptr<HolePunchService> weak = shared_from_this();
  host->setStreamHandler(std::string(kProtocol), [weak](StreamPtr s) -> Task<void> {
    if (auto self = weak.lock()) co_await self->serve(std::move(s));
  });
  // The side a relayed connection came in to starts the upgrade.
  Notifiee n;
  n.connected = [weak](const ConnectionInfo& info) {
    if (!info.limited || info.direction != Direction::kInbound) return;
    auto self = weak.lock();
    auto host = self ? self->host_.lock() : nullptr;
    if (!host) return;
    asio::co_spawn(
        host->executor(),
        [](std::shared_ptr<HolePunchService> self, PeerId peer) -> Task<void> {
          (void)co_await self->upgrade(std::move(peer));
        }(self, info.peer),
        asio::detached);
  };
  host->addNotifiee(std::move(n));
}

void HolePunchService::trace(Event e) const {
  if (tracer_) tracer_(e);
}

std::vector<Multiaddr> HolePunchService::ownAddrs() const {
  std::vector<Multiaddr> out;
  auto host = host_.lock();
  if (!host) return out;
  uint16_t tcp4 = 0;
  uint16_t quic4 = 0;
  for (const auto& l : host->listenAddrs()) {
    if (auto ep = net::tcpEndpointOf(l); ep && ep->address().is_v4() && tcp4 == 0) {
      tcp4 = ep->port();
    }
    if (auto ep = net::quicEndpointOf(l); ep && ep->address().is_v4() && quic4 == 0) {
      quic4 = ep->port();
    }
  }
  auto add = [&out](Multiaddr a) {
    if (out.size() < kMaxOwnAddrs && std::find(out.begin(), out.end(), a) == out.end()) {
      out.push_back(std::move(a));
    }
  };
  // A NAT that keeps ports maps the listen port (where punches come from) to the same port
  // on the observed IP; the port it showed for another of our sockets says nothing about it,
  // nor does the transport it was seen on (a relay is often reached over TCP alone).
  for (const auto& obs : host->observedAddrs()) {
    if (obs.isCircuit()) continue;  // seen through a relay: the relay's address, not ours
    auto comps = obs.components();
    if (comps.empty() || comps[0].code != proto::kIp4 || !publicIp4(comps[0].value)) continue;
    asio::ip::address_v4::bytes_type ip{};
    std::copy(comps[0].value.begin(), comps[0].value.end(), ip.begin());
    const asio::ip::address_v4 addr(ip);
    if (tcp4 != 0) add(net::multiaddrOf(net::Tcp::endpoint(addr, tcp4)));
    if (quic4 != 0) add(net::quicMultiaddrOf(net::Udp::endpoint(addr, quic4)));
  }
  for (const auto& a : host->interfaceListenAddrs()) {
    if (punchable(a, host->id())) add(a);
  }
  return out;
}

Task<Status> HolePunchService::upgrade(PeerId peer) {
  const auto started = SteadyClock::now();
  Status result = fail(ErrorKind::kUnavailable, "no attempt made");
  // dcutr: the rounds after the first reuse the stream of the first, so that opening and
  // negotiating a stream does not distort their round-trip times.
  StreamPtr stream;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    // A connection of the last round may have finished its handshake after that round
    // gave up on it.
    if (auto host = host_.lock();
        n > 1 && host && host->connectedness(peer) == Connectedness::kConnected) {
      result = Status{};
      break;
    }
    trace(attemptEvent(peer, n));
    bool dialled = false;
    result = co_await attempt(peer, stream, dialled);
    // A round that failed before its dial leaves the stream in no known state.
    if (!dialled && stream) {
      stream->close();
      stream.reset();
    }
    if (result || result.error().is(ErrorKind::kProtocol)) break;
    if (result.error().is(ErrorKind::kInvalidArgument)) break;  // nothing to punch with
    if (n < kMaxAttempts) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (stream) stream->close();
  std::string transport;
  if (auto host = host_.lock(); host && result) transport = directTransport(*host, peer);
  trace(outcomeEvent(Event::Kind::kEnd, peer, SteadyClock::now() - started, result,
                     std::move(transport)));
  co_return result;
}

Task<Status> HolePunchService::attempt(const PeerId& peer, StreamPtr& stream, bool& dialled) {
  auto host = host_.lock();
  if (!host) co_return fail(ErrorKind::kCancelled, "host gone");
  auto own = ownAddrs();
  if (own.empty()) co_return fail(ErrorKind::kInvalidArgument, "no public address of our own");
  if (!stream) {
    StreamOptions opts;
    opts.allowLimited = true;
    opts.dialIfNeeded = false;
    opts.reason = "hole punch";
    std::vector<std::string> protocols{std::string(kProtocol)};
    auto s = co_await host->newStream(peer, std::move(protocols), opts);
    if (!s) co_return fail(s.error());
    stream = std::move(*s);
  }
  const auto t0 = SteadyClock::now();
  Message hello{Type::kConnect, own};
  if (auto st = co_await writeMsg(*stream, hello); !st) {
    co_return fail(st.error());
  }
  auto reply = co_await readMsgFor(*stream);
  if (!reply || reply->type != Type::kConnect) {
    Error e = reply ? Error(ErrorKind::kProtocol, "expected CONNECT") : reply.error();
    if (e.is(ErrorKind::kProtocol)) {
      trace(protocolErrorEvent(peer, e.message()));
    }
    co_return fail(std::move(e));
  }
  const auto rtt = SteadyClock::now() - t0;
  auto targets = dialable(reply->addrs, peer, transportsOf(own));
  trace(startEvent(peer, reply->addrs, rtt));
  if (targets.empty()) {
    co_return fail(ErrorKind::kInvalidArgument, "peer sent no public address to punch");
  }
  // From SYNC on, the other side may dial: its SYN can reach our listener before our own
  // dial starts, or just as ours fails on the same connection, and must meet our role.
  auto role = host->holdPunchRole(targets, false);
  Message sync{Type::kSync, {}};
  if (auto st = co_await writeMsg(*stream, sync); !st) {
    co_return fail(st.error());
  }
  asio::steady_timer half(co_await asio::this_coro::executor, rtt / 2);
  co_await half.async_wait(asio::as_tuple(asio::use_awaitable));
  const auto d0 = SteadyClock::now();
  auto direct = co_await host->punchConnect(peer, targets, false);
  Status st = statusOf(direct);
  trace(outcomeEvent(Event::Kind::kDirectDial, peer, SteadyClock::now() - d0, st,
                     transportOf(direct)));
  dialled = true;
  co_return st;
}

Task<void> HolePunchService::serve(StreamPtr s) {
  auto host = host_.lock();
  if (!host) co_return;
  const PeerId peer = s->connection() ? s->connection()->info().peer : PeerId();
  // Only a relayed connection is worth upgrading.
  if (!s->connection() || !s->connection()->info().limited) {
    s->close();
    co_return;
  }
  const auto started = SteadyClock::now();
  auto protoError = [&](const Error& e) {
    if (e.is(ErrorKind::kProtocol)) {
      trace(protocolErrorEvent(peer, e.message()));
    }
  };
  // One round per CONNECT, at most kMaxAttempts on this stream; the other side ends the
  // exchange by closing it (or by not coming back within the read deadline).
  Status result = fail(ErrorKind::kUnavailable, "no attempt made");
  bool punched = false;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    auto connect = co_await readMsgFor(*s);
    if (!connect || connect->type != Type::kConnect) {
      protoError(connect ? Error(ErrorKind::kProtocol, "expected CONNECT") : connect.error());
      break;
    }
    auto own = ownAddrs();
    auto targets = dialable(connect->addrs, peer, transportsOf(own));
    if (own.empty() || targets.empty()) break;
    // The other side dials as soon as it has our answer, maybe before SYNC reaches us.
    auto role = host->holdPunchRole(targets, true);
    Message answer{Type::kConnect, own};
    if (auto st = co_await writeMsg(*s, answer); !st) break;
    const auto t0 = SteadyClock::now();
    auto sync = co_await readMsgFor(*s);
    if (!sync || sync->type != Type::kSync) {
      protoError(sync ? Error(ErrorKind::kProtocol, "expected SYNC") : sync.error());
      break;
    }
    trace(startEvent(peer, connect->addrs, SteadyClock::now() - t0));
    const auto d0 = SteadyClock::now();
    auto direct = co_await host->punchConnect(peer, targets, true);
    result = statusOf(direct);
    punched = true;
    trace(outcomeEvent(Event::Kind::kDirectDial, peer, SteadyClock::now() - d0, result,
                       transportOf(direct)));
    if (result) break;
  }
  s->close();
  // The other side may have seen our connection come up after our own round gave up.
  if (!result && host->connectedness(peer) == Connectedness::kConnected) result = Status{};
  if (punched) {
    trace(outcomeEvent(Event::Kind::kEnd, peer, SteadyClock::now() - started, result,
                       result ? directTransport(*host, peer) : std::string()));
  }
}

}  // namespace p2p::dcutr
