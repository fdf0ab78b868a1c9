#include "core/webdav/lock_table.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/base/secure_random.hpp"
#include "core/webdav/dav_path.hpp"
#include "core/webdav/http_text.hpp"

namespace core::webdav {

namespace {

p2p::Result<std::string> newToken() {
  uint8_t b[16];
  if (auto st = secureRandom(b); !st) return p2p::fail(st.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char out[64];
  std::snprintf(
      out, sizeof out,
      "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
  return std::string(out);
}

}  // namespace

bool LockInfo::covers(std::string_view path) const {
  return path == root || (infinite && isWithin(path, root));
}

void LockTable::expire() {
  const auto now = now_();
  std::erase_if(locks_, [&](const LockInfo& l) { return l.timeout && l.expires <= now; });
}

std::vector<LockInfo> LockTable::covering(std::string_view path) {
  std::lock_guard lock(mu_);
  expire();
  std::vector<LockInfo> out;
  for (const auto& l : locks_) {
    if (l.covers(path)) out.push_back(l);
  }
  return out;
}

std::vector<LockInfo> LockTable::below(std::string_view path) {
  std::lock_guard lock(mu_);
  expire();
  std::vector<LockInfo> out;
  for (const auto& l : locks_) {
    if (l.root != path && isWithin(l.root, path)) out.push_back(l);
  }
  return out;
}

std::vector<LockInfo> LockTable::rootedAt(std::string_view path) {
  std::lock_guard lock(mu_);
  expire();
  std::vector<LockInfo> out;
  for (const auto& l : locks_) {
    if (l.root == path) out.push_back(l);
  }
  return out;
}

std::optional<LockInfo> LockTable::find(std::string_view token) {
  std::lock_guard lock(mu_);
  expire();
  for (const auto& l : locks_) {
    if (l.token == token) return l;
  }
  return std::nullopt;
}

std::optional<LockInfo> LockTable::conflict(std::string_view root, bool exclusive, bool infinite) {
  std::lock_guard lock(mu_);
  return conflictLocked(root, exclusive, infinite);
}

std::optional<LockInfo> LockTable::conflictLocked(std::string_view root, bool exclusive,
                                                  bool infinite) {
  expire();
  for (const auto& l : locks_) {
    const bool overlaps = l.covers(root) || (infinite && isWithin(l.root, root));
    if (overlaps && (exclusive || l.exclusive)) return l;
  }
  return std::nullopt;
}

p2p::Result<LockInfo> LockTable::create(std::string root, bool exclusive, bool infinite,
                                        std::string ownerXml,
                                        std::optional<std::chrono::seconds> timeout) {
  std::lock_guard lock(mu_);
  if (conflictLocked(root, exclusive, infinite)) {
    return p2p::fail(p2p::ErrorKind::kAlreadyExists, "a conflicting lock exists");
  }
  if (locks_.size() >= kMaxLocks) {
    return p2p::fail(p2p::ErrorKind::kResourceLimit, "too many locks on this connection");
  }
  auto token = newToken();
  if (!token) return p2p::fail(token.error());
  LockInfo l;
  l.token = std::move(*token);
  l.root = std::move(root);
  l.exclusive = exclusive;
  l.infinite = infinite;
  l.ownerXml = std::move(ownerXml);
  l.timeout = timeout;
  if (timeout) l.expires = now_() + *timeout;
  locks_.push_back(l);
  return l;
}

std::optional<LockInfo> LockTable::refresh(std::string_view token,
                                           std::optional<std::chrono::seconds> timeout) {
  std::lock_guard lock(mu_);
  expire();
  for (auto& l : locks_) {
    if (l.token != token) continue;
    l.timeout = timeout;
    if (timeout) l.expires = now_() + *timeout;
    return l;
  }
  return std::nullopt;
}

bool LockTable::remove(std::string_view token) {
  std::lock_guard lock(mu_);
  const size_t before = locks_.size();
  std::erase_if(locks_, [&](const LockInfo& l) { return l.token == token; });
  return locks_.size() != before;
}

void LockTable::removeTree(std::string_view path) {
  std::lock_guard lock(mu_);
  std::erase_if(locks_, [&](const LockInfo& l) { return isWithin(l.root, path); });
}

std::optional<int64_t> LockTable::secondsLeft(const LockInfo& lock) const {
  if (!lock.timeout) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(lock.expires - now_());
  return std::max<int64_t>(left.count(), 0);
}

std::optional<std::chrono::seconds> parseTimeout(std::string_view header,
                                                 std::optional<std::chrono::seconds> fallback) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view item = trimHttpSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (equalsIgnoreCase(item, "Infinite")) return kMaxTimeout;
    if (item.size() > 7 && equalsIgnoreCase(item.substr(0, 7), "Second-")) {
      const std::string_view digits = item.substr(7);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) return kMaxTimeout;
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        return std::chrono::seconds(std::min<uint64_t>(n, kMaxTimeout.count()));
      }
    }
  }
  return fallback;
}

}  // namespace core::webdav
