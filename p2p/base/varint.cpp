/*
 * Converts integers to and from varints, seven bits a byte, lowest group first, with the high bit
 * set while more bytes follow.
 */
#include "p2p/base/varint.hpp"

namespace p2p {

void appendVarint(Bytes& out, uint64_t value) {
  // 300 gives 0xAC 0x02: low bits 0x2C plus the continuation bit, then 300 >> 7 = 2.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

Bytes encodeVarint(uint64_t value) {
  Bytes out;
  appendVarint(out, value);
  return out;
}

Result<VarintRead> readVarint(BytesView data) {
  uint64_t value = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i >= kMaxVarintLen) {
      return fail(ErrorKind::kInvalidArgument, "varint too long");
    }
    const uint8_t b = data[i];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero adds nothing: 0x80 0x00 would be a second spelling of 0.
      if (b == 0 && i > 0) {
        return fail(ErrorKind::kInvalidArgument, "varint not minimally encoded");
      }
      return VarintRead{value, i + 1};
    }
  }
  return fail(ErrorKind::kInvalidArgument, "varint truncated");
}

}  // namespace p2p
