// The SFTP version 3 server engine: runs one session over a byte stream and hands every file
// request to a set of handlers, which decide what the paths mean.
//
// The engine answers INIT with version 3 and the `limits@openssh.com` extension, resolves
// REALPATH lexically against "/", keeps the handles of open files and directories, pages
// directory listings and maps handler errors onto SFTP status codes. Requests are handled one
// after another in arrival order on the calling thread, so a READ, FSTAT or CLOSE that follows
// a WRITE on the same handle sees that write; replies are written by a second thread so file
// work and network writes overlap, with as many requests in flight as the client sends.
//
// Thread-safety: serveSftp() blocks its caller for the life of the session. Handler calls and
// the objects they return are used from the calling thread only, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/sftp/packet.hpp"
#include "core/share/file_source.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"

namespace core::sftp {

// One request as the handlers see it.
struct FileRequest {
  // "Get", "Put" (open), "List" (opendir), "Stat" (stat, lstat, fstat), "Readlink" (Filelist);
  // "Mkdir", "Rmdir", "Remove", "Rename", "Setstat" (setstat, fsetstat), "Symlink",
  // "PosixRename", "Link" (Filecmd).
  std::string method;
  // The path exactly as the client sent it (for fstat and fsetstat, the path the handle was
  // opened with). Handlers resolve it themselves.
  std::string filepath;
  // Rename, PosixRename, Link: the new path. Symlink: the link's target. (Symlink's
  // `filepath` is the link to create: the second path of the request, as OpenSSH and
  // paramiko send (target, link), the reverse of the draft's order.)
  std::string target;
  uint32_t flags = 0;  // Get and Put: the open flags (kOpen*)
  Attrs attrs;         // Put, Mkdir, Setstat: the attributes the client sent
};

// Positional reads of one open file.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to out.size() bytes at `offset`. A short count means the end of the file came
  // first; 0 is the end of data.
  virtual p2p::Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) = 0;
};

// Positional writes of one open file.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual p2p::Status WriteAt(p2p::BytesView data, int64_t offset) = 0;
  // Called on CLOSE; its failure is the CLOSE's status.
  virtual p2p::Status Close() { return {}; }
};

// An ordered list of entries read in pages.
class ListerAt {
 public:
  struct Page {
    size_t count = 0;  // entries copied into the buffer
    bool end = false;  // the copy reached the end of the list
  };
  virtual ~ListerAt() = default;
  // Copies entries from position `offset` on into `out`, as many as fit. An offset at or
  // past the end gives no entries and `end`.
  virtual p2p::Result<Page> ListAt(std::span<FileEntry> out, int64_t offset) = 0;
};

// The four callbacks a session calls. Errors of kind kNotFound reach the client as status 2
// (no such file), kPermissionDenied as 3, unsupported() as 8, kEndOfStream as 1 and
// anything else as 4 (failure) with the error's message.
class SftpHandlers {
 public:
  virtual ~SftpHandlers() = default;
  virtual p2p::Result<std::unique_ptr<ReaderAt>> Fileread(const FileRequest& r) = 0;
  virtual p2p::Result<std::unique_ptr<WriterAt>> Filewrite(const FileRequest& r) = 0;
  virtual p2p::Status Filecmd(const FileRequest& r) = 0;
  virtual p2p::Result<std::unique_ptr<ListerAt>> Filelist(const FileRequest& r) = 0;
};

// "operation unsupported": the error handlers return for requests they do not implement.
p2p::Error unsupported();
// The status an error reaches the client with.
StatusCode statusFor(const p2p::Error& e);

struct ServerOptions {
  static constexpr size_t kDefaultMaxHandles = 1024;
  static constexpr size_t kDefaultNamesPerReply = 100;
  static constexpr size_t kDefaultMaxQueuedBytes = 4u << 20;

  size_t maxHandles = kDefaultMaxHandles;          // open files and directories at once
  size_t namesPerReply = kDefaultNamesPerReply;    // entries per READDIR reply at most
  size_t maxQueuedBytes = kDefaultMaxQueuedBytes;  // encoded replies waiting to be written
};

// Serves one session: reads requests from `in` and writes replies to `out` until `in` ends
// (success, once every reply is written) or a read, a write or the framing fails (that
// error). Open handles are dropped when it returns.
p2p::Status serveSftp(p2p::Reader& in, p2p::Writer& out, SftpHandlers& handlers,
                      const ServerOptions& options = {});

// The `ls -l` line for an entry, as READDIR replies carry it; `now` decides between the
// time-of-day and the year form.
std::string longName(const FileEntry& e, int64_t now);
// The attributes of an entry: size, type and permissions, times.
Attrs attrsOf(const FileEntry& e);

}  // namespace core::sftp
