// The Kademlia routing table of a DHT client: k-buckets over the 256-bit key space, where a
// peer's key is SHA-256 of its peer ID bytes and distance is the XOR of two keys (kad-dht
// spec). Bucket i holds the peers whose key shares exactly i leading bits with ours; the
// last bucket also takes every peer closer than that.
//
// A full bucket keeps the peers it has (they have proven themselves by answering) and drops
// the newcomer, as Kademlia prefers long-lived peers. A peer that fails to answer is taken
// out by the client, which frees its place.
//
// A plain value without locks: the client owns it and uses it from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p::kad {

using Key = std::array<uint8_t, 32>;

// SHA-256 of the bytes: the position of a peer ID or a content key in the key space.
Key keyOf(BytesView bytes);
inline Key keyOf(const PeerId& peer) { return keyOf(peer.bytes()); }
Key xorDistance(const Key& a, const Key& b);
// Number of leading bits the two keys have in common (256 when equal).
size_t commonPrefixLength(const Key& a, const Key& b);
// Whether `a` is closer to `target` than `b`.
bool closer(const Key& target, const Key& a, const Key& b);

class RoutingTable {
 public:
  static constexpr size_t kDefaultBucketSize = 20;

  explicit RoutingTable(const PeerId& self, size_t bucketSize = kDefaultBucketSize);

  // Adds the peer, or marks it seen when present. Answers false when its bucket is full or
  // the peer is this node.
  bool add(const PeerId& peer);
  void remove(const PeerId& peer);
  bool contains(const PeerId& peer) const;
  size_t size() const;
  std::vector<PeerId> peers() const;
  // Up to `count` peers closest to `target`, closest first.
  std::vector<PeerId> nearest(const Key& target, size_t count) const;
  // How many buckets the table spans now (the index of the last non-empty one plus one).
  size_t bucketCount() const;

 private:
  struct Entry {
    PeerId id;
    Key key;
  };
  size_t bucketIndex(const Key& key) const;

  PeerId self_;
  Key selfKey_;
  size_t bucketSize_;
  // Index = common prefix length with our key; 256 entries, most empty.
  std::array<std::vector<Entry>, 256> buckets_;
};

}  // namespace p2p::kad
