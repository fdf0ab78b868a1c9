// Feeds arbitrary bytes to the key, peer-ID, CID and multihash parsers. Whatever a parser
// accepts must survive a round trip through its encoder; a broken round trip aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/base/keys.hpp"
#include "p2p/base/multihash.hpp"
#include "p2p/base/peer_id.hpp"

namespace {

using p2p::BytesView;

void check(bool ok) {
  if (!ok) std::abort();
}

void publicKey(BytesView data) {
  auto key = p2p::PublicKey::unmarshal(data);
  if (!key) return;
  check(key->marshal() == p2p::Bytes(data.begin(), data.end()));
  // Whatever the key bytes are, checking a signature must not crash; only Ed25519 can answer.
  if (data.size() >= p2p::kEd25519SignatureSize) {
    auto ok = key->verify(data, data.first(p2p::kEd25519SignatureSize));
    check(key->type() == p2p::KeyType::kEd25519 || !ok);
  }
  const p2p::PeerId id = p2p::PeerId::fromPublicKey(*key);
  check(p2p::PeerId::fromBytes(id.bytes()).value() == id);
}

void privateKey(BytesView data) {
  auto key = p2p::PrivateKey::unmarshal(data);
  if (!key) return;
  const p2p::Bytes encoded = key->marshal();
  check(encoded.size() == 68);
  check(p2p::PrivateKey::unmarshal(encoded).value() == *key);
  const auto sig = key->sign(data).value();
  check(key->publicKey().verify(data, sig).value());
}

void peerIdBytes(BytesView data) {
  auto id = p2p::PeerId::fromBytes(data);
  if (!id) return;
  check(id->bytes() == p2p::Bytes(data.begin(), data.end()));
  check(p2p::PeerId::parse(id->toBase58()).value() == *id);
  check(p2p::PeerId::parse(id->toCid()).value() == *id);
  if (auto key = id->extractPublicKey()) check(p2p::PeerId::fromPublicKey(*key) == *id);
}

void peerIdText(std::string_view text) {
  auto id = p2p::PeerId::parse(text);
  if (!id) return;
  check(p2p::PeerId::fromBytes(id->bytes()).value() == *id);
  check(p2p::PeerId::parse(id->toBase58()).value() == *id);
}

void cidBytes(BytesView data) {
  auto cid = p2p::Cid::decode(data);
  if (!cid) return;
  check(cid->encode() == p2p::Bytes(data.begin(), data.end()));
  check(p2p::Cid::parse(cid->toString()).value() == *cid);
}

void cidText(std::string_view text) {
  auto cid = p2p::Cid::parse(text);
  if (!cid) return;
  // The text form is unique up to the case that the multibase prefix selects.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  check(cid->toString() == lower);
  check(p2p::Cid::decode(cid->encode()).value() == *cid);
}

void multihash(BytesView data) {
  auto mh = p2p::Multihash::decode(data);
  if (!mh) return;
  check(mh->encode() == p2p::Bytes(data.begin(), data.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  publicKey(bytes);
  privateKey(bytes);
  peerIdBytes(bytes);
  peerIdText(text);
  cidBytes(bytes);
  cidText(text);
  multihash(bytes);
  return 0;
}
