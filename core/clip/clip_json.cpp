#include "core/clip/clip_json.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace core {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr size_t kMaxDepth = 10000;

// --- writing ---------------------------------------------------------------------------

void appendBase64(std::string& out, const p2p::Bytes& data) {
  const size_t n = data.size();
  const size_t at = out.size();
  out.resize(at + (n + 2) / 3 * 4);
  char* p = out.data() + at;
  const uint8_t* in = data.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = kBase64[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(in[i]) << 16;
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = '=';
  }
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) that starts at s[i] with a byte >= 0x80, or 0.
size_t utf8Sequence(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = at(i);
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; k++) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return len;
}

// Appends `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<uint8_t>(s[j]) < 0x80) j++;
    out.append(s.substr(i, j - i));
    i = j;
    if (i == s.size()) break;
    if (const size_t len = utf8Sequence(s, i); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i++;
    }
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size()) {
      const uint8_t c = static_cast<uint8_t>(s[j]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      j++;
    }
    out.append(s.substr(i, j - i));
    i = j;
    if (i == s.size()) break;
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      // Copy the whole run of non-ASCII bytes in one go, mending bad sequences.
      j = i;
      while (j < s.size() && static_cast<uint8_t>(s[j]) >= 0x80) j++;
      appendValidUtf8(out, s.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    i++;
  }
  out.push_back('"');
}

void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

size_t base64Size(size_t n) { return (n + 2) / 3 * 4; }

// --- reading ---------------------------------------------------------------------------

const std::array<uint8_t, 256>& base64Table() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(0xFF);
    for (uint8_t i = 0; i < 64; i++) t[static_cast<uint8_t>(kBase64[i])] = i;
    return t;
  }();
  return table;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  p2p::Result<ClipboardItem> item() {
    ClipboardItem it;
    ws();
    if (!object([&](const std::string& key) { return itemField(it, key); })) return failure();
    ws();
    if (pos_ != in_.size()) {
      bad("unexpected text after the item");
      return failure();
    }
    return it;
  }

 private:
  tl::unexpected<p2p::Error> failure() const {
    return p2p::fail(p2p::ErrorKind::kProtocol, "clipboard item: " + err_);
  }

  bool bad(std::string_view what) {
    if (err_.empty()) err_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }

  void ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
  }

  bool peek(char c) {
    ws();
    return pos_ < in_.size() && in_[pos_] == c;
  }

  bool eat(char c) {
    if (!peek(c)) return false;
    pos_++;
    return true;
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Consumes a null value when one comes next.
  bool null() {
    ws();
    return literal("null");
  }

  // Members of an object; `field` consumes the value of each key.
  template <class F>
  bool object(F&& field) {
    if (!eat('{')) return bad("expected an object");
    if (eat('}')) return true;
    for (;;) {
      std::string key;
      ws();
      if (!string(key)) return false;
      if (!eat(':')) return bad("expected ':'");
      if (!field(key)) return false;
      if (eat(',')) continue;
      if (eat('}')) return true;
      return bad("expected ',' or '}'");
    }
  }

  bool itemField(ClipboardItem& it, const std::string& key) {
    if (null()) return true;
    if (key == "kind") return string(it.kind);
    if (key == "text") return string(it.text);
    if (key == "data") return bytes(it.data);
    if (key == "files") return files(it.files);
    if (key == "from") return string(it.from);
    if (key == "cid") return string(it.corrID);
    if (key == "unix") return integer(it.unix);
    return skipValue();
  }

  bool fileField(ClipFile& f, const std::string& key) {
    if (null()) return true;
    if (key == "name") return string(f.name);
    if (key == "isDir") return boolean(f.isDir);
    if (key == "data") return bytes(f.data);
    if (key == "id") return string(f.id);
    if (key == "size") return integer(f.size);
    return skipValue();
  }

  bool files(std::vector<ClipFile>& out) {
    out.clear();
    if (!eat('[')) return bad("expected an array of files");
    if (eat(']')) return true;
    for (;;) {
      if (out.size() == kClipMaxEntries) return bad("too many files");
      ClipFile& f = out.emplace_back();
      if (!null() && !object([&](const std::string& key) { return fileField(f, key); })) {
        return false;
      }
      if (eat(',')) continue;
      if (eat(']')) return true;
      return bad("expected ',' or ']'");
    }
  }

  bool boolean(bool& out) {
    ws();
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return bad("expected true or false");
  }

  // A JSON number (RFC 8259 grammar); `integral` tells whether it had no fraction and no
  // exponent.
  bool number(std::string_view& text, bool& integral) {
    const size_t start = pos_;
    const auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    integral = true;
    if (pos_ < in_.size() && in_[pos_] == '-') pos_++;
    if (!digit()) return bad("expected a number");
    if (in_[pos_] == '0') {
      pos_++;
    } else {
      while (digit()) pos_++;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integral = false;
      pos_++;
      if (!digit()) return bad("expected a digit");
      while (digit()) pos_++;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      pos_++;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) pos_++;
      if (!digit()) return bad("expected a digit");
      while (digit()) pos_++;
    }
    text = in_.substr(start, pos_ - start);
    return true;
  }

  bool integer(int64_t& out) {
    ws();
    std::string_view text;
    bool integral = false;
    const size_t start = pos_;
    if (!number(text, integral)) return false;
    if (!integral) {
      pos_ = start;
      return bad("expected an integer");
    }
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Accumulate as a negative number so that INT64_MIN fits.
    int64_t v = 0;
    for (const char c : text) {
      const int d = c - '0';
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
        pos_ = start;
        return bad("integer out of range");
      }
      v = v * 10 - d;
    }
    if (!negative) {
      if (v == std::numeric_limits<int64_t>::min()) {
        pos_ = start;
        return bad("integer out of range");
      }
      v = -v;
    }
    out = v;
    return true;
  }

  // The raw content of a string (between the quotes) after checking its syntax; `escaped`
  // tells whether it holds backslash escapes.
  bool rawString(std::string_view& raw, bool& escaped) {
    if (pos_ >= in_.size() || in_[pos_] != '"') return bad("expected a string");
    const size_t start = ++pos_;
    escaped = false;
    for (;;) {
      pos_ = plainRunEnd(in_, pos_);
      if (pos_ >= in_.size()) return bad("unterminated string");
      const char c = in_[pos_];
      if (c == '"') break;
      if (c != '\\') return bad("control character in string");
      escaped = true;
      if (pos_ + 1 >= in_.size()) return bad("unterminated string");
      const char e = in_[pos_ + 1];
      if (e == 'u') {
        if (in_.size() - pos_ < 6) return bad("bad \\u escape");
        for (size_t k = 2; k < 6; k++) {
          if (hexValue(in_[pos_ + k]) < 0) return bad("bad \\u escape");
        }
        pos_ += 6;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        pos_ += 2;
      } else {
        return bad("bad escape");
      }
    }
    raw = in_.substr(start, pos_ - start);
    pos_++;  // the closing quote
    return true;
  }

  // The end of the run of bytes from `at` that need no attention inside a string: the first
  // '"', '\\' or control character, or the end of `s`. Eight bytes at a time: base64 strings
  // run to tens of megabytes.
  static size_t plainRunEnd(std::string_view s, size_t at) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    for (; at + 8 <= s.size(); at += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + at, 8);
      // Bytes of 0x80 and more are never special; below 0x20 is.
      const uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;
      if ((low | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'))) != 0) break;
    }
    while (at < s.size()) {
      const uint8_t c = static_cast<uint8_t>(s[at]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      at++;
    }
    return at;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static unsigned hex4(std::string_view s) {
    unsigned v = 0;
    for (int k = 0; k < 4; k++) v = v << 4 | unsigned(hexValue(s[k]));
    return v;
  }

  static void appendRune(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out.push_back(char(r));
    } else if (r < 0x800) {
      out.push_back(char(0xC0 | r >> 6));
      out.push_back(char(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(char(0xE0 | r >> 12));
      out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(char(0x80 | (r & 0x3F)));
    } else {
      out.push_back(char(0xF0 | r >> 18));
      out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(char(0x80 | (r & 0x3F)));
    }
  }

  // Resolves the escapes of a syntax-checked raw string. A surrogate pair becomes one
  // character; a lone surrogate becomes U+FFFD.
  static void unescape(std::string_view raw, std::string& out) {
    size_t i = 0;
    while (i < raw.size()) {
      const size_t bs = raw.find('\\', i);
      const size_t end = bs == std::string_view::npos ? raw.size() : bs;
      appendValidUtf8(out, raw.substr(i, end - i));
      if (bs == std::string_view::npos) break;
      const char e = raw[bs + 1];
      i = bs + 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t r = hex4(raw.substr(bs + 2));
          i = bs + 6;
          if (r >= 0xD800 && r < 0xDC00) {
            if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
              const uint32_t lo = hex4(raw.substr(i + 2));
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          appendRune(out, r);
          break;
        }
        default:
          out.push_back(e);  // '"', '\\' or '/'
      }
    }
  }

  bool string(std::string& out) {
    ws();
    std::string_view raw;
    bool escaped = false;
    if (!rawString(raw, escaped)) return false;
    out.clear();
    if (escaped) {
      unescape(raw, out);
    } else {
      out.reserve(raw.size());
      appendValidUtf8(out, raw);
    }
    return true;
  }

  bool bytes(p2p::Bytes& out) {
    ws();
    std::string_view raw;
    bool escaped = false;
    if (!rawString(raw, escaped)) return false;
    std::string plain;
    if (escaped) {
      unescape(raw, plain);
      raw = plain;
    }
    // Line breaks inside base64 are ignored, as MIME-minded encoders add them.
    std::string joined;
    if (std::memchr(raw.data(), '\n', raw.size()) != nullptr ||
        std::memchr(raw.data(), '\r', raw.size()) != nullptr) {
      joined.reserve(raw.size());
      for (const char c : raw) {
        if (c != '\r' && c != '\n') joined.push_back(c);
      }
      raw = joined;
    }
    if (!decodeBase64(raw, out)) return bad("bad base64");
    return true;
  }

  // Standard padded base64; trailing bits beyond the last byte are ignored.
  static bool decodeBase64(std::string_view s, p2p::Bytes& out) {
    out.clear();
    if (s.size() % 4 != 0) return false;
    if (s.empty()) return true;
    const auto& t = base64Table();
    out.resize(s.size() / 4 * 3);
    uint8_t* p = out.data();
    const size_t full = s.size() - 4;  // the last group may carry padding
    for (size_t i = 0; i < full; i += 4) {
      const uint8_t a = t[uint8_t(s[i])], b = t[uint8_t(s[i + 1])], c = t[uint8_t(s[i + 2])],
                    d = t[uint8_t(s[i + 3])];
      if ((a | b | c | d) & 0xC0) return false;
      const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
      *p++ = uint8_t(v >> 16);
      *p++ = uint8_t(v >> 8);
      *p++ = uint8_t(v);
    }
    const std::string_view last = s.substr(full);
    const uint8_t a = t[uint8_t(last[0])], b = t[uint8_t(last[1])];
    if ((a | b) & 0xC0) return false;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12;
    if (last[2] == '=') {
      if (last[3] != '=') return false;
      *p++ = uint8_t(v >> 16);
    } else {
      const uint8_t c = t[uint8_t(last[2])];
      if (c & 0xC0) return false;
      v |= uint32_t(c) << 6;
      if (last[3] == '=') {
        *p++ = uint8_t(v >> 16);
        *p++ = uint8_t(v >> 8);
      } else {
        const uint8_t d = t[uint8_t(last[3])];
        if (d & 0xC0) return false;
        v |= d;
        *p++ = uint8_t(v >> 16);
        *p++ = uint8_t(v >> 8);
        *p++ = uint8_t(v);
      }
    }
    out.resize(size_t(p - out.data()));
    return true;
  }

  // Skips one value of any type without recursion; the stack holds one byte per open
  // array or object.
  bool skipValue() {
    std::vector<char> stack;
    for (;;) {
      ws();
      if (pos_ >= in_.size()) return bad("unexpected end");
      const char c = in_[pos_];
      bool opened = false;
      if (c == '{' || c == '[') {
        if (stack.size() == kMaxDepth) return bad("nested too deeply");
        stack.push_back(c);
        pos_++;
        opened = true;
        if (eat(c == '{' ? '}' : ']')) {
          stack.pop_back();
          opened = false;
        }
      } else if (c == '"') {
        std::string_view raw;
        bool escaped;
        if (!rawString(raw, escaped)) return false;
      } else if (c == 't' || c == 'f') {
        bool b;
        if (!boolean(b)) return false;
      } else if (c == 'n') {
        if (!literal("null")) return bad("unexpected character");
      } else {
        std::string_view text;
        bool integral;
        if (!number(text, integral)) return false;
      }
      // After a value, or inside a just-opened container: expect a key or close.
      for (;;) {
        if (stack.empty()) return true;
        const bool inObject = stack.back() == '{';
        if (!opened) {
          if (eat(',')) {
            opened = true;
            continue;
          }
          if (eat(inObject ? '}' : ']')) {
            stack.pop_back();
            continue;
          }
          return bad(inObject ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        if (inObject) {
          ws();
          std::string_view raw;
          bool escaped;
          if (!rawString(raw, escaped)) return false;
          if (!eat(':')) return bad("expected ':'");
        }
        break;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

std::string encodeClipItem(const ClipboardItem& item) {
  // Sized up front so that the big base64 strings are written once, in place.
  size_t size = 96 + item.kind.size() + item.text.size() + base64Size(item.data.size()) +
                item.from.size() + item.corrID.size();
  for (const auto& f : item.files) {
    size += 64 + f.name.size() + base64Size(f.data.size()) + f.id.size();
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  appendKey(out, first, "kind");
  appendQuoted(out, item.kind);
  if (!item.text.empty()) {
    appendKey(out, first, "text");
    appendQuoted(out, item.text);
  }
  if (!item.data.empty()) {
    appendKey(out, first, "data");
    out.push_back('"');
    appendBase64(out, item.data);
    out.push_back('"');
  }
  if (!item.files.empty()) {
    appendKey(out, first, "files");
    out.push_back('[');
    for (size_t i = 0; i < item.files.size(); i++) {
      const ClipFile& f = item.files[i];
      if (i > 0) out.push_back(',');
      out.push_back('{');
      bool firstField = true;
      appendKey(out, firstField, "name");
      appendQuoted(out, f.name);
      appendKey(out, firstField, "isDir");
      out.append(f.isDir ? "true" : "false");
      if (!f.data.empty()) {
        appendKey(out, firstField, "data");
        out.push_back('"');
        appendBase64(out, f.data);
        out.push_back('"');
      }
      if (!f.id.empty()) {
        appendKey(out, firstField, "id");
        appendQuoted(out, f.id);
      }
      if (f.size != 0) {
        appendKey(out, firstField, "size");
        out.append(std::to_string(f.size));
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!item.from.empty()) {
    appendKey(out, first, "from");
    appendQuoted(out, item.from);
  }
  if (!item.corrID.empty()) {
    appendKey(out, first, "cid");
    appendQuoted(out, item.corrID);
  }
  if (item.unix != 0) {
    appendKey(out, first, "unix");
    out.append(std::to_string(item.unix));
  }
  out.push_back('}');
  return out;
}

p2p::Result<ClipboardItem> decodeClipItem(std::string_view json) { return Parser(json).item(); }

bool sameClipItem(const ClipboardItem& a, const ClipboardItem& b) {
  if (a.kind != b.kind || a.text != b.text || a.data != b.data || a.from != b.from ||
      a.corrID != b.corrID || a.unix != b.unix || a.files.size() != b.files.size()) {
    return false;
  }
  for (size_t i = 0; i < a.files.size(); i++) {
    const ClipFile& x = a.files[i];
    const ClipFile& y = b.files[i];
    if (x.name != y.name || x.isDir != y.isDir || x.data != y.data || x.id != y.id ||
        x.size != y.size) {
      return false;
    }
  }
  return true;
}

}  // namespace core
