// The port mapper's pure rules: when a lease is renewed and which gateway answers become an
// advertised address.
#include "core/connectivity/portmap.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(PortMap, RenewsHalfwayButNotInAHurry) {
  const auto now = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    std::chrono::seconds granted;
    std::chrono::seconds after;
  };
  const Case cases[] = {{3600s, 1800s}, {120s, 60s}, {60s, 30s},
                        {10s, 30s},     {1s, 30s},   {0s, 1800s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted.count());
    EXPECT_EQ(renewTime(now, c.granted) - now, c.after);
  }
}

TEST(PortMap, GatewayAddressesThatAreAdvertised) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"203.0.113.50", 4500, "/ip4/203.0.113.50/tcp/4500"},
      {"0.0.0.0", 4500, ""},
      {"127.0.0.1", 4500, ""},
      {"203.0.113.50", 0, ""},
      {"", 4500, ""},
      {"not an ip", 4500, ""},
      {"1.2.3.4.5", 4500, ""},
      {"2001:db8::1", 4500, ""},
      {"203.0.113.050", 4500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto a = mappedAddr(c.ip, c.port);
    EXPECT_EQ(a ? a->toString() : std::string(), c.want);
  }
}

}  // namespace
}  // namespace core
