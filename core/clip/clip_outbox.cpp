/*
 * Names and creates nothing itself but decides what outbox paths are called, and deletes entries
 * whose modification time is too old. The naming functions turn text from an item into a single
 * path element.
 */
#include "core/clip/clip_outbox.hpp"

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <system_error>

#include "core/base/format.hpp"
#include "core/xfer/offers.hpp"

namespace core {

namespace fs = std::filesystem;

int pruneOutbox(const std::string& outbox, std::chrono::system_clock::duration maxAge,
                std::chrono::system_clock::time_point now) {
  // Times are compared in whole seconds. An entry modified exactly at the cutoff stays.
  const auto cutoff = std::chrono::system_clock::to_time_t(now - maxAge);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    // A link is judged by its own age, not its target's.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_mtime >= cutoff) continue;
    std::error_code rec;
    // remove_all returns a huge value on failure, so the count alone would pass a failure off as a
    // removal. Zero means the entry was already gone.
    if (fs::remove_all(it->path(), rec) > 0 && !rec) removed++;
  }
  return removed;
}

std::string shadowImageName(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "Image %Y-%m-%d %H.%M.%S.png", &local);
  return buf;
}

p2p::Result<std::string> outboxEntryName(std::string_view name) {
  std::string base = finalElement(name);
  if (base.empty() || base == "." || base == ".." || base == "/" ||
      base.find('\0') != std::string::npos) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, formatf("unusable file name %q", name));
  }
  return base;
}

std::string outboxFolderName(std::string_view corrID, std::string_view fallback) {
  // Neither '.' nor '/' is in the set, so an accepted id can't lead out of the outbox.
  const bool plain = !corrID.empty() && corrID.size() <= 64 &&
                     corrID.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                         "0123456789-_") == std::string_view::npos;
  return std::string(plain ? corrID : fallback);
}

}  // namespace core
