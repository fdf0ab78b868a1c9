// Fixed test identities: the Ed25519 key whose seed is 31 zero bytes followed by one byte.
// Seeds 1 and 2 are the known-answer identities used across the tests.
#pragma once

#include <cstdint>

#include "p2p/base/keys.hpp"
#include "p2p/base/peer_id.hpp"

namespace testsupport {

inline p2p::PrivateKey keyFromSeedByte(uint8_t last) {
  p2p::Bytes seed(32, 0);
  seed[31] = last;
  return p2p::PrivateKey::fromSeed(seed).value();
}

inline p2p::PeerId peerFromSeedByte(uint8_t last) {
  return p2p::PeerId::fromPublicKey(keyFromSeedByte(last).publicKey());
}

}  // namespace testsupport
