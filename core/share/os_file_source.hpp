// The local-directory file source: one folder of this machine served below its root.
//
// Each call opens the root afresh and reaches its path through BeneathRoot, so the rules are
// applied against the folder as it is on disk at that moment, and nothing is held open
// between calls. Failures are PathError errors (see path_error.hpp); a path that leaves the
// root, lexically or through a link, fails with EACCES under the operation's word.
//
// Thread-safety: immutable after construction; every operation may run on any thread.
#pragma once

#include <string>

#include "core/share/file_source.hpp"

namespace core {

class osFileSource final : public FileSource,
                           public modTimeSetter,
                           public treeRemover,
                           public truncater {
 public:
  // `folder` with its links resolved; when that fails, the folder cleaned lexically.
  explicit osFileSource(const std::string& folder);

  const std::string& root() const { return root_; }

  p2p::Result<std::vector<FileEntry>> List(std::string_view rel) override;
  p2p::Status Mkdir(std::string_view rel) override;
  p2p::Result<size_t> Read(std::string_view rel, int64_t offset, std::span<uint8_t> out) override;
  p2p::Status Remove(std::string_view rel) override;
  p2p::Status Rename(std::string_view fromRel, std::string_view toRel) override;
  p2p::Result<FileEntry> Stat(std::string_view rel) override;
  p2p::Result<size_t> Write(std::string_view rel, int64_t offset, p2p::BytesView data) override;

  p2p::Status SetModTime(std::string_view rel, int64_t unixSeconds) override;
  p2p::Status RemoveTree(std::string_view rel) override;
  p2p::Status Truncate(std::string_view rel, int64_t size) override;

 private:
  std::string root_;
};

}  // namespace core
