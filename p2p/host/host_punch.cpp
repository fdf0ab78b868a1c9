#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <tuple>
#include <variant>

#include "p2p/host/host_internal.hpp"
#include "p2p/net/quic_transport.hpp"
#include "p2p/net/tcp_transport.hpp"

namespace p2p {
namespace {

// Per transport.
constexpr size_t kMaxPunchDials = 4;
// After the dials, an inbound connection from the peer may still be in its handshake.
constexpr auto kInboundGrace = std::chrono::seconds(3);
constexpr auto kPollStep = std::chrono::milliseconds(50);
// How long the side that is not the QUIC client keeps sending datagrams towards the client.
// The client's first Initial may reach our NAT before our first datagram has left and be
// dropped there; its retransmissions (after about 1 s, then 2 s more) need the way kept open.
constexpr auto kQuicJunkWindow = std::chrono::seconds(4);
// The QUIC client dials each address a second time this long after the first, unless a
// connection is up by then: when its first Initial reached the other NAT before the other
// side's first datagram had opened it, QUIC would only resend it after about a second.
constexpr auto kQuicRedial = std::chrono::milliseconds(250);

// dcutr: random intervals between 10 and 200 ms.
std::chrono::milliseconds junkPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 200)(rng));
}

using MuxResult = Result<std::shared_ptr<net::MuxedConn>>;

// Runs `op` until it finishes or `cancel`, a timer that never expires, is cancelled; `op` is
// then cancelled as a timeout would cancel it, and unwinds (closing what it opened).
Task<MuxResult> unlessCancelled(Task<MuxResult> op, asio::steady_timer& cancel) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<MuxResult, std::tuple<boost::system::error_code>> r =
      co_await (std::move(op) || cancel.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail(ErrorKind::kCancelled, "another punch connected first");
  co_return std::move(std::get<0>(r));
}

}  // namespace

// The attempts of one punchConnect, shared with the coroutines that run them.
struct Host::PunchAttempts {
  explicit PunchAttempts(asio::any_io_executor ex)
      : wake(ex), cancel(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer wake;    // cancelled whenever an attempt ends
  asio::steady_timer cancel;  // never expires; cancelled to end the client's other attempts
  size_t pending = 0;
  std::shared_ptr<Conn> winner;
  std::string firstError;
  bool client = false;
  bool over = false;  // the caller has moved on
};

std::shared_ptr<net::TcpTransport> Host::tcpTransport() const {
  for (const auto& t : transports_) {
    if (auto tcp = std::dynamic_pointer_cast<net::TcpTransport>(t)) return tcp;
  }
  return nullptr;
}

std::shared_ptr<net::QuicTransport> Host::quicTransport() const {
  for (const auto& t : transports_) {
    if (auto quic = std::dynamic_pointer_cast<net::QuicTransport>(t)) return quic;
  }
  return nullptr;
}

std::shared_ptr<void> Host::holdPunchRole(const std::vector<Multiaddr>& addrs, bool client) {
  auto tcp = tcpTransport();
  return tcp ? tcp->holdPunchRole(addrs, client) : nullptr;
}

Task<void> Host::punchAttempt(PeerId peer, Multiaddr addr, bool client,
                              std::chrono::milliseconds delay, std::shared_ptr<PunchAttempts> st) {
  if (delay.count() > 0) {
    asio::steady_timer later(io_, delay);
    co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::shared_ptr<Conn> conn;
  std::string err;
  if (st->over || (delay.count() > 0 && bestConnTo(peer, false))) {
    err = "punch over before the dial";
  } else if (auto reservation = resources_->openConnection(Direction::kOutbound, true);
             !reservation) {
    err = reservation.error().message();
  } else {
    ConnAdmission admission(*this, Direction::kOutbound, std::move(*reservation));
    MuxResult mux = fail(ErrorKind::kInvalidArgument, "no transport to punch " + addr.toString());
    if (auto tcp = tcpTransport(); tcp && tcp->canDial(addr)) {
      auto op = tcp->punch(addr, peer, admission, client);
      mux = co_await unlessCancelled(std::move(op), st->cancel);
    } else if (auto quic = quicTransport(); quic && quic->canDial(addr)) {
      // From the QUIC listen socket, whose mapping the other side's datagrams opened.
      auto op = quic->dial(addr, peer, admission);
      mux = co_await unlessCancelled(std::move(op), st->cancel);
    }
    if (mux) {
      conn = adopt(std::move(*mux), std::move(admission.reservation));
    } else {
      err = mux.error().message();
    }
  }
  --st->pending;
  if (!conn) {
    if (st->firstError.empty()) st->firstError = err;
  } else if (!st->winner && !st->over) {
    st->winner = conn;
  } else if (st->client) {
    conn->mux->start(nullptr, nullptr);
    conn->mux->close();
  } else {
    activate(conn);
  }
  st->wake.cancel();
}

Task<void> Host::punchQuicJunk(PeerId peer, std::vector<Multiaddr> addrs,
                               std::shared_ptr<PunchAttempts> st) {
  auto quic = quicTransport();
  asio::steady_timer pause(io_);
  const auto until = std::chrono::steady_clock::now() + kQuicJunkWindow;
  std::string err;
  while (quic && !st->over && !closed_ && std::chrono::steady_clock::now() < until &&
         !bestConnTo(peer, false)) {
    bool sent = false;
    for (const auto& a : addrs) {
      auto s = quic->punch(a, 1);
      if (s) {
        sent = true;
      } else if (err.empty()) {
        err = s.error().message();
      }
    }
    if (!sent) break;  // no listener can reach them: nothing will come of waiting
    pause.expires_after(junkPause());
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  --st->pending;
  if (!err.empty() && st->firstError.empty()) st->firstError = err;
  st->wake.cancel();
}

Task<Result<ConnectionInfo>> Host::punchConnect(PeerId peer, std::vector<Multiaddr> addrs,
                                                bool client) {
  if (peer == id_) co_return fail(ErrorKind::kInvalidArgument, "punch to self attempted");
  if (closed_) co_return fail(ErrorKind::kCancelled, "host closed");
  auto tcp = tcpTransport();
  auto quic = quicTransport();

  auto state = std::make_shared<PunchAttempts>(io_.get_executor());
  state->client = client;
  size_t tcpDials = 0;
  size_t quicDials = 0;
  std::vector<Multiaddr> junkTo;
  auto spawnAttempt = [&](const Multiaddr& a, std::chrono::milliseconds delay) {
    ++state->pending;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Host> self, PeerId peer, Multiaddr addr, bool client,
           std::chrono::milliseconds delay, std::shared_ptr<PunchAttempts> st) -> Task<void> {
          co_await self->punchAttempt(std::move(peer), std::move(addr), client, delay,
                                      std::move(st));
        }(shared_from_this(), peer, a, client, delay, state),
        asio::detached);
  };
  for (const auto& a : addrs) {
    if (tcp && tcp->canDial(a)) {
      if (tcpDials == kMaxPunchDials) continue;
      ++tcpDials;
      spawnAttempt(a, std::chrono::milliseconds(0));
    } else if (quic && quic->canDial(a)) {
      if (quicDials == kMaxPunchDials) continue;
      ++quicDials;
      if (client) {
        spawnAttempt(a, std::chrono::milliseconds(0));
        spawnAttempt(a, kQuicRedial);
      } else {
        junkTo.push_back(a);
      }
    }
  }
  if (tcpDials + quicDials == 0) {
    co_return fail(ErrorKind::kInvalidArgument, "no TCP or QUIC address to punch");
  }
  if (!junkTo.empty()) {
    ++state->pending;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Host> self, PeerId peer, std::vector<Multiaddr> to,
           std::shared_ptr<PunchAttempts> st) -> Task<void> {
          co_await self->punchQuicJunk(std::move(peer), std::move(to), std::move(st));
        }(shared_from_this(), peer, std::move(junkTo), state),
        asio::detached);
  }
  // The other end's SYN may have reached our listener instead, or its QUIC client ours: then
  // that connection is the punched one, and our own dial would only time out.
  while (!state->winner && state->pending > 0 && !bestConnTo(peer, false)) {
    state->wake.expires_after(kPollStep);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  state->over = true;
  // dcutr: the client cancels its outstanding attempts once one connection is up.
  if (client) state->cancel.cancel();
  if (state->winner) {
    activate(state->winner);
    co_return state->winner->info;
  }
  asio::steady_timer poll(io_.get_executor());
  const auto until = std::chrono::steady_clock::now() + kInboundGrace;
  std::shared_ptr<Conn> direct;
  while (!(direct = bestConnTo(peer, false))) {
    if (closed_ || std::chrono::steady_clock::now() >= until) {
      co_return fail(ErrorKind::kUnavailable,
                     state->firstError.empty() ? "no direct connection" : state->firstError);
    }
    poll.expires_after(kPollStep);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return direct->info;
}

}  // namespace p2p
