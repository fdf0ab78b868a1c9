// Signatures of the Linux release archives ("ov-pylon-<version>-linux-<arch>.tar.gz").
//
// An archive travels with a detached signature in a file beside it, named like the archive
// with ".sig" appended. That file holds one line in the form of the feed's signature header:
//
//   ed25519; kid=<key ID>; sig=<64-byte signature, URL-safe base64>
//
// The signature is made, with one of the feed's signing keys, over 64 bytes: the 32-byte
// archive label (build::kArchiveSigLabel, which ends in a line feed) followed by the 32-byte
// SHA-256 digest of the archive's exact bytes. Signing the digest lets an archive of any size
// be checked in one streaming pass; the label keeps archive and feed signatures apart.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/updatesig/updatesig.hpp"
#include "p2p/base/keys.hpp"

namespace core::updatesig {

inline constexpr std::string_view kArchiveSigSuffix = ".sig";
// A signature file is one short line; anything longer is not one.
inline constexpr size_t kMaxSigFile = 4096;

using Digest = std::array<uint8_t, 32>;

// SHA-256 of a file's bytes, read in chunks.
p2p::Result<Digest> sha256File(const std::filesystem::path& path);

// The signed message: the archive label, then the digest.
p2p::Bytes archiveMessage(const Digest& digest);

// Checks `archive` against the signature in `archive` + ".sig" with `keys`. Refusals (see
// isUpdateRefused) when the signature file is missing or empty ("the release archive is not
// signed"), unreadable, or made by no key of `keys`; a plain error when the archive itself
// cannot be read.
p2p::Status VerifyArchive(const std::filesystem::path& archive, std::span<const VerifyKey> keys);

// The signature line (without a line feed) of `archive` by `key`, with its key ID.
p2p::Result<std::string> SignArchive(const p2p::PrivateKey& key,
                                     const std::filesystem::path& archive);

}  // namespace core::updatesig
