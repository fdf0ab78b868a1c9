#include "core/share/write_failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/share/file_source.hpp"
#include "core/share/path_error.hpp"

namespace core {
namespace {

TEST(WriteFailure, DavWriteMethods) {
  struct Case {
    const char* method;
    bool want;
  };
  const Case cases[] = {
      {"PUT", true},     {"put", true},    {"Copy", true},     {"MOVE", true},
      {"mkcol", true},   {"DELETE", true}, {"GET", false},     {"PROPFIND", false},
      {"LOCK", false},   {"PROPPATCH", false}, {"", false},    {"PUTS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(isDAVWrite(c.method), c.want);
  }
}

TEST(WriteFailure, Classification) {
  const p2p::Error full = pathError("write", "a", ENOSPC);
  struct Case {
    const char* name;
    p2p::Error err;
    bool readOnly;
    const char* want;
  };
  const Case cases[] = {
      {"no space", full, false, "disk_full"},
      {"no space on a read-only share", full, true, "disk_full"},
      {"quota", pathError("write", "a", EDQUOT), true, "disk_full"},
      {"no space, wrapped", full.withContext("copy"), false, "disk_full"},
      {"no space, as a cause", p2p::Error::wrap(p2p::ErrorKind::kInternal, "put", full), false,
       "disk_full"},
      {"refused, read-only", pathError("open", "a", EACCES), true, "read_only"},
      {"refused", pathError("open", "a", EACCES), false, "blocked_by_os"},
      {"not permitted", pathError("rename", "a", EPERM), false, "blocked_by_os"},
      {"permission kind only", p2p::Error(p2p::ErrorKind::kPermissionDenied, "no"), true,
       "read_only"},
      {"missing", pathError("open", "a", ENOENT), true, "other"},
      {"unrelated", p2p::Error(p2p::ErrorKind::kTimeout, "slow"), true, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyWriteFailure(c.err, c.readOnly), c.want);
    EXPECT_EQ(isDiskFull(c.err), std::string(c.want) == "disk_full");
  }
}

TEST(WriteFailure, ErrorTextLeavesThePathOut) {
  struct Case {
    const char* name;
    p2p::Error err;
    const char* want;
  };
  const Case cases[] = {
      {"path", pathError("open", "/home/me/secret", EACCES), "open: Permission denied"},
      {"pair", linkError("rename", "a", "b", ENOENT), "rename: No such file or directory"},
      {"wrapped path", pathError("mkdir", "x/y", EEXIST).withContext("MKCOL"),
       "mkdir: File exists"},
      {"other", p2p::Error(p2p::ErrorKind::kInternal, "boom"), "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(davErrText(c.err), c.want);
  }
  const auto e = linkError("rename", "a", "b", EXDEV);
  EXPECT_EQ(e.message(), "rename a b: Invalid cross-device link");
  EXPECT_EQ(e.code().value(), EXDEV);
  ASSERT_NE(e.payload<PathError>(), nullptr);
  EXPECT_EQ(e.payload<PathError>()->path2, "b");
  EXPECT_TRUE(pathError("open", "a", ENOENT).is(p2p::ErrorKind::kNotFound));
}

TEST(FileEntryJson, KeysInOrderAndNeverNull) {
  EXPECT_EQ(toJson(FileEntry{"a b", 12, false, 1700000000}).dump(),
            R"({"name":"a b","size":12,"isDir":false,"modUnix":1700000000})");
  EXPECT_EQ(toJson(std::vector<FileEntry>{}).dump(), "[]");
  EXPECT_EQ(toJson(std::vector<FileEntry>{{"d", 0, true, 0}}).dump(),
            R"([{"name":"d","size":0,"isDir":true,"modUnix":0}])");
}

}  // namespace
}  // namespace core
