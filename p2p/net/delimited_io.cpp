/*
 * Reads and writes messages as a varint length followed by the body, and winds an exchange down.
 * The reader checks the announced length before it allocates the body, and tells a stream that
 * ended between messages from one that ended inside.
 */
#include "p2p/net/delimited_io.hpp"

#include <array>
#include <string>

#include "p2p/base/uvarint_frame.hpp"
#include "p2p/base/varint.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::net {
namespace {

size_t varintLength(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

}  // namespace

Task<Result<Bytes>> readDelimited(AsyncStream& s, size_t maxSize, std::string_view what) {
  const auto tooLong = [what] {
    return fail(ErrorKind::kProtocol, std::string(what) + " message too long");
  };
  // The prefix byte by byte, so that nothing past the message is taken from the stream.
  const size_t maxPrefix = varintLength(maxSize);
  Bytes prefix;
  for (;;) {
    uint8_t b = 0;
    auto st = co_await readExactly(s, std::span<uint8_t>(&b, 1));
    if (!st) {
      // After at least one prefix byte, the end means a cut message: the last byte still has its
      // high bit set, which the check after the loop turns into kUnexpectedEof.
      if (!prefix.empty() && st.error().is(ErrorKind::kEndOfStream)) break;
      co_return fail(st.error());
    }
    prefix.push_back(b);
    if ((b & 0x80) == 0) break;
    // For a maxSize of 1024 the prefix may take 2 bytes, so a second byte with its high bit set is
    // refused before a third is read.
    if (prefix.size() == maxPrefix) co_return tooLong();
  }
  if ((prefix.back() & 0x80) != 0) {
    co_return fail(ErrorKind::kUnexpectedEof, std::string(what) + " message cut short");
  }
  auto len = readVarint(prefix);
  if (!len) co_return fail(ErrorKind::kProtocol, "bad " + std::string(what) + " message length");
  if (len->value > maxSize) co_return tooLong();
  Bytes body(static_cast<size_t>(len->value));
  if (!body.empty()) {
    auto st = co_await readExactly(s, body);
    if (!st) {
      // readExactly reports kEndOfStream when no body byte came, but the prefix was already read,
      // so here that too is a cut message.
      if (st.error().is(ErrorKind::kEndOfStream) || st.error().is(ErrorKind::kUnexpectedEof)) {
        co_return fail(ErrorKind::kUnexpectedEof, std::string(what) + " message cut short");
      }
      co_return fail(st.error());
    }
  }
  co_return body;
}

Task<Status> writeDelimited(AsyncStream& s, BytesView body) {
  const Bytes frame = encodeFrame(body);
  co_return co_await s.write(frame);
}

Task<void> finishExchange(std::shared_ptr<MuxedStream> s) {
  (void)co_await s->closeWrite();
  // The stream is a parameter, not a capture, so the coroutine frame holds its own reference.
  auto drain = [](std::shared_ptr<MuxedStream> st) -> Task<Result<bool>> {
    std::array<uint8_t, 256> buf{};
    for (;;) {
      auto n = co_await st->readSome(buf);
      if (!n || *n == 0) co_return true;
    }
  };
  auto op = drain(s);
  (void)co_await withTimeout(std::move(op), std::chrono::seconds(5), "stream end");
  s->close();
}

}  // namespace p2p::net
