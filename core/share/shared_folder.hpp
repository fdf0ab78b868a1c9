// The folders this node serves, and how a request path names one of them.
//
// Thread-safety: plain values; the node copies its list under its lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/share/file_source.hpp"

namespace core {

// A folder offered to paired devices. Serialised as {"name","path","readWrite"}.
struct SharedFolder {
  std::string name;
  std::string path;
  bool readWrite = false;
  // Optional; when absent every operation builds a fresh local source from `path`.
  std::shared_ptr<FileSource> source;
};

// "NAME=PATH", with ":rw" (read-write) or ":ro" at the end; read-only without a suffix.
// nullopt when the name or the path is empty.
std::optional<SharedFolder> parseShareSpec(std::string_view spec);

// The share's source: its own, or a local-directory source made now.
std::shared_ptr<FileSource> sourceOf(const SharedFolder& share);

// A request path mapped onto the share list: "/" is the virtual root whose members are the
// shares by name; below a share name lies that folder's tree.
struct ShareTarget {
  const SharedFolder* share = nullptr;  // none at the virtual root
  std::string inner;                    // path inside the share, empty for its top level

  bool isRoot() const { return share == nullptr; }
};

// Cleans `path` lexically under a "/" prefix (so ".." never climbs above the virtual root)
// and matches its first element exactly against the share names (first match in list
// order). Backslashes count as separators when `backslashes` is set. A first element that
// names no share gives nullopt.
std::optional<ShareTarget> resolveSharePath(const std::vector<SharedFolder>& shares,
                                            std::string_view path, bool backslashes);

// Lexical cleaning of a "/"-separated path: "." and ".." elements resolved, repeated
// separators removed, no trailing "/" (except the root). "" becomes ".".
std::string cleanPath(std::string_view path);

// Names made unique ignoring case ("Photos", "Photos (2)", ...); order and length kept.
std::vector<SharedFolder> normalizeShares(const std::vector<SharedFolder>& folders);
// The name for a folder whose name is empty ("C drive", the final element, "Shared folder").
std::string fallbackShareName(std::string_view path);

}  // namespace core
