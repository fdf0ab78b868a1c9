/*
 * Implements the fallback gathered write and the exact-length read on top of the virtual
 * single-buffer calls.
 */
#include "p2p/base/io.hpp"

namespace p2p {

Status Writer::writeAllGather(std::span<const BytesView> parts) {
  for (const BytesView& part : parts) {
    if (part.empty()) continue;
    // Stops at the first failure; parts before it have already been written.
    if (auto st = writeAll(part); !st) return st;
  }
  return {};
}

Status readFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.readSome(buf.subspan(got));
    if (!n) return fail(n.error());
    // `got` separates a clean end from a truncated one.
    if (*n == 0) {
      return got == 0 ? fail(ErrorKind::kEndOfStream, "EOF")
                      : fail(ErrorKind::kUnexpectedEof, "unexpected EOF");
    }
    got += *n;
  }
  return {};
}

}  // namespace p2p
