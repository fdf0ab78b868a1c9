#include "core/webdav/pylon_dav.hpp"

#include <algorithm>

namespace core::webdav {

namespace {

using p2p::ErrorKind;

constexpr std::string_view kMissing = "__missing__";

p2p::Error denied() {
  return p2p::Error(ErrorKind::kPermissionDenied, "permission denied",
                    std::make_error_code(std::errc::permission_denied));
}

p2p::Error notFound() {
  return p2p::Error(ErrorKind::kNotFound, "file does not exist",
                    std::make_error_code(std::errc::no_such_file_or_directory));
}

entryInfo syntheticDir(std::string name) {
  entryInfo e;
  e.name = std::move(name);
  e.isDir = true;
  return e;
}

}  // namespace

pylonDAV::pylonDAV(std::vector<SharedFolder> shares) : shares_(std::move(shares)) {
  sources_.reserve(shares_.size());
  for (const auto& s : shares_) sources_.push_back(sourceOf(s));
}

DavRoute pylonDAV::route(std::string_view path) const {
  DavRoute r;
  auto target = resolveSharePath(shares_, path, /*backslashes=*/false);
  if (!target) {
    r.rel = kMissing;
    return r;
  }
  if (target->share != nullptr) {
    r.share = target->share;
    r.source = sources_[static_cast<size_t>(target->share - shares_.data())].get();
    r.rel = std::move(target->inner);
  }
  return r;
}

p2p::Result<entryInfo> pylonDAV::Stat(std::string_view path) {
  DavRoute r = route(path);
  if (r.isRoot()) return syntheticDir("/");
  if (r.missing()) return p2p::fail(notFound());
  if (r.rel.empty()) return syntheticDir(r.share->name);
  return r.source->Stat(r.rel);
}

p2p::Result<std::unique_ptr<DavOpenFile>> pylonDAV::OpenFile(std::string_view path, int flags,
                                                             uint32_t /*permission*/) {
  DavRoute r = route(path);
  if (r.missing()) return p2p::fail(notFound());
  if ((flags & kOpenTruncate) != 0 && r.share != nullptr && !r.rel.empty()) {
    if (!r.share->readWrite) return p2p::fail(denied());
    if (auto* t = dynamic_cast<truncater*>(r.source)) {
      if (auto st = t->Truncate(r.rel, 0); !st) return p2p::fail(st.error());
    }
  }
  return std::make_unique<davFile>(*this, std::move(r), std::string(path));
}

p2p::Status pylonDAV::Mkdir(std::string_view path) {
  DavRoute r = route(path);
  if (!r.writable()) return p2p::fail(denied());
  return r.source->Mkdir(r.rel);
}

p2p::Status pylonDAV::RemoveAll(std::string_view path) {
  DavRoute r = route(path);
  if (!r.writable()) return p2p::fail(denied());
  if (auto* t = dynamic_cast<treeRemover*>(r.source)) return t->RemoveTree(r.rel);
  // Without a tree remover a share's top level would be handed to Remove as "", which
  // names the share's own folder; it is never removed.
  if (r.rel.empty()) return p2p::fail(denied());
  return r.source->Remove(r.rel);
}

p2p::Status pylonDAV::Rename(std::string_view from, std::string_view to) {
  DavRoute a = route(from);
  DavRoute b = route(to);
  // A share's own folder is not renamed, and nothing is renamed onto one.
  if (!a.writable() || b.share != a.share || a.rel.empty() || b.rel.empty()) {
    return p2p::fail(denied());
  }
  return a.source->Rename(a.rel, b.rel);
}

p2p::Status pylonDAV::setModTime(std::string_view path, int64_t unixSeconds) {
  DavRoute r = route(path);
  if (!r.writable() || r.rel.empty()) return p2p::fail(denied());
  auto* setter = dynamic_cast<modTimeSetter*>(r.source);
  if (setter == nullptr) {
    return p2p::fail(ErrorKind::kInvalidArgument, "modification times cannot be set here");
  }
  return setter->SetModTime(r.rel, unixSeconds);
}

p2p::Result<ReadResult> davFile::Read(std::span<uint8_t> buf) {
  if (route_.share == nullptr) {
    return p2p::fail(p2p::Error(ErrorKind::kInvalidArgument, "invalid argument",
                                std::make_error_code(std::errc::invalid_argument)));
  }
  auto n = route_.source->Read(route_.rel, off_, buf);
  if (!n) return p2p::fail(n.error());
  const size_t count = std::min(*n, buf.size());
  off_ += static_cast<int64_t>(count);
  return ReadResult{count, count < buf.size()};
}

p2p::Result<size_t> davFile::Write(p2p::BytesView data) {
  if (!route_.writable()) return p2p::fail(denied());
  auto n = route_.source->Write(route_.rel, off_, data);
  if (!n) return p2p::fail(n.error());
  off_ += static_cast<int64_t>(*n);
  return *n;
}

int64_t davFile::Seek(int64_t offset, Whence whence) {
  switch (whence) {
    case Whence::kStart:
      off_ = offset;
      break;
    case Whence::kCurrent:
      off_ += offset;
      break;
    case Whence::kEnd:
      if (auto st = Stat()) off_ = offset + st->size;
      break;
  }
  return off_;
}

p2p::Result<std::vector<entryInfo>> davFile::Readdir(int /*count*/) {
  if (route_.share == nullptr) {
    std::vector<entryInfo> out;
    out.reserve(dav_.shares().size());
    for (const auto& s : dav_.shares()) out.push_back(syntheticDir(s.name));
    return out;
  }
  return route_.source->List(route_.rel);
}

p2p::Result<entryInfo> davFile::Stat() { return dav_.Stat(path_); }

p2p::Status davFile::Close() { return {}; }

}  // namespace core::webdav
