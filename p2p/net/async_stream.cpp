/*
 * Supplies the fallbacks for streams that cannot wait or gather, plus a loop that turns partial
 * reads into a full buffer or an error.
 */
#include "p2p/net/async_stream.hpp"

namespace p2p::net {

Task<Status> AsyncStream::waitReadable() { co_return Status{}; }

Task<Status> AsyncStream::writeGather(std::span<const BytesView> parts) {
  for (const BytesView& part : parts) {
    if (part.empty()) continue;
    if (auto st = co_await write(part); !st) co_return st;
  }
  co_return Status{};
}

Task<Status> readExactly(AsyncStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  // An empty buf skips the loop and succeeds without touching the stream.
  while (got < buf.size()) {
    auto n = co_await s.readSome(buf.subspan(got));
    if (!n) co_return fail(n.error());
    if (*n == 0) {
      co_return got == 0 ? fail(ErrorKind::kEndOfStream, "EOF")
                         : fail(ErrorKind::kUnexpectedEof, "unexpected EOF");
    }
    got += *n;
  }
  co_return Status{};
}

}  // namespace p2p::net
