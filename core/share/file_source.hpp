// One folder tree served to paired devices, and the records that describe its entries.
//
// Every path given to a file source is relative to the source's root, with "/" separators
// (a leading "/" is allowed). Nothing outside the root may be read, written, listed or
// removed: a path that leaves it, lexically or through a link, fails with kPermissionDenied
// (errno EACCES), indistinguishable from a real permission problem.
//
// Thread-safety: sources keep no open handles between calls; every operation may be called
// from any thread, and concurrent calls on one file are independent opens.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace core {

// One directory entry as devices see it.
struct FileEntry {
  std::string name;  // final path element
  int64_t size = 0;  // bytes, as the file system reports them
  bool isDir = false;
  int64_t modUnix = 0;  // modification time, whole seconds since 1970-01-01 UTC

  bool operator==(const FileEntry&) const = default;
};

// {"name","size","isDir","modUnix"} in that order; a list is a JSON array (never null).
nlohmann::ordered_json toJson(const FileEntry& e);
nlohmann::ordered_json toJson(const std::vector<FileEntry>& list);

class FileSource {
 public:
  virtual ~FileSource() = default;

  // The directory's entries in file-name order; links are described as links. Entries
  // whose information cannot be read are skipped.
  virtual p2p::Result<std::vector<FileEntry>> List(std::string_view rel) = 0;
  // Creates the directory and missing parents (0755); an existing directory is success.
  virtual p2p::Status Mkdir(std::string_view rel) = 0;
  // Reads up to out.size() bytes at `offset` into `out`; the count (0 at or past the end
  // of the file) is not an error.
  virtual p2p::Result<size_t> Read(std::string_view rel, int64_t offset,
                                   std::span<uint8_t> out) = 0;
  // Removes a file or an empty directory.
  virtual p2p::Status Remove(std::string_view rel) = 0;
  virtual p2p::Status Rename(std::string_view fromRel, std::string_view toRel) = 0;
  // Describes the path, following links; the name is the path's final element.
  virtual p2p::Result<FileEntry> Stat(std::string_view rel) = 0;
  // Writes `data` at `offset`, creating a missing file (0644) without truncating.
  virtual p2p::Result<size_t> Write(std::string_view rel, int64_t offset, p2p::BytesView data) = 0;
};

// Optional capabilities; callers test for them with dynamic_cast and do without.
class modTimeSetter {
 public:
  virtual ~modTimeSetter() = default;
  // Sets access and modification time to `unixSeconds`.
  virtual p2p::Status SetModTime(std::string_view rel, int64_t unixSeconds) = 0;
};

class treeRemover {
 public:
  virtual ~treeRemover() = default;
  // Removes the path and everything below it without following links; the root is refused.
  virtual p2p::Status RemoveTree(std::string_view rel) = 0;
};

class truncater {
 public:
  virtual ~truncater() = default;
  // Truncates an existing non-directory to `size`; a missing path or a directory is success.
  virtual p2p::Status Truncate(std::string_view rel, int64_t size) = 0;
};

// The local-directory source for `folder` (all three capabilities). The root's own links
// are resolved at construction; when that fails the lexically cleaned path is used.
std::shared_ptr<FileSource> newOSSource(const std::string& folder);

}  // namespace core
