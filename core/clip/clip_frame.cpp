#include "core/clip/clip_frame.hpp"

#include <algorithm>
#include <span>

#include "core/clip/clip_rules.hpp"

namespace core {
namespace {

// The first allocation for a body; later ones double up to the announced length.
constexpr size_t kFirstBuffer = 1 << 20;

p2p::Error endedEarly(const p2p::Error& cause) {
  if (cause.is(p2p::ErrorKind::kEndOfStream)) {
    return p2p::Error::wrap(p2p::ErrorKind::kUnexpectedEof, "unexpected EOF", cause);
  }
  return cause;
}

}  // namespace

std::array<uint8_t, 4> clipFrameHeader(uint32_t length) {
  return {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}

p2p::Result<std::string> readClipFrame(p2p::Reader& r, uint32_t cap, const ClipFrameHooks& hooks) {
  std::array<uint8_t, 4> head;
  if (hooks.beforeRead) hooks.beforeRead();
  if (auto st = p2p::readFull(r, head); !st) return p2p::fail(st.error());
  const uint32_t total =
      uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (total > cap) return p2p::fail(p2p::ErrorKind::kProtocol, "clipboard frame too large");
  if (hooks.started) hooks.started(total);

  std::string body;
  body.reserve(std::min<size_t>(total, kFirstBuffer));
  size_t got = 0;
  while (got < total) {
    const size_t want = std::min(kClipPiece, size_t(total) - got);
    if (got + want > body.capacity()) {
      body.reserve(std::min<size_t>(total, std::max(body.capacity() * 2, got + want)));
    }
    body.resize(got + want);
    if (hooks.beforeRead) hooks.beforeRead();
    auto n = r.readSome(std::span(reinterpret_cast<uint8_t*>(body.data()) + got, want));
    if (!n) return p2p::fail(endedEarly(n.error()));
    if (*n == 0) return p2p::fail(p2p::ErrorKind::kUnexpectedEof, "unexpected EOF");
    got += *n;
    body.resize(got);
    if (hooks.piece) hooks.piece(int64_t(got), int64_t(total));
  }
  return body;
}

}  // namespace core
