// What a crash in the middle of a state write leaves behind is cleaned up, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/statefile.hpp"
#include "tests/support/node_fixture.hpp"

namespace core {
namespace {

TEST(StateFiles, StaleTemporaryFilesGoAndNothingElse) {
  testsupport::TempDir dir;
  namespace fs = std::filesystem;
  // Both end in ".tmp-" and exactly six characters after a real name.
  const char* stale[] = {"pinned.json.tmp-a1B2c3", "identity.key.tmp-XXXXXX"};
  // Near misses: nothing after the dash, seven characters instead of six, and no name before
  // ".tmp-".
  const char* kept[] = {"pinned.json", "notes.tmp-", "x.tmp-abcdefg", ".tmp-abcdef"};
  for (auto n : stale) std::ofstream(dir.file(n)) << "half";
  for (auto n : kept) std::ofstream(dir.file(n)) << "whole";
  // The folder and the link have matching names but are not regular files, so they must stay.
  fs::create_directory(dir.file("folder.tmp-abcdef"));
  fs::create_symlink(dir.file("pinned.json"), dir.file("link.tmp-abcdef"));

  // Only the two stale files are counted.
  EXPECT_EQ(removeStaleTempFiles(dir.path()), 2);
  for (auto n : stale) EXPECT_FALSE(fs::exists(dir.file(n))) << n;
  for (auto n : kept) EXPECT_TRUE(fs::exists(dir.file(n))) << n;
  EXPECT_TRUE(fs::is_directory(dir.file("folder.tmp-abcdef")));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.tmp-abcdef")));
  // A missing directory counts as nothing to remove, not as an error.
  EXPECT_EQ(removeStaleTempFiles(dir.path() + "/missing"), 0);
}

}  // namespace
}  // namespace core
