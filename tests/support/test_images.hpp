// Images made in memory for the decoder tests: PNG, JPEG and GIF encodings of simple
// pictures, and the byte surgery that turns a good file into a hostile one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/image/image.hpp"

namespace testimages {

using Bytes = std::vector<uint8_t>;

// A w × h picture: red rises along x, green along y, blue 64, alpha 255.
core::RgbaImage gradient(uint32_t w, uint32_t h);

Bytes png(const core::RgbaImage& img);
Bytes jpeg(const core::RgbaImage& img, bool progressive = false);
// Two colours: left half colour 0 (red), right half colour 1, transparent when `clear`.
Bytes gif(uint32_t w, uint32_t h, bool interlace, bool clear);

// The PNG with its IHDR size set to w × h and the chunk's CRC made right again.
Bytes pngWithSize(Bytes png, uint32_t w, uint32_t h);
// The JPEG with its frame header's size set to w × h.
Bytes jpegWithSize(Bytes jpeg, uint16_t w, uint16_t h);
// The GIF with its logical screen set to w × h.
Bytes gifWithScreen(Bytes gif, uint16_t w, uint16_t h);
// The offset of the first byte of the named chunk's data in a PNG.
size_t pngChunkData(const Bytes& png, std::string_view type);

}  // namespace testimages
