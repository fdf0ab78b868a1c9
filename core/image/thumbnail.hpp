// Thumbnails: an image scaled so that its longer side is at most 256 pixels, resampled
// with the Catmull-Rom kernel and encoded as PNG, as a data URI for the page.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/image/image.hpp"
#include "p2p/base/bytes.hpp"

namespace core {

inline constexpr uint32_t kThumbSide = 256;

// The thumbnail's size for a picture of w × h: unchanged when neither side exceeds 256,
// otherwise scaled by 256 / longer side, each side truncated and at least 1.
std::pair<uint32_t, uint32_t> thumbSize(uint32_t w, uint32_t h);

// `src` resampled to w × h with the Catmull-Rom kernel (edges clamped, alpha weighted).
p2p::Result<RgbaImage> resampleCatmullRom(const RgbaImage& src, uint32_t w, uint32_t h);

// The PNG bytes of the thumbnail of an encoded PNG, JPEG or GIF image.
p2p::Result<p2p::Bytes> thumbnailPNG(std::span<const uint8_t> encoded,
                                     const DecodeLimits& limits = {});

// "data:image/png;base64," and the standard base64 of thumbnailPNG's result.
p2p::Result<std::string> thumbnailDataURI(std::span<const uint8_t> encoded,
                                          const DecodeLimits& limits = {});

}  // namespace core
