// The virtual file system a paired device sees over SFTP: a root directory whose entries are
// the shares by name, and below each share name that folder's tree, reached through the
// share's FileSource.
//
// Thread-safety: pylonFS holds no mutable state (the share list is fixed at construction), so
// its callbacks may run on any thread; the readers, writers and listers it returns belong to
// the session that asked for them.
#pragma once

#include <memory>
#include <vector>

#include "core/sftp/server.hpp"
#include "core/share/shared_folder.hpp"

namespace core::sftp {

class pylonFS : public SftpHandlers {
 public:
  explicit pylonFS(std::vector<SharedFolder> shares) : shares_(std::move(shares)) {}

  p2p::Result<std::unique_ptr<ReaderAt>> Fileread(const FileRequest& r) override;
  p2p::Result<std::unique_ptr<WriterAt>> Filewrite(const FileRequest& r) override;
  p2p::Status Filecmd(const FileRequest& r) override;
  p2p::Result<std::unique_ptr<ListerAt>> Filelist(const FileRequest& r) override;

  const std::vector<SharedFolder>& shares() const { return shares_; }

 private:
  p2p::Result<ShareTarget> resolve(const std::string& path) const;

  std::vector<SharedFolder> shares_;
};

}  // namespace core::sftp
