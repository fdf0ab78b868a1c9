#include "app/connect_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tests/support/node_fixture.hpp"

namespace app {
namespace {

using testsupport::waitFor;

TEST(ConnectJob, OneAtATimeAndTheLastErrorStaysUntilTheNextStart) {
  ConnectJob job;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  ASSERT_TRUE(job.Start(
      [released] {
        released.wait();
        return p2p::Status(p2p::fail(p2p::ErrorKind::kUnavailable, "no device found"));
      },
      [&] { ++done; }));
  EXPECT_TRUE(job.Busy());

  // A start while busy answers false and leaves the running job alone.
  std::atomic<bool> secondRan{false};
  EXPECT_FALSE(job.Start([&] {
    secondRan = true;
    return p2p::Status();
  }));
  EXPECT_TRUE(job.Busy());
  EXPECT_EQ(job.Err(), "");

  release.set_value();
  ASSERT_TRUE(waitFor([&] { return done.load() == 1; }));
  // `done` runs once the job is over, so it sees the outcome.
  EXPECT_FALSE(job.Busy());
  EXPECT_EQ(job.Err(), "no device found");
  EXPECT_FALSE(secondRan.load());

  // The next start clears the error at once; a success leaves it empty.
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  ASSERT_TRUE(job.Start([released2] {
    released2.wait();
    return p2p::Status();
  }));
  EXPECT_EQ(job.Err(), "");
  release2.set_value();
  job.wait();
  EXPECT_FALSE(job.Busy());
  EXPECT_EQ(job.Err(), "");
}

}  // namespace
}  // namespace app
