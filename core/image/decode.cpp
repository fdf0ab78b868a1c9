/*
 * Chooses a decoder from the leading bytes of the data and holds the size check the decoders
 * share. decodeImage passes on the whole span, signature included, and each decoder calls
 * checkImageSize itself once it knows the dimensions.
 */
#include <cstring>
#include <string>

#include "core/image/image.hpp"

namespace core {

ImageFormat sniffImageFormat(std::span<const uint8_t> d) {
  static constexpr uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Each length test comes before its comparison, so short or empty input is never read past its
  // end and falls through to kUnknown.
  if (d.size() >= 8 && std::memcmp(d.data(), kPNG, 8) == 0) return ImageFormat::kPNG;
  if (d.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return ImageFormat::kJPEG;
  if (d.size() >= 6 &&
      (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0)) {
    return ImageFormat::kGIF;
  }
  return ImageFormat::kUnknown;
}

p2p::Status checkImageSize(uint64_t declaredW, uint64_t declaredH, uint64_t decodedW,
                           uint64_t decodedH, const DecodeLimits& limits) {
  if (declaredW == 0 || declaredH == 0) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "image: empty picture");
  }
  // Declared and decoded sizes have separate caps. With the defaults, a 12000×9000 JPEG declares
  // 108,000,000 pixels, under 209,715,200 but over the 50,331,648 that may be allocated; it passes
  // when read at half scale, as 6000×4500 is 27,000,000.
  if (declaredW > limits.maxSide || declaredH > limits.maxSide ||
      declaredW * declaredH > limits.maxDeclaredPixels || decodedW * decodedH > limits.maxPixels) {
    return p2p::fail(p2p::ErrorKind::kResourceLimit, "image: " + std::to_string(declaredW) + "×" +
                                                         std::to_string(declaredH) +
                                                         " is larger than allowed");
  }
  return {};
}

p2p::Result<DecodedImage> decodeImage(std::span<const uint8_t> data, const DecodeLimits& limits) {
  switch (sniffImageFormat(data)) {
    case ImageFormat::kPNG:
      return decodePNG(data, limits);
    case ImageFormat::kJPEG:
      return decodeJPEG(data, limits);
    case ImageFormat::kGIF:
      return decodeGIF(data, limits);
    case ImageFormat::kUnknown:
      break;
  }
  return p2p::fail(p2p::ErrorKind::kInvalidArgument, "image: not a PNG, JPEG or GIF image");
}

}  // namespace core
