/*
 * Translates hole-punch messages to and from protobuf, with each address carried as its raw bytes;
 * decoding checks size, then syntax, then type, and fails on any of these, while a bad address
 * only drops that address.
 */
#include "p2p/dcutr/dcutr_msg.hpp"

#include "p2p/pb/holepunch.pb.h"

namespace p2p::dcutr {
namespace {

Error malformed(std::string what) {
  return Error(ErrorKind::kProtocol, "malformed hole-punch message: " + std::move(what));
}

}  // namespace

Bytes encode(const Message& m) {
  pb::holepunch::HolePunch out;
  out.set_type(m.type == Type::kSync ? pb::holepunch::HolePunch::SYNC
                                     : pb::holepunch::HolePunch::CONNECT);
  for (const auto& a : m.addrs) {
    const auto& b = a.bytes();
    out.add_obsaddrs(std::string(b.begin(), b.end()));
  }
  std::string s = out.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Result<Message> decode(BytesView body) {
  // Checked before parsing, this bound also keeps the size well within the int cast below.
  if (body.size() > kMaxMessageSize) return fail(malformed("too long"));
  pb::holepunch::HolePunch in;
  if (!in.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return fail(malformed("not a protobuf"));
  }
  // proto2 parsing drops an unknown enum value into unknown fields: has_type is false then.
  if (!in.has_type()) return fail(malformed("no known type"));
  Message m;
  m.type = in.type() == pb::holepunch::HolePunch::SYNC ? Type::kSync : Type::kConnect;
  for (const auto& a : in.obsaddrs()) {
    // Only addresses that parsed count towards the limit, so 3 bad entries followed by 16 good
    // ones still yield 16.
    if (m.addrs.size() == kMaxAddrs) break;
    auto ma = Multiaddr::fromBytes(BytesView(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
    if (ma) m.addrs.push_back(std::move(*ma));
  }
  return m;
}

}  // namespace p2p::dcutr
