#include "p2p/relay/circuit_io.hpp"

#include <array>

#include "p2p/base/uvarint_frame.hpp"
#include "p2p/base/varint.hpp"
#include "p2p/net/timeout.hpp"

namespace p2p::circuit {

net::Task<Result<Bytes>> readMessage(net::AsyncStream& s) {
  // The prefix byte by byte, so that nothing past the message is taken from the stream.
  Bytes prefix;
  for (;;) {
    uint8_t b = 0;
    auto st = co_await net::readExactly(s, std::span<uint8_t>(&b, 1));
    if (!st) co_return fail(st.error());
    prefix.push_back(b);
    if ((b & 0x80) == 0) break;
    if (prefix.size() == 3) co_return fail(ErrorKind::kProtocol, "relay message too long");
  }
  auto len = readVarint(prefix);
  if (!len) co_return fail(ErrorKind::kProtocol, "bad relay message length");
  if (len->value > kMaxMessageSize) co_return fail(ErrorKind::kProtocol, "relay message too long");
  Bytes body(static_cast<size_t>(len->value));
  if (!body.empty()) {
    auto st = co_await net::readExactly(s, body);
    if (!st) {
      if (st.error().is(ErrorKind::kEndOfStream)) {
        co_return fail(ErrorKind::kUnexpectedEof, "relay message cut short");
      }
      co_return fail(st.error());
    }
  }
  co_return body;
}

net::Task<Status> writeMessage(net::AsyncStream& s, BytesView body) {
  const Bytes frame = encodeFrame(body);
  co_return co_await s.write(frame);
}

net::Task<void> finish(std::shared_ptr<net::MuxedStream> s) {
  (void)co_await s->closeWrite();
  auto drain = [](std::shared_ptr<net::MuxedStream> st) -> net::Task<Result<bool>> {
    std::array<uint8_t, 256> buf{};
    for (;;) {
      auto n = co_await st->readSome(buf);
      if (!n || *n == 0) co_return true;
    }
  };
  auto op = drain(s);
  (void)co_await net::withTimeout(std::move(op), std::chrono::seconds(5), "relay stream end");
  s->close();
}

net::Task<Result<HopMessage>> readHop(net::AsyncStream& s) {
  auto body = co_await readMessage(s);
  if (!body) co_return fail(body.error());
  co_return decodeHop(*body);
}

net::Task<Result<StopMessage>> readStop(net::AsyncStream& s) {
  auto body = co_await readMessage(s);
  if (!body) co_return fail(body.error());
  co_return decodeStop(*body);
}

}  // namespace p2p::circuit
