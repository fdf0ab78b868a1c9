#include "tests/support/test_images.hpp"

#include <gif_lib.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/image/png_encode.hpp"

namespace testimages {

core::RgbaImage gradient(uint32_t w, uint32_t h) {
  core::RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1u, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1u, h - 1));
      p[2] = 64;
      p[3] = 255;
    }
  }
  return img;
}

Bytes png(const core::RgbaImage& img) {
  auto out = core::encodePNG(img.pixels, img.width, img.height);
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

Bytes jpeg(const core::RgbaImage& img, bool progressive) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&img.pixels[size_t{c.next_scanline} * img.width * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + size);
  free(buf);
  return out;
}

namespace {
int writeToVector(GifFileType* g, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}
}  // namespace

Bytes gif(uint32_t w, uint32_t h, bool interlace, bool clear) {
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, writeToVector, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, static_cast<int>(w), static_cast<int>(h), 1, 0, map);
  if (clear) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 1;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  EGifPutImageDesc(g, 0, 0, static_cast<int>(w), static_cast<int>(h), interlace, nullptr);
  // The encoder takes rows in file order; an interlaced file stores its rows by pass, but
  // every row of this picture is the same.
  std::vector<GifPixelType> row(w);
  for (uint32_t x = 0; x < w; ++x) row[x] = x < w / 2 ? 0 : 1;
  for (uint32_t y = 0; y < h; ++y) EGifPutLine(g, row.data(), static_cast<int>(w));
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

namespace {
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}
void put32(uint8_t* p, uint32_t v) { p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v; }
}  // namespace

size_t pngChunkData(const Bytes& png, std::string_view type) {
  size_t at = 8;
  while (at + 8 <= png.size()) {
    const uint32_t len = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 |
                         uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], type.data(), 4) == 0) return at + 8;
    at += 12 + len;
  }
  throw std::runtime_error("no such chunk");
}

Bytes pngWithSize(Bytes png, uint32_t w, uint32_t h) {
  const size_t data = pngChunkData(png, "IHDR");
  put32(&png[data], w);
  put32(&png[data + 4], h);
  put32(&png[data + 13], crc32(&png[data - 4], 17));
  return png;
}

Bytes jpegWithSize(Bytes jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = h >> 8, jpeg[i + 6] = h & 0xff;
      jpeg[i + 7] = w >> 8, jpeg[i + 8] = w & 0xff;
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header");
}

Bytes gifWithScreen(Bytes gif, uint16_t w, uint16_t h) {
  gif[6] = w & 0xff, gif[7] = w >> 8;
  gif[8] = h & 0xff, gif[9] = h >> 8;
  return gif;
}

}  // namespace testimages
