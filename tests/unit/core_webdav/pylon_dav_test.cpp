#include "core/webdav/pylon_dav.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_source.hpp"

namespace core::webdav {
namespace {

using p2p::ErrorKind;

class PylonDavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rw_->addDir("dir");
    rw_->addFile("dir/a.txt", "0123456789");
    ro_->addFile("r.txt", "read only");
  }
  std::shared_ptr<testsupport::FakeSource> rw_ = std::make_shared<testsupport::FakeSource>();
  std::shared_ptr<testsupport::FakeSource> ro_ = std::make_shared<testsupport::FakeSource>();
  pylonDAV dav_{{{"Work", "/w", true, rw_}, {"Photos", "/p", false, ro_}}};
};

TEST_F(PylonDavTest, RootAndShareTopsAreSyntheticDirectories) {
  struct Case {
    const char* path;
    std::string name;
  };
  for (const Case& c : {Case{"/", "/"}, Case{"", "/"}, Case{"/Work", "Work"},
                        Case{"Photos/", "Photos"}, Case{"/Work/dir/..", "Work"}}) {
    SCOPED_TRACE(c.path);
    auto st = dav_.Stat(c.path);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (entryInfo{c.name, 0, true, 0}));
  }
  auto root = dav_.OpenFile("/", kOpenRead, 0);
  ASSERT_TRUE(root);
  auto list = (*root)->Readdir(1);  // the count is ignored
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<entryInfo>{{"Work", 0, true, 0}, {"Photos", 0, true, 0}}));
  uint8_t buf[4];
  auto rd = (*root)->Read(buf);
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().kind(), ErrorKind::kInvalidArgument);
}

TEST_F(PylonDavTest, UnknownFirstElementIsMissingOrRefused) {
  struct Case {
    const char* name;
    std::function<p2p::Status()> op;
    ErrorKind want;
  };
  const Case cases[] = {
      {"stat", [&] { return dav_.Stat("/work/dir").map([](auto&&) {}); }, ErrorKind::kNotFound},
      {"open", [&] { return dav_.OpenFile("/Nope/x", kOpenRead, 0).map([](auto&&) {}); },
       ErrorKind::kNotFound},
      {"mkdir", [&] { return dav_.Mkdir("/Nope"); }, ErrorKind::kPermissionDenied},
      {"remove", [&] { return dav_.RemoveAll("/Nope/x"); }, ErrorKind::kPermissionDenied},
      {"rename", [&] { return dav_.Rename("/Nope/x", "/Work/x"); }, ErrorKind::kPermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.want);
  }
}

TEST_F(PylonDavTest, WritingOperationsNeedAReadWriteShare) {
  struct Case {
    const char* name;
    std::function<p2p::Status()> op;
    bool ok;
  };
  const Case cases[] = {
      {"truncating open, read-only",
       [&] {
         return dav_.OpenFile("/Photos/r.txt", kOpenWrite | kOpenTruncate, 0).map([](auto&&) {});
       },
       false},
      {"plain open, read-only",
       [&] { return dav_.OpenFile("/Photos/r.txt", kOpenWrite, 0).map([](auto&&) {}); }, true},
      {"write, read-only",
       [&] {
         auto f = dav_.OpenFile("/Photos/new.txt", kOpenWrite | kOpenCreate, 0);
         return (*f)->Write(p2p::asBytes("x")).map([](auto) {});
       },
       false},
      {"mkdir at root", [&] { return dav_.Mkdir("/"); }, false},
      {"mkdir, read-only", [&] { return dav_.Mkdir("/Photos/d"); }, false},
      {"mkdir", [&] { return dav_.Mkdir("/Work/d/e"); }, true},
      {"remove share top", [&] { return dav_.RemoveAll("/Work"); }, false},
      {"remove, read-only", [&] { return dav_.RemoveAll("/Photos/r.txt"); }, false},
      {"rename across shares", [&] { return dav_.Rename("/Work/dir/a.txt", "/Photos/a.txt"); },
       false},
      {"rename out of read-only", [&] { return dav_.Rename("/Photos/r.txt", "/Photos/s.txt"); },
       false},
      {"rename share top", [&] { return dav_.Rename("/Work", "/Work/x"); }, false},
      {"rename within share", [&] { return dav_.Rename("/Work/dir/a.txt", "/Work/b.txt"); }, true},
      {"mod time at share top", [&] { return dav_.setModTime("/Work", 5); }, false},
      {"mod time, read-only", [&] { return dav_.setModTime("/Photos/r.txt", 5); }, false},
      {"mod time", [&] { return dav_.setModTime("/Work/b.txt", 5); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().kind(), ErrorKind::kPermissionDenied);
    }
  }
  EXPECT_EQ(ro_->content("r.txt"), "read only");
  EXPECT_FALSE(ro_->exists("new.txt"));
  EXPECT_EQ(rw_->content("b.txt"), "0123456789");
  EXPECT_EQ(rw_->modTime("b.txt"), 5);
}

TEST_F(PylonDavTest, FilesReadFromTheirPositionAndTruncateOnOpen) {
  auto f = dav_.OpenFile("/Work/dir/a.txt", kOpenRead, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Seek(-3, Whence::kEnd), 7);
  uint8_t buf[8];
  auto rd = (*f)->Read(buf);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->count, 3u);
  EXPECT_TRUE(rd->eof);
  EXPECT_EQ(std::string(buf, buf + 3), "789");
  EXPECT_EQ((*f)->Seek(-8, Whence::kCurrent), 2);
  rd = (*f)->Read({buf, 4});
  ASSERT_TRUE(rd);
  EXPECT_FALSE(rd->eof);
  EXPECT_EQ(std::string(buf, buf + 4), "2345");

  auto w = dav_.OpenFile("/Work/dir/a.txt", kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
  ASSERT_TRUE(w);
  EXPECT_EQ(rw_->content("dir/a.txt"), "");
  ASSERT_TRUE((*w)->Write(p2p::asBytes("ab")));
  ASSERT_TRUE((*w)->Write(p2p::asBytes("cd")));
  EXPECT_EQ(rw_->content("dir/a.txt"), "abcd");
}

}  // namespace
}  // namespace core::webdav
