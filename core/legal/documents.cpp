/*
 * Finds legal documents by key, identifies their texts and builds their web addresses. A DocSet
 * holds the raw files and computes all snapshots in its constructor, while text() strips the front
 * matter on each call. builtInDocs fills one such set from the embedded files, going through
 * kDocuments.
 */
#include "core/legal/documents.hpp"

#include "core/base/text.hpp"
#include "core/legal/doc_files.hpp"
#include "p2p/base/encoding.hpp"
#include "p2p/base/multihash.hpp"

namespace core::legal {

const Document* findDocument(std::string_view key) {
  for (const auto& d : kDocuments) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

std::string versionOf(std::string_view text) {
  static constexpr std::string_view kTag = "version:";
  size_t start = 0;
  for (int line = 0; line < 20 && start <= text.size(); ++line) {
    // Without a further line feed the line runs to the end of the text; start then becomes size +
    // 1, which ends the loop.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view trimmed = trimSpace(text.substr(start, end - start));
    if (asciiLower(trimmed).starts_with(kTag)) {
      // Only the tag is matched in lower case. The value comes from the original line, so
      // "Version: 1.2-RC" gives "1.2-RC".
      return std::string(trimSpace(trimmed.substr(kTag.size())));
    }
    start = end + 1;
  }
  return {};
}

std::string withoutFrontMatter(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Drops a CR only directly before an LF. This has to come first, as the searches below look
    // for bare line feeds.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  if (!text.starts_with("---\n")) return text;
  // In "---\nversion: 1\n---\n\nHi" the search starts after the opening line and finds 14; the
  // body search starts at 19, skips the blank line and returns the text from 20.
  const size_t close = text.find("\n---\n", 4);
  if (close == std::string::npos) return text;
  const size_t body = text.find_first_not_of('\n', close + 5);
  return body == std::string::npos ? std::string() : text.substr(body);
}

DocSet::DocSet(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {
  for (const auto& [key, text] : files_) {
    std::string version = versionOf(text);
    // The hash covers the raw text, front matter and line endings included, so it differs from a
    // hash of what text() returns.
    snapshots_[key] = {.version = version.empty() ? "0.0.0" : std::move(version),
                       .sha256 = p2p::hexEncode(p2p::sha256(p2p::asBytes(text)))};
  }
}

std::optional<Snapshot> DocSet::snapshot(std::string_view key) const {
  auto it = snapshots_.find(key);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

std::string DocSet::text(std::string_view key) const {
  auto it = files_.find(key);
  return it == files_.end() ? std::string() : withoutFrontMatter(it->second);
}

const DocSet& builtInDocs() {
  static const DocSet docs = [] {
    std::map<std::string, std::string, std::less<>> files;
    for (const auto& d : kDocuments) {
      const std::string_view bytes = docFile(std::string(d.key) + ".md");
      // An empty file gets no entry, so snapshot() reports nothing for it instead of the hash of
      // an empty text.
      if (!bytes.empty()) files.emplace(std::string(d.key), std::string(bytes));
    }
    return DocSet(std::move(files));
  }();
  return docs;
}

p2p::Result<std::string> webAddress(std::string_view key, std::string_view base) {
  const Document* d = findDocument(key);
  if (d == nullptr) return p2p::fail(p2p::ErrorKind::kNotFound, "unknown document");
  // No separator is added, so `base` has to end with its own slash.
  return std::string(base) + std::string(d->slug) + std::string(d->anchor);
}

}  // namespace core::legal
