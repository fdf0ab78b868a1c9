// Files on the clipboard: what a copy of local files becomes in the junk drawer and on the
// wire, and what a received files item becomes on disk.
//
// Plain functions doing blocking file I/O; they keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clip/clipboard_item.hpp"
#include "p2p/base/error.hpp"

namespace app {

// Files up to this total travel inside the clipboard item; larger ones are offered and
// fetched on demand.
inline constexpr int64_t kClipInlineLimit = 49283072;  // 47 MiB

// The sum of the sizes of everything but folders below `dir` (links not followed), stopping
// once it passes `limit`; -1 when the walk fails.
int64_t dirByteSize(const std::string& dir, int64_t limit);

// The total size of the paths that exist, a folder counting as its dirByteSize.
int64_t clipPathsSize(const std::vector<std::string>& paths);

// Copies each path into `dest` (an existing folder) under its last name element: folders
// tree-wise (folders 0755, files 0666 before the process mask), links followed. Returns
// the names that were copied.
std::vector<std::string> copyPaths(const std::vector<std::string>& paths, const std::string& dest);

// The inline entries of a files item: a file with its bytes, a folder as a zip archive
// named after it with ".zip". Entries that cannot be read or zipped are skipped; a total
// over kClipInlineLimit fails with "too large for the clipboard — use a shared folder",
// nothing left with "nothing to send".
p2p::Result<std::vector<core::ClipFile>> buildClipFiles(const std::vector<std::string>& paths);

// Where a device's files are kept: "from-<origin>-<id>", with the separators and control
// characters of the origin replaced by "-" and the origin cut to a sane length.
std::string receivedDirName(const std::string& origin, const std::string& id);

// Writes the inline entries into `dir` (created, 0755): files under their last name element
// (0644), folders unpacked from their archive and listed without ".zip". Returns the names
// saved; failing entries are skipped, none saved fails with "nothing saved" (and `dir` is
// removed).
p2p::Result<std::vector<std::string>> saveReceivedFiles(const std::vector<core::ClipFile>& entries,
                                                        const std::string& dir);

}  // namespace app
