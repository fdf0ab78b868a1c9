// Feeds arbitrary bytes to the parser of the WebDAV If header. Whatever it accepts, written
// back in the header's grammar, must parse to the same lists again: a parse that keeps
// stray text in a token, drops a condition or mixes up tags fails that round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/webdav/if_header.hpp"

namespace {

using core::webdav::IfList;

std::string render(const std::vector<IfList>& lists) {
  std::string out;
  for (const auto& list : lists) {
    if (!list.resource.empty()) out += "<" + list.resource + "> ";
    out += "(";
    for (const auto& c : list.conditions) {
      if (c.negate) out += "Not ";
      out += c.isEtag ? "[" + c.value + "]" : "<" + c.value + ">";
      out += " ";
    }
    out += ") ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto lists = core::webdav::parseIfHeader(value);
  if (!lists) return 0;
  if (lists->empty()) std::abort();
  for (const auto& list : *lists) {
    if (list.conditions.empty()) std::abort();
    for (const auto& c : list.conditions) {
      if (c.value.empty()) std::abort();
    }
  }
  auto again = core::webdav::parseIfHeader(render(*lists));
  if (!again || *again != *lists) std::abort();
  return 0;
}
