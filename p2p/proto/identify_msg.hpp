// The Identify message of the libp2p identify protocol (/ipfs/id/1.0.0 and its push
// variant): building it, reading it off a stream and checking the key it carries.
//
// On the stream the message is protobuf, prefixed by its length as a uvarint. A sender may
// split it into several such messages (go-libp2p sends a large signed peer record in a
// second one); the reader merges them in order with protobuf semantics: later singular
// fields win, repeated fields accumulate.
//
// Functions are pure; a StreamDecoder is owned by one stream task and not safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"
#include "p2p/base/uvarint_frame.hpp"

namespace p2p::identify {

// Largest message accepted, as in go-libp2p and js-libp2p (8 KiB).
inline constexpr size_t kMaxMessageSize = 8192;
// Largest message we send: rust-libp2p refuses Identify messages over 4 KiB.
inline constexpr size_t kMaxOwnMessageSize = 4096;
// Messages merged from one stream at most (go-libp2p reads no more than ten parts).
inline constexpr size_t kMaxMessages = 10;

// The protocol version libp2p implementations announce.
inline constexpr std::string_view kDefaultProtocolVersion = "ipfs/0.1.0";

// The decoded message. Fields a sender left out stay empty, which matters for identify
// push, where missing fields mean "unchanged".
struct Message {
  std::optional<std::string> protocolVersion;
  std::optional<std::string> agentVersion;
  std::optional<PublicKey> publicKey;
  std::vector<Multiaddr> listenAddrs;  // undecodable entries are dropped when parsing
  std::optional<Multiaddr> observedAddr;  // dropped when undecodable
  std::vector<std::string> protocols;
  std::optional<Bytes> signedPeerRecord;  // the serialized signed envelope, unverified

  friend bool operator==(const Message&, const Message&) = default;
};

// The protobuf encoding, without the length prefix.
Bytes encodeBody(const Message& message);

// The length-prefixed message, ready to write. Fails with kResourceLimit when the body is
// over kMaxOwnMessageSize, since some peers would refuse it; trimming is the caller's choice.
Result<Bytes> encode(const Message& message);

// Parses one protobuf body. Fails with kProtocol when the protobuf is malformed or the
// public key cannot be parsed; bad addresses are skipped instead, as other
// implementations do, since one unknown transport must not cost the whole message.
Result<Message> decodeBody(BytesView body);

// Collects the length-prefixed messages the remote writes until it closes the stream.
// Memory is bounded by kMaxMessages messages of kMaxMessageSize bytes.
class StreamDecoder {
 public:
  // Consumes all of `data` or fails: with kProtocol on a bad length prefix, a message over
  // kMaxMessageSize, a malformed protobuf, or more than kMaxMessages messages.
  Result<size_t> feed(BytesView data);

  // Call at the end of the stream: the merged message. Fails with kUnexpectedEof when the
  // stream ended inside a message and kEndOfStream when no message arrived at all.
  Result<Message> finish() const;

 private:
  FrameReader frames_{kMaxMessageSize};
  size_t count_ = 0;
  // The bodies back to back: parsing a concatenation of protobuf messages merges them.
  Bytes bodies_;
  std::optional<Error> error_;
};

// The remote's public key, checked against `remote`, the peer ID the secure channel
// authenticated. The key in the message must hash to `remote` (kProtocol otherwise);
// without one, the key inlined in an identity peer ID is used (kNotFound when `remote`
// only holds a hash).
Result<PublicKey> verifiedPublicKey(const Message& message, const PeerId& remote);

}  // namespace p2p::identify
