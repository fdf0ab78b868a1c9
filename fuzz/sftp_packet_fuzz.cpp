// Feeds arbitrary bytes to the SFTP packet codec, both as a stream of framed packets and as
// one unframed packet. Every request the decoder accepts must survive a round trip through
// the encoder, and so must every attribute block; a broken round trip aborts.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/sftp/packet.hpp"

namespace {

using core::sftp::Attrs;
using core::sftp::Buffer;
using core::sftp::Parser;
using core::sftp::Request;
using p2p::BytesView;

void check(bool ok) {
  if (!ok) std::abort();
}

void request(BytesView packet) {
  auto r = core::sftp::decodeRequest(packet);
  if (!r) {
    uint32_t id = 0;
    (void)core::sftp::requestId(packet, id);
    return;
  }
  Buffer b;
  core::sftp::encodeRequest(b, *r);
  auto size = core::sftp::frameSize(b.view(), std::numeric_limits<uint32_t>::max());
  check(size.has_value() && *size == b.size());
  auto again = core::sftp::decodeRequest(b.view().subspan(4));
  check(again.has_value() && *again == *r);
}

void attrs(BytesView data) {
  Parser p(data);
  Attrs a;
  if (!p.attrs(a)) return;
  Buffer b;
  b.putAttrs(a);
  check(b.size() == core::sftp::attrsSize(a));
  Parser q(b.view());
  Attrs again;
  check(q.attrs(again) && again == a && q.remaining() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView rest(data, size);
  for (;;) {
    auto frame = core::sftp::frameSize(rest);
    if (!frame || *frame == 0) break;
    check(*frame <= rest.size() && *frame <= core::sftp::kMaxIncomingPacket + 4);
    request(rest.subspan(4, *frame - 4));
    rest = rest.subspan(*frame);
  }
  request(BytesView(data, size));
  attrs(BytesView(data, size));
  return 0;
}
