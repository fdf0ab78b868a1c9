// Updating the desktop app: comparing versions, the installed tree the app runs from, the
// signed release archive it installs from, and the detached helper that swaps the tree.
//
// How an update is installed on Linux. A release is a gzip-compressed tar archive named
// "ov-pylon-<version>-linux-<arch>.tar.gz" whose content is the app's installed tree
// (bin/ov-pylon, bin/pylon-peer, share/ov-pylon/tree-version, ...), with its detached
// signature beside it (core/updatesig/archive_sig.hpp). The app checks the signature against
// its built-in update keys before it reads a byte of the archive's content, unpacks it into a
// fresh private directory under strict rules (regular files and directories only, no absolute
// names, no "..", bounded size), checks that the result is a tree of this app, and then hands
// over to the helper script and quits. The helper waits for the app to end, copies the tree
// beside the installed one, swaps the two with renames, starts the new version and keeps the
// old tree until the new one answers on its single-instance socket; otherwise it restores the
// old tree and starts it again.
//
// The installed tree is "$PREFIX/lib/ov-pylon" (scripts/install.sh), the programs in
// "$PREFIX/bin" are links into it. The app updates only when it runs from such a tree: its
// executable is "<tree>/bin/ov-pylon" and the tree holds the version marker.
//
// Thread-safety: the free functions hold no state; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/updatesig/updatesig.hpp"
#include "p2p/base/error.hpp"

namespace app {

// --- versions ---

// The numbers of a dotted version: trimmed, one leading "v" dropped, each part cut at its
// first "-" or "+", a part that is not a decimal number counting as 0.
std::vector<int64_t> splitVersion(std::string_view text);
// True when `a` is newer than `b`; missing positions count as 0, so 4.20.57.0 equals 4.20.57.
bool versionNewer(std::string_view a, std::string_view b);

// --- the installed tree ---

inline constexpr std::string_view kTreeExe = "bin/ov-pylon";
// One line: the version of the tree, written by the installer and by release archives.
inline constexpr std::string_view kTreeVersionFile = "share/ov-pylon/tree-version";

// The installed tree `exe` (an absolute, resolved executable path) belongs to: its
// grandparent when `exe` is "<tree>/bin/ov-pylon" and the tree holds its version marker;
// empty for a loose binary.
std::string installedTreeOf(const std::string& exe);
// The tree's version marker, trimmed; empty when it is missing or unreadable.
std::string treeVersion(const std::filesystem::path& tree);

// --- release archives ---

// "ov-pylon-<version>-linux-<arch>.tar.gz".
std::string releaseArchiveName(std::string_view version, std::string_view arch);
// The version in a release archive's file name for `arch`; empty when the name is not one.
std::string archiveNameVersion(std::string_view fileName, std::string_view arch);

struct ExtractLimits {
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;
  static constexpr size_t kDefaultMaxEntries = 20000;
  uint64_t maxBytes = kDefaultMaxBytes;  // of file content, all entries together
  size_t maxEntries = kDefaultMaxEntries;
};

// Unpacks a gzip-compressed tar archive (ustar) into `dest`, an existing empty directory.
// Only regular files and directories are accepted; links of either kind, devices, FIFOs and
// extension headers are refused, as are absolute names, ".." components, names given twice
// and archives past the limits. Files keep only their execute bits (0755 or 0644). On an error
// the partial content is left for the caller to remove.
p2p::Status extractReleaseArchive(const std::filesystem::path& archive,
                                  const std::filesystem::path& dest, ExtractLimits limits = {});

// A verified, unpacked release: `dir` is a fresh private directory whose "tree" folder holds
// the new installed tree; `version` is the tree's own version marker.
struct PreparedUpdate {
  std::string dir;
  std::string tree;
  std::string version;
};

// The prefix of the private directories updates are unpacked in; a volume whose folder has
// this prefix is one of ours and never an update source.
inline constexpr std::string_view kVerifyDirPrefix = "ovpylon-verify-";

// $TMPDIR, or "/tmp" when that is empty.
std::string updateTmpDir();

// Verifies `archive` with `keys` (refusals for a missing or bad signature), then unpacks it
// into a new "ovpylon-verify-*" directory (mode 0700) in `tmpDir` and checks that it is a
// tree of this app whose version agrees with the archive's name when the name carries one.
// Nothing is unpacked unless the signature holds; on any error the directory is removed.
p2p::Result<PreparedUpdate> prepareArchive(const std::filesystem::path& archive,
                                           std::span<const core::updatesig::VerifyKey> keys,
                                           const std::string& tmpDir);

// --- the installer helper ---

// What the helper is started with.
struct HelperLaunch {
  std::string source;  // the verified tree to install (a PreparedUpdate's `tree`)
  std::string dest;    // the installed tree to replace
  std::string socket;  // the single-instance socket the new version will listen on
  std::string tmpDir;  // where the script and its log go
  int parentPid = 0;   // the process to wait for
};

inline constexpr std::string_view kHelperLog = "ovpylon-updater.log";

// The helper's bash script. Arguments: MODE ("tree"), PARENT, LOG, SOURCE, DEST, SOCKET.
// The waits default to 30 s (for the parent to end) and 20 s (for the new version to answer);
// OVPYLON_UPDATER_PARENT_WAIT and OVPYLON_UPDATER_START_WAIT (whole seconds) shorten them.
std::string helperScript();

// Writes the script as "ovpylon-updater-<pid>.sh" (mode 0700) in `tmpDir` and starts it with
// /bin/bash in a session of its own, standard streams on /dev/null, without waiting for it.
p2p::Status startHelper(const HelperLaunch& launch);

}  // namespace app
