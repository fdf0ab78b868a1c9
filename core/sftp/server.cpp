#include "core/sftp/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/share/shared_folder.hpp"

namespace core::sftp {

using p2p::BytesView;
using p2p::Error;
using p2p::ErrorKind;

p2p::Error unsupported() {
  return Error(ErrorKind::kInvalidArgument, "operation unsupported",
               std::make_error_code(std::errc::operation_not_supported));
}

StatusCode statusFor(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    const std::error_code code = c->code();
    if (code == std::errc::operation_not_supported || code == std::errc::function_not_supported) {
      return StatusCode::kOpUnsupported;
    }
  }
  if (e.is(ErrorKind::kNotFound)) return StatusCode::kNoSuchFile;
  if (e.is(ErrorKind::kPermissionDenied)) return StatusCode::kPermissionDenied;
  if (e.is(ErrorKind::kEndOfStream)) return StatusCode::kEof;
  return StatusCode::kFailure;
}

namespace {

std::string_view statusText(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "Success";
    case StatusCode::kEof:
      return "End of file";
    case StatusCode::kNoSuchFile:
      return "No such file";
    case StatusCode::kPermissionDenied:
      return "Permission denied";
    case StatusCode::kFailure:
      return "Failure";
    case StatusCode::kBadMessage:
      return "Bad message";
    case StatusCode::kNoConnection:
      return "No connection";
    case StatusCode::kConnectionLost:
      return "Connection lost";
    case StatusCode::kOpUnsupported:
      return "Operation unsupported";
  }
  return "Failure";
}

void encodeError(Buffer& out, uint32_t id, const Error& e) {
  const StatusCode code = statusFor(e);
  encodeStatus(out, id, code,
               code == StatusCode::kFailure ? std::string_view(e.message()) : statusText(code));
}

void encodeOk(Buffer& out, uint32_t id) {
  encodeStatus(out, id, StatusCode::kOk, statusText(StatusCode::kOk));
}

// Hands encoded replies to a thread that writes them, so the next request's file work runs
// while the previous reply is on its way. Buffers come back to a pool for reuse. Replies
// waiting together go out in one write call (small ones copied together first).
class ReplyWriter {
 public:
  static constexpr size_t kPoolSize = 32;
  static constexpr size_t kCoalesceBelow = 16 * 1024;

  ReplyWriter(p2p::Writer& out, size_t maxQueuedBytes)
      : out_(out), maxQueued_(std::max<size_t>(maxQueuedBytes, 1)), thread_([this] { run(); }) {}

  ~ReplyWriter() { stop(); }

  std::unique_ptr<Buffer> take() {
    std::lock_guard lock(mu_);
    if (pool_.empty()) return std::make_unique<Buffer>();
    auto b = std::move(pool_.back());
    pool_.pop_back();
    b->clear();
    return b;
  }

  // Queues a reply, waiting while too many bytes are queued. Fails once a write failed.
  p2p::Status push(std::unique_ptr<Buffer> b) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queued_ < maxQueued_ || error_; });
    if (error_) return p2p::fail(*error_);
    queued_ += b->size();
    queue_.push_back(std::move(b));
    lock.unlock();
    ready_.notify_one();
    return {};
  }

  // Writes what is queued, stops the thread and reports the first write failure.
  p2p::Status finish() {
    stop();
    if (error_) return p2p::fail(*error_);
    return {};
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::vector<std::unique_ptr<Buffer>> work;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;  // stopping with nothing left
        while (!queue_.empty()) {
          work.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      size_t written = 0;
      p2p::Status st = writeAll(work, written);
      std::lock_guard lock(mu_);
      queued_ -= written;
      for (auto& b : work) {
        if (pool_.size() < kPoolSize) pool_.push_back(std::move(b));
      }
      work.clear();
      if (!st) {
        error_ = st.error();
        queued_ = 0;
        queue_.clear();  // nothing more will be written
      }
      // A producer waiting for room wakes up; after a failure push() refuses from now on,
      // and this thread waits for stop().
      space_.notify_all();
    }
  }

  p2p::Status writeAll(const std::vector<std::unique_ptr<Buffer>>& work, size_t& written) {
    // Small replies are copied together into batch_; large ones are written from their own
    // buffers. Views are taken once batch_ has stopped growing.
    pieces_.clear();
    batch_.clear();
    for (const auto& b : work) {
      written += b->size();
      if (b->size() < kCoalesceBelow && work.size() > 1) {
        if (pieces_.empty() || pieces_.back().own != nullptr) {
          pieces_.push_back({nullptr, batch_.size(), 0});
        }
        pieces_.back().size += b->size();
        batch_.append(b->view());
      } else {
        pieces_.push_back({b.get(), 0, b->size()});
      }
    }
    parts_.clear();
    for (const Piece& p : pieces_) {
      parts_.push_back(p.own != nullptr ? p.own->view() : batch_.view().subspan(p.offset, p.size));
    }
    // A p2p stream takes them all in one trip to its network thread.
    return out_.writeAllGather(parts_);
  }

  struct Piece {
    const Buffer* own;  // null: the range [offset, offset + size) of batch_
    size_t offset, size;
  };

  p2p::Writer& out_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable ready_;  // the writer thread waits for work
  std::condition_variable space_;  // the producer waits for room
  std::deque<std::unique_ptr<Buffer>> queue_;
  std::vector<std::unique_ptr<Buffer>> pool_;
  size_t queued_ = 0;
  bool stopping_ = false;
  std::optional<Error> error_;
  // Writer thread only.
  Buffer batch_;
  std::vector<Piece> pieces_;
  std::vector<p2p::BytesView> parts_;
  std::thread thread_;
};

struct Handle {
  bool dir = false;
  std::string path;
  std::unique_ptr<ReaderAt> reader;
  std::unique_ptr<WriterAt> writer;
  std::unique_ptr<ListerAt> lister;
  int64_t dirOffset = 0;
};

std::string realPath(std::string_view path) {
  std::string p = "/";
  p += path;
  return core::cleanPath(p);
}

class Session {
 public:
  Session(p2p::Reader& in, p2p::Writer& out, SftpHandlers& handlers, const ServerOptions& opts)
      : in_(in),
        handlers_(handlers),
        opts_(opts),
        replies_(out, opts.maxQueuedBytes),
        entries_(std::max<size_t>(opts.namesPerReply, 1)) {}

  p2p::Status run() {
    p2p::Status st = readLoop();
    handles_.clear();
    p2p::Status wst = replies_.finish();
    if (!st) return st;
    return wst;
  }

 private:
  // The input buffer holds two packets of the largest size, so the unread part of one can
  // always be moved to the front to make room for a whole next one. It is left
  // uninitialised: the pages a session never fills are never committed.
  static constexpr size_t kInputSize = 2 * (kMaxIncomingPacket + 4);

  p2p::Status readLoop() {
    std::unique_ptr<uint8_t[]> storage(new uint8_t[kInputSize]);
    const std::span<uint8_t> buf(storage.get(), kInputSize);
    size_t begin = 0;
    size_t end = 0;
    for (;;) {
      for (;;) {
        auto size = frameSize(buf.subspan(begin, end - begin));
        if (!size) return p2p::fail(size.error());
        if (*size == 0) break;
        if (auto st = packet(buf.subspan(begin + 4, *size - 4)); !st) return st;
        begin += *size;
      }
      if (begin == end) {
        begin = end = 0;
      } else if (buf.size() - end < kMaxIncomingPacket + 4) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      auto n = in_.readSome(buf.subspan(end));
      if (!n) return p2p::fail(n.error());
      if (*n == 0) return {};  // the client is done; a partial packet is dropped
      end += *n;
    }
  }

  p2p::Status packet(BytesView pkt) {
    auto out = replies_.take();
    auto req = decodeRequest(pkt);
    if (!req) {
      uint32_t id = 0;
      if (!initialized_ || !requestId(pkt, id)) return p2p::fail(req.error());
      encodeStatus(*out, id, StatusCode::kBadMessage, statusText(StatusCode::kBadMessage));
    } else if (req->type == PacketType::kInit) {
      if (initialized_) {
        return p2p::fail(ErrorKind::kProtocol, "sftp: INIT received twice");
      }
      initialized_ = true;
      encodeVersion(*out, kProtocolVersion, {{std::string(kLimitsExtension), "1"}});
    } else if (!initialized_) {
      return p2p::fail(ErrorKind::kProtocol, "sftp: request before INIT");
    } else {
      handle(*req, *out);
    }
    return replies_.push(std::move(out));
  }

  Handle* find(const std::string& handle) {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &it->second;
  }

  void invalidHandle(Buffer& out, uint32_t id) {
    encodeStatus(out, id, StatusCode::kFailure, "invalid handle");
  }

  std::optional<std::string> addHandle(Handle h) {
    if (handles_.size() >= opts_.maxHandles) return std::nullopt;
    std::string name = std::to_string(nextHandle_++);
    handles_.emplace(name, std::move(h));
    return name;
  }

  FileRequest fileRequest(std::string method, std::string path, std::string target = {}) {
    FileRequest r;
    r.method = std::move(method);
    r.filepath = std::move(path);
    r.target = std::move(target);
    return r;
  }

  void status(Buffer& out, uint32_t id, const p2p::Status& st) {
    if (st) {
      encodeOk(out, id);
    } else {
      encodeError(out, id, st.error());
    }
  }

  void handle(const Request& r, Buffer& out) {
    switch (r.type) {
      case PacketType::kOpen:
        return open(r, out);
      case PacketType::kClose:
        return close(r, out);
      case PacketType::kRead:
        return read(r, out);
      case PacketType::kWrite:
        return write(r, out);
      case PacketType::kStat:
      case PacketType::kLstat:
        return stat(r.id, r.path, out);
      case PacketType::kFstat: {
        Handle* h = find(r.handle);
        if (h == nullptr) return invalidHandle(out, r.id);
        return stat(r.id, h->path, out);
      }
      case PacketType::kSetstat: {
        FileRequest fr = fileRequest("Setstat", r.path);
        fr.attrs = r.attrs;
        return status(out, r.id, handlers_.Filecmd(fr));
      }
      case PacketType::kFsetstat: {
        Handle* h = find(r.handle);
        if (h == nullptr) return invalidHandle(out, r.id);
        FileRequest fr = fileRequest("Setstat", h->path);
        fr.attrs = r.attrs;
        return status(out, r.id, handlers_.Filecmd(fr));
      }
      case PacketType::kOpendir:
        return opendir(r, out);
      case PacketType::kReaddir:
        return readdir(r, out);
      case PacketType::kRemove:
        return status(out, r.id, handlers_.Filecmd(fileRequest("Remove", r.path)));
      case PacketType::kMkdir: {
        FileRequest fr = fileRequest("Mkdir", r.path);
        fr.attrs = r.attrs;
        return status(out, r.id, handlers_.Filecmd(fr));
      }
      case PacketType::kRmdir:
        return status(out, r.id, handlers_.Filecmd(fileRequest("Rmdir", r.path)));
      case PacketType::kRename:
        return status(out, r.id, handlers_.Filecmd(fileRequest("Rename", r.path, r.path2)));
      case PacketType::kSymlink:
        // OpenSSH and paramiko send (target, link), the reverse of the draft's order; the
        // link is what gets created, so it is the request path.
        return status(out, r.id, handlers_.Filecmd(fileRequest("Symlink", r.path2, r.path)));
      case PacketType::kRealpath: {
        const std::string p = realPath(r.path);
        NameReply reply(out, r.id);
        reply.add(p, p, Attrs{});
        return reply.end();
      }
      case PacketType::kReadlink:
        return readlink(r, out);
      case PacketType::kExtended:
        return extended(r, out);
      default:
        encodeStatus(out, r.id, StatusCode::kOpUnsupported, statusText(StatusCode::kOpUnsupported));
    }
  }

  void open(const Request& r, Buffer& out) {
    if (handles_.size() >= opts_.maxHandles) {
      encodeStatus(out, r.id, StatusCode::kFailure, "too many open handles");
      return;
    }
    constexpr uint32_t kWriting = kOpenWrite | kOpenAppend | kOpenCreate | kOpenTruncate;
    Handle h;
    h.path = r.path;
    if (r.pflags & kWriting) {
      FileRequest fr = fileRequest("Put", r.path);
      fr.flags = r.pflags;
      fr.attrs = r.attrs;
      auto w = handlers_.Filewrite(fr);
      if (!w) return encodeError(out, r.id, w.error());
      h.writer = std::move(*w);
    } else {
      FileRequest fr = fileRequest("Get", r.path);
      fr.flags = r.pflags;
      auto rd = handlers_.Fileread(fr);
      if (!rd) return encodeError(out, r.id, rd.error());
      h.reader = std::move(*rd);
    }
    encodeHandle(out, r.id, *addHandle(std::move(h)));
  }

  void close(const Request& r, Buffer& out) {
    auto it = handles_.find(r.handle);
    if (it == handles_.end()) return invalidHandle(out, r.id);
    p2p::Status st;
    if (it->second.writer) st = it->second.writer->Close();
    handles_.erase(it);
    status(out, r.id, st);
  }

  void read(const Request& r, Buffer& out) {
    Handle* h = find(r.handle);
    if (h == nullptr || h->dir) return invalidHandle(out, r.id);
    ReaderAt* reader = h->reader.get();
    if (reader == nullptr) reader = dynamic_cast<ReaderAt*>(h->writer.get());
    if (reader == nullptr) {
      encodeStatus(out, r.id, StatusCode::kFailure, "handle not open for reading");
      return;
    }
    if (r.offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      encodeStatus(out, r.id, StatusCode::kEof, statusText(StatusCode::kEof));
      return;
    }
    const size_t want = std::min<size_t>(r.length, kMaxReadLength);
    const size_t start = out.size();
    DataReply reply(out, r.id, want);
    if (want == 0) return reply.end(0);
    auto n = reader->ReadAt(std::span<uint8_t>(reply.data(), want), static_cast<int64_t>(r.offset));
    if (n && *n > 0) return reply.end(std::min(*n, want));
    out.truncate(start);
    if (!n) return encodeError(out, r.id, n.error());
    encodeStatus(out, r.id, StatusCode::kEof, statusText(StatusCode::kEof));
  }

  void write(const Request& r, Buffer& out) {
    Handle* h = find(r.handle);
    if (h == nullptr || h->dir) return invalidHandle(out, r.id);
    if (!h->writer) {
      encodeStatus(out, r.id, StatusCode::kFailure, "handle not open for writing");
      return;
    }
    if (r.offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - r.data.size())) {
      encodeStatus(out, r.id, StatusCode::kFailure, "offset out of range");
      return;
    }
    status(out, r.id, h->writer->WriteAt(r.data, static_cast<int64_t>(r.offset)));
  }

  void stat(uint32_t id, const std::string& path, Buffer& out) {
    auto lister = handlers_.Filelist(fileRequest("Stat", path));
    if (!lister) return encodeError(out, id, lister.error());
    auto page = (*lister)->ListAt(std::span<FileEntry>(entries_).first(1), 0);
    if (!page) return encodeError(out, id, page.error());
    if (page->count == 0) {
      encodeStatus(out, id, StatusCode::kNoSuchFile, statusText(StatusCode::kNoSuchFile));
      return;
    }
    encodeAttrsReply(out, id, attrsOf(entries_[0]));
  }

  void readlink(const Request& r, Buffer& out) {
    auto lister = handlers_.Filelist(fileRequest("Readlink", r.path));
    if (!lister) return encodeError(out, r.id, lister.error());
    auto page = (*lister)->ListAt(std::span<FileEntry>(entries_).first(1), 0);
    if (!page) return encodeError(out, r.id, page.error());
    if (page->count == 0) {
      encodeStatus(out, r.id, StatusCode::kNoSuchFile, statusText(StatusCode::kNoSuchFile));
      return;
    }
    NameReply reply(out, r.id);
    reply.add(entries_[0].name, entries_[0].name, Attrs{});
    reply.end();
  }

  void opendir(const Request& r, Buffer& out) {
    if (handles_.size() >= opts_.maxHandles) {
      encodeStatus(out, r.id, StatusCode::kFailure, "too many open handles");
      return;
    }
    auto lister = handlers_.Filelist(fileRequest("List", r.path));
    if (!lister) return encodeError(out, r.id, lister.error());
    Handle h;
    h.dir = true;
    h.path = r.path;
    h.lister = std::move(*lister);
    encodeHandle(out, r.id, *addHandle(std::move(h)));
  }

  void readdir(const Request& r, Buffer& out) {
    Handle* h = find(r.handle);
    if (h == nullptr || !h->dir) return invalidHandle(out, r.id);
    auto page = h->lister->ListAt(entries_, h->dirOffset);
    if (!page) return encodeError(out, r.id, page.error());
    const size_t count = std::min(page->count, entries_.size());
    if (count == 0) {
      // Also a lister that returns nothing without reporting the end: the client would
      // otherwise ask forever.
      encodeStatus(out, r.id, StatusCode::kEof, statusText(StatusCode::kEof));
      return;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    NameReply reply(out, r.id);
    size_t used = 0;
    for (; used < count; ++used) {
      const FileEntry& e = entries_[used];
      const std::string ln = longName(e, now);
      const Attrs a = attrsOf(e);
      const size_t size = NameReply::entrySize(e.name, ln, a);
      if (reply.packetSize() + size > kMaxReplyPacket) {
        if (reply.count() > 0) break;
        continue;  // an entry that could never fit a reply is left out
      }
      reply.add(e.name, ln, a);
    }
    reply.end();
    h->dirOffset += static_cast<int64_t>(used);
  }

  void extended(const Request& r, Buffer& out) {
    if (r.extension == kLimitsExtension) {
      const size_t start = beginPacket(out, PacketType::kExtendedReply);
      out.putU32(r.id);
      out.putU64(kMaxReplyPacket);
      out.putU64(kMaxReadLength);
      out.putU64(kMaxWriteLength);
      out.putU64(opts_.maxHandles);
      return endPacket(out, start);
    }
    if (r.extension == kPosixRenameExtension) {
      return status(out, r.id, handlers_.Filecmd(fileRequest("PosixRename", r.path, r.path2)));
    }
    if (r.extension == kHardlinkExtension) {
      return status(out, r.id, handlers_.Filecmd(fileRequest("Link", r.path, r.path2)));
    }
    encodeStatus(out, r.id, StatusCode::kOpUnsupported, statusText(StatusCode::kOpUnsupported));
  }

  p2p::Reader& in_;
  SftpHandlers& handlers_;
  const ServerOptions opts_;
  ReplyWriter replies_;
  std::vector<FileEntry> entries_;  // reused page buffer for listings
  std::unordered_map<std::string, Handle> handles_;
  uint64_t nextHandle_ = 1;
  bool initialized_ = false;
};

}  // namespace

p2p::Status serveSftp(p2p::Reader& in, p2p::Writer& out, SftpHandlers& handlers,
                      const ServerOptions& options) {
  Session session(in, out, handlers, options);
  return session.run();
}

std::string longName(const FileEntry& e, int64_t now) {
  const std::time_t t = static_cast<std::time_t>(e.modUnix);
  std::tm tm{};
  localtime_r(&t, &tm);
  // ls prints the time of day for times within about six months, the year otherwise.
  constexpr int64_t kHalfYear = 182 * 24 * 3600;
  const bool recent = e.modUnix > now - kHalfYear && e.modUnix < now + kHalfYear;
  char date[32];
  if (std::strftime(date, sizeof date, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm) == 0) {
    date[0] = '\0';
  }
  char head[128];
  std::snprintf(head, sizeof head, "%s %3u %-8s %-8s %8lld %s ",
                e.isDir ? "drwxr-xr-x" : "-rw-r--r--", 1u, "owner", "group",
                static_cast<long long>(std::max<int64_t>(e.size, 0)), date);
  return head + e.name;
}

Attrs attrsOf(const FileEntry& e) {
  Attrs a;
  a.flags = kAttrSize | kAttrPermissions | kAttrAcModTime;
  a.size = static_cast<uint64_t>(std::max<int64_t>(e.size, 0));
  a.permissions = e.isDir ? 040755 : 0100644;
  const int64_t t = std::clamp<int64_t>(e.modUnix, 0, std::numeric_limits<uint32_t>::max());
  a.atime = a.mtime = static_cast<uint32_t>(t);
  return a;
}

}  // namespace core::sftp
