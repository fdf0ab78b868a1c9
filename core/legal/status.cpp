/*
 * Decides whether the stored agreements still cover the documents built into the program, and
 * writes the record that changes the answer. Status puts this program's own record and then, if
 * allowed, the main app's through coversCurrent, which compares document by document. Accept and
 * Withdraw write only to place.stateDir. Nothing is cached, so each Status call reads the files
 * again and sees what those two saved.
 */
#include "core/legal/status.hpp"

#include "core/base/statefile.hpp"

namespace core::legal {

namespace {

using ojson = nlohmann::ordered_json;

bool realVersion(std::string_view v) { return !v.empty() && v != "0.0.0"; }

// Whether the agreed snapshot still matches the built-in one.
bool same(const Snapshot& agreed, const Snapshot& built) {
  // One side without a real version is enough to switch to the hash. Agreed "0.0.0" against built
  // "1.2.0" compares the SHA-256 values; agreed "1.1.0" against built "1.2.0" differs by version,
  // and the hashes are not looked at.
  if (!realVersion(agreed.version) || !realVersion(built.version)) {
    return agreed.sha256 == built.sha256;
  }
  return agreed.version == built.version;
}

std::string nowText() { return rfc3339(std::chrono::system_clock::now()); }

}  // namespace

bool coversCurrent(const std::optional<Record>& r, const DocSet& docs) {
  if (!r || !r->withdrawnAt.empty()) return false;
  for (const auto& d : kDocuments) {
    // A new version of an optional document does not call for a new agreement.
    if (!d.required) continue;
    auto built = docs.snapshot(d.key);
    auto agreed = r->documents.find(d.key);
    if (!built || agreed == r->documents.end()) return false;
    if (!same(agreed->second, *built)) return false;
  }
  return true;
}

State Status(const Place& place, const DocSet& docs, std::string_view baseURL) {
  const auto own = readRecord(joinPath(place.stateDir, kRecordFile));
  State s;
  if (coversCurrent(own, docs)) {
    s = {.accepted = true, .basis = "pylon", .acceptedAt = own->acceptedAt};
  } else if (own && !own->withdrawnAt.empty()) {
    // Tested before the main app's record is read, so an agreement there cannot override a
    // withdrawal made here.
    s.reason = "withdrawn";
  } else if (auto main = readRecord(place.mainAppRecord); coversCurrent(main, docs)) {
    s = {.accepted = true, .basis = "orvella", .acceptedAt = main->acceptedAt};
  } else {
    // An own record that merely lacks a required document also counts as "changed".
    s.reason = own ? "changed" : "first";
  }
  for (const auto& d : kDocuments) {
    const auto built = docs.snapshot(d.key);
    DocStatus ds{.key = std::string(d.key),
                 .label = std::string(d.label),
                 .url = *webAddress(d.key, baseURL),
                 .version = built ? built->version : std::string(),
                 .required = d.required};
    // "changed" is set only when an own record was read, so `own` can be dereferenced here.
    if (s.reason == "changed" && d.required) {
      auto agreed = own->documents.find(d.key);
      if (agreed == own->documents.end()) {
        ds.changed = true;
      } else {
        ds.previous = agreed->second.version;
        ds.changed = !built || !same(agreed->second, *built);
      }
    }
    s.docs.push_back(std::move(ds));
  }
  return s;
}

p2p::Status Accept(const Place& place, std::string_view appVersion, const DocSet& docs) {
  // Checked before anything is written, so a failure leaves the earlier record as it was.
  for (const auto& d : kDocuments) {
    if (d.required && !docs.snapshot(d.key)) {
      return p2p::fail(p2p::ErrorKind::kNotFound,
                       "a required legal document is missing from this build");
    }
  }
  Record r{.acceptedAt = nowText(),
           .acceptedByUsername = localUserName(),
           .language = languageTag(),
           .product = "pylon",
           .appVersion = std::string(appVersion)};
  // Optional documents are recorded too. withdrawnAt stays empty in the new record, which ends an
  // earlier withdrawal.
  for (const auto& [key, snap] : docs.snapshots()) r.documents.emplace(key, snap);
  return saveRecord(place.stateDir, r);
}

p2p::Status Withdraw(const Place& place) {
  Record r = readRecord(joinPath(place.stateDir, kRecordFile))
                 .value_or(Record{.language = languageTag(), .product = "pylon"});
  // Only this field changes in an existing record; the agreed documents and acceptedAt stay.
  r.withdrawnAt = nowText();
  return saveRecord(place.stateDir, r);
}

ojson toJson(const State& s) {
  ojson out{{"accepted", s.accepted}};
  if (!s.basis.empty()) out["basis"] = s.basis;
  out["reason"] = s.reason;
  if (!s.acceptedAt.empty()) out["acceptedAt"] = s.acceptedAt;
  ojson docs = ojson::array();
  for (const auto& d : s.docs) {
    ojson j{{"key", d.key},         {"label", d.label},       {"url", d.url},
            {"version", d.version}, {"required", d.required}, {"changed", d.changed}};
    if (!d.previous.empty()) j["previous"] = d.previous;
    docs.push_back(std::move(j));
  }
  out["docs"] = std::move(docs);
  return out;
}

}  // namespace core::legal
