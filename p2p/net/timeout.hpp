// Deadlines for coroutine steps. Boost 1.81 has no cancel_after, so a step races a
// steady_timer with the awaitable operator `||`, which cancels the loser.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <variant>

#include "p2p/net/async_stream.hpp"

namespace p2p::net {

// Runs `op`; when it has not finished within `limit` it is cancelled and the result is a
// kTimeout error whose message is `what` followed by ": timed out".
template <class T>
// `what` must outlive the call (a literal, or a string the caller keeps).
//
// GCC 12 can destroy class-type temporaries of a co_await expression twice; callers of
// coroutines therefore pass named objects (or std::move of them), never temporaries such
// as lambdas, std::function conversions or freshly built strings.
Task<Result<T>> withTimeout(Task<Result<T>> op, Clock::duration limit, std::string_view what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::variant<Result<T>, std::monostate> r =
      co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return fail(ErrorKind::kTimeout, std::string(what) + ": timed out");
  co_return std::move(std::get<0>(r));
}

}  // namespace p2p::net
