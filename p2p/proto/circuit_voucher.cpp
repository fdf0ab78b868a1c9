/*
 * Builds and checks a signed statement made of two nested protobuf messages: a body with two peer
 * IDs and an expiration, and an envelope that carries the body as opaque bytes beside the key,
 * type and signature. Sealing and opening both get the signed bytes from signedPart, so they agree
 * only while its layout stays the same. Opening works from the outside in: type, signature, body,
 * identities.
 */
#include "p2p/proto/circuit_voucher.hpp"

#include <string_view>

#include "p2p/base/varint.hpp"
#include "p2p/pb/circuit.pb.h"

namespace p2p::circuit {
namespace {

constexpr std::string_view kDomain = "libp2p-relay-rsvp";
const Bytes kPayloadType = {0x03, 0x02};

std::string asString(BytesView b) { return std::string(b.begin(), b.end()); }
BytesView asView(const std::string& s) {
  return BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// What the envelope's signature covers: domain, payload type and payload, each prefixed by
// its length.
Bytes signedPart(BytesView type, BytesView payload) {
  // The lengths fix where each part ends, so bytes cannot shift between type and payload under one
  // signature. An 80-byte payload gives 1+17+1+2+1+80 = 102 bytes.
  Bytes out;
  appendVarint(out, kDomain.size());
  out.insert(out.end(), kDomain.begin(), kDomain.end());
  appendVarint(out, type.size());
  out.insert(out.end(), type.begin(), type.end());
  appendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Error bad(std::string what) { return Error(ErrorKind::kProtocol, "reservation voucher: " + what); }

}  // namespace

Result<Bytes> sealVoucher(const PrivateKey& relayKey, const Voucher& v) {
  pb::circuit::ReservationVoucher body;
  body.set_relay(asString(v.relay.bytes()));
  body.set_peer(asString(v.peer.bytes()));
  body.set_expiration(v.expiration);
  // Serialized once, so the bytes signed are the bytes sent; protobuf does not promise identical
  // output from two encodings.
  const std::string payload = body.SerializeAsString();
  auto sig = relayKey.sign(signedPart(kPayloadType, asView(payload)));
  if (!sig) return fail(sig.error());
  pb::circuit::Envelope env;
  env.set_public_key(asString(relayKey.publicKey().marshal()));
  env.set_payload_type(asString(kPayloadType));
  env.set_payload(payload);
  env.set_signature(asString(*sig));
  const std::string s = env.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Result<Voucher> openVoucher(BytesView envelope, const PeerId& relay) {
  pb::circuit::Envelope env;
  if (!env.ParseFromArray(envelope.data(), static_cast<int>(envelope.size()))) {
    return fail(bad("not an envelope"));
  }
  // Sizes are compared first because std::equal reads as many bytes as kPayloadType has.
  if (asView(env.payload_type()).size() != kPayloadType.size() ||
      !std::equal(kPayloadType.begin(), kPayloadType.end(), env.payload_type().begin())) {
    return fail(bad("wrong payload type"));
  }
  auto key = PublicKey::unmarshal(asView(env.public_key()));
  if (!key) return fail(bad("bad signer key"));
  auto ok = key->verify(signedPart(asView(env.payload_type()), asView(env.payload())),
                        asView(env.signature()));
  if (!ok || !*ok) return fail(bad("bad signature"));
  pb::circuit::ReservationVoucher body;
  if (!body.ParseFromString(env.payload())) return fail(bad("bad payload"));
  auto r = PeerId::fromBytes(asView(body.relay()));
  auto p = PeerId::fromBytes(asView(body.peer()));
  if (!r || !p) return fail(bad("bad peer ID"));
  // The signature only proves that the enclosed key signed. A body naming `relay` but signed by
  // another key gets this far and fails on the second test.
  if (*r != relay || PeerId::fromPublicKey(*key) != relay)
    return fail(bad("not signed by the relay"));
  return Voucher{std::move(*r), std::move(*p), body.expiration()};
}

}  // namespace p2p::circuit
