// Small text codecs of HTTP and WebDAV: URL paths, dates, media types, entity tags.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::webdav {

// The path of a request target or of a URI in a header ("http://host/a%20b?q" or "/a%20b"),
// with the query cut off, percent-decoded. Fails on a fragment, on bad escapes, on an escaped
// or literal NUL, and on a target that is not a path or an http(s) URI.
std::optional<std::string> targetPath(std::string_view target);

// Percent-encodes a decoded path for an href: everything but unreserved characters, "/" and
// a few sub-delimiters is escaped.
std::string encodePath(std::string_view path);
// The href of a resource: its encoded path, with a trailing "/" for a collection.
std::string hrefFor(std::string_view path, bool isDir);

// "Sun, 06 Nov 1994 08:49:37 GMT".
// Years outside 1..9999 are shown as the epoch.
std::string httpDate(int64_t unixSeconds);
void appendHttpDate(std::string& out, int64_t unixSeconds);
// Accepts the format httpDate writes; nullopt otherwise.
std::optional<int64_t> parseHttpDate(std::string_view text);

// A media type chosen from the file name's extension; application/octet-stream otherwise.
std::string_view contentTypeFor(std::string_view name);

// A strong entity tag made of the size and modification time, quotes included.
std::string makeEtag(int64_t size, int64_t modUnix);
void appendEtag(std::string& out, int64_t size, int64_t modUnix);

// Case-insensitive ASCII comparison.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// `s` without the ASCII spaces, tabs and line ends HTTP allows around field values (the
// Unicode-aware trimSpace of core/base/text.hpp is for text people type).
std::string_view trimHttpSpace(std::string_view s);

}  // namespace core::webdav
