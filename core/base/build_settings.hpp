// Values fixed when the program is built. Everything that differs between builds, or that
// must match the peer products exactly, lives here and nowhere else.
#pragma once

#include <array>
#include <string_view>

namespace core::build {

inline constexpr std::string_view kAppVersion = "4.20.57";
inline constexpr std::string_view kProduct = "pylon";  // what this program announces
inline constexpr std::string_view kMainAppProduct = "orvella";
// The reverse-DNS identifier of the desktop app (autostart entry, desktop file).
inline constexpr std::string_view kAppID = "app.orvella.pylon";

// Label hashed before the two peer IDs when computing the six-digit confirmation code.
// Every device of both products uses these exact 32 bytes (the last one a line feed).
inline constexpr std::string_view kConfirmLabel = "orvella-pylon/confirm-code/v1.0\n";
static_assert(kConfirmLabel.size() == 32 && kConfirmLabel.back() == '\n');

// Base address of the maker's update feed (HTTPS); the client appends the feed's path.
inline constexpr std::string_view kUpdateFeedBase = "https://updates.orvella.app";

// Base address of the maker's rendezvous broker (HTTPS); PYLON_RENDEZVOUS_URL replaces it,
// and the client appends the rendezvous path and key.
inline constexpr std::string_view kRendezvousBase = "https://rendezvous.orvella.app";

// Base address of the maker's legal pages (HTTPS); a document's slug and anchor follow it.
inline constexpr std::string_view kLegalPagesBase = "https://orvella.app/legal/";

// Ed25519 public keys whose signatures the update feed may carry, each the standard base64
// text of the 32 raw key bytes. Several keys let a new signing key be rolled out before the
// old one is retired; entries that do not decode to 32 bytes are skipped.
inline constexpr std::array<std::string_view, 1> kUpdateKeys = {
    "cNbGRcD7m2fIrKCRWs6qszwwS/giki7T+LdKgQKGzz0=",
};

// Label signed in front of the feed's answer, so that a signature made for anything else
// with the same key can never pass as an update answer. The feed's signer uses these exact
// 32 bytes (the last one a line feed).
inline constexpr std::string_view kUpdateSigLabel = "orvella-pylon/update-sig/v1.0.0\n";
static_assert(kUpdateSigLabel.size() == 32 && kUpdateSigLabel.back() == '\n');

// Label signed in front of a release archive's SHA-256 digest (core/updatesig/archive_sig.hpp),
// so that no feed signature can pass for an archive's and no archive's for a feed answer.
inline constexpr std::string_view kArchiveSigLabel = "orvella-pylon/update-archive/v1\n";
static_assert(kArchiveSigLabel.size() == 32 && kArchiveSigLabel.back() == '\n');

// The maker's page for downloading this app (HTTPS): offered when the feed names no file
// for this machine, and for every update the paired app reports.
inline constexpr std::string_view kDownloadPage = "https://orvella.app/pylon/download";

// The processor architecture this program was built for, as the feed and the release
// archives name it.
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// The DHT's bootstrap peers when the node is not local-only: the public libp2p bootstrap
// nodes. Tests and the command-line peer give their own list (NodeOptions::dhtBootstrap), so
// nothing under test ever reaches these. Entries the stack cannot dial are skipped.
inline constexpr std::array<std::string_view, 5> kDhtBootstrap = {
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
    "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
    "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
};

}  // namespace core::build
