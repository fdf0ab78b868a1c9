// The messages of the Kademlia DHT protocol (/ipfs/kad/1.0.0) that a DHT client exchanges:
// FIND_NODE, GET_PROVIDERS and ADD_PROVIDER, with the peers a server answers with.
//
// On the stream each message is protobuf (p2p/pb/kad.proto) prefixed by its length as an
// unsigned varint. Everything a server sends is hostile until decoded here: the decoder
// bounds the message size, the number of peers and of addresses per peer, drops peers whose
// ID is not a valid peer ID and addresses that do not parse, and refuses malformed protobuf.
//
// All functions are pure and safe to call from any thread; they build without Asio so the
// fuzz target links them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p::kad {

inline constexpr std::string_view kProtocolId = "/ipfs/kad/1.0.0";

// Largest message read from a peer. go-libp2p allows 4 MiB, which no answer of 20 peers
// comes near; a client has no reason to buffer more than this for one answer.
inline constexpr size_t kMaxMessageSize = 256 * 1024;
// Peers taken from one answer, per list (a server sends k = 20), and addresses per peer.
inline constexpr size_t kMaxPeersPerList = 64;
inline constexpr size_t kMaxAddrsPerPeer = 32;

enum class MessageType : int {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Message {
  MessageType type = MessageType::kPutValue;
  Bytes key;
  std::vector<PeerInfo> closerPeers;
  std::vector<PeerInfo> providerPeers;

  friend bool operator==(const Message&, const Message&) = default;
};

// The protobuf body, without the length prefix.
Bytes encodeBody(const Message& message);
// The length-prefixed message, ready to write.
Bytes encode(const Message& message);

// Parses one protobuf body. Fails with kResourceLimit over kMaxMessageSize and with
// kProtocol for malformed protobuf or a message type this protocol does not define. Peers
// with an invalid ID, and invalid addresses, are skipped: one bad entry must not cost the
// rest of the answer. Peers past kMaxPeersPerList and addresses past kMaxAddrsPerPeer are
// dropped.
Result<Message> decodeBody(BytesView body);

// Requests of a client.
Message findNodeRequest(BytesView key);
Message getProvidersRequest(BytesView key);
// Announces `self` (with its addresses) as a provider of `key`.
Message addProviderRequest(BytesView key, const PeerInfo& self);

}  // namespace p2p::kad
