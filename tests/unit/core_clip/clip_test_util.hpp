// Items and contents the clipboard tests build.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/clip/clipboard_item.hpp"

namespace core::cliptest {

// Bytes that are not all alike (xorshift), so that a shifted or dropped piece shows.
inline p2p::Bytes pattern(size_t n, uint32_t seed = 2463534242u) {
  p2p::Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return out;
}

inline ClipboardItem textItem(std::string text) {
  ClipboardItem it;
  it.kind = "text";
  it.text = std::move(text);
  return it;
}

inline ClipboardItem imageItem(p2p::Bytes png) {
  ClipboardItem it;
  it.kind = "image";
  it.data = std::move(png);
  return it;
}

}  // namespace core::cliptest
