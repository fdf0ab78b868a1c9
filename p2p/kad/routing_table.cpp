/*
 * Keeps known peers in buckets by how many leading bits their hashed ID shares with ours, and
 * picks those nearest to a target by XOR distance. add, remove and contains all reach a peer's
 * bucket through keyOf and bucketIndex, so a peer has one possible place. The table has no lock;
 * its owner must serialise access.
 */
#include "p2p/kad/routing_table.hpp"

#include <algorithm>
#include <bit>

#include "p2p/base/multihash.hpp"

namespace p2p::kad {

Key keyOf(BytesView bytes) {
  const Bytes digest = sha256(bytes);
  // copy_n reads k.size() bytes, so the digest must be at least that long.
  Key k{};
  std::copy_n(digest.begin(), k.size(), k.begin());
  return k;
}

Key xorDistance(const Key& a, const Key& b) {
  Key d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

size_t commonPrefixLength(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const uint8_t x = a[i] ^ b[i];
    // If the first bytes match and the second ones differ by 0x13 (00010011), the result is 8 + 3
    // = 11.
    if (x != 0) return i * 8 + static_cast<size_t>(std::countl_zero(x));
  }
  return a.size() * 8;
}

bool closer(const Key& target, const Key& a, const Key& b) {
  // Distances compare byte by byte from the front, so the earliest differing bit decides.
  return xorDistance(target, a) < xorDistance(target, b);
}

RoutingTable::RoutingTable(const PeerId& self, size_t bucketSize)
    : self_(self), selfKey_(keyOf(self)), bucketSize_(bucketSize) {}

size_t RoutingTable::bucketIndex(const Key& key) const {
  // A key equal to ours shares all its bits; the clamp keeps the index inside the array.
  return std::min(commonPrefixLength(selfKey_, key), buckets_.size() - 1);
}

bool RoutingTable::add(const PeerId& peer) {
  if (peer == self_) return false;
  const Key key = keyOf(peer);
  auto& bucket = buckets_[bucketIndex(key)];
  auto it =
      std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
  if (it != bucket.end()) {
    // Most recently seen at the back.
    std::rotate(it, it + 1, bucket.end());
    return true;
  }
  // A full bucket turns the newcomer away and keeps its known peers; remove makes room again.
  if (bucket.size() >= bucketSize_) return false;
  bucket.push_back({peer, key});
  return true;
}

void RoutingTable::remove(const PeerId& peer) {
  auto& bucket = buckets_[bucketIndex(keyOf(peer))];
  std::erase_if(bucket, [&](const Entry& e) { return e.id == peer; });
}

bool RoutingTable::contains(const PeerId& peer) const {
  const auto& bucket = buckets_[bucketIndex(keyOf(peer))];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

size_t RoutingTable::size() const {
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

std::vector<PeerId> RoutingTable::peers() const {
  std::vector<PeerId> out;
  for (const auto& b : buckets_) {
    for (const auto& e : b) out.push_back(e.id);
  }
  return out;
}

std::vector<PeerId> RoutingTable::nearest(const Key& target, size_t count) const {
  std::vector<const Entry*> all;
  for (const auto& b : buckets_) {
    for (const auto& e : b) all.push_back(&e);
  }
  // Limits n to the peers present, so the partial_sort range stays valid when count is larger.
  const size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const Entry* a, const Entry* b) { return closer(target, a->key, b->key); });
  std::vector<PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(all[i]->id);
  return out;
}

size_t RoutingTable::bucketCount() const {
  // Gives the highest non-empty index plus one, so empty buckets below it count: peers in buckets
  // 0 and 5 give 6.
  for (size_t i = buckets_.size(); i > 0; --i) {
    if (!buckets_[i - 1].empty()) return i;
  }
  return 0;
}

}  // namespace p2p::kad
