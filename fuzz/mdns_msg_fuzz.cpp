// Fuzzes the mDNS message reader with hostile packets. Whatever parses must be written
// again and read back; a second write of that must give the same bytes (the first may
// normalise, e.g. an empty TXT record gains its one empty string). The discovery records
// are read off every parsed packet too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "p2p/proto/mdns_msg.hpp"
#include "p2p/proto/mdns_records.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mdns round trip failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::mdns;
  auto m = parseMessage(p2p::BytesView(data, size));
  if (!m) return 0;
  (void)askedForms(*m, "orvella-pylon");
  (void)readSightings(*m, "orvella-pylon", p2p::PeerId());
  auto once = encodeMessage(*m);
  // Names read with compression can be written uncompressed only while they fit.
  if (!once) {
    check(once.error().kind() == p2p::ErrorKind::kResourceLimit,
          "a parsed message cannot be written");
    return 0;
  }
  auto again = parseMessage(*once);
  check(again.has_value(), "a written message does not parse");
  auto twice = encodeMessage(*again);
  check(twice.has_value(), "a re-read message cannot be written");
  check(*twice == *once, "writing is not stable");
  return 0;
}
