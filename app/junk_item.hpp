// One entry of the junk drawer (recent clipboard items) with its stored JSON form, and the
// pure rules around it: previews, the image key, expiry.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "app/uimodel.hpp"

namespace app {

inline constexpr std::string_view kLocalOrigin = "This PC";

struct junkItem {
  std::string ID;
  std::string Kind;  // "text", "image" or "files"
  std::string Origin;
  std::string Text;
  std::string Preview;
  std::string Path;  // the image file, or the folder that holds Names
  std::vector<std::string> Names;
  std::string Thumb;  // PNG data URI
  int64_t When = 0;   // Unix seconds
  int64_t TTLHours = 0;
  std::string Xfer;  // badge, not stored: "", "sending", "sent", "failed", "shadow"
  std::string ShadowID;
  std::string ShadowPeer;
  int64_t ShadowSize = 0;
  bool ShadowDir = false;

  bool operator==(const junkItem&) const = default;
};

// The stored form (keys in the file's order; empty optional keys left out; no badge).
ojson toJson(const junkItem& it);
// A stored entry; nothing when it is not an object or lacks an id. Keys of the wrong type
// keep their zero values.
std::optional<junkItem> junkItemFromJson(const nlohmann::json& j);

// Unix seconds at which the entry expires; 0 when it never does.
int64_t junkExpires(const junkItem& it);
uiJunk toUiJunk(const junkItem& it);

// One line of text: newlines as blanks, white space collapsed and trimmed, at most 200
// characters and then "…".
std::string clipPreview(std::string_view text);
// Up to four names joined by ", ", otherwise "N items".
std::string filesPreview(const std::vector<std::string>& names);
// The first 8 bytes of the SHA-256 of the PNG bytes, as 16 lower-case hex characters.
std::string imgKey(std::string_view png);
// The name has one of the extensions of images (.png .jpg .jpeg .gif .bmp .webp, any case).
bool looksLikeImageName(std::string_view name);

}  // namespace app
