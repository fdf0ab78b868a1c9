// The four framed JSON messages of the pairing exchange (hello, response, finish, result),
// their JSON forms, and the proof by which each side shows that it knows the connecting
// code without sending it.
//
// Exchange: the initiator writes a pairHello; the responder answers with a pairResp that
// proves its knowledge over the hello's nonce; the initiator writes a pairFinish proving
// its own over the response's nonce; the responder ends with a pairResult.
//
// All functions are pure and thread-safe (makePairNonce reads the secure random source).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

// Nonces this node sends; the responder accepts hello nonces from kMinPairNonce bytes on.
inline constexpr size_t kPairNonceSize = 24;
inline constexpr size_t kMinPairNonce = 16;
// HMAC-SHA256 output.
inline constexpr size_t kPairProofSize = 32;

struct pairHello {
  p2p::Bytes Nonce;
  std::string Name;
  std::string Version;
  std::string Product;
  std::string AppID;
  std::vector<std::string> Caps;
};

struct pairResp {
  p2p::Bytes Proof;
  p2p::Bytes Nonce;
  std::string Name;
  std::string Version;
  std::string Product;
  std::string AppID;
  std::vector<std::string> Caps;
};

struct pairFinish {
  p2p::Bytes Proof;
};

struct pairResult {
  bool OK = false;
  std::string Name;
  std::string Version;
  std::string Product;
  std::string AppID;
  std::vector<std::string> Caps;
};

// JSON forms: capitalised keys in the order of the fields above, byte fields as padded
// standard base64. Every key of a hello, response and finish is written (an empty list as
// null); a result always has "OK" and leaves out each other field that is empty, so a
// failed result is {"OK":false}.
nlohmann::ordered_json toJSON(const pairHello& m);
nlohmann::ordered_json toJSON(const pairResp& m);
nlohmann::ordered_json toJSON(const pairFinish& m);
nlohmann::ordered_json toJSON(const pairResult& m);

// Reading: unknown keys are ignored, a missing or null key leaves the field empty; a value
// of the wrong type, or a byte field that is not padded standard base64, is a kProtocol
// error.
p2p::Status fromJSON(const nlohmann::json& j, pairHello& out);
p2p::Status fromJSON(const nlohmann::json& j, pairResp& out);
p2p::Status fromJSON(const nlohmann::json& j, pairFinish& out);
p2p::Status fromJSON(const nlohmann::json& j, pairResult& out);

// One message as one frame (the framing of the node's control protocols). Text that is
// not valid UTF-8 (a device name, say) is sent with U+FFFD in place of its bad bytes, so a
// strange host name cannot make pairing impossible.
template <class M>
p2p::Status writePairMessage(p2p::Writer& w, const M& m);
// Reads one frame and decodes it; stream, framing and decoding errors are returned.
template <class M>
p2p::Status readPairMessage(p2p::Reader& r, M& out);

// HMAC-SHA256 keyed with the normalised connecting code over the nonce being answered,
// then the prover's peer ID, then the other side's peer ID (each as its binary multihash).
p2p::Bytes pairProof(std::string_view normalizedCode, p2p::BytesView nonce,
                     const p2p::PeerId& prover, const p2p::PeerId& other);
// Constant-time comparison of two proofs; proofs of different lengths never match.
bool proofsEqual(p2p::BytesView a, p2p::BytesView b);

// kPairNonceSize fresh bytes from the secure random source, or its error.
p2p::Result<p2p::Bytes> makePairNonce();

}  // namespace core
