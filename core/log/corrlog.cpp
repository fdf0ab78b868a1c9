#include "core/log/corrlog.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "p2p/base/encoding.hpp"

namespace core {

bool Throttle::allow(std::string_view key, Duration window) {
  return allow(key, window, Clock::now());
}

bool Throttle::allow(std::string_view key, Duration window, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (window > longestWindow_) longestWindow_ = window;
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (now - it->second < window) return false;
    it->second = now;
    return true;
  }
  last_.emplace(std::string(key), now);
  if (last_.size() > pruneAbove_) prune(now);
  return true;
}

void Throttle::prune(Clock::time_point now) {
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= longestWindow_; });
  // The next sweep waits until the map has doubled, so a burst of fresh keys costs
  // amortised constant time per key.
  pruneAbove_ = std::max(kPruneFloor, last_.size() * 2);
}

std::string logPeer(std::string_view peerBase58) {
  constexpr size_t kKeep = 8;
  if (peerBase58.size() <= kKeep) return std::string(peerBase58);
  return std::string(peerBase58.substr(peerBase58.size() - kKeep));
}

std::string shortPeer(std::string_view peerBase58) {
  constexpr size_t kKeep = 6;
  if (peerBase58.size() < 9) return std::string(peerBase58);
  std::string out = "Device ";
  out.append(peerBase58.substr(peerBase58.size() - kKeep));
  return out;
}

std::string_view sizeClass(uint64_t bytes) {
  if (bytes < 1024) return "<1K";
  if (bytes < 16384) return "<16K";
  if (bytes < 1048576) return "<1M";
  return ">=1M";
}

std::string xferKey(std::string_view text) {
  constexpr std::string_view kLabel = "ov-pylon-xfer-log-v1|";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kLabel.data(), kLabel.size()) == 1 &&
                  EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  // SHA-256 fails only when the library cannot allocate; the key is for log lines, so
  // fall back to the same placeholder as a missing correlation id.
  if (!ok || len < 6) return "-";
  return p2p::hexEncode(p2p::BytesView(digest.data(), 6));
}

std::string NewCorrID() {
  std::array<unsigned char, 6> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "-";
  return p2p::hexEncode(bytes);
}

std::string tzOffsetText(long offsetSeconds) {
  // Whole minutes first, so an offset of a few seconds west reads "+00:00", not "-00:00".
  long minutes = offsetSeconds / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

std::string tzOffsetText() {
  // tzset() rereads TZ and the system zone; localtime_r alone may keep the zone it saw
  // first for the life of the process.
  ::tzset();
  const time_t now = ::time(nullptr);
  struct tm tm {};
  if (::localtime_r(&now, &tm) == nullptr) return "+00:00";
  return tzOffsetText(tm.tm_gmtoff);
}

}  // namespace core
