#include "core/webdav/property_store.hpp"

#include <algorithm>

#include "core/webdav/dav_path.hpp"

namespace core::webdav {

namespace {

bool sameName(const DeadProperty& a, const DeadProperty& b) {
  return a.ns == b.ns && a.local == b.local;
}

}  // namespace

std::vector<DeadProperty> PropertyStore::get(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = byPath_.find(path);
  return it == byPath_.end() ? std::vector<DeadProperty>() : it->second;
}

size_t PropertyStore::sizeOf(const std::vector<DeadProperty>& props) {
  size_t n = 0;
  for (const auto& p : props) n += p.ns.size() + p.local.size() + p.xml.size();
  return n;
}

bool PropertyStore::apply(const std::string& path, const std::vector<PropertyChange>& changes) {
  std::lock_guard lock(mu_);
  auto current = byPath_.find(path);
  std::vector<DeadProperty> next;
  if (current != byPath_.end()) next = current->second;
  const size_t before = sizeOf(next);
  for (const auto& c : changes) {
    auto it = std::find_if(next.begin(), next.end(),
                           [&](const DeadProperty& p) { return sameName(p, c.prop); });
    if (c.remove) {
      if (it != next.end()) next.erase(it);
    } else if (it != next.end()) {
      it->xml = c.prop.xml;
    } else {
      next.push_back(c.prop);
    }
  }
  const size_t after = sizeOf(next);
  if (after > before && bytes_ - before + after > kMaxBytes) return false;
  bytes_ = bytes_ - before + after;
  if (next.empty()) {
    byPath_.erase(path);
  } else {
    byPath_[path] = std::move(next);
  }
  return true;
}

std::pair<PropertyStore::Map::iterator, PropertyStore::Map::iterator> PropertyStore::treeRange(
    std::string_view path) {
  auto first = byPath_.lower_bound(path);
  auto last = first;
  while (last != byPath_.end() && last->first.compare(0, path.size(), path) == 0) ++last;
  return {first, last};
}

void PropertyStore::removeTree(std::string_view path) {
  std::lock_guard lock(mu_);
  removeTreeLocked(path);
}

void PropertyStore::removeTreeLocked(std::string_view path) {
  auto [first, last] = treeRange(path);
  for (auto it = first; it != last;) {
    if (isWithin(it->first, path)) {
      bytes_ -= sizeOf(it->second);
      it = byPath_.erase(it);
    } else {
      ++it;
    }
  }
}

void PropertyStore::copyTree(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::vector<DeadProperty>>> copies;
  auto [first, last] = treeRange(from);
  for (auto it = first; it != last; ++it) {
    if (!isWithin(it->first, from)) continue;
    copies.emplace_back(std::string(to) + it->first.substr(from.size()), it->second);
  }
  removeTreeLocked(to);
  for (auto& [path, props] : copies) {
    const size_t n = sizeOf(props);
    // Copies past the limit are dropped: the content copy still succeeds.
    if (bytes_ + n > kMaxBytes) continue;
    bytes_ += n;
    byPath_[path] = std::move(props);
  }
}

void PropertyStore::moveTree(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::vector<DeadProperty>>> moved;
  auto [first, last] = treeRange(from);
  for (auto it = first; it != last;) {
    if (isWithin(it->first, from)) {
      moved.emplace_back(std::string(to) + it->first.substr(from.size()), std::move(it->second));
      bytes_ -= sizeOf(moved.back().second);
      it = byPath_.erase(it);
    } else {
      ++it;
    }
  }
  removeTreeLocked(to);
  for (auto& [path, props] : moved) {
    bytes_ += sizeOf(props);
    byPath_[path] = std::move(props);
  }
}

}  // namespace core::webdav
