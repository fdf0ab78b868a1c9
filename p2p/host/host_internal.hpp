// Records the host keeps per connection and per dial in progress. Private to the host's
// implementation files.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "p2p/host/dial_error.hpp"
#include "p2p/host/host.hpp"
#include "p2p/net/negotiate.hpp"
#include "p2p/net/timeout.hpp"
#include "p2p/net/wake.hpp"

namespace p2p {

struct Host::Conn {
  ConnectionInfo info;
  std::shared_ptr<net::MuxedConn> mux;
  std::unique_ptr<ConnReservation> reservation;
};

// The host's say while one connection is set up: no connection to itself, the gater's
// verdict on the authenticated peer, and the peer charged to the connection's reservation.
// The reservation passes to the connection once it is up.
class Host::ConnAdmission final : public net::Admission {
 public:
  ConnAdmission(Host& host, Direction dir, std::unique_ptr<ConnReservation> reservation)
      : reservation(std::move(reservation)), host_(host), dir_(dir) {}
  Status secured(const PeerId& peer, const Multiaddr& local, const Multiaddr& remote) override;

  std::unique_ptr<ConnReservation> reservation;

 private:
  Host& host_;
  Direction dir_;
};

using net::waitWake;

// An inbound connection in its handshake, for the host to cancel when newcomers need its slot.
struct Host::Handshake {
  std::string source;
  asio::cancellation_signal cancel;
  bool done = false;
};

// One dial of a peer in progress. Later callers for the same peer wait for it.
struct Host::DialRace {
  explicit DialRace(asio::any_io_executor ex) : done(ex) {}
  asio::steady_timer done;  // cancelled when the dial ends; waiters wake
  bool finished = false;
  std::optional<Error> error;
};

}  // namespace p2p
