#include "core/webdav/http_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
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

// Days since 1970-01-01 to a proleptic Gregorian date (the era-based conversion: 400-year
// eras of 146097 days, years counted from March so the leap day comes last).
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civilFromDays(int64_t days) {
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

char* putTwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Characters an href keeps as they are: unreserved ones, "/" and the sub-delimiters.
constexpr std::array<bool, 256> kHrefPlain = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("/-._~!$&'()*+,;=:@")) t[c] = true;
  return t;
}();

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
  size_t plain = 0;  // start of the run of plain characters not yet copied
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (kHrefPlain[c]) continue;
    out.append(path.substr(plain, i - plain));
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, 3);
    plain = i + 1;
  }
  out.append(path.substr(plain));
  return out;
}

std::string hrefFor(std::string_view path, bool isDir) {
  std::string h = encodePath(path);
  if (isDir && (h.empty() || h.back() != '/')) h += '/';
  return h;
}

std::string httpDate(int64_t unixSeconds) {
  std::string out;
  appendHttpDate(out, unixSeconds);
  return out;
}

void appendHttpDate(std::string& out, int64_t unixSeconds) {
  // Four-digit years only, as the format has them; a time outside is shown as the epoch.
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kEnd = 253402300800;    // 10000-01-01T00:00:00Z
  if (unixSeconds < kFirst || unixSeconds >= kEnd) unixSeconds = 0;
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const CivilDate d = civilFromDays(days);
  const auto weekday = static_cast<size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const auto year = static_cast<unsigned>(d.year);
  char buf[29];
  char* p = buf;
  p = std::copy_n(kDays[weekday], 3, p);
  *p++ = ',';
  *p++ = ' ';
  p = putTwoDigits(p, d.day);
  *p++ = ' ';
  p = std::copy_n(kMonths[d.month - 1], 3, p);
  *p++ = ' ';
  p = putTwoDigits(p, year / 100);
  p = putTwoDigits(p, year % 100);
  *p++ = ' ';
  p = putTwoDigits(p, static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(secs % 60));
  p = std::copy_n(" GMT", 4, p);
  out.append(buf, static_cast<size_t>(p - buf));
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  text = trimHttpSpace(text);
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
  std::string out;
  appendEtag(out, size, modUnix);
  return out;
}

void appendEtag(std::string& out, int64_t size, int64_t modUnix) {
  auto hex = [&out](int64_t v) {
    char buf[16];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v), 16).ptr);
  };
  out += '"';
  hex(modUnix);
  out += '-';
  hex(size);
  out += '"';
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

std::string_view trimHttpSpace(std::string_view s) {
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
