#include "core/xfer/offers.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace core {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kPartialSuffix = ".part";
constexpr size_t kPartialIdChars = 16;

// An integer of the file as int64; values beyond its range are clamped to it.
int64_t intValue(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    return int64_t(std::min<uint64_t>(v.get<uint64_t>(),
                                      uint64_t(std::numeric_limits<int64_t>::max())));
  }
  return v.get<int64_t>();
}

}  // namespace

std::string encodeOffers(const std::vector<persistedOffer>& offers) {
  ordered_json arr = ordered_json::array();
  for (const auto& o : offers) {
    ordered_json e;
    e["id"] = o.ID;
    e["path"] = o.Path;
    e["name"] = o.Name;
    e["size"] = o.Size;
    e["isDir"] = o.IsDir;
    e["at"] = o.At;
    arr.push_back(std::move(e));
  }
  // Paths are file-system bytes and need not be valid UTF-8; such bytes are replaced
  // rather than losing every offer.
  return arr.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

p2p::Result<DecodedOffers> decodeOffers(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "offers: not a JSON array");
  }
  DecodedOffers out;
  for (const auto& e : j) {
    persistedOffer o;
    const bool ok = e.is_object() && e.contains("id") && e["id"].is_string() &&
                    e.contains("path") && e["path"].is_string() && e.contains("name") &&
                    e["name"].is_string() && e.contains("size") &&
                    e["size"].is_number_integer() && e.contains("isDir") &&
                    e["isDir"].is_boolean() && e.contains("at") && e["at"].is_number_integer();
    if (ok) {
      o.ID = e["id"].get<std::string>();
      o.Path = e["path"].get<std::string>();
      o.Name = e["name"].get<std::string>();
      o.IsDir = e["isDir"].get<bool>();
      o.Size = intValue(e["size"]);
      o.At = intValue(e["at"]);
    }
    if (!ok || !validOfferId(o.ID) || o.Path.empty()) {
      out.skipped++;
      continue;
    }
    out.offers.push_back(std::move(o));
  }
  return out;
}

bool validOfferId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool offerExpired(std::chrono::system_clock::time_point at,
                  std::chrono::system_clock::time_point now) {
  return now - at > kOfferLifetime;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixSeconds(int64_t seconds) {
  // Keep far-off values inside the clock's range instead of overflowing it.
  constexpr int64_t kLimit = int64_t{1} << 40;
  seconds = std::clamp(seconds, -kLimit, kLimit);
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

int64_t folderSize(const std::string& dir) {
  std::error_code ec;
  int64_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(sec);
    if (sec) continue;
    const auto room = uint64_t(std::numeric_limits<int64_t>::max() - total);
    total += int64_t(std::min<uint64_t>(size, room));
  }
  return total;
}

std::string finalElement(std::string_view path) {
  if (path.empty()) return {};
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string partialPath(const std::string& target, std::string_view offerId) {
  return target + "." + std::string(offerId.substr(0, kPartialIdChars)) +
         std::string(kPartialSuffix);
}

bool isPartialOf(std::string_view entry, std::string_view targetName) {
  if (entry.size() < targetName.size() + 1 + kPartialSuffix.size()) return false;
  if (!entry.starts_with(targetName) || entry[targetName.size()] != '.') return false;
  if (!entry.ends_with(kPartialSuffix)) return false;
  return entry.find('/') == std::string_view::npos;
}

}  // namespace core
