// Whether the user has agreed to the current legal documents, and the two answers that
// change it: accepting and withdrawing. This program's own record counts first; while it is
// not withdrawn, an agreement recorded by the main app on this computer counts too.
//
// Thread-safety: the functions keep no state; the record file is replaced whole.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/build_settings.hpp"
#include "core/legal/documents.hpp"
#include "core/legal/record.hpp"
#include "p2p/base/error.hpp"

namespace core::legal {

// Where the records are.
struct Place {
  std::string stateDir{};       // the real state directory (demo mode does not change it)
  std::string mainAppRecord{};  // the main app's record; mainAppRecordPath() in the program
};

struct DocStatus {
  std::string key{};
  std::string label{};
  std::string url{};
  std::string version{};  // built in; empty when the file is missing from the build
  bool required = false;
  bool changed = false;
  std::string previous{};  // the version agreed to before, when the record lists it
};

struct State {
  bool accepted = false;
  std::string basis{};   // "pylon" or "orvella" when accepted
  std::string reason{};  // "first", "changed", "withdrawn"; empty when accepted
  std::string acceptedAt{};
  std::vector<DocStatus> docs{};  // in the table's order
};

// True when `r` exists, is not withdrawn and agrees to every required document of `docs`:
// by version, or by SHA-256 where either side has no real version ("" or "0.0.0").
bool coversCurrent(const std::optional<Record>& r, const DocSet& docs);

State Status(const Place& place, const DocSet& docs = builtInDocs(),
             std::string_view baseURL = build::kLegalPagesBase);
// Replaces the record with an agreement to every document of `docs` now.
p2p::Status Accept(const Place& place, std::string_view appVersion,
                   const DocSet& docs = builtInDocs());
// Marks the record withdrawn now (a new record when there is none).
p2p::Status Withdraw(const Place& place);

// "accepted", "basis", "reason", "acceptedAt", "docs", as the pages read them.
nlohmann::ordered_json toJson(const State& s);

}  // namespace core::legal
