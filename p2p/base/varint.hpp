// Unsigned varint of the multiformats project: LEB128, at most 9 bytes (63 bits),
// minimally encoded.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p {

inline constexpr size_t kMaxVarintLen = 9;

void appendVarint(Bytes& out, uint64_t value);
Bytes encodeVarint(uint64_t value);

struct VarintRead {
  uint64_t value;
  size_t length;  // bytes consumed
};

// Reads one varint from the front of `data`. Fails on a truncated, over-long or
// non-minimal encoding.
Result<VarintRead> readVarint(BytesView data);

}  // namespace p2p
