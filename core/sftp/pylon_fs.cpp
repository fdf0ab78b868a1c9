#include "core/sftp/pylon_fs.hpp"

#include <algorithm>

namespace core::sftp {

using p2p::ErrorKind;

namespace {

p2p::Error notFound() { return p2p::Error(ErrorKind::kNotFound, "file does not exist"); }
p2p::Error denied() { return p2p::Error(ErrorKind::kPermissionDenied, "permission denied"); }

// Positional reads of one file; every read opens the file anew through the source.
class sourceReaderAt : public ReaderAt {
 public:
  sourceReaderAt(std::shared_ptr<FileSource> src, std::string rel)
      : src_(std::move(src)), rel_(std::move(rel)) {}

  p2p::Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) override {
    return src_->Read(rel_, offset, out);
  }

 private:
  std::shared_ptr<FileSource> src_;
  std::string rel_;
};

// Positional writes of one file; the first write creates a missing file.
class sourceWriterAt : public WriterAt {
 public:
  sourceWriterAt(std::shared_ptr<FileSource> src, std::string rel)
      : src_(std::move(src)), rel_(std::move(rel)) {}

  p2p::Status WriteAt(p2p::BytesView data, int64_t offset) override {
    // The source writes all of `data` or fails; a short count is a failure all the same.
    auto n = src_->Write(rel_, offset, data);
    if (!n) return p2p::fail(n.error());
    if (*n != data.size()) return p2p::fail(ErrorKind::kInternal, "short write");
    return {};
  }

 private:
  std::shared_ptr<FileSource> src_;
  std::string rel_;
};

// A fixed list of entries read in pages.
class EntryListerAt : public ListerAt {
 public:
  explicit EntryListerAt(std::vector<FileEntry> entries) : entries_(std::move(entries)) {}

  p2p::Result<Page> ListAt(std::span<FileEntry> out, int64_t offset) override {
    Page page;
    if (offset < 0 || static_cast<size_t>(offset) >= entries_.size()) {
      page.end = true;
      return page;
    }
    const size_t from = static_cast<size_t>(offset);
    page.count = std::min(out.size(), entries_.size() - from);
    std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), page.count, out.begin());
    page.end = from + page.count == entries_.size();
    return page;
  }

 private:
  std::vector<FileEntry> entries_;
};

FileEntry directoryEntry(std::string name) {
  FileEntry e;
  e.name = std::move(name);
  e.isDir = true;
  return e;
}

}  // namespace

p2p::Result<ShareTarget> pylonFS::resolve(const std::string& path) const {
  auto t = resolveSharePath(shares_, path, /*backslashes=*/true);
  if (!t) return p2p::fail(notFound());
  return *t;
}

p2p::Result<std::unique_ptr<ReaderAt>> pylonFS::Fileread(const FileRequest& r) {
  auto t = resolve(r.filepath);
  if (!t) return p2p::fail(t.error());
  if (t->isRoot()) return p2p::fail(denied());
  return std::make_unique<sourceReaderAt>(sourceOf(*t->share), t->inner);
}

p2p::Result<std::unique_ptr<WriterAt>> pylonFS::Filewrite(const FileRequest& r) {
  auto t = resolve(r.filepath);
  if (!t) return p2p::fail(t.error());
  if (t->isRoot() || !t->share->readWrite) return p2p::fail(denied());
  auto src = sourceOf(*t->share);
  if (r.flags & kOpenTruncate) {
    if (auto* tr = dynamic_cast<truncater*>(src.get())) {
      if (auto st = tr->Truncate(t->inner, 0); !st) return p2p::fail(st.error());
    }
  }
  if (r.flags & kOpenCreate) {
    // Creating the file now, not at the first write, keeps an upload of an empty file from
    // vanishing: such an upload sends no write at all.
    auto n = src->Write(t->inner, 0, {});
    if (!n) return p2p::fail(n.error());
  }
  return std::make_unique<sourceWriterAt>(std::move(src), t->inner);
}

p2p::Status pylonFS::Filecmd(const FileRequest& r) {
  auto t = resolve(r.filepath);
  if (!t) return p2p::fail(t.error());
  if (t->isRoot() || !t->share->readWrite) return p2p::fail(denied());
  const std::string& m = r.method;
  if (m == "Mkdir") return sourceOf(*t->share)->Mkdir(t->inner);
  if (m == "Rmdir" || m == "Remove") {
    if (t->inner.empty()) return p2p::fail(denied());
    return sourceOf(*t->share)->Remove(t->inner);
  }
  if (m == "Setstat") return {};
  if (m == "Rename") {
    auto to = resolveSharePath(shares_, r.target, /*backslashes=*/true);
    if (!to || to->isRoot() || to->share != t->share || !to->share->readWrite) {
      return p2p::fail(denied());
    }
    // A share's own folder is neither moved away nor replaced.
    if (t->inner.empty() || to->inner.empty()) return p2p::fail(denied());
    return sourceOf(*t->share)->Rename(t->inner, to->inner);
  }
  return p2p::fail(unsupported());
}

p2p::Result<std::unique_ptr<ListerAt>> pylonFS::Filelist(const FileRequest& r) {
  if (r.method != "List" && r.method != "Stat") return p2p::fail(unsupported());
  auto t = resolve(r.filepath);
  if (!t) return p2p::fail(t.error());
  std::vector<FileEntry> entries;
  if (r.method == "List") {
    if (t->isRoot()) {
      entries.reserve(shares_.size());
      for (const auto& s : shares_) entries.push_back(directoryEntry(s.name));
    } else {
      auto list = sourceOf(*t->share)->List(t->inner);
      if (!list) return p2p::fail(list.error());
      entries = std::move(*list);
    }
  } else if (t->isRoot()) {
    entries.push_back(directoryEntry("/"));
  } else {
    auto e = sourceOf(*t->share)->Stat(t->inner);
    if (!e) return p2p::fail(e.error());
    entries.push_back(std::move(*e));
  }
  return std::make_unique<EntryListerAt>(std::move(entries));
}

}  // namespace core::sftp
