// Fuzzes the circuit relay v2 message decoders and the voucher reader with hostile bodies.
// Whatever decodes must encode and decode again to the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "p2p/proto/circuit_msg.hpp"
#include "p2p/proto/circuit_voucher.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "circuit round trip failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::circuit;
  const p2p::BytesView body(data, size);
  if (auto m = decodeHop(body)) {
    auto again = decodeHop(encode(*m));
    check(again.has_value(), "hop message does not decode again");
    check(encode(*again) == encode(*m), "hop encoding is not stable");
    if (m->reservation && !m->reservation->voucher.empty()) {
      (void)openVoucher(m->reservation->voucher, p2p::PeerId());
    }
  }
  if (auto m = decodeStop(body)) {
    auto again = decodeStop(encode(*m));
    check(again.has_value(), "stop message does not decode again");
    check(encode(*again) == encode(*m), "stop encoding is not stable");
  }
  (void)openVoucher(body, p2p::PeerId());
  return 0;
}
