/*
 * Converts relay records to serialized protobuf bodies and back. The two encode overloads copy a
 * record into a generated message and serialize it without validating it. decodeHop and decodeStop
 * check the size, the parse, the type and the nested records in that order, and last the fields
 * that the type requires. Both message kinds share the peer, address and limit helpers, so a
 * change to one of these alters both protocols.
 */
#include "p2p/proto/circuit_msg.hpp"

#include "p2p/pb/circuit.pb.h"

namespace p2p::circuit {
namespace {

Error malformed(std::string what) {
  return Error(ErrorKind::kProtocol, "malformed relay message: " + std::move(what));
}

std::string asString(BytesView b) { return std::string(b.begin(), b.end()); }
// The view borrows the string's memory, so `s` must outlive it.
BytesView asView(const std::string& s) {
  return BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The cap counts addresses kept, not entries seen: of 40 entries whose first 10 do not parse, the
// other 30 are all returned.
template <class Repeated>
std::vector<Multiaddr> readAddrs(const Repeated& in) {
  std::vector<Multiaddr> out;
  for (const auto& a : in) {
    if (out.size() == kMaxAddrs) break;
    auto m = Multiaddr::fromBytes(asView(a));
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

template <class Repeated>
void writeAddrs(Repeated* out, const std::vector<Multiaddr>& addrs) {
  for (const auto& a : addrs) out->Add(asString(a.bytes()));
}

void writePeer(pb::circuit::Peer* out, const PeerInfo& p) {
  out->set_id(asString(p.id.bytes()));
  writeAddrs(out->mutable_addrs(), p.addrs);
}

// Unlike a bad address, a missing or invalid ID fails the whole peer.
Result<PeerInfo> readPeer(const pb::circuit::Peer& in) {
  if (!in.has_id()) return fail(malformed("peer without an ID"));
  auto id = PeerId::fromBytes(asView(in.id()));
  if (!id) return fail(malformed("bad peer ID"));
  return PeerInfo{std::move(*id), readAddrs(in.addrs())};
}

// Zero fields stay unset and read back in readLimit as the protobuf default, which is zero unless
// the schema sets another.
void writeLimit(pb::circuit::Limit* out, const Limit& l) {
  if (l.duration != 0) out->set_duration(l.duration);
  if (l.data != 0) out->set_data(l.data);
}

Limit readLimit(const pb::circuit::Limit& in) { return Limit{in.duration(), in.data()}; }

}  // namespace

std::string statusText(StatusCode status) {
  switch (status) {
    case StatusCode::kUnused:
      return "UNUSED";
    case StatusCode::kOk:
      return "OK";
    case StatusCode::kReservationRefused:
      return "RESERVATION_REFUSED";
    case StatusCode::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case StatusCode::kPermissionDenied:
      return "PERMISSION_DENIED";
    case StatusCode::kConnectionFailed:
      return "CONNECTION_FAILED";
    case StatusCode::kNoReservation:
      return "NO_RESERVATION";
    case StatusCode::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case StatusCode::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  // Reached by values without a case above, which the decoders let through: 999 gives "status
  // 999".
  return "status " + std::to_string(static_cast<int32_t>(status));
}

Bytes encode(const HopMessage& m) {
  pb::circuit::HopMessage out;
  out.set_type(static_cast<int32_t>(m.type));
  if (m.peer) writePeer(out.mutable_peer(), *m.peer);
  if (m.reservation) {
    auto* r = out.mutable_reservation();
    r->set_expire(m.reservation->expire);
    writeAddrs(r->mutable_addrs(), m.reservation->addrs);
    if (!m.reservation->voucher.empty()) r->set_voucher(asString(m.reservation->voucher));
  }
  // mutable_limit() marks the field present even if writeLimit sets nothing, so a limit of {0, 0}
  // stays distinct from no limit.
  if (m.limit) writeLimit(out.mutable_limit(), *m.limit);
  if (m.status) out.set_status(static_cast<int32_t>(*m.status));
  // Named because both iterators below must come from the same string.
  const std::string s = out.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes encode(const StopMessage& m) {
  pb::circuit::StopMessage out;
  out.set_type(static_cast<int32_t>(m.type));
  if (m.peer) writePeer(out.mutable_peer(), *m.peer);
  if (m.limit) writeLimit(out.mutable_limit(), *m.limit);
  if (m.status) out.set_status(static_cast<int32_t>(*m.status));
  const std::string s = out.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Result<HopMessage> decodeHop(BytesView body) {
  // Checking the size first spares the parse and keeps the cast to int below in range.
  if (body.size() > kMaxMessageSize) return fail(malformed("too long"));
  pb::circuit::HopMessage in;
  if (!in.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return fail(malformed("not a hop message"));
  }
  HopMessage m;
  const int32_t type = in.type();
  // The bounds mirror HopMessage::Type and must change with it; the check precedes the cast so
  // that no unnamed type gets through.
  if (type < 0 || type > 2) return fail(malformed("unknown hop message type"));
  m.type = static_cast<HopMessage::Type>(type);
  if (in.has_peer()) {
    // An invalid peer fails the message whatever its type, even a status that needs no peer.
    auto p = readPeer(in.peer());
    if (!p) return fail(p.error());
    m.peer = std::move(*p);
  }
  if (in.has_reservation()) {
    const auto& r = in.reservation();
    m.reservation = Reservation{r.expire(), readAddrs(r.addrs()), {}};
    m.reservation->voucher.assign(r.voucher().begin(), r.voucher().end());
  }
  if (in.has_limit()) m.limit = readLimit(in.limit());
  if (in.has_status())
    m.status = static_cast<StatusCode>(in.status());  // unknown ones are never OK
  // Only missing fields are refused; extra ones are kept, so a kReserve message carrying a status
  // decodes with it set.
  if (m.type == HopMessage::Type::kConnect && !m.peer)
    return fail(malformed("CONNECT without peer"));
  if (m.type == HopMessage::Type::kStatus && !m.status)
    return fail(malformed("STATUS without status"));
  return m;
}

Result<StopMessage> decodeStop(BytesView body) {
  if (body.size() > kMaxMessageSize) return fail(malformed("too long"));
  pb::circuit::StopMessage in;
  if (!in.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return fail(malformed("not a stop message"));
  }
  StopMessage m;
  const int32_t type = in.type();
  // The numbering differs from the hop side: 1 means STATUS here but CONNECT there, so the two
  // ranges cannot be shared.
  if (type < 0 || type > 1) return fail(malformed("unknown stop message type"));
  m.type = static_cast<StopMessage::Type>(type);
  if (in.has_peer()) {
    auto p = readPeer(in.peer());
    if (!p) return fail(p.error());
    m.peer = std::move(*p);
  }
  if (in.has_limit()) m.limit = readLimit(in.limit());
  if (in.has_status())
    m.status = static_cast<StatusCode>(in.status());  // unknown ones are never OK
  if (m.type == StopMessage::Type::kConnect && !m.peer)
    return fail(malformed("CONNECT without peer"));
  if (m.type == StopMessage::Type::kStatus && !m.status)
    return fail(malformed("STATUS without status"));
  return m;
}

}  // namespace p2p::circuit
