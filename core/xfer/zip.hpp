// Folders travel between devices as zip archives: the owner packs the offered folder into a
// temporary archive, the fetching side unpacks what arrived into its destination folder.
//
// Both functions keep no state and may run on any thread; they do blocking file I/O.
#pragma once

#include <string>

#include "p2p/base/error.hpp"

namespace core {

// Packs every regular file below `folder` into a new archive "ovpylon-*.zip" in $TMPDIR
// (or /tmp) and returns its path; the caller removes it. Entry names are paths relative to
// the folder's parent, so each begins with the folder's name; entries are compressed with
// Deflate. Links are not followed and are left out, like sockets, pipes and devices, so an
// archive never carries anything from outside the folder. Folders get no entries of their
// own: an empty folder does not travel. On any failure the archive is removed.
p2p::Result<std::string> zipToTemp(const std::string& folder);

// Unpacks `archive` into `dest` (created when missing). Entries with an absolute name or a
// ".." element are skipped, as is a file entry naming `dest` itself. A folder entry makes
// its folder (0755), a file entry its parent folders (0755) and the file (0644, replaced
// when present). Nothing is written through a link found in `dest`: meeting one where a
// folder or file should go is a failure. An entry whose content is longer than the archive
// declares fails before more than the declared bytes are written, which caps the total at
// the sum of the declared sizes. The first failure stops the extraction and is returned.
p2p::Status unzipFileInto(const std::string& archive, const std::string& dest);

}  // namespace core
