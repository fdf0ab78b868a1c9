// Feeds arbitrary bytes to the clipboard item reader, both as one JSON text and as a
// framed stream read in small pieces under a small cap. Every item the reader accepts must
// hold no more bytes than its text, survive a round trip through the writer, and write out
// unchanged the second time; a broken rule aborts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/clip/clip_frame.hpp"
#include "core/clip/clip_json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

size_t heldBytes(const core::ClipboardItem& it) {
  size_t n = it.kind.size() + it.text.size() + it.data.size() + it.from.size() + it.corrID.size();
  for (const auto& f : it.files) n += f.name.size() + f.data.size() + f.id.size();
  return n;
}

void roundTrip(std::string_view json) {
  auto item = core::decodeClipItem(json);
  if (!item) return;
  // A bad byte becomes U+FFFD (three bytes), so text may grow up to threefold; nothing
  // else may exceed the input.
  check(heldBytes(*item) <= 3 * json.size());
  const std::string text = core::encodeClipItem(*item);
  auto again = core::decodeClipItem(text);
  check(again.has_value() && core::sameClipItem(*item, *again));
  check(core::encodeClipItem(*again) == text);
}

// Hands out the input a few bytes at a time.
class PieceReader : public p2p::Reader {
 public:
  PieceReader(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override {
    if (pos_ == size_) return p2p::fail(p2p::ErrorKind::kEndOfStream, "EOF");
    const size_t n = std::min({buf.size(), piece_, size_ - pos_});
    std::copy(data_ + pos_, data_ + pos_ + n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size > 0) {
    PieceReader r(data + 1, size - 1, 1 + data[0] % 17);
    int64_t last = 0;
    core::ClipFrameHooks hooks;
    hooks.piece = [&](int64_t got, int64_t total) {
      check(got > last && got <= total);
      last = got;
    };
    auto body = core::readClipFrame(r, 1 << 16, hooks);
    if (body) {
      check(body->size() + 4 <= size - 1);
      roundTrip(*body);
    }
  }
  return 0;
}
