// The libp2p TLS certificate (libp2p TLS spec, tls/tls.md): every connection gets a fresh
// self-signed certificate whose key is used for the TLS handshake only; the host's identity
// travels in an X.509 extension (OID 1.3.6.1.4.1.53594.1.1) holding
//
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
//
// where publicKey is the host key as a libp2p PublicKey protobuf and signature is the host
// key's signature over "libp2p-tls-handshake:" followed by the certificate's
// SubjectPublicKeyInfo (DER). The peer ID is derived from that key; nothing else about the
// certificate (issuer, names, chains) is trusted or checked beyond its own self-signature and
// validity window.
//
// Pure functions on bytes: no I/O, no shared state; safe from any thread. Everything a peer
// sends is parsed with bounds checks and refused with kProtocol when malformed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/peer_id.hpp"

namespace p2p::net::tls {

inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
inline constexpr std::string_view kAlpn = "libp2p";

// A certificate with its private key, both DER, ready for a TLS credential.
struct Certificate {
  Bytes certDer;
  Bytes keyDer;
};

struct SignedKey {
  Bytes publicKey;  // libp2p PublicKey protobuf
  Bytes signature;
};

Bytes encodeSignedKey(const SignedKey& key);
// Strict DER: exactly one SEQUENCE of two OCTET STRINGs and nothing after it.
Result<SignedKey> decodeSignedKey(BytesView der);

// The extension value that binds `host` to a certificate key with this SubjectPublicKeyInfo.
Result<Bytes> signedKeyExtension(const PrivateKey& host, BytesView spkiDer);

// Builds a certificate for a fresh ECDSA P-256 key, valid from a day ago for a year.
// `extension` receives the certificate's SubjectPublicKeyInfo and returns the libp2p
// extension's value, or nullopt to leave the extension out (tests build broken
// certificates that way).
using ExtensionMaker = std::function<Result<std::optional<Bytes>>(BytesView spkiDer)>;
Result<Certificate> makeCertificate(const ExtensionMaker& extension);
// The certificate that proves `host`.
Result<Certificate> makeCertificate(const PrivateKey& host);

// Checks a peer's certificate and returns the peer it proves: the certificate parses, its
// self-signature verifies, `now` lies within its validity window, it has no critical
// extension but ours, and the extension's signature by the key it carries verifies.
// kProtocol on any failure, with a message naming it.
Result<PeerId> verifyCertificate(BytesView certDer, std::chrono::system_clock::time_point now);

}  // namespace p2p::net::tls
