#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/host/host_internal.hpp"
#include "p2p/net/tcp_transport.hpp"

namespace p2p {
namespace {

constexpr size_t kMaxPunchDials = 4;
// After the dials, an inbound connection from the peer may still be in its handshake.
constexpr auto kInboundGrace = std::chrono::seconds(3);
constexpr auto kPollStep = std::chrono::milliseconds(50);

}  // namespace

std::shared_ptr<net::TcpTransport> Host::tcpTransport() const {
  for (const auto& t : transports_) {
    if (auto tcp = std::dynamic_pointer_cast<net::TcpTransport>(t)) return tcp;
  }
  return nullptr;
}

std::shared_ptr<void> Host::holdPunchRole(const std::vector<Multiaddr>& addrs, bool client) {
  auto tcp = tcpTransport();
  return tcp ? tcp->holdPunchRole(addrs, client) : nullptr;
}

Task<Status> Host::punchConnect(PeerId peer, std::vector<Multiaddr> addrs, bool client) {
  if (peer == id_) co_return fail(ErrorKind::kInvalidArgument, "punch to self attempted");
  if (closed_) co_return fail(ErrorKind::kCancelled, "host closed");
  auto tcp = tcpTransport();
  if (!tcp) co_return fail(ErrorKind::kInvalidArgument, "no TCP transport to punch with");

  struct Attempts {
    explicit Attempts(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    size_t pending = 0;
    std::shared_ptr<Conn> winner;
    std::string firstError;
    bool over = false;  // the caller has moved on; late connections are closed
  };
  auto state = std::make_shared<Attempts>(io_.get_executor());
  size_t started = 0;
  for (const auto& a : addrs) {
    if (started == kMaxPunchDials) break;
    if (!tcp->canDial(a)) continue;
    ++started;
    ++state->pending;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Host> self, std::shared_ptr<net::TcpTransport> tcp, PeerId peer,
           Multiaddr addr, bool client, std::shared_ptr<Attempts> st) -> Task<void> {
          std::shared_ptr<Conn> conn;
          std::string err;
          auto reservation = self->resources_->openConnection(Direction::kOutbound, true);
          if (!reservation) {
            err = reservation.error().message();
          } else {
            ConnAdmission admission(*self, Direction::kOutbound, std::move(*reservation));
            auto mux = co_await tcp->punch(addr, peer, admission, client);
            if (mux) {
              conn = self->adopt(std::move(*mux), std::move(admission.reservation));
            } else {
              err = mux.error().message();
            }
          }
          --st->pending;
          if (!conn) {
            if (st->firstError.empty()) st->firstError = err;
          } else if (st->winner || st->over) {
            conn->mux->start(nullptr, nullptr);
            conn->mux->close();
          } else {
            st->winner = conn;
          }
          st->wake.cancel();
        }(shared_from_this(), tcp, peer, a, client, state),
        asio::detached);
  }
  if (started == 0) co_return fail(ErrorKind::kInvalidArgument, "no TCP address to punch");
  // The other end's SYN may have reached our listener instead: then that connection is the
  // punched one, and our own dial would only time out.
  while (!state->winner && state->pending > 0 && !bestConnTo(peer, false)) {
    state->wake.expires_after(kPollStep);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  state->over = true;
  if (state->winner) {
    activate(state->winner);
    co_return Status{};
  }
  asio::steady_timer poll(io_.get_executor());
  const auto until = std::chrono::steady_clock::now() + kInboundGrace;
  while (!bestConnTo(peer, false)) {
    if (closed_ || std::chrono::steady_clock::now() >= until) {
      co_return fail(ErrorKind::kUnavailable,
                     state->firstError.empty() ? "no direct connection" : state->firstError);
    }
    poll.expires_after(kPollStep);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Status{};
}

}  // namespace p2p
