// The acceptance record "legal-acceptance.json": which document versions the user agreed to,
// when, and whether the agreement was withdrawn since. This program keeps its own in the
// real state directory; the main app keeps one of the same format in its home folder, which
// is only ever read here.
//
// Thread-safety: the functions keep no state. A record is written to a temporary file and
// renamed over the old one, so a reader sees the old record or the whole new one.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/legal/documents.hpp"
#include "p2p/base/error.hpp"

namespace core::legal {

inline constexpr std::string_view kRecordFile = "legal-acceptance.json";

struct Record {
  int64_t version = 1;       // of the record format
  std::string acceptedAt{};  // RFC 3339, UTC, whole seconds
  std::string acceptedByUsername{};
  std::map<std::string, Snapshot, std::less<>> documents{};
  std::string language{};
  std::string withdrawnAt{};  // empty: not withdrawn
  std::string product{};
  std::string appVersion{};
};

// The record as stored: keys in the format's order, documents in the table's order (others
// after them), "withdrawnAt", "product" and "appVersion" left out when empty.
nlohmann::ordered_json toJson(const Record& r);
// Reads a record at `path`. A missing, oversized or unreadable file, text that is not a
// JSON object, or a field of the wrong type gives nothing: such a record counts as absent.
// Document entries that are not objects are skipped. Safe on files written by anyone.
std::optional<Record> readRecord(const std::string& path);
// Writes the record as "legal-acceptance.json" in `dir` (created 0700 when missing), mode 0600.
p2p::Status saveRecord(const std::string& dir, const Record& r);

// The main app's record: $HOME/.orvella/state/legal-acceptance.json (empty without a home).
std::string mainAppRecordPath();

// The user's language tag from the first of the three locale variables that is set to
// something other than "C" or "POSIX": cut at the first "." or "@" (unless it starts the
// value), "_" turned into "-". "en" when none is.
std::string languageFrom(std::string_view lcAll, std::string_view lcMessages,
                         std::string_view lang);
// languageFrom with LC_ALL, LC_MESSAGES and LANG.
std::string languageTag();
// The account name of this process's user from the user database, else $USER, else
// $USERNAME, else empty.
std::string localUserName();
// "2026-01-02T03:04:05Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace core::legal
