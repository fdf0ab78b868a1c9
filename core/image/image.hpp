// Decoding of PNG, JPEG and GIF images that come from other devices, on the system's
// decoders (libpng, libjpeg-turbo, giflib). Every decoder reads the image's dimensions first
// and refuses an image whose pixel buffer would exceed the limits before allocating it; a
// corrupt, truncated or hostile image gives an error, never a crash or a partial picture.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/error.hpp"

namespace core {

// 8-bit RGBA pixels, rows top to bottom, width × height × 4 bytes, not premultiplied.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

struct DecodeLimits {
  // Neither side of the image may exceed this.
  static constexpr uint32_t kDefaultMaxSide = 30000;
  // The pixels a decoder may allocate (4 bytes each): 48 MP, about 192 MiB.
  static constexpr uint64_t kDefaultMaxPixels = 48ull << 20;
  // The pixels an image may declare. A JPEG larger than maxPixels still decodes when it is
  // read scaled down (minLongSide below) to a size within maxPixels.
  static constexpr uint64_t kDefaultMaxDeclaredPixels = 200ull << 20;

  uint32_t maxSide = kDefaultMaxSide;
  uint64_t maxPixels = kDefaultMaxPixels;
  uint64_t maxDeclaredPixels = kDefaultMaxDeclaredPixels;
  // When non-zero the caller wants a picture whose longer side is at least this many pixels
  // (or the full size when smaller): a JPEG is then decoded at a reduced scale (1/2, 1/4,
  // 1/8 of its size) by its own transform, which is much faster and smaller. Other formats
  // always decode at full size.
  uint32_t minLongSide = 0;
};

enum class ImageFormat { kUnknown, kPNG, kJPEG, kGIF };

// The format named by the leading bytes (signatures), or kUnknown.
ImageFormat sniffImageFormat(std::span<const uint8_t> data);

// The decoded picture and the size the image declares (larger than the picture when a
// JPEG was decoded scaled down).
struct DecodedImage {
  RgbaImage image;
  uint32_t fullWidth = 0;
  uint32_t fullHeight = 0;
};

// Decodes the first picture of a PNG, JPEG or GIF image. Errors: kInvalidArgument for a
// format that is not one of these or data that does not decode, kResourceLimit for an image
// beyond the limits.
p2p::Result<DecodedImage> decodeImage(std::span<const uint8_t> data,
                                      const DecodeLimits& limits = {});

// The decoders behind decodeImage, for callers that know the format.
p2p::Result<DecodedImage> decodePNG(std::span<const uint8_t> data, const DecodeLimits& limits);
p2p::Result<DecodedImage> decodeJPEG(std::span<const uint8_t> data, const DecodeLimits& limits);
p2p::Result<DecodedImage> decodeGIF(std::span<const uint8_t> data, const DecodeLimits& limits);

// The size check every decoder makes before allocating: ok, or the kResourceLimit refusal.
// `declared` is the size in the image's header, `decoded` the size that will be allocated.
p2p::Status checkImageSize(uint64_t declaredW, uint64_t declaredH, uint64_t decodedW,
                           uint64_t decodedH, const DecodeLimits& limits);

}  // namespace core
