// Fuzzes the Kademlia message decoder with hostile answers. Whatever decodes must encode
// and decode again to the same message: the decoder keeps only what it can stand behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "p2p/kad/kad_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::kad::decodeBody(p2p::BytesView(data, size));
  if (!m) return 0;
  auto again = p2p::kad::decodeBody(p2p::kad::encodeBody(*m));
  if (!again || !(*again == *m)) {
    std::fprintf(stderr, "kad message does not round-trip\n");
    std::abort();
  }
  return 0;
}
