// A tiny SFTP client for the engine tests: runs serveSftp on a thread over an in-memory
// stream pair, encodes requests and decodes replies. Not thread-safe; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sftp/packet.hpp"
#include "core/sftp/server.hpp"
#include "tests/support/memory_stream.hpp"

namespace sftptest {

using core::sftp::Attrs;
using core::sftp::PacketType;
using core::sftp::Request;
using core::sftp::StatusCode;

struct NameEntry {
  std::string name;
  std::string longname;
  Attrs attrs;
};

struct Reply {
  PacketType type = PacketType::kStatus;
  uint32_t id = 0;
  size_t packetLength = 0;  // the length field
  StatusCode status = StatusCode::kOk;
  std::string message;
  std::string handle;
  std::string data;
  std::vector<NameEntry> names;
  Attrs attrs;
  std::vector<uint64_t> numbers;                                // EXTENDED_REPLY as uint64 fields
  std::vector<std::pair<std::string, std::string>> extensions;  // VERSION
  uint32_t version = 0;
};

inline Reply decodeReply(p2p::BytesView pkt) {
  core::sftp::Parser p(pkt);
  Reply r;
  r.packetLength = pkt.size();
  uint8_t type = 0;
  EXPECT_TRUE(p.u8(type));
  r.type = static_cast<PacketType>(type);
  if (r.type == PacketType::kVersion) {
    p.u32(r.version);
    while (p.remaining() > 0) {
      std::string name, data;
      EXPECT_TRUE(p.string(name) && p.string(data));
      r.extensions.emplace_back(name, data);
    }
    return r;
  }
  EXPECT_TRUE(p.u32(r.id));
  switch (r.type) {
    case PacketType::kStatus: {
      uint32_t code = 0;
      std::string lang;
      EXPECT_TRUE(p.u32(code) && p.string(r.message) && p.string(lang));
      r.status = static_cast<StatusCode>(code);
      break;
    }
    case PacketType::kHandle:
      EXPECT_TRUE(p.string(r.handle));
      break;
    case PacketType::kData:
      EXPECT_TRUE(p.string(r.data));
      break;
    case PacketType::kAttrs:
      EXPECT_TRUE(p.attrs(r.attrs));
      break;
    case PacketType::kName: {
      uint32_t count = 0;
      EXPECT_TRUE(p.u32(count));
      for (uint32_t i = 0; i < count && p.ok(); ++i) {
        NameEntry e;
        EXPECT_TRUE(p.string(e.name) && p.string(e.longname) && p.attrs(e.attrs));
        r.names.push_back(e);
      }
      break;
    }
    case PacketType::kExtendedReply:
      while (p.remaining() >= 8) {
        uint64_t v = 0;
        p.u64(v);
        r.numbers.push_back(v);
      }
      break;
    default:
      ADD_FAILURE() << "unexpected reply type " << int(type);
  }
  EXPECT_EQ(p.remaining(), 0u) << "trailing bytes in reply type " << int(type);
  return r;
}

// Builders for the requests the tests send.
inline Request req(PacketType type, std::string path = {}, std::string path2 = {}) {
  Request r;
  r.type = type;
  r.path = std::move(path);
  r.path2 = std::move(path2);
  return r;
}
inline Request openReq(std::string path, uint32_t pflags) {
  Request r = req(PacketType::kOpen, std::move(path));
  r.pflags = pflags;
  return r;
}
inline Request extReq(std::string name, std::string path = {}, std::string path2 = {}) {
  Request r = req(PacketType::kExtended, std::move(path), std::move(path2));
  r.extension = std::move(name);
  return r;
}
inline Request handleReq(PacketType type, std::string handle) {
  Request r;
  r.type = type;
  r.handle = std::move(handle);
  return r;
}

class Client {
 public:
  explicit Client(core::sftp::SftpHandlers& handlers, core::sftp::ServerOptions opts = {}) {
    auto [c, s] = testsupport::memoryStreamPair();
    client_ = std::move(c);
    server_ = std::move(s);
    thread_ = std::thread([this, &handlers, opts] {
      result_ = core::sftp::serveSftp(*server_, *server_, handlers, opts);
      server_->closeWrite();
    });
  }
  ~Client() { finish(); }

  // Ends the session and returns what serveSftp returned.
  p2p::Status finish() {
    if (thread_.joinable()) {
      client_->closeWrite();
      thread_.join();
    }
    return result_;
  }

  void sendRaw(p2p::BytesView bytes) { ASSERT_TRUE(client_->writeAll(bytes)); }

  uint32_t send(Request r) {
    if (r.type != PacketType::kInit) r.id = nextId_++;
    core::sftp::Buffer b;
    core::sftp::encodeRequest(b, r);
    sendRaw(b.view());
    return r.id;
  }

  std::optional<Reply> recv() {
    uint8_t len[4];
    if (!p2p::readFull(*client_, len)) return std::nullopt;
    const size_t n =
        (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
    p2p::Bytes body(n);
    if (!p2p::readFull(*client_, body)) return std::nullopt;
    return decodeReply(body);
  }

  Reply call(Request r) {
    const uint32_t id = send(std::move(r));
    auto reply = recv();
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(reply->id, id);
    return *reply;
  }

  Reply init() {
    Request r;
    r.type = PacketType::kInit;
    r.version = 3;
    send(r);
    auto reply = recv();
    if (!reply) {
      ADD_FAILURE() << "no VERSION";
      return {};
    }
    return *reply;
  }

  // The handle, or "" after a failure (which the test checks by expecting a handle).
  std::string open(const std::string& path, uint32_t pflags) {
    Reply r = call(openReq(path, pflags));
    EXPECT_EQ(r.type, PacketType::kHandle)
        << path << ": status " << int(r.status) << " " << r.message;
    return r.handle;
  }

  Reply write(const std::string& handle, uint64_t offset, std::string_view data) {
    Request r = handleReq(PacketType::kWrite, handle);
    r.offset = offset;
    r.data = p2p::asBytes(data);
    return call(r);
  }

  Reply read(const std::string& handle, uint64_t offset, uint32_t length) {
    Request r = handleReq(PacketType::kRead, handle);
    r.offset = offset;
    r.length = length;
    return call(r);
  }

  // Every name of a directory, read page by page until end of file; `pages` counts replies.
  std::vector<std::string> list(const std::string& path, size_t* pages = nullptr) {
    std::vector<std::string> names;
    Reply h = call(req(PacketType::kOpendir, path));
    EXPECT_EQ(h.type, PacketType::kHandle) << path;
    if (h.type != PacketType::kHandle) return names;
    for (size_t guard = 0; guard < 10000; ++guard) {
      Reply r = call(handleReq(PacketType::kReaddir, h.handle));
      if (r.type != PacketType::kName) {
        EXPECT_EQ(r.status, StatusCode::kEof);
        break;
      }
      if (pages) ++*pages;
      for (auto& e : r.names) names.push_back(e.name);
    }
    EXPECT_EQ(call(handleReq(PacketType::kClose, h.handle)).status, StatusCode::kOk);
    return names;
  }

 private:
  std::unique_ptr<testsupport::MemoryStream> client_;
  std::unique_ptr<testsupport::MemoryStream> server_;
  std::thread thread_;
  p2p::Status result_;
  uint32_t nextId_ = 1;
};

}  // namespace sftptest
