/*
 * Pins the wait before the next advert after failures and after a success.
 */
#include "core/pairing/advert_schedule.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::seconds;

// The delay doubles from 120 s; the sixth would be 3840 s and is capped at 3600 s.
TEST(AdvertSchedule, FailuresBackOffFrom120sToAnHour) {
  const std::pair<int, seconds> cases[] = {
      {1, seconds(120)},  {2, seconds(240)},  {3, seconds(480)},  {4, seconds(960)},
      {5, seconds(1920)}, {6, seconds(3600)}, {40, seconds(3600)}};
  for (const auto& [failures, want] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(advertRetryDelay(failures), want);
  }
}

TEST(AdvertSchedule, ASuccessRenewsAtSevenEighthsOfTheLifetime) {
  // 9450 s is seven eighths of 10800 s.
  EXPECT_EQ(advertRenewDelay(), seconds(9450));
}

}  // namespace
}  // namespace core
