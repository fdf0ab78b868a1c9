// Feeds arbitrary bytes to the parsers of WebDAV request header values other than If:
// request targets and URIs (the request line, Destination, tagged If resources), Timeout,
// and HTTP dates (If-Modified-Since, If-Unmodified-Since, If-Range). What the server
// writes itself must read back unchanged: an href for a path gives that path again, and a
// date it sends gives the same second.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/webdav/dav_path.hpp"
#include "core/webdav/http_text.hpp"
#include "core/webdav/lock_table.hpp"

namespace {

namespace dav = core::webdav;

// Dates up to the end of year 9999 have the four-digit years an HTTP date can carry.
constexpr int64_t kLastDate = 253402300799;

void check(bool ok) {
  if (!ok) std::abort();
}

void target(std::string_view value) {
  auto path = dav::targetPath(value);
  if (!path) return;
  check(!path->empty() && path->front() == '/' && path->find('\0') == std::string::npos);
  const std::string canonical = dav::canonicalPath(*path);
  const std::string href = dav::encodePath(canonical);
  for (const std::string& again :
       {href, "http://fuzz:8080" + href, "HTTPS://fuzz" + href + "?x=1", href + "?"}) {
    auto back = dav::targetPath(again);
    check(back.has_value() && *back == canonical);
  }
  auto dir = dav::targetPath(dav::hrefFor(canonical, true));
  check(dir.has_value() && dav::canonicalPath(*dir) == canonical);
}

void date(int64_t t) {
  if (t < 0 || t > kLastDate) return;
  auto back = dav::parseHttpDate(dav::httpDate(t));
  check(back.has_value() && *back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  target(value);

  if (auto timeout = dav::parseTimeout(value, std::chrono::seconds(3600))) {
    check(timeout->count() >= 0 && *timeout <= dav::kMaxTimeout);
  }

  if (auto t = dav::parseHttpDate(value)) date(*t);
  if (size >= sizeof(int64_t)) {
    int64_t t = 0;
    std::memcpy(&t, data, sizeof t);
    date(t);
  }
  return 0;
}
