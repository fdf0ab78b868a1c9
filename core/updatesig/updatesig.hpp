// Signed update information: fetching the maker's update feed, checking its Ed25519
// signature against the keys built into the program, refusing answers that are stale or
// older than one already seen (a small anti-replay file in the state directory), and
// choosing the download for this machine. Also the decoding of update notices pushed by
// the paired app.
//
// The feed's answer is a JSON manifest; its signature travels in the response header
// "X-OV-Pylon-Signature" as "ed25519; kid=<key ID>; sig=<URL-safe base64>", made over the
// 32-byte build label followed by the exact body bytes.
//
// Errors that mean "do not trust this information" wrap updateRefusedSentinel(), so callers
// test them with `isUpdateRefused(err)`; every other error means the check could not be made
// (network, status, unreadable body).
//
// Thread-safety: every function is safe to call from any thread. The only shared state is
// the anti-replay file, which is replaced by an atomic rename, so concurrent checks leave it
// whole (the last writer wins).
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace core::updatesig {

inline constexpr std::string_view kFeedPath = "/api/pylon/latest";
inline constexpr std::string_view kSignatureHeader = "X-OV-Pylon-Signature";
inline constexpr std::string_view kIssuedAtFile = "pylon-update-issued-at";
// Longer bodies are cut here; the signature of a cut body then fails.
inline constexpr size_t kMaxBody = 1048576;
inline constexpr std::chrono::seconds kFetchTimeout{20};
// An answer signed longer ago than this may be a replay of an old one.
inline constexpr std::chrono::hours kMaxAge{168};

// One download of the released version. "size" and "sha256" belong to the format but are
// not used by this program.
struct File {
  std::string file;      // file name
  std::string platform;  // operating system, for example "linux"
  std::string arch;      // "amd64", "arm64", ... or "universal" for every architecture
  std::string kind;      // kind of program, for example "gui"
  int64_t size = 0;
  std::string sha256;
  std::string url;

  friend bool operator==(const File&, const File&) = default;
};

// The feed's answer.
struct Manifest {
  std::string version;  // dotted numbers
  std::string notes;    // release notes shown to the user
  std::vector<File> files;
  std::string issuedAt;  // "issued_at": RFC 3339, empty when the feed did not say

  // The download for this machine. Files qualify when platform and kind match and, when
  // `suffixes` is not empty, the lower-cased file name ends with one of them (so give the
  // suffixes in lower case). The first qualifying file of exactly `arch` wins; failing that
  // the first qualifying "universal" one; failing that nothing.
  std::optional<File> Pick(std::string_view platform, std::string_view arch, std::string_view kind,
                           const std::vector<std::string>& suffixes = {}) const;
};

// An Ed25519 public key, raw.
using VerifyKey = std::array<uint8_t, 32>;

// The mark of the sentinel below.
struct UpdateRefused : p2p::ErrorPayload {};
// The sentinel every refusal wraps: kind kPermissionDenied, message "update refused", marked
// with UpdateRefused.
p2p::Error updateRefusedSentinel();
// True when `err` is or wraps a refusal.
inline bool isUpdateRefused(const p2p::Error& err) {
  return err.payload<UpdateRefused>() != nullptr;
}
// A refusal: "update refused: <specific>", wrapping the sentinel.
p2p::Error refusal(std::string_view specific);

// The keys built into this program (build::kUpdateKeys).
std::vector<VerifyKey> Keys();
// The entries of `texts` that, trimmed of white space, are standard padded base64 of exactly
// 32 bytes, in order; the others are skipped silently.
std::vector<VerifyKey> keysFrom(std::span<const std::string_view> texts);

// The key ID: SHA-256 of the key, URL-safe base64 without padding, first 16 characters.
std::string KeyID(const VerifyKey& key);

// Checks a signature text of the header's form ("ed25519; kid=...; sig=...") over `message`
// exactly as given (the caller puts the label in front), trying `keys` in order. No error, or
// the refusal that says why not.
p2p::Status verifySignature(p2p::BytesView message, std::string_view headerValue,
                            std::span<const VerifyKey> keys);

// Checks `headerValue` (the signature header, empty when absent) over the build label and
// `body`, trying `keys` in order, then decodes the manifest. Refusals for an unsigned,
// unknown-scheme, unreadable or non-matching signature; a kProtocol error "signed update
// information unreadable: ..." (not a refusal) when a verified body is not a manifest.
p2p::Result<Manifest> Verify(p2p::BytesView body, std::string_view headerValue,
                             std::span<const VerifyKey> keys);

// Checks the manifest's "issued_at" against `now` (at most kMaxAge old; the future is fine)
// and against the high-water mark in `stateDir`/kIssuedAtFile, and records an accepted
// issue time there. An empty `stateDir` skips the file. An answer without "issued_at" is
// accepted and nothing is recorded. A failure to record is ignored.
p2p::Status CheckFresh(const Manifest& manifest, const std::filesystem::path& stateDir,
                       std::chrono::system_clock::time_point now);

// One GET of `address` + kFeedPath, then Verify. The address must be https://, or http://
// to a loopback host (local test feeds). Gives up after kFetchTimeout or as soon as `ctx`
// ends (the context's kCancelled/kTimeout error). Transport errors come back as they are;
// a status other than 200 is "update check status <n>"; neither is a refusal.
p2p::Result<Manifest> fetch(const core::Context& ctx, std::string_view address,
                            std::span<const VerifyKey> keys);

// The feed of this build, checked with Keys(), then CheckFresh against the system clock.
// A manifest that fails the freshness check is not returned.
p2p::Result<Manifest> FetchLatest(const core::Context& ctx, const std::filesystem::path& stateDir);

// An update notice pushed by the paired app. "latest" is empty when the sender left it out;
// such a notice means nothing and its receiver ignores it.
struct UpdateNotice {
  std::string latest;
  std::string current;
  std::string notes;
  std::string url;
};

// Decodes a notice with the framed-message field conventions (missing or null fields are
// empty; a wrong type is a kProtocol error).
p2p::Result<UpdateNotice> parseUpdateNotice(const nlohmann::json& message);

// RFC 3339 timestamps over the full range of four-digit years, to nanosecond precision.
struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999,999,999
  auto operator<=>(const Timestamp&) const = default;

  static Timestamp fromSystem(std::chrono::system_clock::time_point t);
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" may be lower case.
// Fraction digits past the ninth are dropped. Leap seconds (:60) are refused.
p2p::Result<Timestamp> parseRFC3339(std::string_view text);
// UTC with whole seconds: "2024-05-01T12:00:00Z".
std::string formatRFC3339(Timestamp t);
// UTC with the fraction to nanoseconds, trailing zeros dropped: "2024-05-01T12:00:00.5Z".
std::string formatRFC3339Nano(Timestamp t);

}  // namespace core::updatesig
