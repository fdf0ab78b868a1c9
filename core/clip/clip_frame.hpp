// The framing of one clipboard item on its stream: a 4-byte unsigned big-endian length N,
// then N bytes of the item's JSON, with a cap on N checked before any of the body is read.
//
// Pure apart from the reader it is given; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"

namespace core {

std::array<uint8_t, 4> clipFrameHeader(uint32_t length);

// What a frame read reports to its caller, for deadlines and progress. Every member may
// be empty.
struct ClipFrameHooks {
  // Before each read (the header and every piece): arms an inactivity deadline.
  std::function<void()> beforeRead;
  // Once the header is accepted, with the body length.
  std::function<void(int64_t total)> started;
  // After each piece, with the body bytes read so far.
  std::function<void(int64_t got, int64_t total)> piece;
};

// Reads one frame and returns its body. A length above `cap` fails with kProtocol
// "clipboard frame too large" and nothing more is read. The body is read in pieces of
// kClipPiece bytes; its buffer grows with what arrives (never beyond the announced
// length), so a header that announces much and sends little costs little. A read failure
// is returned as the reader reports it; an end of the stream inside the frame is
// kUnexpectedEof.
p2p::Result<std::string> readClipFrame(p2p::Reader& r, uint32_t cap, const ClipFrameHooks& hooks);

}  // namespace core
