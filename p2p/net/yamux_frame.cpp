/*
 * Converts yamux frame headers between the FrameHeader struct and their 12 wire bytes. Encoding
 * shifts each field into place, so the result does not depend on the host's byte order, and
 * decoding rejects a foreign version or type before it reads the remaining fields.
 */
#include "p2p/net/yamux_frame.hpp"

#include <string>

namespace p2p::yamux {
namespace {

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

EncodedHeader encodeHeader(const FrameHeader& header) {
  EncodedHeader out;
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(header.type);
  putU16(&out[2], header.flags);
  putU32(&out[4], header.streamId);
  putU32(&out[8], header.length);
  return out;
}

Result<FrameHeader> decodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  if (bytes[0] != kVersion) {
    return fail(ErrorKind::kProtocol,
                "yamux: unsupported protocol version " + std::to_string(bytes[0]));
  }
  // kGoAway has the highest type value, so this one comparison keeps the cast below within the
  // enum; a type byte of 4 fails here.
  if (bytes[1] > static_cast<uint8_t>(FrameType::kGoAway)) {
    return fail(ErrorKind::kProtocol, "yamux: unknown frame type " + std::to_string(bytes[1]));
  }
  FrameHeader h;
  h.type = static_cast<FrameType>(bytes[1]);
  h.flags = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  h.streamId = getU32(&bytes[4]);
  h.length = getU32(&bytes[8]);
  return h;
}

}  // namespace p2p::yamux
