#include "core/share/os_file_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/share/write_failure.hpp"
#include "tests/support/node_fixture.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int errnoOf(const p2p::Error& e) { return e.code().value(); }

mode_t processUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::string readAll(FileSource& src, std::string_view rel) {
  std::vector<uint8_t> buf(4096);
  auto n = src.Read(rel, 0, buf);
  if (!n) return "<" + n.error().message() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

// A share folder beside an outside folder that must never be touched through the share.
//   share/dir/inner.txt        "inner"
//   share/top.txt              "top"
//   outside/secret             "secret"
//   outside/sub/deep           "deep"
class ShareTree : public ::testing::Test {
 protected:
  ShareTree() {
    share = tmp.file("share");
    outside = tmp.file("outside");
    fs::create_directories(share + "/dir");
    fs::create_directories(outside + "/sub");
    put(share + "/dir/inner.txt", "inner");
    put(share + "/top.txt", "top");
    put(outside + "/secret", "secret");
    put(outside + "/sub/deep", "deep");
    src = std::make_shared<osFileSource>(share);
  }

  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (share + "/" + rel).c_str()), 0) << rel;
  }

  // The outside folder exactly as the fixture made it.
  void expectOutsideIntact() {
    EXPECT_EQ(namesIn(outside), (std::vector<std::string>{"secret", "sub"}));
    EXPECT_EQ(namesIn(outside + "/sub"), std::vector<std::string>{"deep"});
    EXPECT_EQ(slurp(outside + "/secret"), "secret");
    EXPECT_EQ(slurp(outside + "/sub/deep"), "deep");
  }

  testsupport::TempDir tmp;
  std::string share;
  std::string outside;
  std::shared_ptr<osFileSource> src;
};

TEST_F(ShareTree, EmptySlashAndDotNameTheRoot) {
  for (std::string_view rel : {"", "/", ".", "dir/..", "/dir/../"}) {
    SCOPED_TRACE(std::string(rel));
    auto st = src->Stat(rel);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->isDir);
    EXPECT_EQ(st->name, "share");
    auto list = src->List(rel);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), 2u);
  }
  EXPECT_EQ(readAll(*src, "dir/../top.txt"), "top");
  EXPECT_EQ(src->Stat("dir/../top.txt")->name, "top.txt");
}

// Every operation refuses every way out, with EACCES, and nothing outside changes.
TEST_F(ShareTree, EveryWayOutIsRefused) {
  link(outside, "absOut");
  link("../outside", "relOut");
  link("dir/../../outside", "dotsOut");
  link(outside + "/secret", "fileOut");
  link("../outside/new", "danglingOut");
  link(outside + "/also-new", "absDanglingOut");
  ASSERT_EQ(::symlink("../../outside/secret", (share + "/dir/upOut").c_str()), 0);

  const std::vector<std::string> paths = {
      "..",
      "../outside/secret",
      "/../outside/secret",
      "a/../../outside/secret",
      "//../outside/secret",
      "dir/../../outside/secret",
      "absOut",
      "absOut/secret",
      "absOut/sub/deep",
      "absOut/created",
      "relOut/secret",
      "relOut/sub",
      "dotsOut/secret",
      "fileOut",
      "danglingOut",
      "absDanglingOut",
      "dir/upOut",
  };
  struct Op {
    const char* name;
    std::function<p2p::Status(const std::string&)> run;
  };
  const uint8_t byte = 'x';
  std::vector<uint8_t> buf(16);
  const std::vector<Op> ops = {
      {"List", [&](auto& p) { return src->List(p).map([](auto&&) {}); }},
      {"Stat", [&](auto& p) { return src->Stat(p).map([](auto&&) {}); }},
      {"Read", [&](auto& p) { return src->Read(p, 0, buf).map([](auto&&) {}); }},
      {"Write",
       [&](auto& p) {
         return src->Write(p, 0, {&byte, 1}).map([](auto&&) {});
       }},
      {"Mkdir", [&](auto& p) { return src->Mkdir(p + "/made"); }},
      {"Remove", [&](auto& p) { return src->Remove(p); }},
      {"RemoveTree", [&](auto& p) { return src->RemoveTree(p); }},
      {"Truncate", [&](auto& p) { return src->Truncate(p, 0); }},
      {"SetModTime", [&](auto& p) { return src->SetModTime(p, 1000); }},
      {"RenameFrom", [&](auto& p) { return src->Rename(p, "moved"); }},
      {"RenameTo", [&](auto& p) { return src->Rename("top.txt", p); }},
  };
  for (const auto& path : paths) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + " " + path);
      auto st = op.run(path);
      ASSERT_FALSE(st);
      EXPECT_EQ(errnoOf(st.error()), EACCES) << st.error().message();
      EXPECT_TRUE(st.error().is(p2p::ErrorKind::kPermissionDenied));
    }
  }
  expectOutsideIntact();
  EXPECT_FALSE(present(tmp.file("moved")));
  EXPECT_FALSE(present(share + "/moved"));
  EXPECT_EQ(slurp(share + "/top.txt"), "top");
}

TEST_F(ShareTree, BackslashesAreOrdinaryCharacters) {
  const uint8_t data[] = {'b'};
  for (std::string_view rel : {"..\\x", "..\\..\\outside\\secret", "\\..\\y"}) {
    SCOPED_TRACE(std::string(rel));
    ASSERT_TRUE(src->Write(rel, 0, data));
    EXPECT_TRUE(present(share + "/" + std::string(rel)));
  }
  expectOutsideIntact();
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"outside", "share"}));
}

TEST_F(ShareTree, LinksThatStayInsideWork) {
  link(share + "/dir", "absIn");
  link("dir", "relIn");
  link(share + "/dir/inner.txt", "absFileIn");
  ASSERT_EQ(::symlink("../dir", (share + "/dir/self").c_str()), 0);
  // A path may climb out and come back in by the root's own name.
  link("../share/top.txt", "backIn");
  for (std::string_view dir : {"absIn", "relIn", "dir/self", "absIn/self/self"}) {
    SCOPED_TRACE(std::string(dir));
    EXPECT_EQ(readAll(*src, std::string(dir) + "/inner.txt"), "inner");
    auto st = src->Stat(dir);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->isDir);
    auto list = src->List(dir);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->front().name, "inner.txt");
  }
  EXPECT_EQ(readAll(*src, "absFileIn"), "inner");
  EXPECT_EQ(readAll(*src, "backIn"), "top");
  EXPECT_EQ(readAll(*src, "../share/top.txt"), "top");

  const uint8_t data[] = {'w'};
  ASSERT_TRUE(src->Write("absIn/written", 0, data));
  EXPECT_EQ(slurp(share + "/dir/written"), "w");
  ASSERT_TRUE(src->Mkdir("absIn/made/deeper"));
  EXPECT_TRUE(fs::is_directory(share + "/dir/made/deeper"));
  ASSERT_TRUE(src->SetModTime("absFileIn", 1234));
  EXPECT_EQ(src->Stat("dir/inner.txt")->modUnix, 1234);
  ASSERT_TRUE(src->Truncate("absFileIn", 2));
  EXPECT_EQ(slurp(share + "/dir/inner.txt"), "in");
}

// A dangling link is judged by its target: one that leads to a missing name inside the share
// lets a write create that name; one that leads out is refused above.
TEST_F(ShareTree, DanglingLinksInsideCreateTheirTarget) {
  link("dir/fresh", "danglingIn");
  link(share + "/dir/fresh2", "absDanglingIn");
  const uint8_t data[] = {'n', 'e', 'w'};
  struct Case {
    const char* rel;
    const char* created;
  };
  for (const Case& c : {Case{"danglingIn", "dir/fresh"}, Case{"absDanglingIn", "dir/fresh2"}}) {
    SCOPED_TRACE(c.rel);
    auto st = src->Stat(c.rel);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(p2p::ErrorKind::kNotFound));
    ASSERT_TRUE(src->Write(c.rel, 0, data));
    EXPECT_EQ(slurp(share + "/" + c.created), "new");
  }
}

// A directory checked by one call and swapped for a link to the outside before the next.
TEST_F(ShareTree, DirectorySwappedForALinkBetweenCalls) {
  ASSERT_TRUE(src->List("dir"));
  fs::remove_all(share + "/dir");
  link(outside, "dir");
  std::vector<uint8_t> buf(16);
  const uint8_t data[] = {'x'};
  EXPECT_EQ(errnoOf(src->List("dir").error()), EACCES);
  EXPECT_EQ(errnoOf(src->Read("dir/secret", 0, buf).error()), EACCES);
  EXPECT_EQ(errnoOf(src->Write("dir/secret", 0, data).error()), EACCES);
  EXPECT_EQ(errnoOf(src->Remove("dir/secret").error()), EACCES);
  expectOutsideIntact();
}

TEST_F(ShareTree, RootReachedThroughALinkIsServed) {
  const std::string via = tmp.file("via");
  ASSERT_EQ(::symlink(share.c_str(), via.c_str()), 0);
  osFileSource linked(via);
  EXPECT_EQ(linked.root(), fs::canonical(share).string());
  EXPECT_EQ(readAll(linked, "top.txt"), "top");
  EXPECT_EQ(linked.Stat("")->name, "share");

  // The root was resolved when the source was made: should the folder itself be swapped for
  // a link later, the source refuses instead of following it.
  osFileSource fixed(share);
  fs::rename(share, tmp.file("moved-away"));
  ASSERT_EQ(::symlink(outside.c_str(), share.c_str()), 0);
  EXPECT_EQ(errnoOf(fixed.Stat("secret").error()), EACCES);
  EXPECT_EQ(errnoOf(fixed.List("").error()), EACCES);
  expectOutsideIntact();
}

TEST_F(ShareTree, MissingOrEmptyFolderServesNothing) {
  for (const std::string& folder : {std::string(), tmp.file("nope")}) {
    SCOPED_TRACE(folder);
    osFileSource none(folder);
    auto list = none.List("");
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().is(p2p::ErrorKind::kNotFound));
    EXPECT_FALSE(none.Mkdir("x"));
  }
}

TEST_F(ShareTree, ReadAndWriteAtOffsets) {
  const std::string big(10, 'a');
  ASSERT_EQ(*src->Write("f", 0, p2p::asBytes(big)), 10u);
  // A shorter write at the start keeps the tail.
  ASSERT_EQ(*src->Write("f", 0, p2p::asBytes("XY")), 2u);
  EXPECT_EQ(slurp(share + "/f"), "XYaaaaaaaa");
  // A write past the end leaves a hole of zero bytes.
  ASSERT_TRUE(src->Write("f", 14, p2p::asBytes("Z")));
  EXPECT_EQ(slurp(share + "/f"), std::string("XYaaaaaaaa\0\0\0\0Z", 15));

  struct Case {
    int64_t offset;
    size_t len;
    std::string want;
  };
  const Case cases[] = {
      {0, 4, "XYaa"},
      {12, 10, std::string("\0\0Z", 3)},  // a short read at the end is no error
      {15, 4, ""},                        // at the end
      {1000, 4, ""},                      // past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> buf(c.len);
    auto n = src->Read("f", c.offset, buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), c.want);
  }
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(errnoOf(src->Read("f", -1, buf).error()), EINVAL);
  EXPECT_EQ(errnoOf(src->Write("f", -1, p2p::asBytes("x")).error()), EINVAL);
  EXPECT_EQ(errnoOf(src->Read("dir", 0, buf).error()), EISDIR);
  EXPECT_EQ(errnoOf(src->Write("dir", 0, p2p::asBytes("x")).error()), EISDIR);
  EXPECT_EQ(errnoOf(src->Write("missing/f", 0, p2p::asBytes("x")).error()), ENOENT);

  struct stat st {};
  ASSERT_EQ(::stat((share + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~processUmask());
}

// A FIFO in the share fails instead of blocking the serving thread.
TEST_F(ShareTree, FifoNeverBlocks) {
  ASSERT_EQ(::mkfifo((share + "/pipe").c_str(), 0644), 0);
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE(src->Read("pipe", 0, buf));
  EXPECT_FALSE(src->Write("pipe", 0, p2p::asBytes("x")));
  EXPECT_FALSE(src->Truncate("pipe", 0));
}

TEST_F(ShareTree, TruncateActsOnlyOnExistingFiles) {
  ASSERT_TRUE(src->Truncate("missing", 5));
  ASSERT_TRUE(src->Truncate("missing-dir/missing", 5));
  EXPECT_FALSE(present(share + "/missing"));
  ASSERT_TRUE(src->Truncate("dir", 0));
  EXPECT_TRUE(present(share + "/dir/inner.txt"));
  ASSERT_TRUE(src->Truncate("top.txt", 1));
  EXPECT_EQ(slurp(share + "/top.txt"), "t");
  ASSERT_TRUE(src->Truncate("top.txt", 3));
  EXPECT_EQ(slurp(share + "/top.txt"), std::string("t\0\0", 3));
  auto bad = src->Truncate("top.txt", -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(davErrText(bad.error()), "truncate: Invalid argument");
}

TEST_F(ShareTree, MkdirCreatesParents) {
  ASSERT_TRUE(src->Mkdir("a/b/c"));
  EXPECT_TRUE(fs::is_directory(share + "/a/b/c"));
  ASSERT_TRUE(src->Mkdir("/a/b/c/"));  // existing: success
  ASSERT_TRUE(src->Mkdir(""));
  ASSERT_TRUE(src->Mkdir("dir"));
  struct stat st {};
  ASSERT_EQ(::stat((share + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~processUmask());

  link("dir/nowhere", "dangling");
  for (std::string_view rel : {"top.txt", "top.txt/sub", "dangling"}) {
    SCOPED_TRACE(std::string(rel));
    auto made = src->Mkdir(rel);
    ASSERT_FALSE(made);
    EXPECT_FALSE(made.error().is(p2p::ErrorKind::kPermissionDenied));
  }
  EXPECT_EQ(slurp(share + "/top.txt"), "top");
}

TEST_F(ShareTree, RemoveTakesFilesEmptyDirsAndLinks) {
  fs::create_directories(share + "/empty");
  link("dir", "linkToDir");
  ASSERT_TRUE(src->Remove("top.txt"));
  ASSERT_TRUE(src->Remove("empty"));
  ASSERT_TRUE(src->Remove("linkToDir"));  // the link goes, its target stays
  EXPECT_EQ(slurp(share + "/dir/inner.txt"), "inner");
  EXPECT_EQ(namesIn(share), std::vector<std::string>{"dir"});

  struct Case {
    const char* rel;
    int err;
  };
  const Case cases[] = {
      {"dir", ENOTEMPTY}, {"missing", ENOENT}, {"", EACCES}, {"/", EACCES}, {".", EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto st = src->Remove(c.rel);
    ASSERT_FALSE(st);
    EXPECT_EQ(errnoOf(st.error()), c.err) << st.error().message();
  }
  EXPECT_TRUE(src->Remove("missing").error().is(p2p::ErrorKind::kNotFound));
  EXPECT_TRUE(present(share + "/dir/inner.txt"));
}

TEST_F(ShareTree, RemoveTreeNeverFollowsLinks) {
  fs::create_directories(share + "/tree/a/b");
  put(share + "/tree/a/b/f", "f");
  put(share + "/tree/g", "g");
  link(outside, "tree/a/toOutsideDir");
  link(outside + "/secret", "tree/toOutsideFile");
  link("../../dir", "tree/a/toInsideDir");
  ASSERT_TRUE(src->RemoveTree("tree"));
  EXPECT_FALSE(present(share + "/tree"));
  expectOutsideIntact();
  EXPECT_EQ(slurp(share + "/dir/inner.txt"), "inner");

  ASSERT_TRUE(src->RemoveTree("missing"));
  ASSERT_TRUE(src->RemoveTree("missing/below"));
  ASSERT_TRUE(src->RemoveTree("top.txt"));
  EXPECT_FALSE(present(share + "/top.txt"));

  for (std::string_view rel : {"", "/", ".", "//", "dir/..", "/./"}) {
    SCOPED_TRACE(std::string(rel));
    auto st = src->RemoveTree(rel);
    ASSERT_FALSE(st);
    EXPECT_EQ(errnoOf(st.error()), EACCES);
  }
  EXPECT_TRUE(present(share + "/dir/inner.txt"));
}

TEST_F(ShareTree, RenameWithinTheShare) {
  ASSERT_TRUE(src->Rename("top.txt", "dir/moved.txt"));
  EXPECT_EQ(slurp(share + "/dir/moved.txt"), "top");
  ASSERT_TRUE(src->Rename("/dir", "/renamed"));
  EXPECT_TRUE(fs::is_directory(share + "/renamed"));
  auto st = src->Rename("renamed/moved.txt", "missing/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(errnoOf(st.error()), ENOENT);
  EXPECT_EQ(st.error().message(), "rename renamed/moved.txt missing/x: No such file or directory");
  EXPECT_EQ(davErrText(st.error()), "rename: No such file or directory");
  EXPECT_EQ(errnoOf(src->Rename("", "x").error()), EACCES);
  EXPECT_EQ(errnoOf(src->Rename("renamed", "/").error()), EACCES);
}

TEST_F(ShareTree, ListDescribesEntriesThemselvesInByteOrder) {
  fs::create_directories(share + "/list/Zdir");
  put(share + "/list/b", "12345");
  put(share + "/list/a", "");
  put(share + "/list/\xc3\xa9", "");  // é sorts after every ASCII name
  link("Zdir", "list/link");
  ASSERT_TRUE(src->SetModTime("list/b", 1700000000));
  auto list = src->List("list");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zdir", "a", "b", "link", "\xc3\xa9"}));
  EXPECT_TRUE((*list)[0].isDir);
  EXPECT_EQ((*list)[2], (FileEntry{"b", 5, false, 1700000000}));
  EXPECT_FALSE((*list)[3].isDir);  // a link to a directory is listed as the link
  EXPECT_EQ((*list)[3].size, 4);   // the length of "Zdir"
  EXPECT_TRUE(src->Stat("list/link")->isDir);

  auto empty = src->List("list/Zdir");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(toJson(*empty).dump(), "[]");
  EXPECT_EQ(errnoOf(src->List("top.txt").error()), ENOTDIR);
}

TEST_F(ShareTree, SetModTimeSetsBothTimes) {
  ASSERT_TRUE(src->SetModTime("top.txt", 1600000000));
  struct stat st {};
  ASSERT_EQ(::stat((share + "/top.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(src->Stat("top.txt")->modUnix, 1600000000);
  EXPECT_EQ(errnoOf(src->SetModTime("missing", 1).error()), ENOENT);
}

TEST_F(ShareTree, FailuresNameTheOperationAndTheSharePath) {
  std::vector<uint8_t> buf(4);
  auto err = src->Read("/dir/missing.txt", 0, buf).error();
  EXPECT_EQ(err.message(), "open /dir/missing.txt: No such file or directory");
  EXPECT_TRUE(err.is(p2p::ErrorKind::kNotFound));
  EXPECT_EQ(davErrText(err), "open: No such file or directory");
  EXPECT_EQ(err.message().find(share), std::string::npos);

  auto refused = src->Write("../x", 0, p2p::asBytes("x")).error();
  EXPECT_EQ(refused.message(), "open ../x: Permission denied");
  EXPECT_EQ(classifyWriteFailure(refused, true), "read_only");
  EXPECT_EQ(classifyWriteFailure(refused, false), "blocked_by_os");

  EXPECT_EQ(errnoOf(src->Stat(std::string_view("top.txt\0x", 9)).error()), EINVAL);
}

TEST(OsSource, OffersEveryCapability) {
  auto src = newOSSource("/");
  EXPECT_NE(dynamic_cast<modTimeSetter*>(src.get()), nullptr);
  EXPECT_NE(dynamic_cast<treeRemover*>(src.get()), nullptr);
  EXPECT_NE(dynamic_cast<truncater*>(src.get()), nullptr);
}

}  // namespace
}  // namespace core
