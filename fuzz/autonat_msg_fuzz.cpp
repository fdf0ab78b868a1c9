// Fuzzes the AutoNAT v1 message decoder with hostile bodies. Whatever decodes must encode
// and decode again to the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "p2p/autonat/autonat_msg.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "autonat round trip failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::autonat;
  if (size > kMaxMessageSize) return 0;
  auto m = decode(p2p::BytesView(data, size));
  if (!m) return 0;
  const p2p::Bytes once = encode(*m);
  auto again = decode(once);
  check(again.has_value(), "message does not decode again");
  check(encode(*again) == once, "encoding is not stable");
  check(!m->dial || m->dial->addrs.size() <= kMaxAddrs, "too many addresses kept");
  check(!m->response || m->response->text.size() <= kMaxStatusText, "status text not cut");
  return 0;
}
