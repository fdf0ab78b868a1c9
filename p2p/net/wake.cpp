#include "p2p/net/wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::net {

Task<bool> waitWake(asio::steady_timer& timer) {
  // Setting the expiry cancels every wait already pending: done only once, or two waiters
  // would keep waking each other.
  if (timer.expiry() != asio::steady_timer::time_point::max()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace p2p::net
