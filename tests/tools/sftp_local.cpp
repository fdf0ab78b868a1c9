// sftp-local: serves folders as the SFTP virtual file system on stdin/stdout, so a stock
// client can drive the engine without a network:
//
//   sftp -D "sftp-local docs=/tmp/docs:rw photos=/tmp/photos"
//
// Each argument is NAME=PATH, with ":rw" at the end for a writable share. stdout carries
// SFTP bytes only; problems go to stderr.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/sftp/pylon_fs.hpp"
#include "core/sftp/server.hpp"

namespace {

class FdReader : public p2p::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR)
        return p2p::fail(p2p::Error::fromCode({errno, std::system_category()}, "read"));
    }
  }

 private:
  int fd_;
};

class FdWriter : public p2p::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  p2p::Status writeAll(p2p::BytesView data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return p2p::fail(p2p::Error::fromCode({errno, std::system_category()}, "write"));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

bool parseShare(std::string_view arg, core::SharedFolder& out) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) return false;
  out.name = std::string(arg.substr(0, eq));
  std::string_view path = arg.substr(eq + 1);
  constexpr std::string_view kRw = ":rw";
  if (path.size() > kRw.size() && path.substr(path.size() - kRw.size()) == kRw) {
    out.readWrite = true;
    path.remove_suffix(kRw.size());
  }
  out.path = std::string(path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<core::SharedFolder> shares;
  for (int i = 1; i < argc; ++i) {
    core::SharedFolder s;
    if (!parseShare(argv[i], s)) {
      std::fprintf(stderr, "usage: sftp-local NAME=PATH[:rw]...\n");
      return 2;
    }
    shares.push_back(std::move(s));
  }
  // A client that goes away must end the session with a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  core::sftp::PylonFS fs(std::move(shares));
  FdReader in(STDIN_FILENO);
  FdWriter out(STDOUT_FILENO);
  auto st = core::sftp::serveSftp(in, out, fs);
  if (!st) {
    std::fprintf(stderr, "sftp-local: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
