// Keeps client-supplied modification times: sync clients send a file's time with its PUT
// ("X-OC-Mtime") or set DAV:lastmodified through PROPPATCH; both are applied to the file
// in front of the WebDAV machinery.
//
// Thread-safety: the parsers are pure; davKeepModTime runs on the connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/webdav/dav_handler.hpp"
#include "core/webdav/http_exchange.hpp"
#include "core/webdav/pylon_dav.hpp"

namespace core::webdav {

// Whole seconds since 1970 from text such as " 1700000000.5 ": trimmed, cut at the first
// ".", a signed decimal; only 1 to 4102444800 (2100-01-01 00:00:00 UTC) are valid.
std::optional<int64_t> parseUnix(std::string_view text);

// The DAV:lastmodified value a PROPPATCH body sets: among the DAV:set/DAV:prop children of
// the root, the first DAV:lastmodified element decides, through parseUnix. A body that is
// not well-formed XML, or that sets no such property, gives nullopt.
std::optional<int64_t> lastModifiedFromPropPatch(std::string_view body);

// Serves one request through `dav`, applying the modification times described above:
// - PUT with a parseable X-OC-Mtime answers "X-OC-Mtime: accepted" and, after a 2xx,
//   sets the file's time;
// - PROPPATCH setting DAV:lastmodified on a file of a read-write share sets the time and
//   answers 207 at once, once the If header and the locks on the file allow the change;
//   otherwise the request goes on to `dav` with its body.
void davKeepModTime(Exchange& ex, davHandler& dav, pylonDAV& fs);

}  // namespace core::webdav
