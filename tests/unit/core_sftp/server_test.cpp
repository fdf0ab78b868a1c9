#include "core/sftp/server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/memory_stream.hpp"
#include "tests/unit/core_sftp/sftp_client.hpp"

namespace core::sftp {
namespace {

using sftptest::Client;
using sftptest::extReq;
using sftptest::handleReq;
using sftptest::openReq;
using sftptest::Reply;
using sftptest::req;

// A file in memory that the same handle can write and read.
class MemFile : public ReaderAt, public WriterAt {
 public:
  explicit MemFile(std::string& content) : content_(content) {}
  p2p::Result<size_t> ReadAt(std::span<uint8_t> out, int64_t offset) override {
    if (offset >= int64_t(content_.size())) return 0;
    const size_t n = std::min(out.size(), content_.size() - size_t(offset));
    std::memcpy(out.data(), content_.data() + offset, n);
    return n;
  }
  p2p::Status WriteAt(p2p::BytesView data, int64_t offset) override {
    if (content_.size() < offset + data.size()) content_.resize(offset + data.size());
    std::memcpy(content_.data() + offset, data.data(), data.size());
    return {};
  }

 private:
  std::string& content_;
};

class VectorLister : public ListerAt {
 public:
  explicit VectorLister(std::vector<FileEntry> e) : entries_(std::move(e)) {}
  p2p::Result<Page> ListAt(std::span<FileEntry> out, int64_t offset) override {
    Page p;
    const size_t from = std::min(size_t(offset), entries_.size());
    p.count = std::min(out.size(), entries_.size() - from);
    std::copy_n(entries_.begin() + from, p.count, out.begin());
    p.end = from + p.count == entries_.size();
    return p;
  }

 private:
  std::vector<FileEntry> entries_;
};

// Records every call; files are one shared string, listings a configurable vector.
class Recorder : public SftpHandlers {
 public:
  p2p::Result<std::unique_ptr<ReaderAt>> Fileread(const FileRequest& r) override {
    calls.push_back(r);
    return std::make_unique<MemFile>(file);
  }
  p2p::Result<std::unique_ptr<WriterAt>> Filewrite(const FileRequest& r) override {
    calls.push_back(r);
    return std::make_unique<MemFile>(file);
  }
  p2p::Status Filecmd(const FileRequest& r) override {
    calls.push_back(r);
    if (cmdError) return p2p::fail(*cmdError);
    return {};
  }
  p2p::Result<std::unique_ptr<ListerAt>> Filelist(const FileRequest& r) override {
    calls.push_back(r);
    if (r.method == "List") return std::make_unique<VectorLister>(entries);
    return std::make_unique<VectorLister>(std::vector<FileEntry>{{"target", 7, false, 0}});
  }

  std::vector<FileRequest> calls;
  std::string file;
  std::vector<FileEntry> entries;
  std::optional<p2p::Error> cmdError;
};

TEST(SftpServer, VersionAdvertisesLimitsAndAnswersThem) {
  Recorder rec;
  Client c(rec);
  Reply v = c.init();
  EXPECT_EQ(v.type, PacketType::kVersion);
  EXPECT_EQ(v.version, 3u);
  EXPECT_EQ(v.extensions,
            (std::vector<std::pair<std::string, std::string>>{{"limits@openssh.com", "1"}}));
  Reply l = c.call(extReq("limits@openssh.com"));
  ASSERT_EQ(l.type, PacketType::kExtendedReply);
  EXPECT_EQ(l.numbers, (std::vector<uint64_t>{262144, kMaxReadLength, kMaxWriteLength, 1024}));
  EXPECT_TRUE(c.finish());
}

TEST(SftpServer, RequestsReachHandlersWithTheirMethodWords) {
  struct Case {
    const char* name;
    Request request;
    const char* method;
    const char* filepath;
    const char* target;
    uint32_t flags;
  };
  const Case cases[] = {
      {"open for reading", openReq("/d/f", kOpenRead), "Get", "/d/f", "", kOpenRead},
      {"open with no flags reads", openReq("f", 0), "Get", "f", "", 0},
      {"open read-write", openReq("/d/f", kOpenRead | kOpenWrite), "Put", "/d/f", "",
       kOpenRead | kOpenWrite},
      {"open append", openReq("/d/f", kOpenAppend), "Put", "/d/f", "", kOpenAppend},
      {"open create", openReq("/d/f", kOpenCreate), "Put", "/d/f", "", kOpenCreate},
      {"open truncate", openReq("/d/f", kOpenTruncate), "Put", "/d/f", "", kOpenTruncate},
      {"stat", req(PacketType::kStat, "/s"), "Stat", "/s", "", 0},
      {"lstat arrives as stat", req(PacketType::kLstat, "/l"), "Stat", "/l", "", 0},
      {"opendir", req(PacketType::kOpendir, "/o"), "List", "/o", "", 0},
      {"readlink", req(PacketType::kReadlink, "/r"), "Readlink", "/r", "", 0},
      {"mkdir", req(PacketType::kMkdir, "/m"), "Mkdir", "/m", "", 0},
      {"rmdir", req(PacketType::kRmdir, "/m"), "Rmdir", "/m", "", 0},
      {"remove", req(PacketType::kRemove, "/x"), "Remove", "/x", "", 0},
      {"rename", req(PacketType::kRename, "/a", "/b"), "Rename", "/a", "/b", 0},
      {"setstat", req(PacketType::kSetstat, "/a"), "Setstat", "/a", "", 0},
      {"symlink as OpenSSH sends it: target, then link", req(PacketType::kSymlink, "t", "/d/link"),
       "Symlink", "/d/link", "t", 0},
      {"posix-rename", extReq("posix-rename@openssh.com", "/a", "/b"), "PosixRename", "/a", "/b",
       0},
      {"hardlink", extReq("hardlink@openssh.com", "/a", "/b"), "Link", "/a", "/b", 0},
      {"backslashes and dots pass unchanged", req(PacketType::kRemove, "d\\..\\x/./y"), "Remove",
       "d\\..\\x/./y", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Client cl(rec);
    cl.init();
    cl.call(c.request);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].method, c.method);
    EXPECT_EQ(rec.calls[0].filepath, c.filepath);
    EXPECT_EQ(rec.calls[0].target, c.target);
    EXPECT_EQ(rec.calls[0].flags, c.flags);
  }
}

TEST(SftpServer, HandleRequestsUseTheOpenedPath) {
  Recorder rec;
  Client c(rec);
  c.init();
  const std::string h = c.open("/docs/f", kOpenWrite);
  Request fset = handleReq(PacketType::kFsetstat, h);
  fset.attrs.flags = kAttrSize;
  fset.attrs.size = 5;
  EXPECT_EQ(c.call(fset).status, StatusCode::kOk);
  EXPECT_EQ(c.call(handleReq(PacketType::kFstat, h)).type, PacketType::kAttrs);
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[1].method, "Setstat");
  EXPECT_EQ(rec.calls[1].filepath, "/docs/f");
  EXPECT_EQ(rec.calls[1].attrs, fset.attrs);
  EXPECT_EQ(rec.calls[2].method, "Stat");
  EXPECT_EQ(rec.calls[2].filepath, "/docs/f");
}

TEST(SftpServer, RealpathCleansLexicallyAgainstRoot) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {".", "/"},
      {"", "/"},
      {"/", "/"},
      {"docs", "/docs"},
      {"/docs/./a/../b/", "/docs/b"},
      {"../../..", "/"},
      {"//a//b", "/a/b"},
  };
  Recorder rec;
  Client c(rec);
  c.init();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in);
    Reply r = c.call(req(PacketType::kRealpath, k.in));
    ASSERT_EQ(r.type, PacketType::kName);
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0].name, k.want);
  }
  EXPECT_TRUE(rec.calls.empty());
}

TEST(SftpServer, ErrorsMapToStatusCodes) {
  struct Case {
    const char* name;
    p2p::Error error;
    StatusCode want;
    const char* message;
  };
  const Case cases[] = {
      {"not found", p2p::Error(p2p::ErrorKind::kNotFound, "x"), StatusCode::kNoSuchFile,
       "No such file"},
      {"errno ENOENT", p2p::Error::fromCode({ENOENT, std::generic_category()}),
       StatusCode::kNoSuchFile, "No such file"},
      {"permission denied", p2p::Error(p2p::ErrorKind::kPermissionDenied, "x"),
       StatusCode::kPermissionDenied, "Permission denied"},
      {"wrapped permission denied",
       p2p::Error(p2p::ErrorKind::kPermissionDenied, "x").withContext("opening"),
       StatusCode::kPermissionDenied, "Permission denied"},
      {"unsupported", unsupported(), StatusCode::kOpUnsupported, "Operation unsupported"},
      {"errno ENOTSUP", p2p::Error::fromCode({ENOTSUP, std::generic_category()}),
       StatusCode::kOpUnsupported, "Operation unsupported"},
      {"end of data", p2p::Error(p2p::ErrorKind::kEndOfStream, "eof"), StatusCode::kEof,
       "End of file"},
      {"anything else carries its text", p2p::Error(p2p::ErrorKind::kInternal, "disk on fire"),
       StatusCode::kFailure, "disk on fire"},
  };
  Recorder rec;
  Client c(rec);
  c.init();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rec.cmdError = k.error;
    Reply r = c.call(req(PacketType::kMkdir, "/x"));
    ASSERT_EQ(r.type, PacketType::kStatus);
    EXPECT_EQ(r.status, k.want);
    EXPECT_EQ(r.message, k.message);
  }
}

TEST(SftpServer, ReadsStayWithinTheReplyCapAndEndWithEof) {
  Recorder rec;
  rec.file = std::string(600 * 1024, 'z');
  Client c(rec);
  c.init();
  const std::string h = c.open("/f", kOpenRead);
  Reply big = c.read(h, 0, 1 << 20);
  ASSERT_EQ(big.type, PacketType::kData);
  EXPECT_EQ(big.data.size(), kMaxReadLength);
  EXPECT_LE(big.packetLength, kMaxReplyPacket);
  Reply tail = c.read(h, rec.file.size() - 10, 4096);
  EXPECT_EQ(tail.data.size(), 10u);
  Reply eof = c.read(h, rec.file.size(), 4096);
  EXPECT_EQ(eof.type, PacketType::kStatus);
  EXPECT_EQ(eof.status, StatusCode::kEof);
  Reply past = c.read(h, ~uint64_t{0}, 1);
  EXPECT_EQ(past.status, StatusCode::kEof);
}

TEST(SftpServer, PipelinedRequestsAreAnsweredInOrderAndSeeEarlierWrites) {
  Recorder rec;
  Client c(rec);
  c.init();
  const std::string h = c.open("/f", kOpenRead | kOpenWrite);
  // 64 writes of 8 KiB and 64 reads of the same ranges, all sent before any reply is read.
  constexpr int kN = 64;
  constexpr size_t kChunk = 8192;
  std::vector<std::string> chunks;
  std::vector<uint32_t> ids;
  for (int i = 0; i < kN; ++i) chunks.push_back(std::string(kChunk, char('a' + i % 26)));
  for (int i = 0; i < kN; ++i) {
    Request w = handleReq(PacketType::kWrite, h);
    w.offset = i * kChunk;
    w.data = p2p::asBytes(chunks[i]);
    ids.push_back(c.send(w));
  }
  for (int i = 0; i < kN; ++i) {
    Request r = handleReq(PacketType::kRead, h);
    r.offset = i * kChunk;
    r.length = kChunk;
    ids.push_back(c.send(r));
  }
  ids.push_back(c.send(handleReq(PacketType::kClose, h)));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = c.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, ids[i]);
    if (i < kN || i == ids.size() - 1) {
      EXPECT_EQ(r->status, StatusCode::kOk);
    } else {
      ASSERT_EQ(r->type, PacketType::kData);
      EXPECT_EQ(r->data, chunks[i - kN]);
    }
  }
  EXPECT_EQ(rec.file.size(), kN * kChunk);
}

TEST(SftpServer, DirectoryPagesStayWithinTheReplyCap) {
  struct Case {
    const char* name;
    size_t entries;
    size_t nameLength;
  } cases[] = {{"many short names", 250, 8}, {"names too long for 100 per reply", 150, 8000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder rec;
    std::vector<std::string> want;
    for (size_t i = 0; i < k.entries; ++i) {
      std::string n = std::to_string(1000 + i);
      n.resize(k.nameLength, 'n');
      want.push_back(n);
      rec.entries.push_back({n, int64_t(i), i % 2 == 0, 1700000000});
    }
    Client c(rec);
    c.init();
    const std::string h = c.call(req(PacketType::kOpendir, "/")).handle;
    std::vector<std::string> got;
    int pages = 0;
    for (;;) {
      Reply r = c.call(handleReq(PacketType::kReaddir, h));
      if (r.type == PacketType::kStatus) {
        EXPECT_EQ(r.status, StatusCode::kEof);
        break;
      }
      ASSERT_EQ(r.type, PacketType::kName);
      EXPECT_LE(r.packetLength, kMaxReplyPacket);
      EXPECT_LE(r.names.size(), 100u);
      ++pages;
      for (const auto& e : r.names) got.push_back(e.name);
    }
    EXPECT_EQ(got, want);
    EXPECT_GE(pages, 3);
  }
}

TEST(SftpServer, BadRequestsGetStatusRepliesAndTheSessionGoesOn) {
  Recorder rec;
  Client c(rec);
  c.init();
  const std::string dir = c.call(req(PacketType::kOpendir, "/")).handle;
  const std::string file = c.open("/f", kOpenRead);

  // A READ cut short after its handle: the id is known, so the answer is "bad message".
  {
    p2p::Bytes pkt = {0, 0, 0, 12, 5, 0, 0, 0, 77, 0, 0, 0, 1, '1', 0, 0};
    pkt[3] = uint8_t(pkt.size() - 4);
    c.sendRaw(pkt);
    auto r = c.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, 77u);
    EXPECT_EQ(r->status, StatusCode::kBadMessage);
  }
  struct Case {
    const char* name;
    Request request;
    StatusCode want;
  };
  Request unknownType;
  unknownType.type = PacketType(99);
  const Case cases[] = {
      {"unknown packet type", unknownType, StatusCode::kOpUnsupported},
      {"unknown extension", extReq("statvfs@openssh.com"), StatusCode::kOpUnsupported},
      {"read on an unknown handle", handleReq(PacketType::kRead, "nope"), StatusCode::kFailure},
      {"readdir on a file handle", handleReq(PacketType::kReaddir, file), StatusCode::kFailure},
      {"read on a directory handle", handleReq(PacketType::kRead, dir), StatusCode::kFailure},
      {"close of an unknown handle", handleReq(PacketType::kClose, "nope"), StatusCode::kFailure},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Reply r = c.call(k.request);
    ASSERT_EQ(r.type, PacketType::kStatus);
    EXPECT_EQ(r.status, k.want);
  }
  EXPECT_EQ(c.call(req(PacketType::kRealpath, ".")).type, PacketType::kName);
  EXPECT_TRUE(c.finish());
}

TEST(SftpServer, OpenHandlesAreBounded) {
  Recorder rec;
  ServerOptions opts;
  opts.maxHandles = 2;
  Client c(rec, opts);
  c.init();
  const std::string a = c.open("/a", kOpenRead);
  c.call(req(PacketType::kOpendir, "/"));
  Reply third = c.call(openReq("/c", kOpenRead));
  EXPECT_EQ(third.status, StatusCode::kFailure);
  EXPECT_EQ(c.call(handleReq(PacketType::kClose, a)).status, StatusCode::kOk);
  EXPECT_EQ(c.call(openReq("/c", kOpenRead)).type, PacketType::kHandle);
}

TEST(SftpServer, SessionEndsOnBrokenStreams) {
  auto packet = [](Request r) {
    Buffer b;
    encodeRequest(b, r);
    return p2p::Bytes(b.view().begin(), b.view().end());
  };
  Request init;
  init.type = PacketType::kInit;
  init.version = 3;
  Request stat = req(PacketType::kStat, "/x");
  stat.id = 1;
  auto concat = [](p2p::Bytes a, const p2p::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    p2p::Bytes input;
    int failWritesAfter;  // -1: writes never fail
    bool ok;
  };
  const Case cases[] = {
      {"clean end after requests", concat(packet(init), packet(stat)), -1, true},
      {"client ends inside a packet", concat(packet(init), {0, 0, 0, 50, 17}), -1, true},
      {"request before INIT", packet(stat), -1, false},
      {"INIT twice", concat(packet(init), packet(init)), -1, false},
      {"oversized packet", concat(packet(init), {0x7f, 0xff, 0xff, 0xff, 5}), -1, false},
      {"zero-length packet", concat(packet(init), {0, 0, 0, 0}), -1, false},
      {"reply cannot be written", concat(packet(init), packet(stat)), 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder rec;
    testsupport::MemoryReader in(k.input, 3);
    testsupport::MemoryWriter out;
    if (k.failWritesAfter >= 0) {
      out.failAfter(k.failWritesAfter, p2p::Error(p2p::ErrorKind::kUnavailable, "stream reset"));
    }
    auto st = serveSftp(in, out, rec);
    EXPECT_EQ(st.has_value(), k.ok) << (st ? "" : st.error().message());
  }
}

TEST(SftpServer, LongNameReadsLikeLsL) {
  const int64_t now = 1700000000;
  struct Case {
    const char* name;
    FileEntry entry;
    const char* pattern;
  } cases[] = {
      {"recent file",
       {"a b.txt", 1234, false, now - 3600},
       R"(^-rw-r--r-- +1 \S+ +\S+ +1234 [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d a b\.txt$)"},
      {"old directory",
       {"dir", 4096, true, now - 400 * 86400},
       R"(^drwxr-xr-x +1 \S+ +\S+ +4096 [A-Z][a-z]{2} [ 0-9]\d  20\d\d dir$)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string got = longName(k.entry, now);
    EXPECT_TRUE(std::regex_match(got, std::regex(k.pattern))) << got;
  }
}

}  // namespace
}  // namespace core::sftp
