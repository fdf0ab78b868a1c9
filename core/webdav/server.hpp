// WebDAV over one byte stream: an HTTP/1.1 connection with keep-alive, serving the given
// shares until the peer ends the stream or the stream fails.
//
// By default each connection has its own lock table and dead-property store, which end
// with it. Connections given the same DavState share them instead.
//
// Thread-safety: serveConnection blocks the calling thread for the connection's life;
// several connections may be served on different threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/share/shared_folder.hpp"
#include "core/webdav/lock_table.hpp"
#include "core/webdav/property_store.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"

namespace core::webdav {

struct Hooks {
  // Called after each request that ended with an error, with the request's method, its
  // percent-decoded URL path and the error (file-system errors keep their kind and code).
  std::function<void(std::string_view method, std::string_view urlPath, const p2p::Error&)>
      onFailure;
};

// The locks and dead properties requests work on. Thread-safe.
struct DavState {
  LockTable locks;
  PropertyStore props;
};

// Serves requests from `reader`, writing responses to `writer`, until the stream ends.
// Returns success when the peer ended the stream (or asked to close) between requests, and
// the stream's or parser's error otherwise. Without `state` the connection gets its own.
p2p::Status serveConnection(p2p::Reader& reader, p2p::Writer& writer,
                            std::vector<SharedFolder> shares, Hooks hooks = {},
                            std::shared_ptr<DavState> state = nullptr);

}  // namespace core::webdav
