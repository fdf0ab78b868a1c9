// Dead properties (RFC 4918 section 4), kept in memory by canonical URL path, normally one
// store per connection. They follow their resource through COPY, MOVE and DELETE.
//
// Thread-safety: every operation is atomic (internally locked), so connections may share a
// store.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace core::webdav {

struct DeadProperty {
  std::string ns;     // namespace name, "" for none
  std::string local;  // local name
  std::string xml;    // the whole property element, self-contained (see serializeElement)
};

struct PropertyChange {
  bool remove = false;
  DeadProperty prop;  // for a removal only ns and local count
};

class PropertyStore {
 public:
  // Total bytes of property text one connection may keep.
  static constexpr size_t kMaxBytes = 16 << 20;

  // The properties of `path`, in the order they were first set; empty when none.
  std::vector<DeadProperty> get(std::string_view path) const;

  // Applies every change in order, or none of them when the store would grow past
  // kMaxBytes (then false).
  bool apply(const std::string& path, const std::vector<PropertyChange>& changes);

  void removeTree(std::string_view path);
  // Copies (or moves) the properties of `from` and everything below it to the same places
  // under `to`, replacing what `to` had.
  void copyTree(std::string_view from, std::string_view to);
  void moveTree(std::string_view from, std::string_view to);

  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  using Map = std::map<std::string, std::vector<DeadProperty>, std::less<>>;
  // With mu_ held: the entries for `path` and below it (and some siblings whose names
  // start with the same text; callers filter with isWithin).
  std::pair<Map::iterator, Map::iterator> treeRange(std::string_view path);
  void removeTreeLocked(std::string_view path);
  static size_t sizeOf(const std::vector<DeadProperty>& props);

  mutable std::mutex mu_;
  Map byPath_;
  size_t bytes_ = 0;
};

}  // namespace core::webdav
