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
#include "core/share/shared_folder.hpp"
#include "tests/tools/fd_io.hpp"

int main(int argc, char** argv) {
  std::vector<core::SharedFolder> shares;
  for (int i = 1; i < argc; ++i) {
    auto s = core::parseShareSpec(argv[i]);
    if (!s) {
      std::fprintf(stderr, "usage: sftp-local NAME=PATH[:rw]...\n");
      return 2;
    }
    shares.push_back(std::move(*s));
  }
  // A client that goes away must end the session with a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  core::sftp::pylonFS fs(std::move(shares));
  tools::FdIo io(STDIN_FILENO, STDOUT_FILENO);
  auto st = core::sftp::serveSftp(io, io, fs);
  if (!st) {
    std::fprintf(stderr, "sftp-local: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
