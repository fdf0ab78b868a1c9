// The legal documents the user agrees to: the fixed table of them, the texts built into the
// program and what identifies each text (its version line and its SHA-256).
//
// Pure and thread-safe: a DocSet is immutable once built, and the built-in set is made once,
// on first use.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/base/error.hpp"

namespace core::legal {

struct Document {
  std::string_view key;     // file name without ".md", and the key in records
  std::string_view slug;    // the web page's name below the legal-pages address
  std::string_view label;   // shown to the user
  std::string_view anchor;  // appended to the web address; may be empty
  bool required;
};

// In the order the pages list them.
inline constexpr std::array<Document, 4> kDocuments{{
    {"TERMS-OF-SERVICE", "terms", "Terms of Service", "#8-orvella-pylon", true},
    {"PRIVACY-POLICY", "privacy", "Privacy Policy", "", true},
    {"DISCLAIMER", "disclaimer", "Disclaimer", "", true},
    {"THIRD-PARTY-NOTICES", "third-party", "Third-party notices", "", false},
}};

// The table row of `key`, or null.
const Document* findDocument(std::string_view key);

// What identifies one document text.
struct Snapshot {
  std::string version{};  // from the front matter; "0.0.0" when the file has none
  std::string sha256{};   // of the whole file, 64 lower-case hex characters
  bool operator==(const Snapshot&) const = default;
};

// The version line of a document: the first of its first 20 lines that, trimmed and
// lower-cased, begins with "version:"; empty when there is none.
std::string versionOf(std::string_view text);
// The text without its front matter ("---" line, metadata, "---" line) and the line feeds
// after it; CRLF becomes LF. A text whose front matter never closes is returned whole.
std::string withoutFrontMatter(std::string_view text);

// A set of document texts by key; a key that is absent is a file missing from the build.
class DocSet {
 public:
  explicit DocSet(std::map<std::string, std::string, std::less<>> files);
  // The snapshot of `key`, or nothing for a missing file.
  std::optional<Snapshot> snapshot(std::string_view key) const;
  const std::map<std::string, Snapshot, std::less<>>& snapshots() const { return snapshots_; }
  // The text of `key` without front matter; empty for an unknown key or a missing file.
  std::string text(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, Snapshot, std::less<>> snapshots_;
};

// The documents built into this program (docs/<key>.md).
const DocSet& builtInDocs();

// The web address of a document: `base` followed by its slug and anchor. An unknown key is
// the error "unknown document".
p2p::Result<std::string> webAddress(std::string_view key, std::string_view base);

}  // namespace core::legal
