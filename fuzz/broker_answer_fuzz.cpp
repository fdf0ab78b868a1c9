// Feeds arbitrary bytes to the rendezvous broker's answer and entry parsers and converts
// whatever parses into address records: nothing may crash, and every record taken must
// carry only plausible addresses that end in its own peer ID.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/connectivity/broker_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const p2p::PeerId self =
      *p2p::PeerId::parse("12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp");
  if (auto answer = core::decodeAnswer(body)) {
    if (answer->peers.size() > core::kMaxAnswerEntries) std::abort();
    for (const auto& rec : core::entriesToRecords(answer->peers, self)) {
      if (rec.id == self || rec.addrs.empty()) std::abort();
      for (const auto& a : rec.addrs) {
        if (a.peerId() != rec.id || !core::plausibleListedAddr(a)) std::abort();
      }
    }
  }
  if (auto entry = core::decodeEntry(body)) {
    if (core::decodeEntry(core::encodeEntry(*entry)).value() != *entry) std::abort();
  }
  return 0;
}
