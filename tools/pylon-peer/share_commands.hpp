// pylon-peer commands that reach a Pylon's folders and offers as the main app does.
#pragma once

#include "tools/pylon-peer/options.hpp"

namespace peer_tool {

// SFTP on stdin/stdout over one stream, so that `sftp -D "pylon-peer sftp ADDR"` works.
int cmdSftp(const Args& args);
// A local TCP listener; each accepted connection becomes one WebDAV stream.
int cmdWebdav(const Args& args);
// Fetches an offered file or folder into a destination folder.
int cmdFetch(const Args& args);

}  // namespace peer_tool
