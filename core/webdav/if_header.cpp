#include "core/webdav/if_header.hpp"

#include "core/webdav/http_text.hpp"

namespace core::webdav {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool done() {
    skipSpace();
    return pos_ >= s_.size();
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool eatWord(std::string_view w) {
    if (s_.size() - pos_ < w.size() || !equalsIgnoreCase(s_.substr(pos_, w.size()), w)) {
      return false;
    }
    pos_ += w.size();
    return true;
  }
  // Text up to (not including) `close`, which is consumed; nullopt when it never comes.
  std::optional<std::string> until(char close) {
    const size_t end = s_.find(close, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(s_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return out;
  }
  // An entity tag inside "[...]": quoted text may contain "]".
  std::optional<std::string> etag() {
    const size_t start = pos_;
    eatWord("W/");  // a weak tag keeps its prefix in the value
    if (!eat('"')) return std::nullopt;
    const size_t q = s_.find('"', pos_);
    if (q == std::string_view::npos) return std::nullopt;
    pos_ = q + 1;
    std::string out(s_.substr(start, pos_ - start));
    skipSpace();
    if (!eat(']')) return std::nullopt;
    return out;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<IfList> parseList(Scanner& sc) {
  IfList list;
  if (!sc.eat('(')) return std::nullopt;
  for (;;) {
    sc.skipSpace();
    if (sc.eat(')')) break;
    IfCondition c;
    if (sc.eatWord("Not")) {
      c.negate = true;
      sc.skipSpace();
    }
    if (sc.eat('<')) {
      auto v = sc.until('>');
      if (!v || v->empty()) return std::nullopt;
      c.value = std::move(*v);
    } else if (sc.eat('[')) {
      sc.skipSpace();
      auto v = sc.etag();
      if (!v) return std::nullopt;
      c.isEtag = true;
      c.value = std::move(*v);
    } else {
      return std::nullopt;
    }
    list.conditions.push_back(std::move(c));
  }
  if (list.conditions.empty()) return std::nullopt;
  return list;
}

}  // namespace

std::optional<std::vector<IfList>> parseIfHeader(std::string_view value) {
  Scanner sc(value);
  std::vector<IfList> out;
  std::optional<std::string> tag;
  bool tagged = false;
  while (!sc.done()) {
    if (sc.eat('<')) {
      if (!out.empty() && !tagged) return std::nullopt;
      tagged = true;
      auto t = sc.until('>');
      if (!t || t->empty()) return std::nullopt;
      tag = std::move(*t);
      sc.skipSpace();
      if (sc.peek() != '(') return std::nullopt;
      continue;
    }
    if (sc.peek() != '(') return std::nullopt;
    auto list = parseList(sc);
    if (!list) return std::nullopt;
    if (tagged) list->resource = *tag;
    out.push_back(std::move(*list));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace core::webdav
