// The file-system interface the WebDAV request machinery works on. Paths are URL paths,
// already percent-decoded ("/" is the top of the served tree).
//
// Thread-safety: set by the implementation; the machinery calls one connection's file
// system from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/share/file_source.hpp"
#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace core::webdav {

// One entry as the machinery sees it: name, size, directory flag, modification time.
using entryInfo = FileEntry;

// Open flags, as for open(2).
inline constexpr int kOpenRead = 0;
inline constexpr int kOpenWrite = 1 << 0;
inline constexpr int kOpenCreate = 1 << 1;
inline constexpr int kOpenTruncate = 1 << 2;

struct ReadResult {
  size_t count = 0;
  bool eof = false;  // fewer bytes than asked for came back
};

enum class Whence { kStart, kCurrent, kEnd };

class DavOpenFile {
 public:
  virtual ~DavOpenFile() = default;
  virtual p2p::Result<ReadResult> Read(std::span<uint8_t> buf) = 0;
  virtual p2p::Result<size_t> Write(p2p::BytesView data) = 0;
  virtual int64_t Seek(int64_t offset, Whence whence) = 0;
  // Every entry of the directory; `count` is accepted for the interface's sake only.
  virtual p2p::Result<std::vector<entryInfo>> Readdir(int count) = 0;
  virtual p2p::Result<entryInfo> Stat() = 0;
  virtual p2p::Status Close() = 0;
};

class DavFileSystem {
 public:
  virtual ~DavFileSystem() = default;
  virtual p2p::Result<entryInfo> Stat(std::string_view path) = 0;
  virtual p2p::Result<std::unique_ptr<DavOpenFile>> OpenFile(std::string_view path, int flags,
                                                             uint32_t permission) = 0;
  virtual p2p::Status Mkdir(std::string_view path) = 0;
  virtual p2p::Status RemoveAll(std::string_view path) = 0;
  virtual p2p::Status Rename(std::string_view from, std::string_view to) = 0;
};

}  // namespace core::webdav
