#include "core/share/shared_folder.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "core/base/format.hpp"
#include "core/base/text.hpp"

namespace core {

std::optional<SharedFolder> parseShareSpec(std::string_view spec) {
  SharedFolder f;
  if (spec.ends_with(":rw") || spec.ends_with(":ro")) {
    f.readWrite = spec.ends_with(":rw");
    spec.remove_suffix(3);
  }
  const size_t eq = spec.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == spec.size()) return std::nullopt;
  f.name = std::string(spec.substr(0, eq));
  f.path = std::string(spec.substr(eq + 1));
  return f;
}

std::shared_ptr<FileSource> sourceOf(const SharedFolder& share) {
  return share.source ? share.source : newOSSource(share.path);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view el = path.substr(pos, end - pos);
    pos = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<ShareTarget> resolveSharePath(const std::vector<SharedFolder>& shares,
                                            std::string_view path, bool backslashes) {
  std::string p = "/";
  p += path;
  if (backslashes) std::replace(p.begin(), p.end(), '\\', '/');
  const std::string clean = cleanPath(p);
  if (clean == "/") return ShareTarget{};
  std::string_view rest = std::string_view(clean).substr(1);
  const size_t slash = rest.find('/');
  const std::string_view first = rest.substr(0, slash);
  for (const auto& s : shares) {
    if (s.name == first) {
      ShareTarget t;
      t.share = &s;
      if (slash != std::string_view::npos) t.inner = std::string(rest.substr(slash + 1));
      return t;
    }
  }
  return std::nullopt;
}

namespace {

// The code point that starts at s[i] and its length in bytes; a byte that does not start a
// valid UTF-8 sequence counts as itself with length 1 (and as no letter or space).
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trimAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The form names are compared in: every letter in lower case, whatever its script, so that
// "Фото" and "фото" are one name as they are to a case-insensitive client.
std::string lower(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (cp < 0x80) {
      out += static_cast<char>(std::tolower(static_cast<int>(cp)));
    } else if (cp == 0xFFFD && len == 1) {
      out += s[i];  // not UTF-8: kept as it is
    } else {
      if (utf8 != static_cast<locale_t>(0)) {
        cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
      }
      appendRune(out, cp);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string fallbackShareName(std::string_view path) {
  std::string_view p = trimSpace(path);
  if (p.size() >= 2 && p[1] == ':') {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])))) +
           " drive";
  }
  // The final element: what follows the last "/" once trailing ones are gone. A backslash is
  // an ordinary character in a file name here; it is only trimmed from the element's ends.
  std::string_view t = p;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  const size_t cut = t.rfind('/');
  std::string_view base = cut == std::string_view::npos ? t : t.substr(cut + 1);
  base = trimAny(base, "/\\");
  if (base.empty() || base == ".") return "Shared folder";
  return std::string(base);
}

std::vector<SharedFolder> normalizeShares(const std::vector<SharedFolder>& folders) {
  std::vector<SharedFolder> out;
  out.reserve(folders.size());
  std::set<std::string> taken;
  for (const auto& f : folders) {
    std::string base(trimAny(trimSpace(f.name), "/\\:"));
    if (base.empty()) base = fallbackShareName(f.path);
    std::string name = base;
    for (int n = 2; taken.count(lower(name)) != 0; ++n) name = formatf("%s (%d)", base, n);
    taken.insert(lower(name));
    SharedFolder g = f;
    g.name = std::move(name);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace core
