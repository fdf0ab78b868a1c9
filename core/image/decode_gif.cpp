// GIF through giflib's record reader: only the first picture is decoded (an animation
// shows its first frame), drawn at its place on the logical screen, with the transparent
// colour of its graphic control block. Reading record by record, rather than the whole
// file at once, keeps a file of many frames from allocating them all.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/image/image.hpp"

namespace core {

namespace {

// The read position that giflib carries in UserData. `at` never exceeds data.size(). decodeGIF
// declares it before the GIF handle, so it outlives the handle that points to it.
struct Reader {
  std::span<const uint8_t> data;
  size_t at = 0;
};

int readFromMemory(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<Reader*>(gif->UserData);
  // A negative len counts as 0, and the copy is capped at what remains: with 10 bytes left, a
  // request for 16 copies 10. The short count is how giflib learns that the data has ended.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(len, 0)), r->data.size() - r->at);
  std::memcpy(buf, r->data.data() + r->at, n);
  r->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

p2p::Result<DecodedImage> failGif(int code) {
  // GifErrorString returns null for a code it doesn't know, and a std::string must not be built
  // from null.
  const char* text = GifErrorString(code);
  return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                   std::string("gif: ") + (text ? text : "unreadable image"));
}

}  // namespace

p2p::Result<DecodedImage> decodeGIF(std::span<const uint8_t> data, const DecodeLimits& limits) {
  Reader reader{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readFromMemory, &err));
  if (!gif) return failGif(err);
  // giflib keeps the sizes as signed ints. A negative one becomes 0, which checkImageSize refuses
  // as an empty picture.
  const uint32_t sw = static_cast<uint32_t>(std::max(gif->SWidth, 0));
  const uint32_t sh = static_cast<uint32_t>(std::max(gif->SHeight, 0));
  if (auto st = checkImageSize(sw, sh, sw, sh, limits); !st) return p2p::fail(st.error());

  int transparent = NO_TRANSPARENT_COLOR;
  // Walks the records up to the first image descriptor. The break leaves the stream at that
  // frame's pixel data, where DGifGetLine must start. If several graphic control blocks come
  // first, the last one that parses sets the transparent index.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return failGif(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) {
      return p2p::fail(p2p::ErrorKind::kInvalidArgument, "gif: no picture");
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return failGif(gif->Error);
      // An extension block starts with its length, so the data begins at block + 1; a graphic
      // control block has four data bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      // The remaining sub-blocks must be read until giflib gives null, or the next record type
      // would be read from the middle of this extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return failGif(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failGif(gif->Error);
    break;
  }

  const GifImageDesc& desc = gif->Image;
  // The frame's own colour table takes precedence over the one for the whole screen.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr || map->Colors == nullptr) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "gif: no colour table");
  }
  // The frame must lie within the screen; one that reaches past it is cut.
  if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "gif: bad frame");
  }
  // The frame is checked as well as the screen, because it may be the larger of the two and the
  // line buffer below is as wide as the frame.
  if (auto st = checkImageSize(static_cast<uint64_t>(desc.Width),
                               static_cast<uint64_t>(desc.Height), sw, sh, limits);
      !st) {
    return p2p::fail(st.error());
  }
  DecodedImage out;
  out.fullWidth = out.image.width = sw;
  out.fullHeight = out.image.height = sh;
  // All zero means transparent black, which is what remains wherever the frame doesn't reach or
  // has a transparent pixel.
  out.image.pixels.assign(size_t{sw} * sh * 4, 0);
  std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
  // Interlaced rows arrive in four passes.
  static constexpr int kStart[4] = {0, 4, 2, 1};
  // For a height of 10 the passes deliver rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and
  // 9.
  static constexpr int kStep[4] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int p = 0; p < passes; ++p) {
    const int start = desc.Interlace ? kStart[p] : 0;
    const int step = desc.Interlace ? kStep[p] : 1;
    for (int y = start; y < desc.Height; y += step) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return failGif(gif->Error);
      const int64_t row = int64_t{desc.Top} + y;
      // The line has already been read, as it must be even when hidden, because the compressed
      // rows follow one another. This is not a break: a later interlace pass returns to rows that
      // are on the screen.
      if (row >= static_cast<int64_t>(sh)) continue;
      uint8_t* dst = out.image.pixels.data() + (size_t(row) * sw) * 4;
      for (int x = 0; x < desc.Width; ++x) {
        const int64_t col = int64_t{desc.Left} + x;
        if (col >= static_cast<int64_t>(sw)) break;
        const int index = line[x];
        // An index beyond the colour table is left transparent instead of reading outside the
        // table. NO_TRANSPARENT_COLOR is negative, so without a transparent colour no index
        // matches it.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        uint8_t* px = dst + size_t(col) * 4;
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
        px[3] = 255;
      }
    }
  }
  return out;
}

}  // namespace core
