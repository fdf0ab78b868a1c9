// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02) and the OpenSSH extension
// requests the server understands: packet framing, the attribute block, decoding of client
// requests and encoding of server replies.
//
// Plain functions and value types without I/O; distinct objects may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace core::sftp {

enum class PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum class StatusCode : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

inline constexpr uint32_t kProtocolVersion = 3;

// Attribute flags.
inline constexpr uint32_t kAttrSize = 0x1;
inline constexpr uint32_t kAttrUidGid = 0x2;
inline constexpr uint32_t kAttrPermissions = 0x4;
inline constexpr uint32_t kAttrAcModTime = 0x8;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Open flags ("pflags").
inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWrite = 0x2;
inline constexpr uint32_t kOpenAppend = 0x4;
inline constexpr uint32_t kOpenCreate = 0x8;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// Extension names (OpenSSH PROTOCOL file).
inline constexpr std::string_view kLimitsExtension = "limits@openssh.com";
inline constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";
inline constexpr std::string_view kHardlinkExtension = "hardlink@openssh.com";

// Largest incoming packet (the length field, excluding itself). Clients that ignore the
// advertised limits still fit a 1 MiB write; anything larger ends the session before a
// single byte of it is buffered.
inline constexpr size_t kMaxIncomingPacket = (1u << 20) + 4096;
// Largest reply (the length field). OpenSSH's client drops the session on anything above
// 256 KiB, so every reply stays within it.
inline constexpr size_t kMaxReplyPacket = 256 * 1024;
// Largest data in one READ reply and the write size the server advertises: the reply cap
// less room for the header.
inline constexpr size_t kMaxReadLength = kMaxReplyPacket - 1024;
inline constexpr size_t kMaxWriteLength = kMaxReplyPacket - 1024;

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  std::vector<std::pair<std::string, std::string>> extended;

  bool operator==(const Attrs&) const = default;
};

// One client request. Which fields are set depends on the type; unused ones keep their
// defaults. `data` points into the decoded packet and is valid only as long as it is.
struct Request {
  PacketType type = PacketType::kInit;
  uint32_t id = 0;       // every request but INIT
  uint32_t version = 0;  // INIT
  // OPEN, REMOVE, MKDIR, RMDIR, OPENDIR, STAT, LSTAT, SETSTAT, READLINK, REALPATH: the path;
  // RENAME and the rename/link extensions: the old path; SYMLINK: the first path as sent.
  std::string path;
  // RENAME and the rename/link extensions: the new path; SYMLINK: the second path as sent.
  std::string path2;
  std::string handle;     // CLOSE, READ, WRITE, FSTAT, FSETSTAT, READDIR
  uint32_t pflags = 0;    // OPEN
  Attrs attrs;            // OPEN, MKDIR, SETSTAT, FSETSTAT
  uint64_t offset = 0;    // READ, WRITE
  uint32_t length = 0;    // READ
  p2p::BytesView data;    // WRITE: the bytes; EXTENDED: the rest of the request
  std::string extension;  // EXTENDED: the request name

  // Compares every field, `data` by content.
  bool operator==(const Request& o) const;
};

// A growable output buffer that keeps its memory across uses: clear() forgets the contents
// only, so a reused buffer costs neither an allocation nor zero-filling.
class Buffer {
 public:
  void clear() { len_ = 0; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t capacity() const { return data_.size(); }
  p2p::BytesView view() const { return {data_.data(), len_}; }

  // Room for `n` more bytes at the end; they count once commit(n) is called.
  uint8_t* tail(size_t n);
  void commit(size_t n) { len_ += n; }
  void truncate(size_t len) { len_ = len; }

  void append(p2p::BytesView b);
  void putU8(uint8_t v);
  void putU32(uint32_t v);
  void putU64(uint64_t v);
  void putString(p2p::BytesView s);
  void putString(std::string_view s) { putString(p2p::asBytes(s)); }
  void putAttrs(const Attrs& a);
  void patchU32(size_t at, uint32_t v);

 private:
  p2p::Bytes data_;
  size_t len_ = 0;
};

// Reads the big-endian fields of one packet. A read past the end fails and leaves the
// parser failed; every later read fails too.
class Parser {
 public:
  explicit Parser(p2p::BytesView data) : data_(data) {}

  bool u8(uint8_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  bool bytes(p2p::BytesView& v);  // a length-prefixed string, as a view
  bool string(std::string& v);
  bool attrs(Attrs& a);

  bool ok() const { return ok_; }
  size_t remaining() const { return data_.size() - pos_; }
  p2p::BytesView rest() const { return data_.subspan(pos_); }

 private:
  bool need(size_t n);

  p2p::BytesView data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The size of the packet at the front of `buf` including its 4-byte length field, or 0
// while more bytes are needed. A zero length or one above `maxLength` is a kProtocol error.
p2p::Result<size_t> frameSize(p2p::BytesView buf, size_t maxLength = kMaxIncomingPacket);

// Decodes one packet without its length field (type byte first). Unknown packet types decode
// to their type and id only. Malformed packets are kProtocol errors; requestId() still finds
// the id of most of them for the error reply.
p2p::Result<Request> decodeRequest(p2p::BytesView packet);
// The request id of a packet without its length field, when it has one.
bool requestId(p2p::BytesView packet, uint32_t& id);
// The inverse of decodeRequest, with the length field (clients in tests, the fuzz target).
void encodeRequest(Buffer& out, const Request& r);

// Reply encoders append one complete packet each.
size_t beginPacket(Buffer& out, PacketType type);  // returns the packet's start
void endPacket(Buffer& out, size_t start);         // fills in the length field

void encodeVersion(Buffer& out, uint32_t version,
                   const std::vector<std::pair<std::string, std::string>>& extensions);
void encodeStatus(Buffer& out, uint32_t id, StatusCode code, std::string_view message);
void encodeHandle(Buffer& out, uint32_t id, std::string_view handle);
void encodeData(Buffer& out, uint32_t id, p2p::BytesView data);
void encodeAttrsReply(Buffer& out, uint32_t id, const Attrs& attrs);

// A DATA reply filled in place: begin reserves room for `maxLen` bytes and returns where
// they go; end(n) keeps the first n of them and completes the packet.
class DataReply {
 public:
  DataReply(Buffer& out, uint32_t id, size_t maxLen);
  uint8_t* data() { return data_; }
  void end(size_t n);

 private:
  Buffer& out_;
  size_t start_;
  uint8_t* data_;
};

// A NAME reply built entry by entry.
class NameReply {
 public:
  NameReply(Buffer& out, uint32_t id);
  void add(std::string_view name, std::string_view longname, const Attrs& attrs);
  // Encoded size of an entry, to keep a reply within kMaxReplyPacket.
  static size_t entrySize(std::string_view name, std::string_view longname, const Attrs& attrs);
  size_t packetSize() const;  // the length field the reply would have now
  uint32_t count() const { return count_; }
  void end();

 private:
  Buffer& out_;
  size_t start_;
  size_t countAt_;
  uint32_t count_ = 0;
};

// The length the attribute block takes on the wire.
size_t attrsSize(const Attrs& a);

}  // namespace core::sftp
