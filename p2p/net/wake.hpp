// Wake-ups between coroutines on one network thread: a steady_timer that never expires on its
// own serves as the condition; cancel() on it wakes every waiter. Waiters re-check their
// condition after waking, and since everything runs on one thread no wake-up can be lost
// between the check and the wait.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "p2p/net/async_stream.hpp"

namespace p2p::net {

// Waits until `timer` is cancelled by a wake-up. Answers false when the waiting coroutine
// itself was cancelled (a deadline of its caller), true for an ordinary wake-up.
Task<bool> waitWake(asio::steady_timer& timer);

}  // namespace p2p::net
