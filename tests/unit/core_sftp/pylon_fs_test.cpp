#include "core/sftp/pylon_fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/share/file_source.hpp"
#include "tests/support/fake_source.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/unit/core_sftp/sftp_client.hpp"

namespace core::sftp {
namespace {

using sftptest::Client;
using sftptest::extReq;
using sftptest::handleReq;
using sftptest::openReq;
using sftptest::Reply;
using sftptest::req;
using testsupport::FakeSource;

// Three shares over in-memory sources: Docs and Other writable, Pics read-only.
class PylonFSTest : public ::testing::Test {
 protected:
  PylonFSTest() {
    docs->addFile("a.txt", "hello");
    docs->addFile("old20.bin", "0123456789abcdefghij");
    docs->Mkdir("sub");
    docs->Mkdir("empty");
    pics->addFile("p.jpg", "jpeg!");
    other->addFile("o.txt", "other");
  }

  SharedFolder share(std::string name, std::shared_ptr<FakeSource> src, bool rw) {
    SharedFolder s;
    s.name = std::move(name);
    s.path = "/nonexistent/" + s.name;
    s.readWrite = rw;
    s.source = std::move(src);
    return s;
  }

  std::shared_ptr<FakeSource> docs = std::make_shared<FakeSource>();
  std::shared_ptr<FakeSource> pics = std::make_shared<FakeSource>();
  std::shared_ptr<FakeSource> other = std::make_shared<FakeSource>();
  pylonFS fs{{share("Docs", docs, true), share("Pics", pics, false), share("Other", other, true)}};
  Client client{fs};
};

TEST_F(PylonFSTest, RequestsMapOntoSharesAndTheirRules) {
  struct Case {
    const char* name;
    Request request;
    PacketType wantType;
    StatusCode wantStatus = StatusCode::kOk;
  };
  const auto ok = PacketType::kStatus;
  const auto status = PacketType::kStatus;
  const Case cases[] = {
      {"stat of a share's file", req(PacketType::kStat, "/Docs/a.txt"), PacketType::kAttrs},
      {"stat of a name that is no share", req(PacketType::kStat, "/Nope"), status,
       StatusCode::kNoSuchFile},
      {"stat of a missing file", req(PacketType::kStat, "/Docs/nope"), status,
       StatusCode::kNoSuchFile},
      {"share names match exactly", req(PacketType::kStat, "/docs/a.txt"), status,
       StatusCode::kNoSuchFile},
      {"two .. climb out of the share to the root", req(PacketType::kStat, "/Docs/sub/../../a.txt"),
       status, StatusCode::kNoSuchFile},
      {"backslashes are separators", req(PacketType::kStat, "\\Docs\\sub\\..\\a.txt"),
       PacketType::kAttrs},
      {"relative paths start at the root", req(PacketType::kStat, "Docs/a.txt"),
       PacketType::kAttrs},
      {"lstat of the root", req(PacketType::kLstat, "/"), PacketType::kAttrs},
      {"open for reading in a read-only share", openReq("/Pics/p.jpg", kOpenRead),
       PacketType::kHandle},
      {"open for writing in a read-only share", openReq("/Pics/p.jpg", kOpenWrite), status,
       StatusCode::kPermissionDenied},
      {"open read-write in a read-only share", openReq("/Pics/p.jpg", kOpenRead | kOpenWrite),
       status, StatusCode::kPermissionDenied},
      {"open the root for reading", openReq("/", kOpenRead), status, StatusCode::kPermissionDenied},
      {"open the root for writing", openReq("/", kOpenWrite | kOpenCreate), status,
       StatusCode::kPermissionDenied},
      {"open for writing under no share", openReq("/Nope/x", kOpenWrite), status,
       StatusCode::kNoSuchFile},
      {"opendir of no share", req(PacketType::kOpendir, "/Nope"), status, StatusCode::kNoSuchFile},
      {"setstat in a writable share", req(PacketType::kSetstat, "/Docs/a.txt"), ok},
      {"setstat in a read-only share", req(PacketType::kSetstat, "/Pics/p.jpg"), status,
       StatusCode::kPermissionDenied},
      {"setstat of the root", req(PacketType::kSetstat, "/"), status,
       StatusCode::kPermissionDenied},
      {"mkdir in a read-only share", req(PacketType::kMkdir, "/Pics/new"), status,
       StatusCode::kPermissionDenied},
      {"mkdir at the root", req(PacketType::kMkdir, "/new"), status, StatusCode::kNoSuchFile},
      {"rename into another writable share",
       req(PacketType::kRename, "/Docs/a.txt", "/Other/a.txt"), status,
       StatusCode::kPermissionDenied},
      {"rename to the root", req(PacketType::kRename, "/Docs/a.txt", "/a.txt"), status,
       StatusCode::kPermissionDenied},
      {"rename to no share", req(PacketType::kRename, "/Docs/a.txt", "/Nope/a.txt"), status,
       StatusCode::kPermissionDenied},
      {"rename from no share", req(PacketType::kRename, "/Nope/a.txt", "/Docs/b.txt"), status,
       StatusCode::kNoSuchFile},
      {"rename in a read-only share", req(PacketType::kRename, "/Pics/p.jpg", "/Pics/q.jpg"),
       status, StatusCode::kPermissionDenied},
      {"rename of a share's own folder", req(PacketType::kRename, "/Docs", "/Docs/x"), status,
       StatusCode::kPermissionDenied},
      {"rmdir of a share's own empty folder", req(PacketType::kRmdir, "/Docs/empty/.."), status,
       StatusCode::kPermissionDenied},
      {"remove of a share's own folder", req(PacketType::kRemove, "/Other"), status,
       StatusCode::kPermissionDenied},
      {"rmdir of the root", req(PacketType::kRmdir, "/"), status, StatusCode::kPermissionDenied},
      {"remove of a missing file", req(PacketType::kRemove, "/Docs/nope"), status,
       StatusCode::kNoSuchFile},
      {"readlink", req(PacketType::kReadlink, "/Docs/a.txt"), status, StatusCode::kOpUnsupported},
      {"symlink in a writable share", req(PacketType::kSymlink, "a.txt", "/Docs/link"), status,
       StatusCode::kOpUnsupported},
      {"symlink in a read-only share", req(PacketType::kSymlink, "p.jpg", "/Pics/link"), status,
       StatusCode::kPermissionDenied},
      {"posix-rename", extReq("posix-rename@openssh.com", "/Docs/a.txt", "/Docs/b.txt"), status,
       StatusCode::kOpUnsupported},
      {"hardlink in a read-only share", extReq("hardlink@openssh.com", "/Pics/p.jpg", "/Pics/h"),
       status, StatusCode::kPermissionDenied},
  };
  client.init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = client.call(c.request);
    EXPECT_EQ(r.type, c.wantType) << r.message;
    if (c.wantType == PacketType::kStatus) {
      EXPECT_EQ(r.status, c.wantStatus) << r.message;
    }
  }
  // None of the refused or unsupported requests touched a file.
  EXPECT_EQ(docs->file("a.txt"), "hello");
  EXPECT_EQ(pics->file("p.jpg"), "jpeg!");
  EXPECT_FALSE(other->file("a.txt").has_value());
  EXPECT_TRUE(docs->isDir("empty"));
}

TEST_F(PylonFSTest, RootListsTheSharesAndStatsAsADirectory) {
  client.init();
  EXPECT_EQ(client.list("/"), (std::vector<std::string>{"Docs", "Pics", "Other"}));
  EXPECT_EQ(client.list("/Docs/"),
            (std::vector<std::string>{"a.txt", "empty", "old20.bin", "sub"}));
  Reply root = client.call(req(PacketType::kStat, "/"));
  ASSERT_EQ(root.type, PacketType::kAttrs);
  EXPECT_EQ(root.attrs.permissions & 0170000, 040000u);
  Reply file = client.call(req(PacketType::kStat, "/Docs/old20.bin"));
  ASSERT_EQ(file.type, PacketType::kAttrs);
  EXPECT_EQ(file.attrs.size, 20u);
  EXPECT_EQ(file.attrs.permissions & 0170000, 0100000u);
  EXPECT_EQ(file.attrs.mtime, uint32_t(docs->modTime("old20.bin")));
}

TEST_F(PylonFSTest, TruncateFlagDecidesWhetherOldBytesRemain) {
  struct Case {
    const char* name;
    uint32_t pflags;
    std::string want;
  } cases[] = {
      {"with truncate", kOpenWrite | kOpenCreate | kOpenTruncate, "ABCDEFGHIJ"},
      {"without truncate", kOpenWrite | kOpenCreate, "ABCDEFGHIJabcdefghij"},
      {"append is not acted upon", kOpenWrite | kOpenAppend, "ABCDEFGHIJabcdefghij"},
  };
  client.init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docs->addFile("old20.bin", "0123456789abcdefghij");
    const std::string h = client.open("/Docs/old20.bin", c.pflags);
    EXPECT_EQ(client.write(h, 0, "ABCDEFGHIJ").status, StatusCode::kOk);
    EXPECT_EQ(client.call(handleReq(PacketType::kClose, h)).status, StatusCode::kOk);
    EXPECT_EQ(docs->file("old20.bin"), c.want);
  }
}

TEST_F(PylonFSTest, UploadOfAnEmptyFileCreatesIt) {
  client.init();
  const std::string h =
      client.open("/Docs/new/../empty.txt", kOpenWrite | kOpenCreate | kOpenTruncate);
  EXPECT_EQ(client.call(handleReq(PacketType::kClose, h)).status, StatusCode::kOk);
  EXPECT_EQ(docs->file("empty.txt"), "");
}

TEST_F(PylonFSTest, SetstatSucceedsWithoutEffect) {
  client.init();
  Request r = req(PacketType::kSetstat, "/Docs/old20.bin");
  r.attrs.flags = kAttrSize | kAttrPermissions | kAttrAcModTime;
  r.attrs.size = 3;
  r.attrs.permissions = 0;
  r.attrs.mtime = 5;
  const int64_t modBefore = docs->modTime("old20.bin");
  EXPECT_EQ(client.call(r).status, StatusCode::kOk);
  EXPECT_EQ(docs->file("old20.bin"), "0123456789abcdefghij");
  EXPECT_EQ(docs->truncates(), 0);
  EXPECT_EQ(client.call(req(PacketType::kStat, "/Docs/old20.bin")).attrs.mtime,
            uint32_t(modBefore));
}

TEST_F(PylonFSTest, CommandsChangeTheWritableShare) {
  client.init();
  EXPECT_EQ(client.call(req(PacketType::kMkdir, "/Docs/n1/n2")).status, StatusCode::kOk);
  EXPECT_TRUE(docs->isDir("n1/n2"));
  EXPECT_EQ(client.call(req(PacketType::kMkdir, "/Docs/n1")).status, StatusCode::kOk);  // exists
  EXPECT_EQ(client.call(req(PacketType::kRename, "/Docs/a.txt", "Docs\\sub\\b.txt")).status,
            StatusCode::kOk);
  EXPECT_EQ(docs->file("sub/b.txt"), "hello");
  // Rmdir removes whatever the path names, a file included.
  EXPECT_EQ(client.call(req(PacketType::kRmdir, "/Docs/sub/b.txt")).status, StatusCode::kOk);
  EXPECT_FALSE(docs->file("sub/b.txt").has_value());
  EXPECT_EQ(client.call(req(PacketType::kRemove, "/Docs/empty")).status, StatusCode::kOk);
  EXPECT_FALSE(docs->isDir("empty"));
}

TEST_F(PylonFSTest, ReadsGiveShortDataThenEndOfFile) {
  client.init();
  const std::string h = client.open("/Pics/p.jpg", kOpenRead);
  Reply first = client.read(h, 0, 4096);
  ASSERT_EQ(first.type, PacketType::kData);
  EXPECT_EQ(first.data, "jpeg!");
  EXPECT_EQ(client.read(h, 5, 4096).status, StatusCode::kEof);
  // A writer handle of this file system does not read.
  const std::string w = client.open("/Docs/a.txt", kOpenRead | kOpenWrite);
  EXPECT_EQ(client.read(w, 0, 10).status, StatusCode::kFailure);
  // A missing file opens (reads open the file anew) and its first read says so.
  const std::string m = client.open("/Docs/missing", kOpenRead);
  EXPECT_EQ(client.read(m, 0, 10).status, StatusCode::kNoSuchFile);
}

TEST_F(PylonFSTest, DirectoryOf250EntriesArrivesInPagesThenEof) {
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    want.push_back(name);
    docs->addFile(std::string("many/") + name, "x");
  }
  docs->Mkdir("many");
  client.init();
  size_t pages = 0;
  EXPECT_EQ(client.list("/Docs/many", &pages), want);
  EXPECT_EQ(pages, 3u);
}

TEST_F(PylonFSTest, SixtyFourPipelinedReadsReturnTheFile) {
  std::string content(64 * 32768, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131) >> 7);
  docs->addFile("big.bin", content);
  client.init();
  const std::string h = client.open("/Docs/big.bin", kOpenRead);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 64; ++i)
    ids.push_back(client.send([&] {
      Request r = handleReq(PacketType::kRead, h);
      r.offset = uint64_t(i) * 32768;
      r.length = 32768;
      return r;
    }()));
  std::string got;
  for (int i = 0; i < 64; ++i) {
    auto r = client.recv();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->id, ids[i]);
    ASSERT_EQ(r->type, PacketType::kData);
    got += r->data;
  }
  EXPECT_TRUE(got == content);
}

}  // namespace
}  // namespace core::sftp

namespace core::sftp {
namespace {

// A file being downloaded is swapped for a link out of the share between two reads of the
// same handle: the next read is refused and not one byte of the outside file is served.
TEST(PylonFSOnDisk, LinkSwappedInDuringADownloadIsRefused) {
  testsupport::TempDir tmp;
  const std::string share = tmp.file("share");
  const std::string outside = tmp.file("outside");
  std::filesystem::create_directories(share);
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret") << std::string(65536, 'S');
  for (const std::string target : {outside + "/secret", std::string("../outside/secret")}) {
    SCOPED_TRACE(target);
    std::ofstream(share + "/big.bin") << std::string(65536, 'b');
    SharedFolder docs;
    docs.name = "Docs";
    docs.path = share;
    docs.readWrite = true;
    docs.source = newOSSource(share);
    pylonFS fs{{docs}};
    Client client{fs};
    client.init();
    const std::string h = client.open("/Docs/big.bin", kOpenRead);
    ASSERT_EQ(client.read(h, 0, 32768).data, std::string(32768, 'b'));

    std::filesystem::remove(share + "/big.bin");
    ASSERT_EQ(::symlink(target.c_str(), (share + "/big.bin").c_str()), 0);
    const Reply next = client.read(h, 32768, 32768);
    EXPECT_EQ(next.type, PacketType::kStatus);
    EXPECT_EQ(next.status, StatusCode::kPermissionDenied);
    std::filesystem::remove(share + "/big.bin");
  }
}

}  // namespace
}  // namespace core::sftp
