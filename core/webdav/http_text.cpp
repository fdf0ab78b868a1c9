#include "core/webdav/http_text.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace core::webdav {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool toUtc(int64_t unixSeconds, std::tm& tm) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  return gmtime_r(&t, &tm) != nullptr;
}

}  // namespace

std::optional<std::string> targetPath(std::string_view target) {
  // A fragment never belongs in a request; one that arrives anyway is refused rather than
  // cut off, so "DELETE /dir/#x" cannot remove /dir.
  if (target.find('#') != std::string_view::npos) return std::nullopt;
  if (const size_t cut = target.find('?'); cut != std::string_view::npos) {
    target = target.substr(0, cut);
  }
  if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = target.substr(0, scheme);
    if (!equalsIgnoreCase(name, "http") && !equalsIgnoreCase(name, "https")) return std::nullopt;
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size()) return std::nullopt;
      const int hi = hexValue(target[i + 1]);
      const int lo = hexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string encodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 16);
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' ||
        c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
        c == ',' || c == ';' || c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string hrefFor(std::string_view path, bool isDir) {
  std::string h = encodePath(path);
  if (isDir && (h.empty() || h.back() != '/')) h += '/';
  return h;
}

std::string httpDate(int64_t unixSeconds) {
  std::tm tm{};
  if (!toUtc(unixSeconds, tm)) return "Thu, 01 Jan 1970 00:00:00 GMT";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  text = trimSpace(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT" is exactly 29 characters.
  if (text.size() != 29 || text[3] != ',' || text.substr(26) != "GMT") return std::nullopt;
  std::tm tm{};
  char month[4] = {};
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  const std::string copy(text.substr(5, 20));
  if (std::sscanf(copy.c_str(), "%2d %3s %4d %2d:%2d:%2d", &day, month, &year, &h, &m, &s) != 6) {
    return std::nullopt;
  }
  int mon = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::string_view(kMonths[i]) == month) mon = static_cast<int>(i);
  }
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  tm.tm_mday = day;
  tm.tm_mon = mon;
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

std::string_view contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {"txt", "text/plain; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},  {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"xml", "text/xml; charset=utf-8"},   {"pdf", "application/pdf"},
      {"zip", "application/zip"},           {"gz", "application/gzip"},
      {"png", "image/png"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
      {"webp", "image/webp"},               {"svg", "image/svg+xml"},
      {"heic", "image/heic"},               {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},                 {"wav", "audio/wav"},
      {"mp4", "video/mp4"},                 {"mov", "video/quicktime"},
      {"md", "text/markdown; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
  };
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& t : kTypes) {
      if (equalsIgnoreCase(t.ext, ext)) return t.type;
    }
  }
  return "application/octet-stream";
}

std::string makeEtag(int64_t size, int64_t modUnix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(modUnix),
                static_cast<unsigned long long>(size));
  return buf;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace core::webdav
