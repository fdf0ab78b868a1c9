/*
 * Runs a raw stream through three stages in a fixed order: agreeing on Noise, the Noise handshake,
 * then agreeing on yamux. Ownership of the stream passes along with them, from the raw stream into
 * the secure connection and from there into the YamuxConn that is returned. Bytes that one stage
 * read too far are handed to the next, since they can't be read from the stream again. The
 * admission check sits between the handshake, which yields the peer ID, and any separate muxer
 * negotiation.
 */
#include "p2p/net/upgrader.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "p2p/net/negotiate.hpp"
#include "p2p/net/noise_session.hpp"
#include "p2p/net/secure_conn.hpp"
#include "p2p/net/yamux_conn.hpp"

namespace p2p::net {
namespace {

// Offered inside the handshake, compared with its early answer and used in the fallback
// negotiation, so all three always agree on one exact string.
constexpr std::string_view kYamux = "/yamux/1.0.0";

// Agrees on the one protocol `id` with multistream-select: offered by the dialer, the only
// one the listener accepts.
Task<Result<Negotiated>> negotiateOne(AsyncStream& s, std::string id, bool outbound) {
  if (outbound) {
    std::vector<std::string> offer{id};
    co_return co_await negotiateOutbound(s, std::move(offer));
  }
  mss::Listener::Matcher matcher = [id](std::string_view p) { return p == id; };
  co_return co_await negotiateInbound(s, std::move(matcher));
}

}  // namespace

Task<Result<std::shared_ptr<MuxedConn>>> Upgrader::upgrade(std::unique_ptr<AsyncStream> raw,
                                                           ConnectionInfo info,
                                                           std::optional<PeerId> expected,
                                                           Admission& admission) const {
  // Read before the call below moves `info`: argument evaluation order is unspecified, so reading
  // it there could see a moved-from object.
  const bool outbound = info.direction == Direction::kOutbound;
  co_return co_await upgradeAs(std::move(raw), std::move(info), std::move(expected), admission,
                               outbound);
}

// `outbound` alone picks the roles; `info.direction` is carried through unchanged. With direction
// kOutbound and `outbound` false, this end answers as Noise responder and yamux server, yet the
// result still reports kOutbound.
Task<Result<std::shared_ptr<MuxedConn>>> Upgrader::upgradeAs(std::unique_ptr<AsyncStream> raw,
                                                             ConnectionInfo info,
                                                             std::optional<PeerId> expected,
                                                             Admission& admission,
                                                             bool outbound) const {
  // The dialer proposes Noise lazily, its first handshake message right behind the proposal,
  // which saves a round trip; the listener's answer is checked as the handshake reads it.
  Bytes leftover;
  // Stays empty on the listening side, which has finished its negotiation before the handshake
  // starts.
  std::optional<mss::Dialer> selection;
  if (outbound) {
    selection.emplace(std::vector<std::string>{std::string(noise::kNoiseProtocolId)},
                      mss::Dialer::Options{.lazy = true});
  } else {
    auto sec = co_await negotiateOne(*raw, std::string(noise::kNoiseProtocolId), false);
    if (!sec) {
      raw->close();
      co_return fail(sec.error().withContext("security negotiation"));
    }
    // May already hold the start of the dialer's first handshake message, sent right behind its
    // proposal.
    leftover = std::move(sec->leftover);
  }
  std::vector<std::string> muxers{std::string(kYamux)};
  auto secure =
      co_await secureHandshake(std::move(raw), std::move(leftover),
                               outbound ? noise::Role::kInitiator : noise::Role::kResponder,
                               identity_, expected, std::move(muxers), std::move(selection));
  // `raw` was moved into the handshake, so there is nothing left to close here.
  if (!secure) co_return fail(secure.error().withContext("noise handshake"));
  const PeerId peer = (*secure)->remotePeer();
  // The owner decides before any muxer byte goes out, so a refused peer learns nothing more.
  if (auto st = admission.secured(peer, info.local, info.remote); !st) {
    (*secure)->close();
    co_return fail(st.error());
  }

  Bytes muxLeftover;
  // Refers into the secure connection, so it must not be used once `*secure` is moved below.
  const auto& early = (*secure)->earlyMuxer();
  if (early) {
    if (*early != kYamux) {
      (*secure)->close();
      co_return fail(ErrorKind::kProtocol, "unsupported muxer " + *early);
    }
  } else {
    auto mux = co_await negotiateOne(**secure, std::string(kYamux), outbound);
    if (!mux) {
      (*secure)->close();
      co_return fail(mux.error().withContext("muxer negotiation"));
    }
    // These are already yamux bytes; the connection keeps them and feeds them to its session in
    // start(), before its first read.
    muxLeftover = std::move(mux->leftover);
  }

  info.peer = peer;
  auto conn =
      YamuxConn::create(std::move(*secure), outbound ? yamux::Role::kClient : yamux::Role::kServer,
                        yamux_, std::move(muxLeftover));
  conn->setInfo(std::move(info));
  co_return std::shared_ptr<MuxedConn>(std::move(conn));
}

}  // namespace p2p::net
