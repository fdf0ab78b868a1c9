/*
 * Translates between the Message struct and its protobuf bytes. encode copies whichever part is
 * set into a protobuf object and serializes it; decode parses, branches on the type and copies
 * checked fields into a fresh Message, so a successful decode holds exactly one of dial and
 * response. A decode failure comes back as a protocol error built by malformed, and no state is
 * kept between calls.
 */
#include "p2p/autonat/autonat_msg.hpp"

#include "p2p/pb/autonat.pb.h"

namespace p2p::autonat {
namespace {

using PbMessage = pb::autonat::Message;

Error malformed(std::string what) {
  return Error(ErrorKind::kProtocol, "malformed autonat message: " + std::move(what));
}

std::string asString(BytesView b) { return std::string(b.begin(), b.end()); }
BytesView asView(const std::string& s) {
  return BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The enum has a fixed underlying type, so casting any int32_t to it is well defined; a value such
// as 102 matches no case and drops to the final return.
bool knownStatus(int32_t v) {
  switch (static_cast<ResponseStatus>(v)) {
    case ResponseStatus::kOk:
    case ResponseStatus::kDialError:
    case ResponseStatus::kDialRefused:
    case ResponseStatus::kBadRequest:
    case ResponseStatus::kInternalError:
      return true;
  }
  return false;
}

}  // namespace

std::string statusText(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::kOk:
      return "OK";
    case ResponseStatus::kDialError:
      return "E_DIAL_ERROR";
    case ResponseStatus::kDialRefused:
      return "E_DIAL_REFUSED";
    case ResponseStatus::kBadRequest:
      return "E_BAD_REQUEST";
    case ResponseStatus::kInternalError:
      return "E_INTERNAL_ERROR";
  }
  return "status " + std::to_string(static_cast<int32_t>(status));
}

// When both parts are set, response wins and dial is not written.
Bytes encode(const Message& m) {
  PbMessage out;
  if (m.response) {
    out.set_type(PbMessage::DIAL_RESPONSE);
    auto* r = out.mutable_dialresponse();
    r->set_status(static_cast<int32_t>(m.response->status));
    if (!m.response->text.empty()) r->set_statustext(m.response->text);
    if (m.response->addr) r->set_addr(asString(m.response->addr->bytes()));
  } else {
    out.set_type(PbMessage::DIAL);
    auto* p = out.mutable_dial()->mutable_peer();
    if (m.dial) {
      p->set_id(asString(m.dial->peer.bytes()));
      for (const auto& a : m.dial->addrs) p->add_addrs(asString(a.bytes()));
    }
  }
  std::string s = out.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Result<Message> decode(BytesView body) {
  PbMessage in;
  if (!in.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return fail(malformed("not a protobuf message"));
  }
  // proto3 peers leave out a type of 0 (DIAL).
  const int32_t type = in.has_type() ? in.type() : PbMessage::DIAL;
  Message m;
  if (type == PbMessage::DIAL) {
    if (!in.has_dial() || !in.dial().has_peer()) return fail(malformed("DIAL without a peer"));
    const auto& p = in.dial().peer();
    if (!p.has_id()) return fail(malformed("DIAL without a peer ID"));
    auto id = PeerId::fromBytes(asView(p.id()));
    if (!id) return fail(malformed("bad peer ID"));
    Dial d{std::move(*id), {}};
    for (const auto& a : p.addrs()) {
      // The cap counts addresses that parsed, not entries read: with 40 entries of which the first
      // 5 are bad, entries 6 to 37 are kept and the loop stops at entry 38.
      if (d.addrs.size() == kMaxAddrs) break;
      auto ma = Multiaddr::fromBytes(asView(a));
      if (ma) d.addrs.push_back(std::move(*ma));
    }
    m.dial = std::move(d);
    return m;
  }
  if (type == PbMessage::DIAL_RESPONSE) {
    if (!in.has_dialresponse() || !in.dialresponse().has_status()) {
      return fail(malformed("DIAL_RESPONSE without a status"));
    }
    const auto& r = in.dialresponse();
    if (!knownStatus(r.status())) return fail(malformed("unknown status"));
    DialResponse out;
    out.status = static_cast<ResponseStatus>(r.status());
    // An absent text reads as an empty string, on which substr from 0 is valid.
    out.text = r.statustext().substr(0, kMaxStatusText);
    if (r.has_addr()) {
      auto ma = Multiaddr::fromBytes(asView(r.addr()));
      // A bad address leaves addr unset but keeps the response, whose status is still a usable
      // answer.
      if (ma) out.addr = std::move(*ma);
    }
    m.response = std::move(out);
    return m;
  }
  return fail(malformed("unknown type " + std::to_string(type)));
}

}  // namespace p2p::autonat
