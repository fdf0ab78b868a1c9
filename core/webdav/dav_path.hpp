// Helpers for the canonical URL paths the WebDAV machinery keys its state by: absolute,
// lexically clean, no trailing "/" except for "/" itself.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/share/shared_folder.hpp"

namespace core::webdav {

inline std::string canonicalPath(std::string_view path) {
  std::string p = "/";
  p += path;
  return cleanPath(p);
}

// The parent collection of a canonical path; "/" for "/" itself.
inline std::string parentPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

// True when `path` is `root` or lies below it (both canonical).
inline bool isWithin(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.substr(0, root.size()) == root &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// The final element of a canonical path ("" for "/").
inline std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `dir` joined with one child name.
inline std::string childPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace core::webdav
