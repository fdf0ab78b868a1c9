#include "core/sftp/packet.hpp"

#include <algorithm>
#include <cstring>

namespace core::sftp {

using p2p::BytesView;

bool Request::operator==(const Request& o) const {
  return type == o.type && id == o.id && version == o.version && path == o.path &&
         path2 == o.path2 && handle == o.handle && pflags == o.pflags && attrs == o.attrs &&
         offset == o.offset && length == o.length &&
         std::equal(data.begin(), data.end(), o.data.begin(), o.data.end()) &&
         extension == o.extension;
}

// --- Buffer ------------------------------------------------------------------

uint8_t* Buffer::tail(size_t n) {
  if (data_.size() - len_ < n) {
    // Grow geometrically so a buffer reused for big replies settles at its largest size.
    data_.resize(std::max(len_ + n, data_.size() * 2));
  }
  return data_.data() + len_;
}

void Buffer::append(BytesView b) {
  if (b.empty()) return;
  std::memcpy(tail(b.size()), b.data(), b.size());
  len_ += b.size();
}

void Buffer::putU8(uint8_t v) {
  *tail(1) = v;
  len_ += 1;
}

void Buffer::putU32(uint32_t v) {
  uint8_t* p = tail(4);
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  len_ += 4;
}

void Buffer::putU64(uint64_t v) {
  putU32(static_cast<uint32_t>(v >> 32));
  putU32(static_cast<uint32_t>(v));
}

void Buffer::putString(BytesView s) {
  putU32(static_cast<uint32_t>(s.size()));
  append(s);
}

void Buffer::putAttrs(const Attrs& a) {
  putU32(a.flags);
  if (a.flags & kAttrSize) putU64(a.size);
  if (a.flags & kAttrUidGid) {
    putU32(a.uid);
    putU32(a.gid);
  }
  if (a.flags & kAttrPermissions) putU32(a.permissions);
  if (a.flags & kAttrAcModTime) {
    putU32(a.atime);
    putU32(a.mtime);
  }
  if (a.flags & kAttrExtended) {
    putU32(static_cast<uint32_t>(a.extended.size()));
    for (const auto& [type, data] : a.extended) {
      putString(type);
      putString(data);
    }
  }
}

void Buffer::patchU32(size_t at, uint32_t v) {
  uint8_t* p = data_.data() + at;
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

size_t attrsSize(const Attrs& a) {
  size_t n = 4;
  if (a.flags & kAttrSize) n += 8;
  if (a.flags & kAttrUidGid) n += 8;
  if (a.flags & kAttrPermissions) n += 4;
  if (a.flags & kAttrAcModTime) n += 8;
  if (a.flags & kAttrExtended) {
    n += 4;
    for (const auto& [type, data] : a.extended) n += 8 + type.size() + data.size();
  }
  return n;
}

// --- Parser ------------------------------------------------------------------

bool Parser::need(size_t n) {
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return false;
  }
  return true;
}

bool Parser::u8(uint8_t& v) {
  if (!need(1)) return false;
  v = data_[pos_++];
  return true;
}

bool Parser::u32(uint32_t& v) {
  if (!need(4)) return false;
  const uint8_t* p = data_.data() + pos_;
  v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  pos_ += 4;
  return true;
}

bool Parser::u64(uint64_t& v) {
  uint32_t hi = 0;
  uint32_t lo = 0;
  if (!u32(hi) || !u32(lo)) return false;
  v = (uint64_t{hi} << 32) | lo;
  return true;
}

bool Parser::bytes(BytesView& v) {
  uint32_t n = 0;
  if (!u32(n) || !need(n)) return false;
  v = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Parser::string(std::string& v) {
  BytesView b;
  if (!bytes(b)) return false;
  v.assign(b.begin(), b.end());
  return true;
}

bool Parser::attrs(Attrs& a) {
  a = Attrs{};
  if (!u32(a.flags)) return false;
  if ((a.flags & kAttrSize) && !u64(a.size)) return false;
  if ((a.flags & kAttrUidGid) && !(u32(a.uid) && u32(a.gid))) return false;
  if ((a.flags & kAttrPermissions) && !u32(a.permissions)) return false;
  if ((a.flags & kAttrAcModTime) && !(u32(a.atime) && u32(a.mtime))) return false;
  if (a.flags & kAttrExtended) {
    uint32_t count = 0;
    if (!u32(count)) return false;
    // Each pair takes at least its two length fields; a count the packet cannot hold is
    // refused before anything is reserved for it.
    if (count > remaining() / 8) {
      ok_ = false;
      return false;
    }
    a.extended.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      std::string type;
      std::string data;
      if (!string(type) || !string(data)) return false;
      a.extended.emplace_back(std::move(type), std::move(data));
    }
  }
  return true;
}

// --- requests ----------------------------------------------------------------

p2p::Result<size_t> frameSize(BytesView buf, size_t maxLength) {
  if (buf.size() < 4) return 0;
  const size_t len =
      (size_t{buf[0]} << 24) | (size_t{buf[1]} << 16) | (size_t{buf[2]} << 8) | size_t{buf[3]};
  if (len == 0) return p2p::fail(p2p::ErrorKind::kProtocol, "sftp: empty packet");
  if (len > maxLength) {
    return p2p::fail(p2p::ErrorKind::kProtocol, "sftp: packet of " + std::to_string(len) +
                                                    " bytes exceeds the limit of " +
                                                    std::to_string(maxLength));
  }
  if (buf.size() < 4 + len) return 0;
  return 4 + len;
}

bool requestId(BytesView packet, uint32_t& id) {
  Parser p(packet);
  uint8_t type = 0;
  return p.u8(type) && type != static_cast<uint8_t>(PacketType::kInit) && p.u32(id);
}

namespace {

p2p::Error badMessage(PacketType type) {
  return p2p::Error(p2p::ErrorKind::kProtocol,
                    "sftp: malformed packet of type " + std::to_string(static_cast<int>(type)));
}

// Decodes the fields after the id. Trailing bytes are tolerated, as the draft asks nothing
// else of a server and some clients pad.
bool decodeBody(Parser& p, Request& r) {
  switch (r.type) {
    case PacketType::kOpen:
      return p.string(r.path) && p.u32(r.pflags) && p.attrs(r.attrs);
    case PacketType::kClose:
    case PacketType::kFstat:
    case PacketType::kReaddir:
      return p.string(r.handle);
    case PacketType::kRead:
      return p.string(r.handle) && p.u64(r.offset) && p.u32(r.length);
    case PacketType::kWrite:
      return p.string(r.handle) && p.u64(r.offset) && p.bytes(r.data);
    case PacketType::kLstat:
    case PacketType::kStat:
    case PacketType::kOpendir:
    case PacketType::kRemove:
    case PacketType::kRmdir:
    case PacketType::kRealpath:
    case PacketType::kReadlink:
      return p.string(r.path);
    case PacketType::kSetstat:
    case PacketType::kMkdir:
      return p.string(r.path) && p.attrs(r.attrs);
    case PacketType::kFsetstat:
      return p.string(r.handle) && p.attrs(r.attrs);
    case PacketType::kRename:
    case PacketType::kSymlink:
      return p.string(r.path) && p.string(r.path2);
    case PacketType::kExtended:
      if (!p.string(r.extension)) return false;
      if (r.extension == kPosixRenameExtension || r.extension == kHardlinkExtension) {
        return p.string(r.path) && p.string(r.path2);
      }
      r.data = p.rest();
      return true;
    default:
      return true;  // not a request this server knows; the id is enough to answer it
  }
}

}  // namespace

p2p::Result<Request> decodeRequest(BytesView packet) {
  Parser p(packet);
  uint8_t type = 0;
  if (!p.u8(type)) return p2p::fail(p2p::ErrorKind::kProtocol, "sftp: empty packet");
  Request r;
  r.type = static_cast<PacketType>(type);
  if (r.type == PacketType::kInit) {
    // The client's extension pairs follow; version 3 defines none a server must read.
    if (!p.u32(r.version)) return p2p::fail(badMessage(r.type));
    return r;
  }
  if (!p.u32(r.id) || !decodeBody(p, r)) return p2p::fail(badMessage(r.type));
  return r;
}

void encodeRequest(Buffer& out, const Request& r) {
  const size_t start = beginPacket(out, r.type);
  if (r.type == PacketType::kInit) {
    out.putU32(r.version);
    endPacket(out, start);
    return;
  }
  out.putU32(r.id);
  switch (r.type) {
    case PacketType::kOpen:
      out.putString(r.path);
      out.putU32(r.pflags);
      out.putAttrs(r.attrs);
      break;
    case PacketType::kClose:
    case PacketType::kFstat:
    case PacketType::kReaddir:
      out.putString(r.handle);
      break;
    case PacketType::kRead:
      out.putString(r.handle);
      out.putU64(r.offset);
      out.putU32(r.length);
      break;
    case PacketType::kWrite:
      out.putString(r.handle);
      out.putU64(r.offset);
      out.putString(r.data);
      break;
    case PacketType::kLstat:
    case PacketType::kStat:
    case PacketType::kOpendir:
    case PacketType::kRemove:
    case PacketType::kRmdir:
    case PacketType::kRealpath:
    case PacketType::kReadlink:
      out.putString(r.path);
      break;
    case PacketType::kSetstat:
    case PacketType::kMkdir:
      out.putString(r.path);
      out.putAttrs(r.attrs);
      break;
    case PacketType::kFsetstat:
      out.putString(r.handle);
      out.putAttrs(r.attrs);
      break;
    case PacketType::kRename:
    case PacketType::kSymlink:
      out.putString(r.path);
      out.putString(r.path2);
      break;
    case PacketType::kExtended:
      out.putString(r.extension);
      if (r.extension == kPosixRenameExtension || r.extension == kHardlinkExtension) {
        out.putString(r.path);
        out.putString(r.path2);
      } else {
        out.append(r.data);
      }
      break;
    default:
      break;
  }
  endPacket(out, start);
}

// --- replies -----------------------------------------------------------------

size_t beginPacket(Buffer& out, PacketType type) {
  const size_t start = out.size();
  out.putU32(0);
  out.putU8(static_cast<uint8_t>(type));
  return start;
}

void endPacket(Buffer& out, size_t start) {
  out.patchU32(start, static_cast<uint32_t>(out.size() - start - 4));
}

void encodeVersion(Buffer& out, uint32_t version,
                   const std::vector<std::pair<std::string, std::string>>& extensions) {
  const size_t start = beginPacket(out, PacketType::kVersion);
  out.putU32(version);
  for (const auto& [name, data] : extensions) {
    out.putString(name);
    out.putString(data);
  }
  endPacket(out, start);
}

void encodeStatus(Buffer& out, uint32_t id, StatusCode code, std::string_view message) {
  const size_t start = beginPacket(out, PacketType::kStatus);
  out.putU32(id);
  out.putU32(static_cast<uint32_t>(code));
  // A failure text comes from the file system and may be long; the reply stays small.
  out.putString(message.substr(0, 1024));
  out.putString(std::string_view("en"));
  endPacket(out, start);
}

void encodeHandle(Buffer& out, uint32_t id, std::string_view handle) {
  const size_t start = beginPacket(out, PacketType::kHandle);
  out.putU32(id);
  out.putString(handle);
  endPacket(out, start);
}

void encodeData(Buffer& out, uint32_t id, BytesView data) {
  DataReply reply(out, id, data.size());
  if (!data.empty()) std::memcpy(reply.data(), data.data(), data.size());
  reply.end(data.size());
}

void encodeAttrsReply(Buffer& out, uint32_t id, const Attrs& attrs) {
  const size_t start = beginPacket(out, PacketType::kAttrs);
  out.putU32(id);
  out.putAttrs(attrs);
  endPacket(out, start);
}

DataReply::DataReply(Buffer& out, uint32_t id, size_t maxLen)
    : out_(out), start_(beginPacket(out, PacketType::kData)) {
  out_.putU32(id);
  out_.putU32(0);
  data_ = out_.tail(maxLen);
}

void DataReply::end(size_t n) {
  out_.commit(n);
  out_.patchU32(start_ + 9, static_cast<uint32_t>(n));
  endPacket(out_, start_);
}

NameReply::NameReply(Buffer& out, uint32_t id)
    : out_(out), start_(beginPacket(out, PacketType::kName)) {
  out_.putU32(id);
  countAt_ = out_.size();
  out_.putU32(0);
}

void NameReply::add(std::string_view name, std::string_view longname, const Attrs& attrs) {
  out_.putString(name);
  out_.putString(longname);
  out_.putAttrs(attrs);
  ++count_;
}

size_t NameReply::entrySize(std::string_view name, std::string_view longname, const Attrs& attrs) {
  return 8 + name.size() + longname.size() + attrsSize(attrs);
}

size_t NameReply::packetSize() const { return out_.size() - start_ - 4; }

void NameReply::end() {
  out_.patchU32(countAt_, count_);
  endPacket(out_, start_);
}

}  // namespace core::sftp
