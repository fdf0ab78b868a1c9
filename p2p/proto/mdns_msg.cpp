/*
 * Converts between raw packets and Message. parseMessage moves a Reader through the header, the
 * questions and the three record sections in wire order; its reads fail rather than pass the
 * packet's end, and the first failure ends the parse. encodeMessage goes the other way with a
 * Writer that appends to one buffer, and the size limit is settled at the end. Names are unescaped
 * and escaped in one place on each side, so the two must change together.
 */
#include "p2p/proto/mdns_msg.hpp"

#include <algorithm>

namespace p2p::mdns {

namespace {

constexpr size_t kHeaderSize = 12;
// The smallest question is the root name (one byte) plus type and class; the smallest
// record adds a TTL and a data length.
constexpr size_t kMinQuestionSize = 5;
constexpr size_t kMinRecordSize = 11;
// Top bit of the class field, split off when reading and merged back when writing: 0x8001 is class
// 1 with the QU or cache-flush flag set.
constexpr uint16_t kTopBit = 0x8000;

// For faults in received bytes (kProtocol); unwritable() is for faults in a message the caller
// built (kInvalidArgument).
tl::unexpected<Error> malformed(std::string what) {
  return fail(ErrorKind::kProtocol, "mdns: " + what);
}
tl::unexpected<Error> unwritable(std::string what) {
  return fail(ErrorKind::kInvalidArgument, "mdns: " + what);
}

// Appends one label to a presentation-form name, escaping '.' and '\'.
void appendLabel(std::string& name, BytesView label) {
  // A zero length octet ends a name, so no label passed in is empty and an empty `name` means this
  // is the first one.
  if (!name.empty()) name.push_back('.');
  for (uint8_t c : label) {
    // Label "a.b" followed by "local" gives "a\.b.local"; Writer::name turns that back into two
    // labels.
    if (c == '.' || c == '\\') name.push_back('\\');
    name.push_back(static_cast<char>(c));
  }
}

// Cursor over a packet it does not own, so the bytes must outlive it and the views it hands out.
// pos_ stays at or below the packet's size, otherwise left() would wrap around to a huge number.
class Reader {
 public:
  explicit Reader(BytesView packet) : p_(packet) {}

  // A reader over the same packet positioned at `offset`.
  Reader at(size_t offset) const {
    Reader r(p_);
    // Not checked here: the caller must pass an offset inside the packet or at its end.
    r.pos_ = offset;
    return r;
  }

  size_t pos() const { return pos_; }
  size_t left() const { return p_.size() - pos_; }

  Result<uint16_t> u16() {
    if (left() < 2) return malformed("packet ends inside a field");
    // Network byte order, high byte first: 0x14 0xe9 gives 5353.
    const uint16_t v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    auto hi = u16();
    if (!hi) return fail(hi.error());
    auto lo = u16();
    if (!lo) return fail(lo.error());
    return static_cast<uint32_t>(*hi) << 16 | *lo;
  }
  Result<BytesView> take(size_t n) {
    if (left() < n) return malformed("packet ends inside a field");
    BytesView v = p_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // Reads a possibly compressed name starting at the current position. Every pointer must
  // lead strictly before the start of the run of labels it ends, so each jump moves towards
  // the packet's start and no chain can loop.
  Result<std::string> name() {
    std::string out;
    // Counts the name as it would be uncompressed, so labels reached through pointers count in
    // full and escapes do not: "orvella-pylon.local" is 14 + 6 + 1 = 21.
    size_t wire = 1;  // the root label's length octet
    size_t at = pos_;
    size_t runStart = pos_;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (at >= p_.size()) return malformed("name runs past the packet");
      const uint8_t len = p_[at];
      if (len == 0) {
        ++at;
        break;
      }
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size()) return malformed("name runs past the packet");
        // The low 14 bits are an offset from the packet's start: 0xc0 0x0c leads to 12, the first
        // byte after the header.
        const size_t target = static_cast<size_t>(len & 0x3f) << 8 | p_[at + 1];
        if (target >= runStart) return malformed("compression pointer does not point back");
        if (++jumps > kMaxPointerJumps) return malformed("too many compression pointers");
        // The field after this name follows the first pointer, so only that one sets the reader's
        // position; later jumps happen elsewhere in the packet.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = runStart = target;
        continue;
      }
      // Only the prefix 00 is left after this, so len is at most 63 and needs no check against
      // kMaxLabelSize.
      if ((len & 0xc0) != 0) return malformed("unknown label type");
      if (at + 1 + len > p_.size()) return malformed("label runs past the packet");
      wire += 1 + len;
      if (wire > kMaxNameSize) return malformed("name longer than 255 bytes");
      appendLabel(out, p_.subspan(at + 1, len));
      at += 1 + len;
    }
    if (!jumped) pos_ = at;
    return out;
  }

 private:
  BytesView p_;
  size_t pos_ = 0;
};

// Reads the data of a record of type `rtype` that occupies the next `len` bytes.
Result<RecordData> readData(Reader& r, uint16_t rtype, size_t len) {
  // take() moves `r` past the whole data at once, so the next record is found by the stated length
  // whatever the decoding below does; names are read from this saved offset.
  const size_t start = r.pos();
  auto raw = r.take(len);
  if (!raw) return fail(raw.error());
  // A name inside the data may point anywhere earlier in the packet, so it is read by a
  // reader over the whole packet and must end exactly where the data ends.
  auto nameAt = [&](size_t offset) -> Result<std::string> {
    Reader sub = r.at(start + offset);
    auto name = sub.name();
    if (!name) return name;
    // After a compressed name pos() is just behind its first pointer, so the test holds for both
    // kinds. It refuses a PTR of length 10 whose name takes only 8 bytes.
    if (sub.pos() != start + len) return malformed("record data does not end with its name");
    return name;
  };
  switch (rtype) {
    case type::kA:
    case type::kAaaa: {
      const size_t want = rtype == type::kA ? 4 : 16;
      if (len != want) return malformed("address record of the wrong size");
      IpAddress ip;
      ip.v6 = rtype == type::kAaaa;
      std::copy(raw->begin(), raw->end(), ip.bytes.begin());
      return ip;
    }
    case type::kPtr: {
      auto target = nameAt(0);
      if (!target) return fail(target.error());
      return Ptr{std::move(*target)};
    }
    case type::kSrv: {
      // Three 16-bit fields plus at least the root name make 7 bytes; u16at relies on this, as it
      // checks nothing itself.
      if (len < 7) return malformed("SRV record too short");
      const BytesView d = *raw;
      auto u16at = [&](size_t i) { return static_cast<uint16_t>(d[i] << 8 | d[i + 1]); };
      auto target = nameAt(6);
      if (!target) return fail(target.error());
      return Srv{u16at(0), u16at(2), u16at(4), std::move(*target)};
    }
    case type::kTxt: {
      Txt txt;
      size_t at = 0;
      // Bytes 03 61 62 63 00 give "abc" and an empty string. Data of length 0 gives no strings at
      // all and is accepted.
      while (at < len) {
        const size_t n = (*raw)[at];
        if (at + 1 + n > len) return malformed("TXT string runs past its record");
        if (txt.strings.size() == kMaxTxtStrings) return malformed("too many TXT strings");
        txt.strings.emplace_back(reinterpret_cast<const char*>(raw->data() + at + 1), n);
        at += 1 + n;
      }
      return txt;
    }
    default:
      return Opaque{Bytes(raw->begin(), raw->end())};
  }
}

Result<Question> readQuestion(Reader& r) {
  Question q;
  auto name = r.name();
  if (!name) return fail(name.error());
  q.name = std::move(*name);
  auto t = r.u16();
  if (!t) return fail(t.error());
  auto c = r.u16();
  if (!c) return fail(c.error());
  q.type = *t;
  q.qclass = *c & ~kTopBit;
  q.unicastResponse = (*c & kTopBit) != 0;
  return q;
}

// Reads the fixed fields first because readData needs the type and the length. On success `r`
// stands at the next record.
Result<Record> readRecord(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return fail(name.error());
  rec.name = std::move(*name);
  auto t = r.u16();
  if (!t) return fail(t.error());
  auto c = r.u16();
  if (!c) return fail(c.error());
  auto ttl = r.u32();
  if (!ttl) return fail(ttl.error());
  auto len = r.u16();
  if (!len) return fail(len.error());
  rec.type = *t;
  rec.rclass = *c & ~kTopBit;
  rec.cacheFlush = (*c & kTopBit) != 0;
  rec.ttl = *ttl;
  auto data = readData(r, rec.type, *len);
  if (!data) return fail(data.error());
  rec.data = std::move(*data);
  return rec;
}

// Appends to `out` and never takes anything back, so after a failure `out` holds a partial entry
// and must be thrown away.
class Writer {
 public:
  Bytes out;

  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }

  // Writes a presentation-form name uncompressed.
  Status name(std::string_view text) {
    const size_t begin = out.size();
    std::string label;
    auto flush = [&]() -> Status {
      // A zero length octet would end the name early, so "a..b", ".a" and a trailing dot as in
      // "local." are all refused.
      if (label.empty()) return unwritable("empty label in name '" + std::string(text) + "'");
      if (label.size() > kMaxLabelSize) return unwritable("label longer than 63 bytes");
      out.push_back(static_cast<uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      label.clear();
      return {};
    };
    for (size_t i = 0; i < text.size(); ++i) {
      // The character after a backslash is taken literally, so an escaped dot does not split the
      // label. A lone backslash at the very end is kept as it is.
      if (text[i] == '\\' && i + 1 < text.size()) {
        label.push_back(text[++i]);
      } else if (text[i] == '.') {
        if (auto s = flush(); !s) return s;
      } else {
        label.push_back(text[i]);
      }
    }
    // An empty text is the root name and becomes the single zero byte below.
    if (!text.empty()) {
      if (auto s = flush(); !s) return s;
    }
    out.push_back(0);
    if (out.size() - begin > kMaxNameSize) return unwritable("name longer than 255 bytes");
    return {};
  }

  Status data(const Record& rec) {
    // The length is known only once the data is written, so two zero bytes hold its place. For an
    // A record at lenAt 30 the buffer ends at 36, and 36 - 30 - 2 = 4 is patched in.
    const size_t lenAt = out.size();
    u16(0);
    // The variant's alternative picks the write() overload, which then checks that rec.type agrees
    // with it.
    Status s = std::visit([&](const auto& d) { return write(rec.type, d); }, rec.data);
    if (!s) return s;
    const size_t len = out.size() - lenAt - 2;
    if (len > 0xffff) return unwritable("record data longer than 65535 bytes");
    out[lenAt] = static_cast<uint8_t>(len >> 8);
    out[lenAt + 1] = static_cast<uint8_t>(len);
    return {};
  }

 private:
  static Status mismatch(uint16_t rtype) {
    return unwritable("record data does not suit type " + std::to_string(rtype));
  }
  Status write(uint16_t rtype, const Opaque& d) {
    // Types with a decoded form must use it. A default Record is type PTR with Opaque data and is
    // refused here too.
    if (rtype == type::kA || rtype == type::kAaaa || rtype == type::kPtr || rtype == type::kSrv ||
        rtype == type::kTxt) {
      return mismatch(rtype);
    }
    out.insert(out.end(), d.data.begin(), d.data.end());
    return {};
  }
  Status write(uint16_t rtype, const Ptr& d) {
    if (rtype != type::kPtr) return mismatch(rtype);
    return name(d.target);
  }
  Status write(uint16_t rtype, const Srv& d) {
    if (rtype != type::kSrv) return mismatch(rtype);
    u16(d.priority);
    u16(d.weight);
    u16(d.port);
    return name(d.target);
  }
  Status write(uint16_t rtype, const Txt& d) {
    if (rtype != type::kTxt) return mismatch(rtype);
    if (d.strings.size() > kMaxTxtStrings) return unwritable("too many TXT strings");
    // Makes the data one byte long; it reads back as one empty string, not as an empty list.
    if (d.strings.empty()) out.push_back(0);
    for (const auto& s : d.strings) {
      if (s.size() > 255) return unwritable("TXT string longer than 255 bytes");
      out.push_back(static_cast<uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    return {};
  }
  Status write(uint16_t rtype, const IpAddress& d) {
    if (rtype != (d.v6 ? type::kAaaa : type::kA)) return mismatch(rtype);
    // An IPv4 address occupies the first four bytes of the array, as readData stores it.
    out.insert(out.end(), d.bytes.begin(), d.bytes.begin() + (d.v6 ? 16 : 4));
    return {};
  }
};

}  // namespace

// Only A to Z are folded; other bytes, UTF-8 included, must match exactly. Names of different
// length are unequal.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

Result<Message> parseMessage(BytesView packet) {
  if (packet.size() > kMaxPacketSize) return malformed("packet larger than 9000 bytes");
  if (packet.size() < kHeaderSize) return malformed("packet shorter than a header");
  Reader r(packet);
  Message m;
  uint16_t counts[4];
  // The six header fields take exactly the 12 bytes checked above, so these reads cannot fail and
  // are dereferenced directly.
  m.id = *r.u16();
  m.flags = *r.u16();
  for (auto& c : counts) c = *r.u16();
  // Checked before anything is reserved: every entry takes a minimum number of bytes.
  const size_t need =
      counts[0] * kMinQuestionSize + (size_t{counts[1]} + counts[2] + counts[3]) * kMinRecordSize;
  // One question and two records need 5 + 2 * 11 = 27 bytes after the header.
  if (need > r.left()) return malformed("counts larger than the packet");
  m.questions.reserve(counts[0]);
  for (int i = 0; i < counts[0]; ++i) {
    auto q = readQuestion(r);
    if (!q) return fail(q.error());
    m.questions.push_back(std::move(*q));
  }
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (int i = 0; i < counts[s + 1]; ++i) {
      auto rec = readRecord(r);
      if (!rec) return fail(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  // Bytes after the last record are ignored, as resolvers do.
  return m;
}

Result<Bytes> encodeMessage(const Message& m) {
  const std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  // The header counts are 16 bits wide; a larger number would be cut and disagree with the
  // entries.
  if (m.questions.size() > 0xffff) return unwritable("too many questions");
  for (const auto* s : sections) {
    if (s->size() > 0xffff) return unwritable("too many records");
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<uint16_t>(m.questions.size()));
  for (const auto* s : sections) w.u16(static_cast<uint16_t>(s->size()));
  for (const auto& q : m.questions) {
    if (auto s = w.name(q.name); !s) return fail(s.error());
    w.u16(q.type);
    w.u16(static_cast<uint16_t>((q.qclass & ~kTopBit) | (q.unicastResponse ? kTopBit : 0)));
    // Stops the buffer growing once it is over the limit. The counts already written are then
    // wrong, which does no harm because the check at the end refuses the packet.
    if (w.out.size() > kMaxPacketSize) break;
  }
  for (const auto* section : sections) {
    for (const auto& rec : *section) {
      // Leaves only this section; later sections stop here at their first record.
      if (w.out.size() > kMaxPacketSize) break;
      if (auto s = w.name(rec.name); !s) return fail(s.error());
      w.u16(rec.type);
      w.u16(static_cast<uint16_t>((rec.rclass & ~kTopBit) | (rec.cacheFlush ? kTopBit : 0)));
      w.u32(rec.ttl);
      if (auto s = w.data(rec); !s) return fail(s.error());
    }
  }
  if (w.out.size() > kMaxPacketSize) {
    return fail(ErrorKind::kResourceLimit, "mdns: message larger than 9000 bytes");
  }
  // `out` is a member, so without the move it would be copied.
  return std::move(w.out);
}

}  // namespace p2p::mdns
