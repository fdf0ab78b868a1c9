/*
 * Checks an RGBA buffer against its stated size and compresses it to PNG in memory with libpng's
 * simplified writer.
 */
#include "core/image/png_encode.hpp"

#include <png.h>

#include <string>

namespace core {

p2p::Result<p2p::Bytes> encodePNG(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  // libpng gets only a pointer and the dimensions, so a shorter buffer would be read past its end.
  // A 2×3 picture needs exactly 24 bytes.
  if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "png: pixel buffer does not match size");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // The first call only measures; the second writes into a buffer of that size.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    std::string msg = std::string("png: ") + image.message;
    png_image_free(&image);
    return p2p::fail(p2p::ErrorKind::kInternal, msg);
  }
  p2p::Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    std::string msg = std::string("png: ") + image.message;
    png_image_free(&image);
    return p2p::fail(p2p::ErrorKind::kInternal, msg);
  }
  // The second call stores the number of bytes it wrote in size, so anything beyond that is cut
  // off.
  out.resize(size);
  return out;
}

}  // namespace core
