/*
 * Converts drawer entries between the struct, their stored JSON and the form the page shows, and
 * derives their previews, expiry and image keys. The functions share no state and work only on
 * their arguments. Stored JSON is read leniently, so one damaged field does not cost the whole
 * entry.
 */
#include "app/junk_item.hpp"

#include "app/json_take.hpp"
#include "core/base/text.hpp"
#include "p2p/base/encoding.hpp"
#include "p2p/base/multihash.hpp"

namespace app {

// Optional keys are left out exactly when they hold their default, so junkItemFromJson restores an
// equal entry apart from Xfer, which comes back empty.
ojson toJson(const junkItem& it) {
  ojson j{{"id", it.ID}, {"kind", it.Kind}, {"origin", it.Origin}};
  if (!it.Text.empty()) j["text"] = it.Text;
  j["preview"] = it.Preview;
  if (!it.Path.empty()) j["path"] = it.Path;
  if (!it.Names.empty()) j["names"] = it.Names;
  if (!it.Thumb.empty()) j["thumb"] = it.Thumb;
  j["when"] = it.When;
  j["ttlHours"] = it.TTLHours;
  if (!it.ShadowID.empty()) j["shadowID"] = it.ShadowID;
  if (!it.ShadowPeer.empty()) j["shadowPeer"] = it.ShadowPeer;
  if (it.ShadowSize != 0) j["shadowSize"] = it.ShadowSize;
  if (it.ShadowDir) j["shadowDir"] = true;
  return j;
}

std::optional<junkItem> junkItemFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  junkItem it;
  take(j, "id", it.ID);
  // An id of the wrong JSON type is left empty by take() and so rejects the entry too.
  if (it.ID.empty()) return std::nullopt;
  take(j, "kind", it.Kind);
  take(j, "origin", it.Origin);
  take(j, "text", it.Text);
  take(j, "preview", it.Preview);
  take(j, "path", it.Path);
  if (auto n = j.find("names"); n != j.end() && n->is_array()) {
    for (const auto& v : *n) {
      if (v.is_string()) it.Names.push_back(v.get<std::string>());
    }
  }
  take(j, "thumb", it.Thumb);
  take(j, "when", it.When);
  take(j, "ttlHours", it.TTLHours);
  take(j, "shadowID", it.ShadowID);
  take(j, "shadowPeer", it.ShadowPeer);
  take(j, "shadowSize", it.ShadowSize);
  take(j, "shadowDir", it.ShadowDir);
  return it;
}

int64_t junkExpires(const junkItem& it) {
  if (it.TTLHours <= 0) return 0;
  // A stored lifetime beyond any real one must not overflow the sum.
  constexpr int64_t kMaxHours = int64_t{1} << 40;
  // The cap applies before the multiplication: 2^40 hours are about 4e15 seconds, well within 64
  // bits. An entry from second 1000 with 2 hours expires at 8200.
  return it.When + std::min(it.TTLHours, kMaxHours) * 3600;
}

uiJunk toUiJunk(const junkItem& it) {
  return {it.ID, it.Kind, it.Origin, it.Preview, it.Thumb, junkExpires(it), it.Xfer};
}

std::string clipPreview(std::string_view text) {
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing white space vanishes and " a \n b " becomes "a b".
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  bool cut = false;
  std::string head = core::firstChars(core::trimSpace(line), 200, cut);
  return cut ? head + "\u2026" : head;
}

std::string filesPreview(const std::vector<std::string>& names) {
  if (names.size() > 4) {
    return std::to_string(names.size()) + " items";
  }
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string imgKey(std::string_view png) {
  const p2p::Bytes digest = p2p::sha256(p2p::asBytes(png));
  return p2p::hexEncode(p2p::BytesView(digest).first(8));
}

bool looksLikeImageName(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The extension runs from the last dot, so "a.tar.PNG" counts as an image and "a.png.zip" does
  // not.
  const std::string ext = core::asciiLower(name.substr(dot));
  for (const char* e : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace app
