/*
 * Turns the pairing messages into ordered JSON and back, and computes the keyed digests the two
 * sides exchange. Sending runs from toJSON into writeJSON; receiving runs from readJSON into the
 * fromJSON overload for the message type, which fills a local message and hands it over only once
 * its fields have decoded. The proof functions work on raw bytes, so the caller picks the nonce
 * and the order of the peer IDs. No state is kept between calls.
 */
#include "core/pairing/pair_messages.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "core/base/secure_random.hpp"
#include "core/wire/client.hpp"
#include "p2p/base/encoding.hpp"

namespace core {
namespace {

using ojson = nlohmann::ordered_json;

ojson textList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return ojson(items);
}

std::string b64(const p2p::Bytes& b) { return p2p::base64Encode(b); }

// The fields that describe the sending device, in wire order after each message's own.
template <class M>
void putDevice(ojson& j, const M& m) {
  // ordered_json keeps insertion order, so moving one of these assignments changes the bytes sent.
  j["Name"] = m.Name;
  j["Version"] = m.Version;
  j["Product"] = m.Product;
  j["AppID"] = m.AppID;
  j["Caps"] = textList(m.Caps);
}

// Stops at the first bad field and leaves the earlier ones set, which is why callers pass a local
// message.
template <class M>
p2p::Status getDevice(const nlohmann::json& j, M& m) {
  if (auto st = getField(j, "Name", m.Name); !st) return st;
  if (auto st = getField(j, "Version", m.Version); !st) return st;
  if (auto st = getField(j, "Product", m.Product); !st) return st;
  if (auto st = getField(j, "AppID", m.AppID); !st) return st;
  return getField(j, "Caps", m.Caps);
}

}  // namespace

ojson toJSON(const pairHello& m) {
  ojson j = ojson::object();
  j["Nonce"] = b64(m.Nonce);
  putDevice(j, m);
  return j;
}

ojson toJSON(const pairResp& m) {
  ojson j = ojson::object();
  j["Proof"] = b64(m.Proof);
  j["Nonce"] = b64(m.Nonce);
  putDevice(j, m);
  return j;
}

ojson toJSON(const pairFinish& m) {
  ojson j = ojson::object();
  j["Proof"] = b64(m.Proof);
  return j;
}

ojson toJSON(const pairResult& m) {
  ojson j = ojson::object();
  j["OK"] = m.OK;
  // putDevice would write empty fields too, so each is tested here; getDevice can still read the
  // result, since a missing key is no error.
  if (!m.Name.empty()) j["Name"] = m.Name;
  if (!m.Version.empty()) j["Version"] = m.Version;
  if (!m.Product.empty()) j["Product"] = m.Product;
  if (!m.AppID.empty()) j["AppID"] = m.AppID;
  if (!m.Caps.empty()) j["Caps"] = m.Caps;
  return j;
}

// A missing Nonce decodes to empty bytes without an error; handlePair then refuses it by its
// length.
p2p::Status fromJSON(const nlohmann::json& j, pairHello& out) {
  pairHello m;
  if (auto st = getBytes(j, "Nonce", m.Nonce); !st) return st;
  if (auto st = getDevice(j, m); !st) return st;
  out = std::move(m);
  return {};
}

p2p::Status fromJSON(const nlohmann::json& j, pairResp& out) {
  pairResp m;
  if (auto st = getBytes(j, "Proof", m.Proof); !st) return st;
  if (auto st = getBytes(j, "Nonce", m.Nonce); !st) return st;
  if (auto st = getDevice(j, m); !st) return st;
  out = std::move(m);
  return {};
}

p2p::Status fromJSON(const nlohmann::json& j, pairFinish& out) {
  pairFinish m;
  if (auto st = getBytes(j, "Proof", m.Proof); !st) return st;
  out = std::move(m);
  return {};
}

// A result without "OK" keeps the default false, so the initiator takes it as a rejection.
p2p::Status fromJSON(const nlohmann::json& j, pairResult& out) {
  pairResult m;
  if (auto st = getField(j, "OK", m.OK); !st) return st;
  if (auto st = getDevice(j, m); !st) return st;
  out = std::move(m);
  return {};
}

template <class M>
p2p::Status writePairMessage(p2p::Writer& w, const M& m) {
  return writeJSON(w, toJSON(m));
}

template <class M>
p2p::Status readPairMessage(p2p::Reader& r, M& out) {
  nlohmann::json j;
  if (auto st = readJSON(r, j); !st) return st;
  return fromJSON(j, out);
}

// The templates are defined in this source file, so a new message type needs its own pair of
// instantiations here or its callers fail to link.
template p2p::Status writePairMessage(p2p::Writer&, const pairHello&);
template p2p::Status writePairMessage(p2p::Writer&, const pairResp&);
template p2p::Status writePairMessage(p2p::Writer&, const pairFinish&);
template p2p::Status writePairMessage(p2p::Writer&, const pairResult&);
template p2p::Status readPairMessage(p2p::Reader&, pairHello&);
template p2p::Status readPairMessage(p2p::Reader&, pairResp&);
template p2p::Status readPairMessage(p2p::Reader&, pairFinish&);
template p2p::Status readPairMessage(p2p::Reader&, pairResult&);

// Putting the prover first makes the two directions differ even for equal nonces. A checker must
// keep the prover's order: the responder checks a finish with the initiator's ID first and its own
// second.
p2p::Bytes pairProof(std::string_view normalizedCode, p2p::BytesView nonce,
                     const p2p::PeerId& prover, const p2p::PeerId& other) {
  p2p::Bytes msg;
  msg.reserve(nonce.size() + prover.bytes().size() + other.bytes().size());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  msg.insert(msg.end(), prover.bytes().begin(), prover.bytes().end());
  msg.insert(msg.end(), other.bytes().begin(), other.bytes().end());
  // HMAC wants a key pointer even for an empty key; a responder never proves with an empty
  // code, but an initiator given an empty code still computes a (useless) proof.
  static const uint8_t kEmpty = 0;
  const void* key = normalizedCode.empty() ? static_cast<const void*>(&kEmpty)
                                           : static_cast<const void*>(normalizedCode.data());
  p2p::Bytes out(kPairProofSize);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(normalizedCode.size()), msg.data(), msg.size(),
           out.data(), &len) == nullptr ||
      len != kPairProofSize) {
    // A failing digest is an internal fault; an empty proof never equals a real one.
    out.clear();
  }
  return out;
}

bool proofsEqual(p2p::BytesView a, p2p::BytesView b) {
  // Two empty inputs must not match: a failed digest and a finish without a Proof are both empty,
  // and would otherwise pass as a correct code.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// 24 bytes, above the 16 that handlePair demands of a hello.
p2p::Result<p2p::Bytes> makePairNonce() { return secureRandomBytes(kPairNonceSize); }

}  // namespace core
