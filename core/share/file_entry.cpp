#include "core/share/file_source.hpp"

namespace core {

nlohmann::ordered_json toJson(const FileEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["size"] = e.size;
  j["isDir"] = e.isDir;
  j["modUnix"] = e.modUnix;
  return j;
}

nlohmann::ordered_json toJson(const std::vector<FileEntry>& list) {
  // An empty directory must read as [], never null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : list) j.push_back(toJson(e));
  return j;
}

}  // namespace core
