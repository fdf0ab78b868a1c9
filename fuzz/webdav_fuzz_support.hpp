// Support for the WebDAV fuzz targets that drive whole connections: a small share tree on
// disk and in-memory ends of the byte stream.
//
// The tree lives in one temporary folder made on first use (in /dev/shm when that is
// writable, so no input waits for a disk) and removed at exit. reset() puts back the same
// files with the same times before every input, so an input behaves the same whatever ran
// before it, and a crash found once replays alone.
//
// Thread-safety: none; libFuzzer and the replay driver run one input at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/share/shared_folder.hpp"
#include "p2p/base/io.hpp"

namespace webdavfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class FuzzShares {
 public:
  // Every file and folder of the tree carries this modification time, so entity tags and
  // dates in responses do not depend on when an input ran.
  static constexpr int64_t kModUnix = 1700000000;

  static FuzzShares& instance() {
    static FuzzShares shares;
    return shares;
  }

  // Restores the tree and returns the shares to serve: "rw" (read-write) and "ro".
  std::vector<core::SharedFolder> reset() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* share : {"rw", "ro"}) {
      fs::remove_all(root_ / share, ec);
      fs::create_directory(root_ / share, ec);
    }
    write("rw/notes.txt", "hello, world\n");
    fs::create_directory(root_ / "rw/docs", ec);
    std::string pdf;
    for (int i = 0; i < 2000; ++i) pdf += static_cast<char>('a' + i % 26);
    write("rw/docs/report.pdf", pdf);
    fs::create_directory(root_ / "rw/docs/empty", ec);
    write("rw/zero", "");
    write("ro/readme.md", "read only\n");
    for (const char* p : {"rw/notes.txt", "rw/docs/report.pdf", "rw/docs/empty", "rw/docs",
                          "rw/zero", "rw", "ro/readme.md", "ro"}) {
      setTime(root_ / p);
    }
    return {{"rw", (root_ / "rw").string(), true, nullptr},
            {"ro", (root_ / "ro").string(), false, nullptr}};
  }

 private:
  FuzzShares() {
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
    if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string tmpl = base + "/webdav-fuzz-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    root_ = tmpl;
  }
  ~FuzzShares() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void write(std::string_view rel, std::string_view content) {
    std::ofstream out(root_ / rel, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good());
  }
  static void setTime(const std::filesystem::path& p) {
    const struct timespec times[2] = {{kModUnix, 0}, {kModUnix, 0}};
    check(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
  }

  std::filesystem::path root_;
};

// Hands out a fixed byte string in pieces of at most `chunk` bytes, then the end of the
// stream. Small pieces make the HTTP parser stop and resume in the middle of everything.
class InputReader : public p2p::Reader {
 public:
  InputReader(p2p::BytesView data, size_t chunk) : data_(data), chunk_(std::max<size_t>(chunk, 1)) {}

  p2p::Result<size_t> readSome(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  p2p::BytesView data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Keeps everything the server writes.
class OutputWriter : public p2p::Writer {
 public:
  p2p::Status writeAll(p2p::BytesView data) override {
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  const std::string& data() const { return out_; }

 private:
  std::string out_;
};

}  // namespace webdavfuzz
