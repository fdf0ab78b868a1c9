// The argument checks every binding makes: the length of its argument list and the JSON type
// of each argument, with an error naming the binding. Pure.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "p2p/base/error.hpp"

namespace app {

// Checks the argument list of one call: its length and each argument's JSON type.
class Args {
 public:
  Args(std::string_view name, const nlohmann::json& args) : name_(name), args_(args) {}

  p2p::Status count(size_t n) const {
    const size_t got = args_.is_array() ? args_.size() : 0;
    if ((!args_.is_array() && !args_.is_null()) || got != n) {
      return p2p::fail(p2p::ErrorKind::kInvalidArgument,
                       std::string(name_) + ": expected " + std::to_string(n) +
                           " argument(s), got " + std::to_string(got));
    }
    return {};
  }
  p2p::Result<bool> boolean(size_t i) const {
    if (!args_[i].is_boolean()) return wrong(i, "a boolean");
    return args_[i].get<bool>();
  }
  p2p::Result<std::string> text(size_t i) const {
    if (!args_[i].is_string()) return wrong(i, "a string");
    return args_[i].get<std::string>();
  }
  // Fractions are cut off.
  p2p::Result<int64_t> seconds(size_t i) const {
    if (!args_[i].is_number()) return wrong(i, "a number");
    const double v = args_[i].get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 9e15) return wrong(i, "a time in seconds");
    return static_cast<int64_t>(std::trunc(v));
  }
  p2p::Result<nlohmann::json> object(size_t i) const {
    if (!args_[i].is_object()) return wrong(i, "an object");
    return args_[i];
  }

 private:
  tl::unexpected<p2p::Error> wrong(size_t i, const char* what) const {
    return p2p::fail(
        p2p::ErrorKind::kInvalidArgument,
        std::string(name_) + ": argument " + std::to_string(i + 1) + " must be " + what);
  }
  std::string_view name_;
  const nlohmann::json& args_;
};

}  // namespace app
