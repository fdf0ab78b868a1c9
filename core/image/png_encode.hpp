// PNG encoding of 8-bit RGBA pixels, on libpng. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace core {

// Encodes `rgba` (rows top to bottom, 4 bytes per pixel, exactly width × height pixels).
p2p::Result<p2p::Bytes> encodePNG(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

}  // namespace core
