// PNG through libpng's simplified reader, which handles every colour type, bit depth,
// palette, transparency chunk and interlacing and reports CRC and stream errors.
#include <png.h>

#include <string>

#include "core/image/image.hpp"

namespace core {

p2p::Result<DecodedImage> decodePNG(std::span<const uint8_t> data, const DecodeLimits& limits) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  auto failed = [&png](const char* stage) {
    std::string msg = std::string("png: ") + stage + ": " + png.message;
    png_image_free(&png);
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, msg);
  };
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    return failed("header");
  }
  // The header is read; the size is known before any pixel memory exists.
  if (auto st = checkImageSize(png.width, png.height, png.width, png.height, limits); !st) {
    png_image_free(&png);
    return p2p::fail(st.error());
  }
  png.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.fullWidth = out.image.width = png.width;
  out.fullHeight = out.image.height = png.height;
  out.image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.image.pixels.data(), 0, nullptr)) {
    return failed("data");
  }
  png_image_free(&png);
  return out;
}

}  // namespace core
