// The served tree of one WebDAV connection: "/" is a virtual collection whose members are
// the shares by name, and below each name lies that share's file source.
//
// Thread-safety: a pylonDAV is fixed after construction and may be used from any thread;
// each davFile belongs to one thread. Nothing holds an operating-system handle: every read
// and write goes through the share's source anew.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/share/shared_folder.hpp"
#include "core/webdav/file_system.hpp"

namespace core::webdav {

// A URL path mapped onto the share list.
struct DavRoute {
  const SharedFolder* share = nullptr;  // none at the virtual root and for unknown names
  FileSource* source = nullptr;
  std::string rel;  // inside the share; "__missing__" when the first element names no share

  bool isRoot() const { return share == nullptr && rel.empty(); }
  bool missing() const { return share == nullptr && !rel.empty(); }
  bool writable() const { return share != nullptr && share->readWrite; }
};

class pylonDAV : public DavFileSystem {
 public:
  explicit pylonDAV(std::vector<SharedFolder> shares);
  pylonDAV(const pylonDAV&) = delete;
  pylonDAV& operator=(const pylonDAV&) = delete;

  p2p::Result<entryInfo> Stat(std::string_view path) override;
  p2p::Result<std::unique_ptr<DavOpenFile>> OpenFile(std::string_view path, int flags,
                                                     uint32_t permission) override;
  p2p::Status Mkdir(std::string_view path) override;
  p2p::Status RemoveAll(std::string_view path) override;
  p2p::Status Rename(std::string_view from, std::string_view to) override;

  // Applies a modification time to a file or folder inside a read-write share whose source
  // can set it; refused at the virtual root and at a share's top level.
  p2p::Status setModTime(std::string_view path, int64_t unixSeconds);

  DavRoute route(std::string_view path) const;
  const std::vector<SharedFolder>& shares() const { return shares_; }

 private:
  std::vector<SharedFolder> shares_;
  std::vector<std::shared_ptr<FileSource>> sources_;  // one per share, same order
};

// One opened path; holds a position and nothing else.
class davFile : public DavOpenFile {
 public:
  davFile(pylonDAV& dav, DavRoute route, std::string path)
      : dav_(dav), route_(std::move(route)), path_(std::move(path)) {}

  p2p::Result<ReadResult> Read(std::span<uint8_t> buf) override;
  p2p::Result<size_t> Write(p2p::BytesView data) override;
  int64_t Seek(int64_t offset, Whence whence) override;
  p2p::Result<std::vector<entryInfo>> Readdir(int count) override;
  p2p::Result<entryInfo> Stat() override;
  p2p::Status Close() override;

 private:
  pylonDAV& dav_;
  DavRoute route_;
  std::string path_;
  int64_t off_ = 0;
};

}  // namespace core::webdav
