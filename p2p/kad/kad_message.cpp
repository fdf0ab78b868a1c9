/*
 * Converts DHT messages between the program's Message and their protobuf form. Requests are built
 * by the small constructors at the end and go out through encode, which frames what encodeBody
 * serialises. Incoming bodies, already stripped of their length prefix, go through decodeBody,
 * which checks size and type before it copies anything out and leaves the peer lists to readPeers.
 */
#include "p2p/kad/kad_message.hpp"

#include <climits>

#include "p2p/base/uvarint_frame.hpp"
#include "p2p/pb/kad.pb.h"

namespace p2p::kad {
namespace {

std::string toStdString(const Bytes& b) { return std::string(b.begin(), b.end()); }

void fillPeer(pb::kad::Message::Peer* out, const PeerInfo& in) {
  out->set_id(toStdString(in.id.bytes()));
  for (const auto& a : in.addrs) out->add_addrs(toStdString(a.bytes()));
}

std::vector<PeerInfo> readPeers(
    const google::protobuf::RepeatedPtrField<pb::kad::Message::Peer>& peers) {
  std::vector<PeerInfo> out;
  for (const auto& p : peers) {
    // The cap counts peers kept, not entries read: of 70 entries with 10 invalid IDs, 60 are kept,
    // while 70 valid ones are cut to 64.
    if (out.size() == kMaxPeersPerList) break;
    auto id = PeerId::fromBytes(asBytes(p.id()));
    if (!id) continue;
    PeerInfo info{std::move(*id), {}};
    for (const auto& raw : p.addrs()) {
      if (info.addrs.size() == kMaxAddrsPerPeer) break;
      if (raw.empty()) continue;
      if (auto addr = Multiaddr::fromBytes(asBytes(raw))) info.addrs.push_back(std::move(*addr));
    }
    // A peer whose addresses were all dropped is kept with an empty list, as its ID is still
    // useful: findProviders looks such peers up in the peer store.
    out.push_back(std::move(info));
  }
  return out;
}

Message request(MessageType type, BytesView key) {
  Message m;
  m.type = type;
  m.key.assign(key.begin(), key.end());
  return m;
}

}  // namespace

Bytes encodeBody(const Message& message) {
  pb::kad::Message msg;
  // The cast relies on MessageType having the same numbers as the protobuf enum; change them
  // together.
  msg.set_type(static_cast<pb::kad::Message::MessageType>(message.type));
  msg.set_key(toStdString(message.key));
  for (const auto& p : message.closerPeers) fillPeer(msg.add_closerpeers(), p);
  for (const auto& p : message.providerPeers) fillPeer(msg.add_providerpeers(), p);
  return toBytes(msg.SerializeAsString());
}

Bytes encode(const Message& message) { return encodeFrame(encodeBody(message)); }

Result<Message> decodeBody(BytesView body) {
  // Checked before parsing, which also keeps the size within the int that ParseFromArray takes.
  if (body.size() > kMaxMessageSize) {
    return fail(ErrorKind::kResourceLimit,
                "kad message of " + std::to_string(body.size()) + " bytes is over the limit");
  }
  pb::kad::Message msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return fail(ErrorKind::kProtocol, "malformed kad message");
  }
  // proto3 enums are open: a number outside the protocol's set still parses.
  if (msg.type() < static_cast<int>(MessageType::kPutValue) ||
      msg.type() > static_cast<int>(MessageType::kPing)) {
    return fail(ErrorKind::kProtocol, "kad message of unknown type " + std::to_string(msg.type()));
  }
  Message out;
  // The range check above makes this cast land on a declared enumerator.
  out.type = static_cast<MessageType>(msg.type());
  out.key = toBytes(msg.key());
  out.closerPeers = readPeers(msg.closerpeers());
  out.providerPeers = readPeers(msg.providerpeers());
  return out;
}

Message findNodeRequest(BytesView key) { return request(MessageType::kFindNode, key); }

Message getProvidersRequest(BytesView key) { return request(MessageType::kGetProviders, key); }

Message addProviderRequest(BytesView key, const PeerInfo& self) {
  Message m = request(MessageType::kAddProvider, key);
  m.providerPeers.push_back(self);
  return m;
}

}  // namespace p2p::kad
