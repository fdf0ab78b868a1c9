/*
 * Stores the record of an acceptance as JSON and gathers facts such as the user name, language and
 * time. saveRecord writes what toJson builds, and readRecord takes the same fields back, returning
 * nothing for a file it can't accept. The remaining functions read the environment, the user
 * database or a given time and keep no state.
 */
#include "core/legal/record.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/base/statefile.hpp"
#include "core/updatesig/updatesig.hpp"

namespace core::legal {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A record is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxRecordBytes = 256 * 1024;

// Takes `key` into `out` when present; false when present with another type.
bool takeText(const json& j, const char* key, std::string& out) {
  // A missing key and a null both count as not given: `out` keeps its value and the result is
  // true.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

ojson toJson(const Record& r) {
  ojson docs = ojson::object();
  auto put = [&docs](const std::string& key, const Snapshot& s) {
    docs[key] = ojson{{"version", s.version}, {"sha256", s.sha256}};
  };
  // Known documents go first, in table order, which the ordered JSON type preserves. The second
  // loop adds keys the table lacks, so saving a record that was read back doesn't lose them.
  for (const auto& d : kDocuments) {
    if (auto it = r.documents.find(d.key); it != r.documents.end()) put(it->first, it->second);
  }
  for (const auto& [key, s] : r.documents) {
    if (findDocument(key) == nullptr) put(key, s);
  }
  ojson out{{"version", r.version},
            {"acceptedAt", r.acceptedAt},
            {"acceptedByUsername", r.acceptedByUsername},
            {"documents", std::move(docs)},
            {"language", r.language}};
  // Empty optional fields are left out, and readRecord leaves a field empty when its key is
  // absent, so both directions agree.
  if (!r.withdrawnAt.empty()) out["withdrawnAt"] = r.withdrawnAt;
  if (!r.product.empty()) out["product"] = r.product;
  if (!r.appVersion.empty()) out["appVersion"] = r.appVersion;
  return out;
}

std::optional<Record> readRecord(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = readSmallFile(path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and is refused by the next test.
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Record r;
  if (auto it = j.find("version"); it != j.end()) {
    // Stricter than the text fields: a null version refuses the whole record, while a missing one
    // keeps the default.
    if (!it->is_number_integer()) return std::nullopt;
    r.version = it->get<int64_t>();
  }
  if (!takeText(j, "acceptedAt", r.acceptedAt) ||
      !takeText(j, "acceptedByUsername", r.acceptedByUsername) ||
      !takeText(j, "language", r.language) || !takeText(j, "withdrawnAt", r.withdrawnAt) ||
      !takeText(j, "product", r.product) || !takeText(j, "appVersion", r.appVersion)) {
    return std::nullopt;
  }
  if (auto it = j.find("documents"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [key, v] : it->items()) {
      // A malformed entry is skipped on its own. The rest of the record still counts, and that
      // document simply appears as not recorded.
      if (!v.is_object()) continue;
      Snapshot s;
      if (!takeText(v, "version", s.version) || !takeText(v, "sha256", s.sha256)) continue;
      r.documents[key] = std::move(s);
    }
  }
  return r;
}

p2p::Status saveRecord(const std::string& dir, const Record& r) {
  // Creates only the last directory of the path, so its parent must exist. A directory that is
  // already there is accepted and keeps its permissions.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return p2p::fail(
        p2p::Error::fromCode(std::error_code(errno, std::generic_category()), "mkdir " + dir));
  }
  return writeFileAtomic(joinPath(dir, kRecordFile), toJson(r).dump(2) + "\n", 0600);
}

std::string mainAppRecordPath() {
  const std::string home = env("HOME");
  // Without a home directory the path is empty, which readRecord answers with no record.
  if (home.empty()) return {};
  return joinPath(joinPath(joinPath(home, ".orvella"), "state"), kRecordFile);
}

std::string languageFrom(std::string_view lcAll, std::string_view lcMessages,
                         std::string_view lang) {
  // The first usable setting wins, in the order given. "C" and "POSIX" name no language, so they
  // pass the choice on. "de_DE.UTF-8" is cut at the dot and becomes "de-DE".
  for (std::string_view v : {lcAll, lcMessages, lang}) {
    if (v.empty() || v == "C" || v == "POSIX") continue;
    if (const size_t cut = v.find_first_of(".@"); cut != std::string_view::npos && cut > 0) {
      v = v.substr(0, cut);
    }
    std::string tag(v);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return "en";
}

std::string languageTag() { return languageFrom(env("LC_ALL"), env("LC_MESSAGES"), env("LANG")); }

std::string localUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, so `found` must be checked too. The name
  // points into buf; returning it as a std::string copies it before buf is freed.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  // USERNAME is the last resort, so the result can still be empty.
  if (std::string user = env("USER"); !user.empty()) return user;
  return env("USERNAME");
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ts = updatesig::Timestamp::fromSystem(t);
  // The part below a second is dropped, not rounded.
  ts.nanos = 0;
  return updatesig::formatRFC3339(ts);
}

}  // namespace core::legal
