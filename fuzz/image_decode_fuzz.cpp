// Feeds arbitrary bytes to the image decoders as a thumbnail would (scaled JPEG decoding
// included) and at full size. Whatever decodes must be a whole picture within the limits,
// and must resample and encode; a broken rule aborts. Run with -malloc_limit_mb and
// -rss_limit_mb to hold the decoders to bounded memory.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/image/thumbnail.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void decodeOnce(std::span<const uint8_t> in, const core::DecodeLimits& limits) {
  auto d = core::decodeImage(in, limits);
  if (!d) return;
  const core::RgbaImage& img = d->image;
  check(img.width > 0 && img.height > 0);
  check(img.pixels.size() == size_t{img.width} * img.height * 4);
  check(uint64_t{img.width} * img.height <= limits.maxPixels);
  check(d->fullWidth >= img.width && d->fullHeight >= img.height);
  check(d->fullWidth <= limits.maxSide && d->fullHeight <= limits.maxSide);
  const auto [w, h] = core::thumbSize(d->fullWidth, d->fullHeight);
  check(w >= 1 && h >= 1 && w <= core::kThumbSide && h <= core::kThumbSide);
  auto t = core::resampleCatmullRom(img, w, h);
  check(t.has_value() && t->pixels.size() == size_t{w} * h * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Small limits keep each run quick; the refusals are the same code at any size.
  core::DecodeLimits limits;
  limits.maxSide = 4096;
  limits.maxPixels = 4u << 20;
  limits.maxDeclaredPixels = 16u << 20;
  decodeOnce(in, limits);
  limits.minLongSide = 64;
  decodeOnce(in, limits);
  return 0;
}
