/*
 * Puts a page call together as plain text, inserting `fn` and `json` as they come, without
 * escaping.
 */
#include "app/page.hpp"

namespace app {

std::string callbackScript(std::string_view fn, std::string_view json) {
  std::string s;
  // The fixed pieces come to 20 characters, so 24 leaves a little room.
  s.reserve(json.size() + 2 * fn.size() + 24);
  s.append("window.").append(fn).append(" && window.").append(fn).append("(");
  s.append(json).append(")");
  return s;
}

}  // namespace app
