// The thumbnail path of the junk drawer as a command, for the thumbnail benchmark:
//
//   thumb-file thumb IN OUT.png        the thumbnail of an image file, as PNG
//   thumb-file make-jpeg W H OUT.jpg   a photo-like test picture (texture and grain)
//
// Exits 1 with a message when the image is refused.
#include <algorithm>
#include <cmath>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/statefile.hpp"
#include "core/image/thumbnail.hpp"

namespace {

int thumb(const char* in, const char* out) {
  auto data = core::readSmallFile(in, size_t{256} << 20);
  if (!data) {
    std::fprintf(stderr, "thumb-file: %s\n", data.error().message().c_str());
    return 1;
  }
  auto png = core::thumbnailPNG(p2p::asBytes(*data));
  if (!png) {
    std::fprintf(stderr, "thumb-file: %s\n", png.error().message().c_str());
    return 1;
  }
  if (auto st = core::writeFileAtomic(out, p2p::toString(*png), 0644); !st) {
    std::fprintf(stderr, "thumb-file: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

int makeJpeg(int w, int h, const char* out) {
  FILE* f = std::fopen(out, "wb");
  if (f == nullptr) return 1;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 27) - 16;
      const double t = std::sin(x * 0.013) * std::cos(y * 0.011) + std::sin((x + y) * 0.004);
      const int base[3] = {static_cast<int>(110 + 70 * t),
                           static_cast<int>(120 + 60 * std::sin(y * 0.002)),
                           static_cast<int>(100 + 80 * std::cos(x * 0.003))};
      for (int ch = 0; ch < 3; ++ch) {
        row[static_cast<size_t>(x) * 3 + ch] =
            static_cast<uint8_t>(std::clamp(base[ch] + grain, 0, 255));
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "thumb" && argc == 4) return thumb(argv[2], argv[3]);
  if (cmd == "make-jpeg" && argc == 5)
    return makeJpeg(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: thumb-file thumb IN OUT.png | make-jpeg W H OUT.jpg\n");
  return 2;
}
