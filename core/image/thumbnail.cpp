/*
 * Turns an encoded image into a small PNG, as bytes or as a data URI. thumbnailDataURI wraps
 * thumbnailPNG, which decodes, works out the target size, resamples and encodes; the first step
 * that fails ends the chain and its error is passed on.
 */
#include "core/image/thumbnail.hpp"

#include <stb_image_resize.h>

#include <algorithm>

#include "core/image/png_encode.hpp"
#include "p2p/base/encoding.hpp"

namespace core {

std::pair<uint32_t, uint32_t> thumbSize(uint32_t w, uint32_t h) {
  const uint64_t longer = std::max(w, h);
  // This return also covers 0×0, which would otherwise divide by zero below.
  if (longer <= kThumbSide) return {w, h};
  // Exact integer form of side × (256 / longer), truncated.
  auto side = [longer](uint64_t s) {
    // Multiplying before dividing keeps the precision: 4000×3000 gives 256×192. For 10000×20 the
    // short side comes to 0 and is raised to 1.
    return static_cast<uint32_t>(std::max<uint64_t>(1, s * kThumbSide / longer));
  };
  return {side(w), side(h)};
}

p2p::Result<RgbaImage> resampleCatmullRom(const RgbaImage& src, uint32_t w, uint32_t h) {
  if (src.width == 0 || src.height == 0 || w == 0 || h == 0 ||
      src.pixels.size() != size_t{src.width} * src.height * 4) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "resample: empty or inconsistent image");
  }
  RgbaImage out{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  // Four channels with alpha at index 3, so colours are weighted by alpha and hidden colours don't
  // bleed into visible edges. The linear colour space filters the stored values as they are,
  // without sRGB conversion.
  const int ok = stbir_resize_uint8_generic(
      src.pixels.data(), static_cast<int>(src.width), static_cast<int>(src.height),
      static_cast<int>(src.width * 4), out.pixels.data(), static_cast<int>(w), static_cast<int>(h),
      static_cast<int>(w * 4), 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
      STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return p2p::fail(p2p::ErrorKind::kInternal, "resample: failed");
  return out;
}

p2p::Result<p2p::Bytes> thumbnailPNG(std::span<const uint8_t> encoded, const DecodeLimits& limits) {
  // A copy, since minLongSide is replaced whatever the caller set, while the other limits stay.
  DecodeLimits l = limits;
  // A JPEG may be decoded scaled down as long as the resampler still has at least twice
  // the thumbnail's size to work from.
  l.minLongSide = 2 * kThumbSide;
  auto decoded = decodeImage(encoded, l);
  if (!decoded) return p2p::fail(decoded.error());
  // Uses the declared size, because the sides of a reduced JPEG are rounded and would shift the
  // proportions slightly.
  const auto [w, h] = thumbSize(decoded->fullWidth, decoded->fullHeight);
  auto thumb = resampleCatmullRom(decoded->image, w, h);
  if (!thumb) return p2p::fail(thumb.error());
  return encodePNG(thumb->pixels, thumb->width, thumb->height);
}

p2p::Result<std::string> thumbnailDataURI(std::span<const uint8_t> encoded,
                                          const DecodeLimits& limits) {
  auto png = thumbnailPNG(encoded, limits);
  if (!png) return p2p::fail(png.error());
  return "data:image/png;base64," + p2p::base64Encode(*png);
}

}  // namespace core
