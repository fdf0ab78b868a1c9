// An in-memory file source for the SFTP and WebDAV tests: a tree of folders and files with
// whole-second modification times taken from a counter, errors of the kinds a local source
// gives, and a record of write sizes and truncations.
//
// Thread-safety: every operation takes the source's mutex (servers run on their own threads).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/share/file_source.hpp"
#include "core/share/shared_folder.hpp"

namespace testsupport {

// Keeps the tree as a flat sorted map from cleaned relative path to node, with the root under the
// key "", so a folder's children are found by comparing each key's parent path. The interface
// methods pass their paths through norm() before any lookup, while the setup and inspection
// helpers use the given string as the key. Changes to content take their modification time from a
// shared counter; Rename carries the old times along and SetModTime stores the caller's.
class FakeSource : public core::FileSource,
                   public core::modTimeSetter,
                   public core::treeRemover,
                   public core::truncater {
 public:
  // The root needs a node of its own: Write and Rename look up the parent of their target, which
  // for a top-level name is "".
  FakeSource() { nodes_[""] = Node{true, {}, 0}; }

  // Test setup and inspection (paths relative to the root, no leading "/").
  void addDir(const std::string& rel) {
    std::lock_guard lk(mu_);
    // Parents are neither created nor checked, so a test adds "a" before "a/b" if List("a") is to
    // work.
    nodes_[rel] = Node{true, {}, ++clock_};
  }
  void addFile(const std::string& rel, std::string data, int64_t mod = 0) {
    std::lock_guard lk(mu_);
    // A `mod` of 0 means the next counter value, so an explicit time of 0 can't be set here.
    nodes_[rel] = Node{false, std::move(data), mod != 0 ? mod : ++clock_};
  }
  bool exists(const std::string& rel) {
    std::lock_guard lk(mu_);
    return nodes_.count(rel) != 0;
  }
  bool isDir(const std::string& rel) {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(rel);
    return it != nodes_.end() && it->second.isDir;
  }
  // A file's bytes; nullopt when there is no such file.
  std::optional<std::string> file(const std::string& rel) {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(rel);
    if (it == nodes_.end() || it->second.isDir) return std::nullopt;
    return it->second.data;
  }
  std::string content(const std::string& rel) { return file(rel).value_or("<missing>"); }
  int64_t modTime(const std::string& rel) {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(rel);
    return it == nodes_.end() ? -1 : it->second.mod;
  }
  std::vector<size_t> writeSizes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  int truncates() {
    std::lock_guard lk(mu_);
    return truncates_;
  }

  p2p::Result<std::vector<core::FileEntry>> List(std::string_view rel) override {
    std::lock_guard lk(mu_);
    const std::string p = norm(rel);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return err(std::errc::no_such_file_or_directory);
    if (!it->second.isDir) return err(std::errc::not_a_directory);
    std::vector<core::FileEntry> out;
    for (const auto& [k, n] : nodes_) {
      // Only direct children match: listing "a" takes "a/b" but not "a/b/c", whose parent is
      // "a/b". The root is skipped because parentOf("") is "" too and it would list itself.
      if (!k.empty() && parentOf(k) == p) out.push_back(entry(k, n));
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
  }
  p2p::Status Mkdir(std::string_view rel) override {
    std::lock_guard lk(mu_);
    std::string p = norm(rel);
    std::vector<std::string> chain;
    // Collects the path and its ancestors deepest first, "a/b/c", "a/b", "a"; the loop below walks
    // them backwards so parents come first. Existing folders keep their times, and the root gives
    // an empty chain and succeeds.
    for (std::string q = p; !q.empty(); q = parentOf(q)) chain.push_back(q);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto n = nodes_.find(*it);
      if (n == nodes_.end()) {
        nodes_[*it] = Node{true, {}, ++clock_};
      } else if (!n->second.isDir) {
        return err(std::errc::not_a_directory);
      }
    }
    return {};
  }
  p2p::Result<size_t> Read(std::string_view rel, int64_t offset, std::span<uint8_t> out) override {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(norm(rel));
    if (it == nodes_.end()) return err(std::errc::no_such_file_or_directory);
    if (it->second.isDir) return err(std::errc::is_a_directory);
    const std::string& d = it->second.data;
    // Tested before the cast below, which would turn a negative offset into a huge one and report
    // end of file instead of an error.
    if (offset < 0) return err(std::errc::invalid_argument);
    if (static_cast<size_t>(offset) >= d.size()) return size_t{0};
    // A read near the end is short: 16 bytes asked at offset 8 of a 10-byte file give 2.
    const size_t n = std::min(out.size(), d.size() - static_cast<size_t>(offset));
    std::copy_n(d.data() + offset, n, out.data());
    return n;
  }
  p2p::Status Remove(std::string_view rel) override {
    std::lock_guard lk(mu_);
    const std::string p = norm(rel);
    if (p.empty()) return err(std::errc::permission_denied);
    if (!nodes_.count(p)) return err(std::errc::no_such_file_or_directory);
    for (const auto& [k, n] : nodes_) {
      if (parentOf(k) == p && !k.empty()) return err(std::errc::directory_not_empty);
    }
    nodes_.erase(p);
    return {};
  }
  p2p::Status Rename(std::string_view fromRel, std::string_view toRel) override {
    std::lock_guard lk(mu_);
    const std::string a = norm(fromRel), b = norm(toRel);
    if (a.empty() || b.empty()) return err(std::errc::permission_denied);
    if (!nodes_.count(a)) return err(std::errc::no_such_file_or_directory);
    auto parent = nodes_.find(parentOf(b));
    if (parent == nodes_.end() || !parent->second.isDir) {
      return err(std::errc::no_such_file_or_directory);
    }
    // An existing file or empty folder at the destination is replaced; a folder with children is
    // refused before anything has moved.
    if (auto t = nodes_.find(b); t != nodes_.end() && t->second.isDir) {
      for (const auto& [k, n] : nodes_) {
        if (parentOf(k) == b && !k.empty()) return err(std::errc::directory_not_empty);
      }
    }
    // The moved nodes wait in a map of their own, so the scan never meets a key it has just
    // renamed. Renaming "a" to "c" turns "a/x" into "c" + "/x"; matching on "a/" leaves a sibling
    // such as "ab" alone.
    std::map<std::string, Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == a || it->first.rfind(a + "/", 0) == 0) {
        moved[b + it->first.substr(a.size())] = it->second;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    nodes_.erase(b);
    for (auto& [k, n] : moved) nodes_[k] = n;
    return {};
  }
  p2p::Result<core::FileEntry> Stat(std::string_view rel) override {
    std::lock_guard lk(mu_);
    const std::string p = norm(rel);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) return err(std::errc::no_such_file_or_directory);
    return entry(p, it->second);
  }
  p2p::Result<size_t> Write(std::string_view rel, int64_t offset, p2p::BytesView data) override {
    std::lock_guard lk(mu_);
    const std::string p = norm(rel);
    auto parent = nodes_.find(parentOf(p));
    // Must come before nodes_[p], which creates a missing file as an empty one.
    if (p.empty() || parent == nodes_.end() || !parent->second.isDir) {
      return err(std::errc::no_such_file_or_directory);
    }
    Node& n = nodes_[p];
    if (n.isDir) return err(std::errc::is_a_directory);
    // Writing only ever grows a file, and a gap is filled with zero bytes: 2 bytes at offset 5 of
    // a 3-byte file make it 7 long, with bytes 3 and 4 zero.
    if (n.data.size() < static_cast<size_t>(offset) + data.size()) {
      n.data.resize(static_cast<size_t>(offset) + data.size());
    }
    std::copy(data.begin(), data.end(), n.data.begin() + offset);
    n.mod = ++clock_;
    writes_.push_back(data.size());
    return data.size();
  }
  p2p::Status SetModTime(std::string_view rel, int64_t unixSeconds) override {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(norm(rel));
    if (it == nodes_.end()) return err(std::errc::no_such_file_or_directory);
    // The counter is left alone, so a later write may stamp a smaller time than the one set here.
    it->second.mod = unixSeconds;
    return {};
  }
  p2p::Status RemoveTree(std::string_view rel) override {
    std::lock_guard lk(mu_);
    const std::string p = norm(rel);
    if (p.empty()) return err(std::errc::permission_denied);
    if (!nodes_.count(p)) return err(std::errc::no_such_file_or_directory);
    // Works for a single file as well; the "/" in the prefix keeps "ab" when "a" is removed.
    std::erase_if(nodes_,
                  [&](const auto& kv) { return kv.first == p || kv.first.rfind(p + "/", 0) == 0; });
    return {};
  }
  p2p::Status Truncate(std::string_view rel, int64_t size) override {
    std::lock_guard lk(mu_);
    // Counted before the lookup, so calls for a missing path or a folder, which succeed without
    // effect, are included.
    ++truncates_;
    auto it = nodes_.find(norm(rel));
    if (it == nodes_.end() || it->second.isDir) return {};
    it->second.data.resize(static_cast<size_t>(size));
    it->second.mod = ++clock_;
    return {};
  }

 private:
  struct Node {
    bool isDir = false;
    std::string data;
    int64_t mod = 0;
  };

  // Gives the map key for a path: "/" becomes "", and otherwise the first character is dropped,
  // which relies on cleanPath keeping the leading slash.
  static std::string norm(std::string_view rel) {
    std::string p = core::cleanPath("/" + std::string(rel));
    return p == "/" ? "" : p.substr(1);
  }
  // "a/b" gives "a", "a" gives the root "", and the root is its own parent, hence the empty-key
  // tests in the scans.
  static std::string parentOf(const std::string& p) {
    const size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
  }
  static core::FileEntry entry(const std::string& p, const Node& n) {
    const size_t s = p.rfind('/');
    return core::FileEntry{s == std::string::npos ? p : p.substr(s + 1),
                           static_cast<int64_t>(n.data.size()), n.isDir, n.mod};
  }
  static p2p::Error errOf(std::errc e) { return p2p::Error::fromCode(std::make_error_code(e)); }
  static tl::unexpected<p2p::Error> err(std::errc e) { return p2p::fail(errOf(e)); }

  // Not recursive: a method that holds it must not call another that locks. content() leaves the
  // locking to file().
  std::mutex mu_;
  std::map<std::string, Node> nodes_;
  // Incremented before use, so the first stamp is 1001 and successive changes differ without a
  // test having to sleep.
  int64_t clock_ = 1000;
  std::vector<size_t> writes_;
  int truncates_ = 0;
};

}  // namespace testsupport
