#include "core/share/write_failure.hpp"

#include <array>
#include <cctype>
#include <cerrno>

#include "core/share/path_error.hpp"

namespace core {

namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool isErrno(std::error_code code, int value) {
  return code.value() == value && (code.category() == std::generic_category() ||
                                   code.category() == std::system_category());
}

// True when the error or any error it wraps carries one of `values` as its code, either
// directly or as the cause of a path error.
template <size_t N>
bool chainHolds(const p2p::Error& err, const std::array<int, N>& values) {
  for (const p2p::Error* e = &err; e != nullptr; e = e->cause()) {
    for (int v : values) {
      if (isErrno(e->code(), v)) return true;
    }
  }
  if (const auto* pe = err.payload<PathError>()) {
    for (int v : values) {
      if (isErrno(pe->cause, v)) return true;
    }
  }
  return false;
}

bool isPermission(const p2p::Error& err) {
  return err.is(p2p::ErrorKind::kPermissionDenied) || chainHolds(err, std::array{EACCES, EPERM});
}

}  // namespace

bool isDAVWrite(std::string_view method) {
  for (std::string_view m : {"PUT", "COPY", "MOVE", "MKCOL", "DELETE"}) {
    if (equalsFold(method, m)) return true;
  }
  return false;
}

bool isDiskFull(const p2p::Error& err) { return chainHolds(err, std::array{ENOSPC, EDQUOT}); }

std::string classifyWriteFailure(const p2p::Error& err, bool readOnly) {
  if (isDiskFull(err)) return "disk_full";
  if (isPermission(err)) return readOnly ? "read_only" : "blocked_by_os";
  return "other";
}

std::string davErrText(const p2p::Error& err) {
  if (const auto* pe = err.payload<PathError>()) return pe->op + ": " + pe->cause.message();
  return err.message();
}

}  // namespace core
