// The error form of every failing file-source operation.
//
// A failure about a path reads "<op> <path>: <system text>" (a rename: "<op> <from> <to>:
// <system text>"), where op is a short operation word (open, mkdir, remove, rename, stat,
// readdir, truncate, chtimes, read, write, lstat), the path is the one the caller gave
// (relative to the share root, so no local path leaks), and the error's code() is the errno.
// Its kind follows from the errno (ENOENT: not found; EACCES and EPERM: permission denied).
// The PathError payload keeps the pieces apart, so a caller can print the operation and the
// cause without the path.
//
// Thread-safety: immutable values.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "p2p/base/error.hpp"

namespace core {

struct PathError : p2p::ErrorPayload {
  std::string op;
  std::string path;
  std::string path2;  // the second path of an operation on two paths (rename), else empty
  std::error_code cause;
};

// An error about one path, from an errno value.
p2p::Error pathError(std::string_view op, std::string_view path, int err);
// An error about a pair of paths, from an errno value.
p2p::Error linkError(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace core
