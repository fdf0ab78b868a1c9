// Fuzzes the hole-punch message decoder with hostile bodies. Whatever decodes must encode
// and decode again to the same message, within the address bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "p2p/dcutr/dcutr_msg.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hole-punch round trip failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::dcutr;
  auto m = decode(p2p::BytesView(data, size));
  if (!m) return 0;
  check(m->addrs.size() <= kMaxAddrs, "too many addresses kept");
  auto again = decode(encode(*m));
  check(again.has_value(), "message does not decode again");
  check(encode(*again) == encode(*m), "encoding is not stable");
  return 0;
}
