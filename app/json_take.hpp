// Tolerant reading of stored and page JSON: a key is taken only when it holds the JSON type
// of its field; otherwise the field keeps its value, and the other keys are still read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace app {

inline void take(const nlohmann::json& j, const char* key, bool& out) {
  if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
}
inline void take(const nlohmann::json& j, const char* key, int64_t& out) {
  if (auto it = j.find(key); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
}
inline void take(const nlohmann::json& j, const char* key, double& out) {
  if (auto it = j.find(key); it != j.end() && it->is_number()) out = it->get<double>();
}
inline void take(const nlohmann::json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace app
