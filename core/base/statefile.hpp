// Small state files of the node and the app: bounded reads and crash-safe writes. Every
// write goes to a temporary name in the same folder, is flushed and renamed over the old
// file, so a crash in the middle never leaves a half-written file behind.
//
// Thread-safety: the functions keep no state; two writers of one file each leave a whole
// file (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace core {

// Removes what writes interrupted by a crash left in `dir`: the temporary files of
// writeFileAtomic ("<name>.tmp-XXXXXX"), never anything else. Returns how many went.
int removeStaleTempFiles(const std::string& dir);

// Reads a whole file of at most `maxBytes`; a larger file is a kInvalidArgument error.
p2p::Result<std::string> readSmallFile(const std::string& path, size_t maxBytes = 4 << 20);
// Writes `data` to `path` with `mode` through a temporary file and a rename.
p2p::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Joins a directory and a file name.
std::string joinPath(const std::string& dir, std::string_view name);

}  // namespace core
