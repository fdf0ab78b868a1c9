// The yamux frame header (/yamux/1.0.0): version, type, flags, stream ID and length in 12
// big-endian bytes. Pure functions; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

// Every stream starts with this window in both directions; a larger one is granted with a
// window update.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t {
  kData = 0,          // length = payload bytes following the header
  kWindowUpdate = 1,  // length = delta added to the sender's window (error code with RST)
  kPing = 2,          // length = opaque value echoed back
  kGoAway = 3,        // length = GoAwayCode
};

inline constexpr uint16_t kFlagSyn = 0x1;  // opens a stream; a ping request
inline constexpr uint16_t kFlagAck = 0x2;  // accepts a stream; a ping response
inline constexpr uint16_t kFlagFin = 0x4;  // half-close
inline constexpr uint16_t kFlagRst = 0x8;  // abort the stream

enum class GoAwayCode : uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct FrameHeader {
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;

  bool has(uint16_t flag) const { return (flags & flag) != 0; }
  bool operator==(const FrameHeader&) const = default;
};

using EncodedHeader = std::array<uint8_t, kHeaderSize>;

EncodedHeader encodeHeader(const FrameHeader& header);

// Parses a header. Fails with kProtocol on a version other than 0 or an unknown type. Unknown
// flag bits are kept and ignored by the session, as the other implementations do.
Result<FrameHeader> decodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

}  // namespace p2p::yamux
