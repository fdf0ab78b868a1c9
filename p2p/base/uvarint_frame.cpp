#include "p2p/base/uvarint_frame.hpp"

#include <algorithm>
#include <string>

#include "p2p/base/varint.hpp"

namespace p2p {
namespace {

// Reads the length prefix at the front of `data`: nullopt while it is incomplete.
// An incomplete prefix is refused as soon as every minimal completion of it would exceed
// `maxPayload`, so a peer cannot make us wait for a length we will refuse anyway.
Result<std::optional<uint64_t>> readPrefix(BytesView data, size_t maxPayload) {
  const size_t n = std::min(data.size(), kMaxVarintLen);
  uint64_t partial = 0;
  for (size_t i = 0; i < n; ++i) {
    if ((data[i] & 0x80) == 0) {
      auto v = readVarint(data.first(i + 1));
      if (!v) {
        return fail(ErrorKind::kProtocol, "invalid length prefix: " + v.error().message());
      }
      if (v->value > maxPayload) {
        return fail(ErrorKind::kProtocol, "message of " + std::to_string(v->value) +
                                              " bytes exceeds the limit of " +
                                              std::to_string(maxPayload));
      }
      return std::optional<uint64_t>(v->value);
    }
    partial |= static_cast<uint64_t>(data[i] & 0x7f) << (7 * i);
  }
  if (n == kMaxVarintLen) {
    return fail(ErrorKind::kProtocol, "invalid length prefix: varint too long");
  }
  // With n continuation bytes read, a minimal encoding is at least 2^(7n) and at least the
  // bits seen so far.
  const uint64_t lowerBound = std::max<uint64_t>(partial, uint64_t{1} << (7 * n));
  if (n > 0 && lowerBound > maxPayload) {
    return fail(ErrorKind::kProtocol,
                "message exceeds the limit of " + std::to_string(maxPayload) + " bytes");
  }
  return std::optional<uint64_t>();
}

}  // namespace

void appendFrame(Bytes& out, BytesView payload) {
  appendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes encodeFrame(BytesView payload) {
  Bytes out;
  out.reserve(payload.size() + kMaxVarintLen);
  appendFrame(out, payload);
  return out;
}

Result<std::optional<FrameView>> decodeFrame(BytesView data, size_t maxPayload) {
  auto prefix = readPrefix(data, maxPayload);
  if (!prefix) return fail(prefix.error());
  if (!*prefix) return std::optional<FrameView>();
  const size_t length = static_cast<size_t>(**prefix);
  // The prefix ends at the first byte without the continuation bit.
  size_t prefixLen = 1;
  while (data[prefixLen - 1] & 0x80) ++prefixLen;
  if (data.size() - prefixLen < length) return std::optional<FrameView>();
  return std::optional<FrameView>(FrameView{data.subspan(prefixLen, length), prefixLen + length});
}

Result<size_t> FrameReader::feed(BytesView data) {
  if (error_) return fail(*error_);
  if (ready_) return 0;
  size_t used = 0;
  while (!expected_ && used < data.size()) {
    prefix_[prefixLen_++] = data[used++];
    auto prefix = readPrefix(BytesView(prefix_.data(), prefixLen_), maxPayload_);
    if (!prefix) {
      error_ = prefix.error();
      return fail(prefix.error());
    }
    if (*prefix) expected_ = static_cast<size_t>(**prefix);
  }
  if (expected_) {
    const size_t take = std::min(*expected_ - payload_.size(), data.size() - used);
    payload_.insert(payload_.end(), data.begin() + used, data.begin() + used + take);
    used += take;
    ready_ = payload_.size() == *expected_;
  }
  return used;
}

Bytes FrameReader::take() {
  if (!ready_) return {};
  Bytes out = std::move(payload_);
  payload_.clear();
  prefixLen_ = 0;
  expected_.reset();
  ready_ = false;
  return out;
}

}  // namespace p2p
