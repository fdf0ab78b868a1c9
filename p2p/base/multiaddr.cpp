/*
 * Converts libp2p network addresses between slash-separated text and a packed binary form, and
 * answers questions about them. A static table gives each protocol its value size and value kind,
 * and the helpers for text, checking and framing are driven by that table. Text goes through
 * valueFromText, checkValue and appendComponent; binary input goes through readComponent, which
 * frames and checks each component in turn. Once an address is built, its bytes count as
 * validated, so later queries walk them with forEachComponent without repeating the content
 * checks. Joining and cutting happen at component boundaries, which keeps the results valid
 * without parsing them again.
 */
#include "p2p/base/multiaddr.hpp"

#include <algorithm>
#include <stdexcept>

#include "p2p/base/encoding.hpp"
#include "p2p/base/varint.hpp"

namespace p2p {
namespace {

// How a protocol's value is written in the text form and checked in the binary form.
enum class ValueKind {
  kNone,      // the protocol has no value
  kIp4,       // 4 bytes, dotted quad
  kIp6,       // 16 bytes, RFC 5952 text
  kPort,      // 2 bytes big-endian, decimal
  kCidrMask,  // 1 byte, decimal
  kZone,      // IPv6 zone name
  kDnsName,   // a host name (dns, dns4, dns6, dnsaddr, sni)
  kPeerId,    // peer ID multihash, base58btc in text
  kCerthash,  // multihash, multibase in text
};

// Value size: a fixed number of bytes, or length-prefixed when kVariable.
constexpr int kVariable = -1;

// One row of the protocol table. `size` decides the framing and `kind` decides parsing, checks and
// printing, so the two must agree: valueToText reads v[0] and v[1] for kPort without a bounds
// check, which relies on size 2.
struct ProtocolInfo {
  uint32_t code;
  std::string_view name;
  int size;
  ValueKind kind;
};

// The subset of the multiaddr protocol table (protocols.csv) this stack understands.
constexpr ProtocolInfo kProtocols[] = {
    {proto::kIp4, "ip4", 4, ValueKind::kIp4},
    {proto::kTcp, "tcp", 2, ValueKind::kPort},
    {proto::kDccp, "dccp", 2, ValueKind::kPort},
    {proto::kIp6, "ip6", 16, ValueKind::kIp6},
    {proto::kIp6zone, "ip6zone", kVariable, ValueKind::kZone},
    {proto::kIpcidr, "ipcidr", 1, ValueKind::kCidrMask},
    {proto::kDns, "dns", kVariable, ValueKind::kDnsName},
    {proto::kDns4, "dns4", kVariable, ValueKind::kDnsName},
    {proto::kDns6, "dns6", kVariable, ValueKind::kDnsName},
    {proto::kDnsaddr, "dnsaddr", kVariable, ValueKind::kDnsName},
    {proto::kSctp, "sctp", 2, ValueKind::kPort},
    {proto::kUdp, "udp", 2, ValueKind::kPort},
    {proto::kP2pWebrtcStar, "p2p-webrtc-star", 0, ValueKind::kNone},
    {proto::kP2pWebrtcDirect, "p2p-webrtc-direct", 0, ValueKind::kNone},
    {proto::kWebrtcDirect, "webrtc-direct", 0, ValueKind::kNone},
    {proto::kWebrtc, "webrtc", 0, ValueKind::kNone},
    {proto::kP2pCircuit, "p2p-circuit", 0, ValueKind::kNone},
    {proto::kUdt, "udt", 0, ValueKind::kNone},
    {proto::kUtp, "utp", 0, ValueKind::kNone},
    {proto::kP2p, "p2p", kVariable, ValueKind::kPeerId},
    {proto::kHttps, "https", 0, ValueKind::kNone},
    {proto::kTls, "tls", 0, ValueKind::kNone},
    {proto::kSni, "sni", kVariable, ValueKind::kDnsName},
    {proto::kNoise, "noise", 0, ValueKind::kNone},
    {proto::kQuic, "quic", 0, ValueKind::kNone},
    {proto::kQuicV1, "quic-v1", 0, ValueKind::kNone},
    {proto::kWebtransport, "webtransport", 0, ValueKind::kNone},
    {proto::kCerthash, "certhash", kVariable, ValueKind::kCerthash},
    {proto::kWs, "ws", 0, ValueKind::kNone},
    {proto::kWss, "wss", 0, ValueKind::kNone},
    {proto::kP2pWebsocketStar, "p2p-websocket-star", 0, ValueKind::kNone},
    {proto::kHttp, "http", 0, ValueKind::kNone},
};

// A certificate hash is a digest of a few dozen bytes; the bound keeps hostile input from
// reaching the quadratic base58 decoder with a large value.
constexpr size_t kMaxCerthashSize = 128;
// Applied before decoding. Hex is the longest accepted encoding for a given value, at two
// characters per byte plus the prefix, so a 128-byte hash needs 257 characters and fits in 512.
constexpr size_t kMaxCerthashTextSize = 4 * kMaxCerthashSize;

// Takes 64 bits so that a code read from a varint is compared whole. Cut to 32 bits, 4294967300
// would become 4 and pass for ip4. The pointer refers to the static table and stays valid for the
// whole run.
const ProtocolInfo* protocolByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const ProtocolInfo* protocolByName(std::string_view name) {
  // "ipfs" is the old name of p2p, still found in configuration and old peers' records.
  if (name == "ipfs") return protocolByCode(proto::kP2p);
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Returns the bare unexpected value, which converts to Status and to a Result of any type, so
// functions with different return types can share it.
tl::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::kInvalidArgument, "invalid multiaddr: " + std::move(message));
}

// --- IP text ------------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, which parseIpv6 uses to find the end of a
// group.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits only (no sign, no space), at most `max`. Leading zeros are accepted, as
// in the reference implementations' port parsing.
std::optional<uint32_t> parseDecimal(std::string_view s, uint32_t max) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit stops long input early and keeps `v` from wrapping for the limits
    // used here, at most 65535. With that limit "99999" is refused at its fifth digit.
    if (v > max) return std::nullopt;
  }
  return v;
}

// A dotted quad. Octets with leading zeros are refused: some parsers read them as octal,
// so "010.0.0.1" would name different hosts to different programs.
std::optional<std::array<uint8_t, 4>> parseIpv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    // The fourth octet takes all the remaining text, so extra input is not dropped: in "1.2.3.4.5"
    // it becomes "4.5", which parseDecimal refuses because of the dot.
    const size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view octet = s.substr(0, dot);
    // An empty octet, as in "1..2.3", passes this test and is refused by parseDecimal.
    if (octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
    const auto v = parseDecimal(octet, 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<uint8_t>(*v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

// RFC 4291 section 2.2 text: hex groups, at most one "::" standing for at least one zero
// group, and optionally a dotted quad as the last 32 bits.
std::optional<std::array<uint8_t, 16>> parseIpv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  // `filled` counts bytes written, not groups. `ellipsis` is the value of `filled` at which "::"
  // was seen, or -1. Groups are packed from the front first, and the gap is opened after the loop.
  size_t filled = 0;
  int ellipsis = -1;
  size_t p = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    p = 2;
    if (p == s.size()) return out;
  }
  while (p < s.size()) {
    // Text remains although all eight groups are filled. As `filled` is even, passing this test
    // also guarantees room for the two bytes written below.
    if (filled == 16) return std::nullopt;
    size_t q = p;
    while (q < s.size() && hexDigit(s[q]) >= 0) ++q;
    // Decimal digits are hex digits too, so a dotted quad is recognised only when the scan stops
    // at a dot. Parsing then starts again at `p` and takes the whole rest of the text, which makes
    // the quad necessarily the last item.
    if (q < s.size() && s[q] == '.') {
      if (filled > 12) return std::nullopt;
      const auto v4 = parseIpv4(s.substr(p));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      break;
    }
    // Refuses an empty group, such as the third colon of ":::1", and a group of more than four
    // digits.
    if (q == p || q - p > 4) return std::nullopt;
    uint32_t group = 0;
    for (size_t i = p; i < q; ++i) group = group << 4 | static_cast<uint32_t>(hexDigit(s[i]));
    out[filled] = static_cast<uint8_t>(group >> 8);
    out[filled + 1] = static_cast<uint8_t>(group);
    filled += 2;
    p = q;
    if (p == s.size()) break;
    // A zone suffix ends here: in "fe80::1%eth0" the group "1" is followed by '%', not a colon.
    if (s[p] != ':') return std::nullopt;
    ++p;
    if (p < s.size() && s[p] == ':') {
      // A second "::" would make it ambiguous how many zero groups each one stands for.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(filled);
      ++p;
      if (p == s.size()) break;
    } else if (p == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (filled < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Moves the bytes written after "::" to the end and zeroes the gap. For "fe80::1", `filled` is
    // 4 and `ellipsis` is 2, so `tail` is 2: bytes 2 and 3 move to 14 and 15, and bytes 2 to 13
    // become zero. The copy runs backward because source and target can overlap, and the fill must
    // come after it.
    const size_t tail = filled - static_cast<size_t>(ellipsis);
    std::copy_backward(out.begin() + ellipsis, out.begin() + static_cast<std::ptrdiff_t>(filled),
                       out.end());
    std::fill(out.begin() + ellipsis, out.end() - static_cast<std::ptrdiff_t>(tail), 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

bool isIpv4Mapped(const std::array<uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

// Reads exactly four bytes from `b`. For an IPv4-mapped address the caller passes a pointer to
// byte 12.
std::string ipv4Text(const uint8_t* b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(b[i]);
  }
  return out;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups (the
// first of equal runs) written "::". IPv4-mapped addresses keep the dotted quad, as RFC 5952
// section 5 recommends and go-multiaddr prints them.
std::string ipv6Text(const std::array<uint8_t, 16>& b) {
  if (isIpv4Mapped(b)) return "::ffff:" + ipv4Text(b.data() + 12);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is printed as "0". Setting -1 means no index matches in the loop below.
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment supplies the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // No separator is added at the start or straight after "::", which already ends in a colon.
    // Thus 2001:db8:0:0:0:0:0:1 comes out as "2001:db8::1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = groups[i] >> shift & 0xf;
      // Skips leading zeros but always prints the last digit, so 0x0db8 gives "db8" and a zero
      // group gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHexDigits[d]);
        started = true;
      }
    }
  }
  return out;
}

// --- values -------------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(BytesView s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and `n` continuation bytes must all be present, so a sequence cut off at the
    // end is refused before any read past the buffer.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    // The smallest code point for each length catches overlong forms: c0 80 decodes to 0, below
    // the 0x80 needed for two bytes, while e2 82 ac gives 0x20ac and passes.
    if (cp < kMinForLength[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Names (host names, zones) end up in logs and in other programs' text forms, so beyond
// the '/' that would break the text form, control characters are refused too.
Status checkName(BytesView value, std::string_view what) {
  if (value.empty()) return invalid("empty " + std::string(what));
  // Testing single bytes is enough, because '/' and the refused control characters are ASCII and
  // every byte of a multi-byte UTF-8 sequence is 0x80 or above.
  for (uint8_t c : value) {
    if (c == '/') return invalid(std::string(what) + " contains '/'");
    if (c < 0x20 || c == 0x7f) return invalid(std::string(what) + " contains a control character");
  }
  if (!isValidUtf8(value)) return invalid(std::string(what) + " is not valid UTF-8");
  return {};
}

// The structure of a multihash of any hash function: code, digest length, digest.
Status checkMultihash(BytesView value) {
  auto code = readVarint(value);
  if (!code) return invalid("certhash is not a multihash");
  auto length = readVarint(value.subspan(code->length));
  // The digest must fill the rest of the value exactly, so both truncated and trailing bytes are
  // refused. The subtraction cannot wrap, since both prefixes were read from within `value`.
  // Whether the length suits the hash function is not checked.
  if (!length || length->value != value.size() - code->length - length->length) {
    return invalid("certhash is not a multihash");
  }
  return {};
}

// Checks a value whose size already matches the protocol's fixed size, if it has one.
Status checkValue(const ProtocolInfo& p, BytesView value) {
  switch (p.kind) {
    case ValueKind::kZone:
      return checkName(value, "ip6zone");
    case ValueKind::kDnsName:
      return checkName(value, std::string(p.name) + " name");
    case ValueKind::kPeerId:
      // The ID is parsed only to check it; the component keeps the raw bytes.
      if (auto id = PeerId::fromBytes(value); !id) return invalid(id.error().message());
      return {};
    case ValueKind::kCerthash:
      if (value.size() > kMaxCerthashSize) return invalid("certhash too long");
      return checkMultihash(value);
    // For the remaining kinds any bytes of the right size are a legal value, so the caller's size
    // check is the whole check.
    default:
      return {};
  }
}

// The first character names the encoding and the rest is the payload. Upper-case 'U' and 'M' are
// the padded base64 variants.
Result<Bytes> decodeMultibase(std::string_view text) {
  if (text.empty()) return invalid("empty multibase value");
  const std::string_view body = text.substr(1);
  switch (text[0]) {
    case 'u':
      return base64Decode(body, Base64Alphabet::kUrl, false);
    case 'U':
      return base64Decode(body, Base64Alphabet::kUrl, true);
    case 'm':
      return base64Decode(body, Base64Alphabet::kStandard, false);
    case 'M':
      return base64Decode(body, Base64Alphabet::kStandard, true);
    case 'b':
    case 'B':
      return base32Decode(body, false);
    case 'z':
      return base58Decode(body);
    case 'f':
    case 'F':
      return hexDecode(body);
    default:
      return invalid("unsupported multibase prefix");
  }
}

// Turns the text of one value into its binary form. Fixed-size kinds come out with the size the
// table gives. Names are copied unchecked and the certhash structure is not examined, so the
// caller must still run checkValue.
Result<Bytes> valueFromText(const ProtocolInfo& p, std::string_view text) {
  switch (p.kind) {
    case ValueKind::kNone:
      return Bytes{};
    case ValueKind::kIp4: {
      const auto ip = parseIpv4(text);
      if (!ip) return invalid("bad ip4 address");
      return Bytes(ip->begin(), ip->end());
    }
    case ValueKind::kIp6: {
      const auto ip = parseIpv6(text);
      if (!ip) return invalid("bad ip6 address");
      return Bytes(ip->begin(), ip->end());
    }
    case ValueKind::kPort: {
      const auto port = parseDecimal(text, 65535);
      if (!port) return invalid("bad " + std::string(p.name) + " port");
      return Bytes{static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port)};
    }
    case ValueKind::kCidrMask: {
      // The limit is what one byte holds, not 32 or 128. The binary side likewise accepts every
      // byte value, so both forms agree.
      const auto bits = parseDecimal(text, 255);
      if (!bits) return invalid("bad ipcidr mask");
      return Bytes{static_cast<uint8_t>(*bits)};
    }
    case ValueKind::kZone:
    case ValueKind::kDnsName:
      return toBytes(text);
    case ValueKind::kPeerId: {
      auto id = PeerId::parse(text);
      if (!id) return invalid(id.error().message());
      return id->bytes();
    }
    case ValueKind::kCerthash: {
      if (text.size() > kMaxCerthashTextSize) return invalid("certhash too long");
      auto raw = decodeMultibase(text);
      if (!raw) return invalid("bad certhash: " + raw.error().message());
      return raw;
    }
  }
  return invalid("unsupported value");
}

// The text of a value; the value must have the protocol's size. Values that fail the
// protocol's checks (possible only through Component::valueText on a hand-built
// component) are written in hex rather than trusted.
std::string valueToText(const ProtocolInfo& p, BytesView v) {
  switch (p.kind) {
    case ValueKind::kNone:
      return {};
    case ValueKind::kIp4:
      return ipv4Text(v.data());
    case ValueKind::kIp6: {
      std::array<uint8_t, 16> b{};
      std::copy(v.begin(), v.end(), b.begin());
      return ipv6Text(b);
    }
    case ValueKind::kPort:
      // Big-endian: the bytes 01 bb give 1 * 256 + 187 = 443.
      return std::to_string(v[0] << 8 | v[1]);
    case ValueKind::kCidrMask:
      return std::to_string(v[0]);
    case ValueKind::kZone:
    case ValueKind::kDnsName:
      return toString(v);
    case ValueKind::kPeerId:
      return base58Encode(v);
    case ValueKind::kCerthash:
      // Printed as unpadded base64url whichever multibase the input used, so equal hashes have
      // equal text.
      return "u" + base64Encode(v, Base64Alphabet::kUrl, false);
  }
  return hexEncode(v);
}

// --- binary components ----------------------------------------------------------

struct RawComponent {
  const ProtocolInfo* protocol;
  // A view into the buffer passed to readComponent, usable only while that buffer lives.
  BytesView value;
  size_t size;  // bytes of the whole component, code and length included
};

// Reads the component at the front of `data`. Bounds are always checked; the value itself
// only when `checkContent` (addresses already validated skip the costly peer ID check).
Result<RawComponent> readComponent(BytesView data, bool checkContent = true) {
  // Example: for 35 01 61 (/dns/a) the code takes one byte and the length another, so `offset` is
  // 2 and `size` is 1, and the returned component size is 3, where the next component begins.
  auto code = readVarint(data);
  if (!code) return invalid("bad protocol code: " + code.error().message());
  const ProtocolInfo* p = protocolByCode(code->value);
  if (p == nullptr) return invalid("unknown protocol code " + std::to_string(code->value));
  size_t offset = code->length;
  size_t size;
  if (p->size == kVariable) {
    auto length = readVarint(data.subspan(offset));
    if (!length) return invalid(std::string(p->name) + " length: " + length.error().message());
    offset += length->length;
    // Compared before any use, so a huge length cannot overflow or allocate.
    if (length->value > data.size() - offset) {
      return invalid(std::string(p->name) + " value truncated");
    }
    size = static_cast<size_t>(length->value);
    // An empty value would print as two slashes in a row, which the text parser could not read
    // back.
    if (size == 0) return invalid("empty " + std::string(p->name) + " value");
  } else {
    size = static_cast<size_t>(p->size);
    if (size > data.size() - offset) return invalid(std::string(p->name) + " value truncated");
  }
  const BytesView value = data.subspan(offset, size);
  if (checkContent) {
    if (auto ok = checkValue(*p, value); !ok) return fail(ok.error());
  }
  return RawComponent{p, value, offset + size};
}

// Calls f(RawComponent, offset) for each component of bytes already validated; stops early
// when f returns false.
template <class F>
void forEachComponent(const Bytes& bytes, F&& f) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    auto c = readComponent(BytesView(bytes).subspan(offset), false);
    if (!c) return;  // unreachable for a validated address
    if (!f(*c, offset)) return;
    offset += c->size;
  }
}

// Writes the code, then a length only for variable-size protocols, then the value. /tcp/443
// becomes 06 01 bb and /dns/a becomes 35 01 61. Nothing is checked here: a wrong-sized fixed value
// would shift the start of every later component.
void appendComponent(Bytes& out, const ProtocolInfo& p, BytesView value) {
  appendVarint(out, p.code);
  if (p.size == kVariable) appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Copies the value, so the result outlives the address it came from. The name is a view of a
// string literal in the table and stays valid too.
Multiaddr::Component toComponent(const RawComponent& c) {
  return {c.protocol->code, c.protocol->name, Bytes(c.value.begin(), c.value.end())};
}

}  // namespace

// --- IpAddress --------------------------------------------------------------------

std::string IpAddress::toString() const { return v6 ? ipv6Text(bytes) : ipv4Text(bytes.data()); }

bool IpAddress::isLoopback() const {
  if (!v6) return bytes[0] == 127;
  if (isIpv4Mapped(bytes)) return bytes[12] == 127;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

bool IpAddress::isUnspecified() const {
  const auto zero = [](uint8_t b) { return b == 0; };
  if (!v6) return std::all_of(bytes.begin(), bytes.begin() + 4, zero);
  if (isIpv4Mapped(bytes)) return std::all_of(bytes.begin() + 12, bytes.end(), zero);
  return std::all_of(bytes.begin(), bytes.end(), zero);
}

bool IpAddress::inPrefix(std::string_view cidr) const {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view bitsText = cidr.substr(slash + 1);
  // parseDecimal accepts leading zeros, so forms such as "/08" have to be refused here.
  if (bitsText.size() > 1 && bitsText[0] == '0') return false;
  const auto prefix = parse(cidr.substr(0, slash));
  if (!prefix) return false;
  const auto bits = parseDecimal(bitsText, prefix->v6 ? 128 : 32);
  if (!bits) return false;
  // `addr` points at the bytes to compare with the prefix: the whole address for an IPv6 prefix,
  // the four IPv4 bytes otherwise, which start at 12 in a mapped address.
  const uint8_t* addr;
  if (prefix->v6) {
    if (!v6) return false;
    addr = bytes.data();
  } else if (!v6) {
    addr = bytes.data();
  } else if (isIpv4Mapped(bytes)) {
    addr = bytes.data() + 12;
  } else {
    return false;
  }
  const uint32_t whole = *bits / 8;
  const uint32_t rest = *bits % 8;
  if (!std::equal(addr, addr + whole, prefix->bytes.data())) return false;
  // Needed for the bounds as well as for speed: with /32 or /128, `whole` is already the full
  // address length, and addr[whole] would lie past its last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00 >> rest);
  return (addr[whole] & mask) == (prefix->bytes[whole] & mask);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = parseIpv4(text);
    if (!v4) return std::nullopt;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  const auto v6 = parseIpv6(text);
  if (!v6) return std::nullopt;
  ip.v6 = true;
  ip.bytes = *v6;
  return ip;
}

// --- Multiaddr --------------------------------------------------------------------

std::string Multiaddr::Component::valueText() const {
  const ProtocolInfo* p = protocolByCode(code);
  if (p == nullptr) return hexEncode(value);
  // A component can be filled in by hand, so it is checked before printing: variable-size values
  // by content, fixed-size ones by length, because valueToText reads those bytes by index.
  if (p->size == kVariable ? !checkValue(*p, value).has_value()
                           : value.size() != static_cast<size_t>(p->size)) {
    return hexEncode(value);
  }
  return valueToText(*p, value);
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (!text.starts_with('/')) return invalid("must begin with '/'");
  // Trailing slashes are tolerated, as go-multiaddr does; the canonical text has none.
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return invalid("empty address");
  text.remove_prefix(1);

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    // On the last part `slash` is npos, and substr limits the oversized count to the end of the
    // text.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  Bytes out;
  for (size_t i = 0; i < parts.size();) {
    const std::string_view name = parts[i++];
    // An empty part where a name is expected, as in "//", matches no table row and is reported as
    // an unknown protocol.
    const ProtocolInfo* p = protocolByName(name);
    if (p == nullptr) {
      // The name is echoed only when short: the input may be anything.
      return invalid(name.size() <= 32 ? "unknown protocol \"" + std::string(name) + "\""
                                       : "unknown protocol");
    }
    // Protocols without a value use up only their name, so the next part is read as a new protocol
    // name.
    if (p->size == 0) {
      appendComponent(out, *p, {});
      continue;
    }
    if (i == parts.size()) return invalid("missing " + std::string(p->name) + " value");
    auto value = valueFromText(*p, parts[i++]);
    if (!value) return fail(value.error());
    if (p->size == kVariable && value->empty()) {
      return invalid("empty " + std::string(p->name) + " value");
    }
    // Applies the same content check as the binary parser, so what is accepted here also passes
    // fromBytes.
    if (auto ok = checkValue(*p, *value); !ok) return fail(ok.error());
    appendComponent(out, *p, *value);
  }
  return Multiaddr(std::move(out));
}

Result<Multiaddr> Multiaddr::fromBytes(BytesView bytes) {
  if (bytes.empty()) return invalid("empty address");
  size_t offset = 0;
  while (offset < bytes.size()) {
    auto c = readComponent(bytes.subspan(offset));
    if (!c) return fail(c.error());
    offset += c->size;
  }
  return Multiaddr(Bytes(bytes.begin(), bytes.end()));
}

Multiaddr Multiaddr::fromComponents(const std::vector<Component>& components) {
  Bytes out;
  for (const auto& c : components) {
    const ProtocolInfo* p = protocolByCode(c.code);
    if (p == nullptr) {
      throw std::invalid_argument("multiaddr: unknown protocol code " + std::to_string(c.code));
    }
    // checkValue assumes a correct size, so fixed sizes and empty values are tested before it is
    // called.
    if (p->size != kVariable && c.value.size() != static_cast<size_t>(p->size)) {
      throw std::invalid_argument("multiaddr: wrong value size for " + std::string(p->name));
    }
    if (p->size == kVariable && c.value.empty()) {
      throw std::invalid_argument("multiaddr: empty value for " + std::string(p->name));
    }
    if (auto ok = checkValue(*p, c.value); !ok) throw std::invalid_argument(ok.error().message());
    appendComponent(out, *p, c.value);
  }
  return Multiaddr(std::move(out));
}

std::string Multiaddr::toString() const {
  std::string out;
  forEachComponent(bytes_, [&out](const RawComponent& c, size_t) {
    out.push_back('/');
    out += c.protocol->name;
    // Only protocols with a value get a second slash. /quic-v1 must not be followed by an empty
    // part.
    if (c.protocol->size != 0) {
      out.push_back('/');
      out += valueToText(*c.protocol, c.value);
    }
    return true;
  });
  return out;
}

std::vector<Multiaddr::Component> Multiaddr::components() const {
  std::vector<Component> out;
  forEachComponent(bytes_, [&out](const RawComponent& c, size_t) {
    out.push_back(toComponent(c));
    return true;
  });
  return out;
}

// Works for protocols without a value too, because valueOf then returns an empty string rather
// than nullopt.
bool Multiaddr::has(uint32_t code) const { return valueOf(code).has_value(); }

std::optional<std::string> Multiaddr::valueOf(uint32_t code) const {
  std::optional<std::string> found;
  forEachComponent(bytes_, [&](const RawComponent& c, size_t) {
    if (c.protocol->code != code) return true;
    found = valueToText(*c.protocol, c.value);
    return false;
  });
  return found;
}

std::optional<IpAddress> Multiaddr::firstIp() const {
  std::optional<IpAddress> found;
  forEachComponent(bytes_, [&found](const RawComponent& c, size_t) {
    // Returning true continues past the zone, so /ip6zone/eth0/ip6/fe80::1 yields fe80::1. Every
    // other component ends the walk, so an address starting with /dns gives nullopt.
    if (c.protocol->code == proto::kIp6zone) return true;
    if (c.protocol->code == proto::kIp4 || c.protocol->code == proto::kIp6) {
      IpAddress ip;
      ip.v6 = c.protocol->code == proto::kIp6;
      std::copy(c.value.begin(), c.value.end(), ip.bytes.begin());
      found = ip;
    }
    return false;
  });
  return found;
}

namespace {

// Offset of the trailing /p2p component, or nullopt when the last component is not p2p.
std::optional<size_t> trailingPeerIdOffset(const Bytes& bytes) {
  std::optional<size_t> last;
  bool lastIsP2p = false;
  forEachComponent(bytes, [&](const RawComponent& c, size_t offset) {
    // Components can only be delimited from the front, so the whole address is walked and this
    // flag ends up describing the last one. In /p2p/A/p2p-circuit `last` is set, but the flag is
    // false at the end and the result is nullopt.
    lastIsP2p = c.protocol->code == proto::kP2p;
    if (lastIsP2p) last = offset;
    return true;
  });
  return lastIsP2p ? last : std::nullopt;
}

}  // namespace

std::optional<PeerId> Multiaddr::peerId() const {
  const auto offset = trailingPeerIdOffset(bytes_);
  if (!offset) return std::nullopt;
  auto c = readComponent(BytesView(bytes_).subspan(*offset), false);
  if (!c) return std::nullopt;
  auto id = PeerId::fromBytes(c->value);
  if (!id) return std::nullopt;
  return std::move(*id);
}

Multiaddr Multiaddr::withoutPeerId() const {
  const auto offset = trailingPeerIdOffset(bytes_);
  if (!offset) return *this;
  return Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(*offset)));
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  Bytes out = bytes_;
  // Each component carries its own framing, so two valid byte strings joined are again valid. An
  // empty address on either side changes nothing.
  out.insert(out.end(), inner.bytes_.begin(), inner.bytes_.end());
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::withPeerId(const PeerId& id) const {
  if (!id.valid()) return *this;
  // Only an equal trailing ID is detected. If the address ends in a different one, that component
  // stays and the new one is added after it.
  if (const auto current = peerId(); current && *current == id) return *this;
  Bytes out = bytes_;
  appendComponent(out, *protocolByCode(proto::kP2p), id.bytes());
  return Multiaddr(std::move(out));
}

std::pair<Multiaddr, Multiaddr> Multiaddr::splitAtCircuit() const {
  std::optional<size_t> at;
  forEachComponent(bytes_, [&at](const RawComponent& c, size_t offset) {
    if (c.protocol->code != proto::kP2pCircuit) return true;
    at = offset;
    return false;
  });
  if (!at) return {*this, Multiaddr()};
  const auto split = bytes_.begin() + static_cast<std::ptrdiff_t>(*at);
  return {Multiaddr(Bytes(bytes_.begin(), split)), Multiaddr(Bytes(split, bytes_.end()))};
}

}  // namespace p2p
