/*
 * Checks that a delayed action runs on the executor's thread no sooner than its delay, and that
 * close() stops what is still waiting. Each test builds a Loop first and then hands its executor
 * to DelayedActions, so the loop outlives the actions that use it. Results come back to the test
 * thread through atomics, polled with waitFor.
 */
#include "core/node/delayed_actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "tests/support/node_fixture.hpp"

namespace core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// An io_context running on its own thread, like the host's network loop.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    // Dropping the work guard and stopping lets run() return. The join must follow, because
    // destroying a joinable std::thread ends the process.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Declaration order matters: the guard needs io_, and the thread comes last so that run()
  // already finds work and does not return at once.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(DelayedActions, RunOnTheLoopAfterTheirDelay) {
  Loop loop;
  DelayedActions actions(loop.executor());
  std::atomic<int> ran{0};
  std::atomic<bool> onLoop{false};
  // Taken before schedule(), so the measured wait includes the whole delay.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration::rep> waited{0};
  ASSERT_TRUE(actions.schedule(100ms, [&] {
    waited = (std::chrono::steady_clock::now() - start).count();
    onLoop = loop.onLoopThread();
    ++ran;
  }));
  EXPECT_TRUE(testsupport::waitFor([&] { return ran == 1; }));
  EXPECT_TRUE(onLoop);
  EXPECT_GE(std::chrono::steady_clock::duration(waited.load()), 100ms);
}

TEST(DelayedActions, CloseCancelsPendingActionsAndRefusesNewOnes) {
  Loop loop;
  DelayedActions actions(loop.executor());
  std::atomic<int> ran{0};
  ASSERT_TRUE(actions.schedule(200ms, [&] { ++ran; }));
  ASSERT_TRUE(actions.schedule(0ms, [&] { ++ran; }));
  ASSERT_TRUE(testsupport::waitFor([&] { return ran == 1; }));
  actions.close();
  EXPECT_FALSE(actions.schedule(0ms, [&] { ++ran; }));
  // A witness due after the cancelled action: once it has run, that one would have too.
  DelayedActions witness(loop.executor());
  std::atomic<bool> witnessed{false};
  ASSERT_TRUE(witness.schedule(300ms, [&] { witnessed = true; }));
  ASSERT_TRUE(testsupport::waitFor([&] { return witnessed.load(); }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace core
