#include "p2p/dcutr/holepunch.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/base/uvarint_frame.hpp"
#include "p2p/base/varint.hpp"
#include "p2p/dcutr/dcutr_msg.hpp"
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
  Bytes prefix;
  for (;;) {
    uint8_t b = 0;
    auto st = co_await net::readExactly(s, std::span<uint8_t>(&b, 1));
    if (!st) co_return fail(st.error());
    prefix.push_back(b);
    if ((b & 0x80) == 0) break;
    if (prefix.size() == 2) co_return fail(ErrorKind::kProtocol, "hole-punch message too long");
  }
  auto len = readVarint(prefix);
  if (!len || len->value > kMaxMessageSize) {
    co_return fail(ErrorKind::kProtocol, "hole-punch message too long");
  }
  Bytes body(static_cast<size_t>(len->value));
  if (!body.empty()) {
    auto st = co_await net::readExactly(s, body);
    if (!st) co_return fail(st.error());
  }
  co_return decode(body);
}

Task<Status> writeMsg(net::AsyncStream& s, const Message& m) {
  const Bytes frame = encodeFrame(encode(m));
  co_return co_await s.write(frame);
}

Task<Result<Message>> readMsgFor(net::AsyncStream& s) {
  auto op = readMsg(s);
  co_return co_await net::withTimeout(std::move(op), kStreamTimeout, "hole-punch message");
}

// The remote's addresses worth a punch, best first (as sent), at most kMaxDialAddrs.
std::vector<Multiaddr> dialable(const std::vector<Multiaddr>& addrs, const PeerId& peer) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (out.size() == kMaxDialAddrs) break;
    if (!punchable(a, peer)) continue;
    auto comps = a.components();
    comps.resize(2);  // dial without the /p2p part
    auto plain = Multiaddr::fromComponents(comps);
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(std::move(plain));
  }
  return out;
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
                   const Status& st) {
  Event e = makeEvent(kind, peer);
  e.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  e.ok = bool(st);
  if (!st) e.error = st.error().message();
  return e;
}

Event protocolErrorEvent(const PeerId& peer, const std::string& err) {
  Event e = makeEvent(Event::Kind::kProtocolError, peer);
  e.error = err;
  return e;
}

}  // namespace

bool punchable(const Multiaddr& addr, const PeerId& peer) {
  const auto comps = addr.components();
  if (comps.size() < 2 || comps.size() > 3) return false;
  if (comps[1].code != proto::kTcp || comps[1].value.size() != 2) return false;
  if (comps[1].value[0] == 0 && comps[1].value[1] == 0) return false;
  const bool ipOk = (comps[0].code == proto::kIp4 && publicIp4(comps[0].value)) ||
                    (comps[0].code == proto::kIp6 && publicIp6(comps[0].value));
  if (!ipOk) return false;
  if (comps.size() == 3) {
    if (comps[2].code != proto::kP2p) return false;
    auto id = PeerId::fromBytes(comps[2].value);
    if (!id || !(*id == peer)) return false;
  }
  return true;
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
  uint16_t port4 = 0;
  for (const auto& l : host->listenAddrs()) {
    auto ep = net::tcpEndpointOf(l);
    if (ep && ep->address().is_v4() && port4 == 0) port4 = ep->port();
  }
  auto add = [&out](Multiaddr a) {
    if (out.size() < kMaxOwnAddrs && std::find(out.begin(), out.end(), a) == out.end()) {
      out.push_back(std::move(a));
    }
  };
  // A NAT that keeps ports maps the listen port (where punches come from) to the same port
  // on the observed IP; the port it showed for another of our sockets says nothing about it.
  for (const auto& obs : host->observedAddrs()) {
    if (obs.isCircuit()) continue;  // seen through a relay: the relay's address, not ours
    auto comps = obs.components();
    if (comps.size() < 2 || comps[0].code != proto::kIp4 || !publicIp4(comps[0].value)) continue;
    if (comps[1].code != proto::kTcp || port4 == 0) continue;
    comps.resize(2);
    comps[1].value = Bytes{static_cast<uint8_t>(port4 >> 8), static_cast<uint8_t>(port4)};
    add(Multiaddr::fromComponents(comps));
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
  trace(outcomeEvent(Event::Kind::kEnd, peer, SteadyClock::now() - started, result));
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
  auto targets = dialable(reply->addrs, peer);
  trace(startEvent(peer, reply->addrs, rtt));
  if (targets.empty()) {
    co_return fail(ErrorKind::kInvalidArgument, "peer sent no public TCP address");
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
  auto st = co_await host->punchConnect(peer, targets, false);
  trace(outcomeEvent(Event::Kind::kDirectDial, peer, SteadyClock::now() - d0, st));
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
    auto targets = dialable(connect->addrs, peer);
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
    result = co_await host->punchConnect(peer, targets, true);
    punched = true;
    trace(outcomeEvent(Event::Kind::kDirectDial, peer, SteadyClock::now() - d0, result));
    if (result) break;
  }
  s->close();
  // The other side may have seen our connection come up after our own round gave up.
  if (!result && host->connectedness(peer) == Connectedness::kConnected) result = Status{};
  if (punched) trace(outcomeEvent(Event::Kind::kEnd, peer, SteadyClock::now() - started, result));
}

}  // namespace p2p::dcutr
