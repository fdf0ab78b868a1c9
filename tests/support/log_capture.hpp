// Collects the node library's info and debug lines while it lives, for tests that check
// what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/filelog.hpp"
#include "tests/support/node_fixture.hpp"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    auto hook = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    core::setInfoLogHook(hook);
    core::setDebugLogHook(hook);
  }
  ~LogCapture() {
    core::setInfoLogHook({});
    core::setDebugLogHook({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that contain `needle`, in the order written.
  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool has(std::string_view needle) const { return !matching(needle).empty(); }
  bool waitFor(const std::string& needle) const {
    return testsupport::waitFor([&] { return has(needle); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
