// How a failed write through a serving protocol is described: which requests count as
// writes, why a write failed ("disk_full", "read_only", "blocked_by_os", "other"), and the
// short error text a log line shows (the operation and the cause, never the local path).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "p2p/base/error.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

// True for the WebDAV methods that change the tree: PUT, COPY, MOVE, MKCOL, DELETE (any case).
bool isDAVWrite(std::string_view method);

// True when the error or any error it wraps is ENOSPC or EDQUOT.
bool isDiskFull(const p2p::Error& err);

// "disk_full" when isDiskFull; else "read_only" for a permission error on a read-only share;
// else "blocked_by_os" for any other permission error; else "other".
std::string classifyWriteFailure(const p2p::Error& err, bool readOnly);

// For an error about a path (or a pair of paths): "<op>: <cause>", without the path.
// Any other error: its own message.
std::string davErrText(const p2p::Error& err);

// A failed writing WebDAV request, for the optional observer.
struct ShareWriteFailure {
  p2p::PeerId Peer;
  std::string Share;
  std::string Rel;
  std::string Method;
  std::string Reason;  // "disk_full", "read_only", "blocked_by_os" or "other"
};

}  // namespace core
