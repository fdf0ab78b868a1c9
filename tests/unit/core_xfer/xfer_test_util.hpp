// Small file helpers shared by the transfer tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/base/statefile.hpp"
#include "tests/support/node_fixture.hpp"

namespace xfertest {

namespace fs = std::filesystem;

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::string& path) {
  auto t = core::readSmallFile(path, 64 << 20);
  return t ? *t : std::string("<missing>");
}

// Bytes that differ from offset to offset, so a misplaced piece shows.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// Every regular file and link below `root`: relative path → content ("<link>" for links).
inline std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_regular_file()) {
      out[rel] = readText(it->path().string());
    }
  }
  return out;
}

// Points $TMPDIR at a folder of its own while it lives.
class TmpDirEnv {
 public:
  TmpDirEnv() {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TmpDirEnv() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace xfertest
