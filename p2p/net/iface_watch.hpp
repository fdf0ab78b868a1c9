// Tells when the machine's network interfaces or their addresses change, from the kernel's
// routing notifications (rtnetlink), without polling.
//
// Threading: runs on the executor it is given; `onChange` is called there, once per burst
// of kernel messages that touched a link or an address. close() must be called on that
// executor's thread or after it stopped.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "p2p/base/error.hpp"

namespace p2p::net {

class InterfaceWatch : public std::enable_shared_from_this<InterfaceWatch> {
 public:
  // Opens the notification socket and starts reading. Fails when the kernel refuses the
  // socket (for example under a seccomp filter).
  static Result<std::shared_ptr<InterfaceWatch>> start(boost::asio::any_io_executor ex,
                                                       std::function<void()> onChange);
  void close();

 private:
  InterfaceWatch(boost::asio::any_io_executor ex, int fd, std::function<void()> onChange);
  void readMore();

  boost::asio::posix::stream_descriptor sock_;
  std::function<void()> onChange_;
};

// True when a buffer of rtnetlink messages holds a link or address change. A malformed
// buffer (a length that runs past the end) counts as a change: something happened, and a
// spurious recheck costs nothing.
bool touchesInterfaces(const uint8_t* data, size_t len);

}  // namespace p2p::net
