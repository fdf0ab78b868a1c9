/*
 * Converts between Message and its protobuf form, and rebuilds one Message from the parts that
 * arrive on a stream. StreamDecoder::feed cuts the input into frames, test-parses each with
 * decodeBody and appends its raw bytes to one buffer; finish parses that buffer as a whole, which
 * does the merging. The first error is stored and ends the decoder's work. Checking the key
 * against the peer ID is a separate step that decoding does not perform.
 */
#include "p2p/proto/identify_msg.hpp"

#include <climits>
#include <string>

#include "p2p/pb/identify.pb.h"

namespace p2p::identify {
namespace {

std::string toStdString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Bytes encodeBody(const Message& message) {
  pb::Identify msg;
  // Presence is kept apart from content: an optional holding an empty string is still written, and
  // decodeBody reads it back as present.
  if (message.protocolVersion) msg.set_protocolversion(*message.protocolVersion);
  if (message.agentVersion) msg.set_agentversion(*message.agentVersion);
  if (message.publicKey) msg.set_publickey(toStdString(message.publicKey->marshal()));
  for (const auto& addr : message.listenAddrs) msg.add_listenaddrs(toStdString(addr.bytes()));
  if (message.observedAddr) msg.set_observedaddr(toStdString(message.observedAddr->bytes()));
  for (const auto& p : message.protocols) msg.add_protocols(p);
  if (message.signedPeerRecord) msg.set_signedpeerrecord(toStdString(*message.signedPeerRecord));
  return toBytes(msg.SerializeAsString());
}

Result<Bytes> encode(const Message& message) {
  const Bytes body = encodeBody(message);
  // The limit applies to the body without its length prefix: 4096 bytes pass, 4097 fail.
  if (body.size() > kMaxOwnMessageSize) {
    return fail(ErrorKind::kResourceLimit, "identify message of " + std::to_string(body.size()) +
                                               " bytes exceeds " +
                                               std::to_string(kMaxOwnMessageSize));
  }
  return encodeFrame(body);
}

Result<Message> decodeBody(BytesView body) {
  pb::Identify msg;
  // ParseFromArray takes an int, so the size is tested before the cast can narrow it.
  if (body.size() > static_cast<size_t>(INT_MAX) ||
      !msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return fail(ErrorKind::kProtocol, "malformed identify message");
  }
  Message out;
  if (msg.has_protocolversion()) out.protocolVersion = msg.protocolversion();
  if (msg.has_agentversion()) out.agentVersion = msg.agentversion();
  if (msg.has_publickey()) {
    auto key = PublicKey::unmarshal(asBytes(msg.publickey()));
    if (!key) {
      return fail(Error::wrap(ErrorKind::kProtocol,
                              "identify public key: " + key.error().message(), key.error()));
    }
    out.publicKey = std::move(*key);
  }
  // An empty result does not tell whether the sender listed no addresses or listed only ones that
  // were dropped.
  for (const auto& raw : msg.listenaddrs()) {
    if (raw.empty()) continue;
    if (auto addr = Multiaddr::fromBytes(asBytes(raw))) out.listenAddrs.push_back(std::move(*addr));
  }
  if (msg.has_observedaddr() && !msg.observedaddr().empty()) {
    if (auto addr = Multiaddr::fromBytes(asBytes(msg.observedaddr()))) {
      out.observedAddr = std::move(*addr);
    }
  }
  out.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  if (msg.has_signedpeerrecord()) out.signedPeerRecord = toBytes(msg.signedpeerrecord());
  return out;
}

Result<size_t> StreamDecoder::feed(BytesView data) {
  // Errors are sticky: after one failure each later call returns the same error without reading
  // its data.
  if (error_) return fail(*error_);
  size_t pos = 0;
  while (pos < data.size()) {
    auto used = frames_.feed(data.subspan(pos));
    if (!used) {
      error_ = used.error().withContext("identify");
      return fail(*error_);
    }
    pos += *used;
    if (!frames_.ready()) continue;
    // Tested once a further frame is complete, so ten messages pass and the eleventh fails when
    // its last byte arrives.
    if (count_ == kMaxMessages) {
      error_ = Error(ErrorKind::kProtocol,
                     "identify: more than " + std::to_string(kMaxMessages) + " messages");
      return fail(*error_);
    }
    const Bytes body = frames_.take();
    // Checked one by one so a bad part is reported as soon as it arrives.
    if (auto parsed = decodeBody(body); !parsed) {
      error_ = parsed.error();
      return fail(*error_);
    }
    // The parsed copy is discarded and the raw bytes kept, as finish needs them for the merge. Ten
    // bodies of 8192 bytes make at most 81920.
    bodies_.insert(bodies_.end(), body.begin(), body.end());
    ++count_;
  }
  return pos;
}

Result<Message> StreamDecoder::finish() const {
  if (error_) return fail(*error_);
  // Comes before the count test, so a stream cut inside its first message reports kUnexpectedEof
  // rather than kEndOfStream.
  if (!frames_.idle()) {
    return fail(ErrorKind::kUnexpectedEof, "identify: stream ended inside a message");
  }
  if (count_ == 0) return fail(ErrorKind::kEndOfStream, "identify: stream ended without a message");
  return decodeBody(bodies_);
}

Result<PublicKey> verifiedPublicKey(const Message& message, const PeerId& remote) {
  // A key that does not match is an error even if `remote` holds an inlined key; the fallback
  // below serves only messages without one.
  if (message.publicKey) {
    if (PeerId::fromPublicKey(*message.publicKey) != remote) {
      return fail(ErrorKind::kProtocol, "identify: public key does not match peer ID " +
                                            remote.toBase58());
    }
    return *message.publicKey;
  }
  auto key = remote.extractPublicKey();
  if (!key) return fail(key.error().withContext("identify: no public key"));
  return key;
}

}  // namespace p2p::identify
