/*
 * Checks image decoding and the thumbnails built from it. Test pictures are generated in memory as
 * PNG, JPEG or GIF, decoded to RGBA and compared by size and sample pixels. Thumbnails are checked
 * by decoding the PNG inside the data URI again. The last tests feed damaged files and headers
 * with false sizes, and expect a particular kind of error for each.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/image/thumbnail.hpp"
#include "p2p/base/encoding.hpp"
#include "tests/support/test_images.hpp"

namespace core {
namespace {

using testimages::Bytes;
using testimages::gradient;

// Pixels lie row by row, four bytes each, so (x, y) starts at (y * width + x) * 4. There is no
// range check, and the pointer is good only as long as the image's pixel buffer stays in place.
const uint8_t* pixel(const RgbaImage& img, uint32_t x, uint32_t y) {
  return &img.pixels[(size_t{y} * img.width + x) * 4];
}

TEST(ImageDecode, EachFormatGivesTheWholePicture) {
  const RgbaImage src = gradient(40, 30);
  struct Case {
    const char* name;
    Bytes data;
    int tolerance;  // JPEG is lossy
  } cases[] = {
      {"png", testimages::png(src), 0},
      {"jpeg", testimages::jpeg(src), 12},
      {"progressive jpeg", testimages::jpeg(src, true), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeImage(c.data);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->image.width, 40u);
    EXPECT_EQ(d->image.height, 30u);
    EXPECT_EQ(d->fullWidth, 40u);
    // One pixel at each end of the top row and one in the bottom row: a shifted row, a wrong
    // stride or a missing last line would show at one of them.
    for (auto [x, y] : {std::pair{0u, 0u}, {39u, 0u}, {20u, 29u}}) {
      for (int ch = 0; ch < 4; ++ch) {
        EXPECT_NEAR(pixel(d->image, x, y)[ch], pixel(src, x, y)[ch], c.tolerance)
            << "x=" << x << " y=" << y << " channel " << ch;
      }
    }
  }
}

TEST(ImageDecode, GifColoursTransparencyAndInterlace) {
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace ? "interlaced" : "progressive rows");
    auto d = decodeImage(testimages::gif(20, 11, interlace, /*clear=*/true));
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ(d->image.width, 20u);
    ASSERT_EQ(d->image.height, 11u);
    // In an interlaced GIF these rows belong to different passes: row 0 to the first, row 10 to
    // the third and row 5 to the last. A decoder that stopped after the early passes would leave
    // gaps here.
    for (uint32_t y : {0u, 5u, 10u}) {
      const uint8_t* left = pixel(d->image, 2, y);
      EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}),
                (std::vector<int>{255, 0, 0, 255}));
      EXPECT_EQ(pixel(d->image, 15, y)[3], 0) << "the transparent colour";
    }
  }
}

TEST(ImageDecode, JpegDecodesScaledDownWhenAskedForLess) {
  const Bytes jpg = testimages::jpeg(gradient(2400, 1600));
  DecodeLimits l;
  // Halving gives a long side of 1200, a quarter 600 and an eighth 300, which is below 512. The
  // full size reported alongside remains that of the header.
  l.minLongSide = 512;
  auto d = decodeImage(jpg, l);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->fullWidth, 2400u);
  EXPECT_EQ(d->fullHeight, 1600u);
  EXPECT_EQ(d->image.width, 600u);  // 1/4: the smallest reduction that keeps 512
  EXPECT_EQ(d->image.height, 400u);
}

TEST(Thumbnail, SizeKeepsTheLongerSideAt256) {
  // The shorter side is scaled and rounded down: 100 * 256 / 257 is 99.6 and gives 99. It never
  // drops below 1, as with 3000 by 7, where the result would be 0.6. Pictures already within 256
  // keep their size.
  struct Case {
    uint32_t w, h, tw, th;
  } cases[] = {
      {4000, 1000, 256, 64}, {100, 50, 100, 50}, {256, 256, 256, 256},  {257, 100, 256, 99},
      {1, 5000, 1, 256},     {3000, 7, 256, 1},  {1000, 4000, 64, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbSize(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "×" << c.h;
  }
}

TEST(Thumbnail, DataURIHoldsAPngOfTheThumbnailSize) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t tw, th;
  } cases[] = {
      {"wide png", testimages::png(gradient(4000, 1000)), 256, 64},
      {"small png", testimages::png(gradient(100, 50)), 100, 50},
      {"large jpeg", testimages::jpeg(gradient(3000, 2000)), 256, 170},
      {"gif", testimages::gif(300, 30, false, false), 256, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uri = thumbnailDataURI(c.data);
    ASSERT_TRUE(uri) << uri.error().message();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(uri->starts_with(prefix));
    auto png = p2p::base64Decode(uri->substr(prefix.size()));
    ASSERT_TRUE(png);
    auto back = decodeImage(*png);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->image.width, c.tw);
    EXPECT_EQ(back->image.height, c.th);
  }
}

TEST(Thumbnail, ResampleKeepsAFlatColourFlat) {
  // Catmull-Rom has negative weights. Unless the weights for each output pixel add up to one, at
  // the borders too, a flat colour would drift or ring.
  RgbaImage flat{300, 200, {}};
  for (int i = 0; i < 300 * 200; ++i) flat.pixels.insert(flat.pixels.end(), {10, 200, 30, 255});
  auto t = resampleCatmullRom(flat, 150, 100);
  ASSERT_TRUE(t);
  for (size_t i = 0; i < t->pixels.size(); i += 4) {
    // ASSERT stops at the first wrong pixel instead of printing up to 15000 failures.
    ASSERT_EQ(
        (std::vector<int>{t->pixels[i], t->pixels[i + 1], t->pixels[i + 2], t->pixels[i + 3]}),
        (std::vector<int>{10, 200, 30, 255}))
        << "pixel " << i / 4;
  }
}

// Broken and hostile files from another device: each is refused with the right kind of
// error, before any large allocation (the size refusals come from the header alone).
TEST(ImageDecode, HostileImagesAreRefusedCleanly) {
  const Bytes png = testimages::png(gradient(64, 48));
  const Bytes jpg = testimages::jpeg(gradient(64, 48));
  const Bytes pjpg = testimages::jpeg(gradient(64, 48), true);
  const Bytes gif = testimages::gif(64, 48, false, false);
  // Both helpers take their bytes by value, so the source pictures stay whole for the other cases.
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  auto flip = [](Bytes b, size_t at) {
    // XOR with a non-zero value always changes the byte, whatever it was.
    b[at] ^= 0x55;
    return b;
  };
  using p2p::ErrorKind;
  // Sizes over the limit give kResourceLimit; broken data and zero sizes give kInvalidArgument.
  // 8000 by 8000 is 64 million pixels and already too many. Offset 13 is the first CRC byte, just
  // past the 13 bytes of IHDR data. A GIF cut to 13 bytes keeps its 6-byte signature and 7-byte
  // screen descriptor but no picture.
  struct Case {
    const char* name;
    Bytes data;
    ErrorKind kind;
  } cases[] = {
      {"empty", {}, ErrorKind::kInvalidArgument},
      {"not an image", Bytes{'h', 'e', 'l', 'l', 'o'}, ErrorKind::kInvalidArgument},
      {"png signature only", cut(png, 8), ErrorKind::kInvalidArgument},
      {"png cut in its data", cut(png, png.size() / 2), ErrorKind::kInvalidArgument},
      {"png cut in its last bytes of data", cut(png, png.size() - 20), ErrorKind::kInvalidArgument},
      {"png bad IHDR CRC", flip(png, testimages::pngChunkData(png, "IHDR") + 13),
       ErrorKind::kInvalidArgument},
      {"png bad IDAT CRC", flip(png, testimages::pngChunkData(png, "IDAT") + 3),
       ErrorKind::kInvalidArgument},
      {"png 100000×100000", testimages::pngWithSize(png, 100000, 100000),
       ErrorKind::kResourceLimit},
      {"png 8000×8000 (64 MP)", testimages::pngWithSize(png, 8000, 8000),
       ErrorKind::kResourceLimit},
      {"png 0×48", testimages::pngWithSize(png, 0, 48), ErrorKind::kInvalidArgument},
      {"png claims more rows than it has", testimages::pngWithSize(png, 64, 4000),
       ErrorKind::kInvalidArgument},
      {"jpeg cut", cut(jpg, jpg.size() / 2), ErrorKind::kInvalidArgument},
      {"progressive jpeg cut", cut(pjpg, pjpg.size() / 2), ErrorKind::kInvalidArgument},
      {"jpeg header only", cut(jpg, 2), ErrorKind::kInvalidArgument},
      {"jpeg 60000×60000", testimages::jpegWithSize(jpg, 60000, 60000), ErrorKind::kResourceLimit},
      {"jpeg 9000×9000 at full size", testimages::jpegWithSize(jpg, 9000, 9000),
       ErrorKind::kResourceLimit},
      {"jpeg 0×0", testimages::jpegWithSize(jpg, 0, 0), ErrorKind::kInvalidArgument},
      {"gif cut", cut(gif, gif.size() - 8), ErrorKind::kInvalidArgument},
      {"gif screen 65535×65535", testimages::gifWithScreen(gif, 65535, 65535),
       ErrorKind::kResourceLimit},
      {"gif screen 0×0", testimages::gifWithScreen(gif, 0, 0), ErrorKind::kInvalidArgument},
      {"gif without a picture", cut(gif, 13), ErrorKind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeImage(c.data);
    ASSERT_FALSE(d) << "decoded " << d->image.width << "×" << d->image.height;
    EXPECT_EQ(d.error().kind(), c.kind) << d.error().message();
    // Only the refusal is checked here, not the kind of error.
    EXPECT_FALSE(thumbnailDataURI(c.data));
  }
}

// A JPEG whose header promises a very large picture that its data does not hold: read
// scaled down it passes the size check, then ends early and is refused, not padded grey.
TEST(ImageDecode, HugeJpegHeaderOverTinyDataIsRefused) {
  // 14000 by 14000 is 196 million pixels, far more than is allowed at full size. Getting
  // kInvalidArgument and not kResourceLimit shows that the refusal came from the missing data.
  const Bytes jpg = testimages::jpegWithSize(testimages::jpeg(gradient(64, 48)), 14000, 14000);
  DecodeLimits l;
  l.minLongSide = 512;
  auto d = decodeImage(jpg, l);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), p2p::ErrorKind::kInvalidArgument) << d.error().message();
}

}  // namespace
}  // namespace core
