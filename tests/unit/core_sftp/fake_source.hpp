// An in-memory FileSource with truncation, for the SFTP tests: files and directories in
// maps, errors with the kinds a local source gives. Thread-safe.
#pragma once

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/share/file_source.hpp"
#include "core/share/shared_folder.hpp"

namespace sftptest {

class FakeSource : public core::FileSource, public core::Truncater {
 public:
  FakeSource() { dirs_.insert(""); }

  void put(const std::string& rel, std::string content) {
    std::lock_guard lock(mu_);
    files_[key(rel)] = std::move(content);
  }
  std::optional<std::string> get(const std::string& rel) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key(rel));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  bool hasDir(const std::string& rel) {
    std::lock_guard lock(mu_);
    return dirs_.count(key(rel)) > 0;
  }
  int truncates() const { return truncates_; }

  p2p::Result<std::vector<core::FileEntry>> List(std::string_view rel) override {
    std::lock_guard lock(mu_);
    const std::string k = key(rel);
    if (files_.count(k)) return err(ENOTDIR);
    if (!dirs_.count(k)) return err(ENOENT);
    const std::string prefix = k.empty() ? "" : k + "/";
    std::map<std::string, core::FileEntry> out;
    for (const auto& [p, content] : files_) {
      if (child(p, prefix))
        out[p.substr(prefix.size())] = {p.substr(prefix.size()), int64_t(content.size()), false,
                                        kTime};
    }
    for (const auto& d : dirs_) {
      if (child(d, prefix))
        out[d.substr(prefix.size())] = {d.substr(prefix.size()), 4096, true, kTime};
    }
    std::vector<core::FileEntry> list;
    for (auto& [n, e] : out) list.push_back(e);
    return list;
  }

  p2p::Status Mkdir(std::string_view rel) override {
    std::lock_guard lock(mu_);
    std::string k = key(rel);
    if (files_.count(k)) return err(EEXIST);
    for (size_t pos = 0; pos != std::string::npos;) {
      pos = k.find('/', pos + 1);
      dirs_.insert(k.substr(0, pos));
    }
    return {};
  }

  p2p::Result<size_t> Read(std::string_view rel, int64_t offset, std::span<uint8_t> out) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(key(rel));
    if (it == files_.end()) return err(dirs_.count(key(rel)) ? EISDIR : ENOENT);
    const std::string& c = it->second;
    if (offset >= int64_t(c.size())) return 0;
    const size_t n = std::min(out.size(), c.size() - size_t(offset));
    std::copy_n(c.begin() + offset, n, out.begin());
    return n;
  }

  p2p::Status Remove(std::string_view rel) override {
    std::lock_guard lock(mu_);
    const std::string k = key(rel);
    if (files_.erase(k)) return {};
    if (!dirs_.count(k)) return err(ENOENT);
    for (const auto& p : files_) {
      if (p.first.rfind(k + "/", 0) == 0) return err(ENOTEMPTY);
    }
    for (const auto& d : dirs_) {
      if (d.rfind(k + "/", 0) == 0) return err(ENOTEMPTY);
    }
    dirs_.erase(k);
    return {};
  }

  p2p::Status Rename(std::string_view from, std::string_view to) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(key(from));
    if (it == files_.end()) return err(ENOENT);
    std::string content = std::move(it->second);
    files_.erase(it);
    files_[key(to)] = std::move(content);
    return {};
  }

  p2p::Result<core::FileEntry> Stat(std::string_view rel) override {
    std::lock_guard lock(mu_);
    const std::string k = key(rel);
    const std::string name = k.substr(k.rfind('/') + 1);
    if (auto it = files_.find(k); it != files_.end()) {
      return core::FileEntry{name, int64_t(it->second.size()), false, kTime};
    }
    if (dirs_.count(k)) return core::FileEntry{name, 4096, true, kTime};
    return err(ENOENT);
  }

  p2p::Result<size_t> Write(std::string_view rel, int64_t offset, p2p::BytesView data) override {
    std::lock_guard lock(mu_);
    const std::string k = key(rel);
    if (dirs_.count(k)) return err(EISDIR);
    std::string& c = files_[k];
    if (c.size() < size_t(offset) + data.size()) c.resize(size_t(offset) + data.size());
    std::copy(data.begin(), data.end(), c.begin() + offset);
    return data.size();
  }

  p2p::Status Truncate(std::string_view rel, int64_t size) override {
    std::lock_guard lock(mu_);
    ++truncates_;
    auto it = files_.find(key(rel));
    if (it != files_.end()) it->second.resize(size_t(size));
    return {};
  }

  static constexpr int64_t kTime = 1700000000;

 private:
  static std::string key(std::string_view rel) {
    std::string k = core::cleanPath("/" + std::string(rel));
    return k == "/" ? "" : k.substr(1);
  }
  static bool child(const std::string& p, const std::string& prefix) {
    return p.size() > prefix.size() && p.rfind(prefix, 0) == 0 &&
           p.find('/', prefix.size()) == std::string::npos;
  }
  static tl::unexpected<p2p::Error> err(int code) {
    return p2p::fail(p2p::Error::fromCode({code, std::generic_category()}));
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  int truncates_ = 0;
};

}  // namespace sftptest
