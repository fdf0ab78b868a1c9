// Byte buffer aliases used across the stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// The view borrows the characters of `s`, so the text must outlive it.
inline BytesView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Copies the characters, as does toString below, so the result outlives its source.
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(BytesView b) { return std::string(b.begin(), b.end()); }

}  // namespace p2p
