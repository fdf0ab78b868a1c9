// Feeds arbitrary bytes to the parsers of a peer's libp2p TLS certificate: the whole
// certificate check (X.509 parse, self-signature, validity, extensions) and the SignedKey
// extension decoder. Whatever the decoder accepts must survive a round trip through the
// encoder; a certificate that passes must name a valid peer.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "p2p/net/tls_certificate.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const p2p::BytesView bytes(data, size);
  if (auto key = p2p::net::tls::decodeSignedKey(bytes)) {
    check(p2p::net::tls::encodeSignedKey(*key) == p2p::Bytes(bytes.begin(), bytes.end()));
  }
  // A fixed "now" keeps runs reproducible (2027-01-01).
  const auto now = std::chrono::system_clock::from_time_t(1798761600);
  if (auto peer = p2p::net::tls::verifyCertificate(bytes, now)) check(peer->valid());
  return 0;
}
