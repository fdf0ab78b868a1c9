// A file descriptor (a pipe end or a socket) as the blocking reader and writer the servers
// run on. Callers ignore SIGPIPE, so a peer that went away is a write error.
//
// Thread-safety: one reader and one writer thread at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "p2p/base/io.hpp"

namespace tools {

class FdIo : public p2p::Reader, public p2p::Writer {
 public:
  explicit FdIo(int readFd, int writeFd) : in_(readFd), out_(writeFd) {}
  explicit FdIo(int fd) : FdIo(fd, fd) {}

  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(in_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return p2p::fail(p2p::Error::fromCode({errno, std::system_category()}, "read"));
    }
  }

  p2p::Status writeAll(p2p::BytesView data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(out_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return p2p::fail(p2p::Error::fromCode({errno, std::system_category()}, "write"));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int in_;
  int out_;
};

}  // namespace tools
