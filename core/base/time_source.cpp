#include "core/base/time_source.hpp"

namespace core {
namespace {

class RealTimeSource final : public TimeSource {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::shared_ptr<const TimeSource> realTimeSource() {
  static const auto real = std::make_shared<const RealTimeSource>();
  return real;
}

}  // namespace core
