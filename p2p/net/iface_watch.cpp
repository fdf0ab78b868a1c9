/*
 * Turns the kernel's link and address notifications into one callback per burst. start subscribes
 * a netlink socket and posts the first wait; when a wait completes, the handler drains the socket,
 * runs what it read through touchesInterfaces, calls the callback if something relevant came, and
 * waits again until the socket is closed.
 */
#include "p2p/net/iface_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace p2p::net {

namespace asio = boost::asio;

bool touchesInterfaces(const uint8_t* data, size_t len) {
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= len) {
    nlmsghdr h;
    std::memcpy(&h, data + off, sizeof h);
    // A length below the header size, such as 0, could leave off where it is and loop forever; one
    // past the end leaves no next message to find.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) return true;
    switch (h.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return true;
      default:
        break;
    }
    // Messages start on 4-byte boundaries: one of 45 bytes at offset 0 puts the next at 48.
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return false;
}

Result<std::shared_ptr<InterfaceWatch>> InterfaceWatch::start(asio::any_io_executor ex,
                                                              std::function<void()> onChange) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(ErrorKind::kUnavailable, std::string("netlink: ") + std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The close call may overwrite errno, so the bind error is saved first.
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::kUnavailable, std::string("netlink bind: ") + std::strerror(e));
  }
  auto w = std::shared_ptr<InterfaceWatch>(new InterfaceWatch(std::move(ex), fd, std::move(onChange)));
  // Posted so that the first wait starts on the executor, not on the caller's thread.
  asio::post(w->sock_.get_executor(), [w] { w->readMore(); });
  return w;
}

InterfaceWatch::InterfaceWatch(asio::any_io_executor ex, int fd, std::function<void()> onChange)
    : sock_(std::move(ex), fd), onChange_(std::move(onChange)) {}

void InterfaceWatch::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

void InterfaceWatch::readMore() {
  if (!sock_.is_open()) return;
  // The handler holds a reference, so a pending wait keeps the object alive after the caller drops
  // its pointer; close cancels the wait and so lets it go.
  sock_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [self = shared_from_this()](const boost::system::error_code& ec) {
                     if (ec || !self->sock_.is_open()) return;
                     // Drain the burst; one call for all of it.
                     std::array<uint8_t, 16384> buf;
                     bool changed = false;
                     for (;;) {
                       const ssize_t n = ::recv(self->sock_.native_handle(), buf.data(),
                                                buf.size(), MSG_DONTWAIT);
                       if (n > 0) {
                         changed = changed || touchesInterfaces(buf.data(), size_t(n));
                         continue;
                       }
                       // ENOBUFS: the kernel dropped messages; assume they mattered.
                       if (n < 0 && errno == ENOBUFS) {
                         changed = true;
                         continue;
                       }
                       break;
                     }
                     if (changed && self->onChange_) self->onChange_();
                     // onChange may have called close; readMore then finds the socket closed and
                     // starts no new wait.
                     self->readMore();
                   });
}

}  // namespace p2p::net
