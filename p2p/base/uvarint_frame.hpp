// Messages prefixed by their length as an unsigned varint (multiformats unsigned-varint),
// the framing used by multistream-select, identify, Kademlia, circuit relay and DCUtR.
//
// The helpers never read past the end of the frame they decode, so bytes that follow a
// frame (pipelined data of the next protocol layer) stay with the caller. Every decoder
// takes a maximum payload size and refuses longer announcements before buffering anything.
//
// Free functions are pure. A FrameReader is a plain value owned by one reader; it is not
// safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p {

// Appends varint(payload.size()) followed by the payload.
void appendFrame(Bytes& out, BytesView payload);
Bytes encodeFrame(BytesView payload);

struct FrameView {
  BytesView payload;  // points into the decoded buffer
  size_t consumed;    // length prefix plus payload
};

// Decodes the frame at the front of `data`. Returns nullopt when `data` holds only part of a
// frame (read more and call again with the longer buffer). Fails with kProtocol when the
// prefix is not a valid minimal varint or announces more than `maxPayload` bytes.
Result<std::optional<FrameView>> decodeFrame(BytesView data, size_t maxPayload);

// Incremental decoder for a byte stream that arrives in arbitrary pieces. It buffers at most
// one frame (the prefix and `maxPayload` bytes) and consumes no byte beyond that frame.
class FrameReader {
 public:
  explicit FrameReader(size_t maxPayload) : maxPayload_(maxPayload) {}

  // Takes bytes from the front of `data` until the current frame is complete or `data` is
  // used up, and returns how many it took. Takes nothing while a complete frame waits to be
  // taken. Errors as decodeFrame; after an error the reader stays failed.
  Result<size_t> feed(BytesView data);

  // True when a complete frame is ready for take().
  bool ready() const { return ready_; }
  // True when no part of a frame is buffered: the stream may end cleanly here.
  bool idle() const { return !ready_ && prefixLen_ == 0; }
  // The payload of the ready frame (empty when none is ready); the reader then starts on
  // the next frame.
  Bytes take();

 private:
  size_t maxPayload_;
  std::array<uint8_t, 10> prefix_{};
  size_t prefixLen_ = 0;
  std::optional<size_t> expected_;  // payload length once the prefix is complete
  Bytes payload_;
  bool ready_ = false;
  std::optional<Error> error_;
};

}  // namespace p2p
