// Walks the concatenation of several byte views (a gathered write) in slices of a chosen size,
// so that code cutting a gathered write into frames or records sees the same boundaries as for
// one contiguous buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "p2p/base/bytes.hpp"

namespace p2p {

class GatherCursor {
 public:
  explicit GatherCursor(std::span<const BytesView> parts) : parts_(parts) {}

  // Replaces `out` with views of the next bytes, at most `max` of them (fewer only at the
  // end), skipping empty parts. Returns how many bytes they hold; 0 at the end.
  size_t next(size_t max, std::vector<BytesView>& out) {
    out.clear();
    size_t size = 0;
    while (part_ < parts_.size() && size < max) {
      const BytesView rest = parts_[part_].subspan(offset_);
      const size_t k = std::min(rest.size(), max - size);
      if (k > 0) out.push_back(rest.first(k));
      size += k;
      offset_ += k;
      if (offset_ == parts_[part_].size()) {
        ++part_;
        offset_ = 0;
      }
    }
    return size;
  }

 private:
  std::span<const BytesView> parts_;
  size_t part_ = 0;
  size_t offset_ = 0;
};

}  // namespace p2p
