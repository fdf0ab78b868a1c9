// Connecting codes, the six-digit confirmation code of an internet pairing, and the
// rendezvous keys under which devices find each other (by code, or by peer ID), together
// with the DHT content id that carries a key.
//
// All functions are pure and thread-safe (newConnectingCode reads the secure random source).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "p2p/base/error.hpp"
#include "p2p/base/multihash.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

// Digits and upper-case letters without I, L, O and U.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Every rendezvous key starts with this and has kRendezvousKeyLength characters.
inline constexpr std::string_view kRendezvousPrefix = "ovpylon1-";
inline constexpr size_t kRendezvousKeyLength = 35;

// A new code "XXXX-XXXX-XXXX" (60 random bits); fails only when the random source does.
p2p::Result<std::string> newConnectingCode();
// The code made from 15 random bytes: their base32 form in kCodeAlphabet, most significant
// bit first, of which the first 12 symbols are kept and grouped by four.
std::string codeFromRandomBytes(std::span<const uint8_t, 15> random);

// The form used for comparing and hashing: surrounding white space trimmed, every '-', space
// and tab removed, ASCII letters upper-cased. No other character is mapped (O stays O).
std::string normalizeCode(std::string_view text);

// The six digits both devices show for a held pairing; symmetric in its arguments.
std::string confirmCode(const p2p::PeerId& a, const p2p::PeerId& b);

// "ovpylon1-" and 26 base32 characters naming a code (normalised first) or a device.
std::string codeRendezvous(std::string_view code);
std::string peerRendezvous(const p2p::PeerId& peer);

// The DHT record of a rendezvous key: CIDv1, raw codec, sha2-256 multihash of the key text.
p2p::Cid rendezvousContentId(std::string_view key);

}  // namespace core
