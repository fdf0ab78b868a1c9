// The WebDAV If request header (RFC 4918 section 10.4): lists of state tokens and entity
// tags, optionally tagged with the resource they apply to.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::webdav {

struct IfCondition {
  bool negate = false;  // "Not"
  bool isEtag = false;  // "[etag]" rather than "<state-token>"
  std::string value;    // the token URI, or the entity tag with its quotes (and any W/)

  bool operator==(const IfCondition&) const = default;
};

struct IfList {
  std::string resource;  // the tag's URI; empty for an untagged list (the request URI)
  std::vector<IfCondition> conditions;

  bool operator==(const IfList&) const = default;
};

// Parses the header's value; nullopt when it does not follow the grammar (mixing tagged and
// untagged lists, an empty list, an unterminated token, stray text).
std::optional<std::vector<IfList>> parseIfHeader(std::string_view value);

}  // namespace core::webdav
