/*
 * Checks the framing that carries JSON over a byte stream, a four-byte big-endian length followed
 * by the payload, and the helpers that read fields from a decoded message. writeJSON and readJSON
 * run against in-memory streams that can deliver single bytes, count what was consumed and fail on
 * request, which makes short reads and broken streams repeatable. The field tests at the end need
 * no stream: they call getField, getBytes and putBytes directly on JSON values.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/wire/client.hpp"
#include "tests/support/memory_stream.hpp"

namespace core {
namespace {

using nlohmann::json;
using p2p::Bytes;
using p2p::ErrorKind;
using testsupport::MemoryReader;
using testsupport::MemoryWriter;

// Most significant byte first: 300 becomes 0, 0, 1, 44. Each cast keeps the low eight bits of the
// shifted value.
Bytes header(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Builds a frame without writeJSON, so a mistake made alike by writer and reader still shows. The
// payload is not checked, which lets tests frame invalid JSON.
Bytes frame(const std::string& payload) {
  Bytes b = header(static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(Frame, RoundTripAsHeaderThenPayload) {
  json msg = {{"Nonce", "AAEC"}, {"paused", true}, {"name", "Café \xe2\x80\x94 ü"}};
  MemoryWriter w;
  ASSERT_TRUE(writeJSON(w, msg));
  const std::string payload = msg.dump();
  // The length counts bytes, not characters: dump() leaves the accented letters as multi-byte
  // UTF-8.
  ASSERT_EQ(w.writes(), (std::vector<size_t>{4, payload.size()}));
  EXPECT_EQ(w.data(), frame(payload));

  // Two frames back to back, handed out one byte per read: each read takes exactly its own.
  Bytes two = w.data();
  ASSERT_TRUE(writeJSON(w, json{{"second", 2}}));
  MemoryReader r(w.data(), 1);
  json got;
  ASSERT_TRUE(readJSON(r, got));
  EXPECT_EQ(got, msg);
  // The copy in two was taken before the second write, so it holds the first frame alone. A reader
  // that fetched ahead would have consumed more and damaged the next frame.
  EXPECT_EQ(r.consumed(), two.size());
  ASSERT_TRUE(readJSON(r, got));
  EXPECT_EQ(got, (json{{"second", 2}}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Frame, AcrossThreads) {
  auto [client, server] = testsupport::memoryStreamPair();
  std::thread peer([s = server.get()] {
    json req;
    if (!readJSON(*s, req)) return;
    (void)writeJSON(*s, json{{"echo", req["n"]}});
    // Ends the stream after one reply, so the client's second read sees a clean end instead of
    // waiting for more.
    s->closeWrite();
  });
  ASSERT_TRUE(writeJSON(*client, json{{"n", 7}}));
  json resp;
  ASSERT_TRUE(readJSON(*client, resp));
  EXPECT_EQ(resp["echo"], 7);
  auto end = readJSON(*client, resp);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), ErrorKind::kEndOfStream);
  peer.join();
}

TEST(Frame, SizeLimit) {
  // The largest accepted payload: a JSON string of exactly 1 MiB.
  const std::string big = "\"" + std::string(kMaxFrame - 2, 'a') + "\"";
  MemoryReader ok(frame(big));
  json got;
  ASSERT_TRUE(readJSON(ok, got));
  // The two quotes are part of the payload, so kMaxFrame - 2 letters fill the limit exactly.
  EXPECT_EQ(got.get_ref<const std::string&>().size(), kMaxFrame - 2);

  // The first refused length and the largest a header can hold.
  for (uint32_t n : {uint32_t{kMaxFrame + 1}, uint32_t{0xffffffff}}) {
    SCOPED_TRACE(n);
    Bytes data = header(n);
    // Supplies more than kMaxFrame + 1 payload bytes, so for that length the refusal cannot come
    // from running out of data.
    data.resize(data.size() + kMaxFrame + 2, ' ');
    MemoryReader r(data);
    auto st = readJSON(r, got);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "frame too large");
    EXPECT_EQ(r.consumed(), 4u);  // not a byte of the payload
  }
}

// Three outcomes are kept apart: no byte at all is a normal end of stream, a frame cut short is
// kUnexpectedEof, and a complete frame that cannot be decoded is kProtocol.
TEST(Frame, BrokenInput) {
  struct Case {
    const char* name;
    Bytes data;
    ErrorKind want;
  } cases[] = {
      {"closed before the header", {}, ErrorKind::kEndOfStream},
      {"closed after two header bytes", {0, 0}, ErrorKind::kUnexpectedEof},
      {"closed right after the header", header(10), ErrorKind::kUnexpectedEof},
      {"closed inside the payload", {0, 0, 0, 9, '{', '"'}, ErrorKind::kUnexpectedEof},
      // A zero length is a JSON decoding failure (empty input), not a size error.
      {"zero length", header(0), ErrorKind::kProtocol},
      {"not JSON", frame("{\"a\":"), ErrorKind::kProtocol},
      {"invalid UTF-8", frame("\"\xff\""), ErrorKind::kProtocol},
      {"nested too deep",
       frame(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')),
       ErrorKind::kProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader r(c.data);
    json got;
    auto st = readJSON(r, got);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.want);
    EXPECT_NE(st.error().message(), "frame too large");
  }
}

TEST(Frame, DeepButAllowedNesting) {
  // At the limit, and brackets inside strings do not count as nesting.
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // A depth check that counted raw brackets would refuse this payload, though its real depth is
  // one.
  const std::string inString = "[\"" + std::string(3 * kMaxJsonDepth, '[') + "\"]";
  for (const std::string& payload : {deep, inString}) {
    MemoryReader r(frame(payload));
    json got;
    EXPECT_TRUE(readJSON(r, got));
  }
}

// The same two header bytes give kUnexpectedEof in BrokenInput; here the reader reports its own
// error, which must not be replaced by that.
TEST(Frame, ReaderErrorIsReturned) {
  MemoryReader r(Bytes{0, 0});
  r.failAtEnd(p2p::Error(ErrorKind::kUnavailable, "stream reset"));
  json got;
  auto st = readJSON(r, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kUnavailable);
}

TEST(Frame, WriteFailures) {
  // Text that is not UTF-8 cannot be encoded: nothing at all is written.
  MemoryWriter w;
  // Encoding has to finish before the header goes out, otherwise the peer would wait for a payload
  // that never follows.
  auto st = writeJSON(w, json{{"name", "\xff\xfe"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_TRUE(w.data().empty());

  // The first failing write is returned.
  for (size_t okWrites : {0u, 1u}) {
    SCOPED_TRACE(okWrites);
    MemoryWriter fw;
    fw.failAfter(okWrites, p2p::Error(ErrorKind::kUnavailable, "broken pipe"));
    auto fst = writeJSON(fw, json{{"a", 1}});
    ASSERT_FALSE(fst);
    EXPECT_EQ(fst.error().message(), "broken pipe");
    EXPECT_EQ(fw.writes().size(), okWrites);
  }
}

// The quotes bring the payload to kMaxFrame + 2 bytes. The sender sees success and only the
// reading side refuses the frame.
TEST(Frame, WriterDoesNotLimitSize) {
  MemoryWriter w;
  ASSERT_TRUE(writeJSON(w, json(std::string(kMaxFrame, 'x'))));
  MemoryReader r(w.data());
  json got;
  auto st = readJSON(r, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frame too large");
}

TEST(JsonFields, Reading) {
  const json msg = json::parse(R"({"Name":"desk","Paused":true,"Count":42,"Big":300,
      "Neg":-1,"Frac":1.5,"Nothing":null,"List":["a","b"]})");
  // Starts non-empty so that the later reset by a null field is visible.
  std::string name = "old";
  bool paused = false;
  int count = 0;
  std::vector<std::string> list;
  ASSERT_TRUE(getField(msg, "Name", name));
  ASSERT_TRUE(getField(msg, "Paused", paused));
  ASSERT_TRUE(getField(msg, "Count", count));
  ASSERT_TRUE(getField(msg, "List", list));
  EXPECT_EQ(name, "desk");
  EXPECT_TRUE(paused);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  // Missing keys and nulls read as empty; keys match exactly.
  ASSERT_TRUE(getField(msg, "Nothing", name));
  EXPECT_EQ(name, "");
  count = 5;
  ASSERT_TRUE(getField(msg, "count", count));
  EXPECT_EQ(count, 0);

  // Wrong types and out-of-range numbers are decoding errors.
  uint8_t small = 0;
  unsigned u = 0;
  // The library's own get<>() converts numbers without a range check, turning 300 into 44 for
  // uint8_t and 1.5 into 1 for int, so getField has to detect these cases itself.
  struct Bad {
    const char* name;
    p2p::Status st;
  } bad[] = {
      {"number into text", getField(msg, "Count", name)},
      {"text into bool", getField(msg, "Name", paused)},
      {"fraction into int", getField(msg, "Frac", count)},
      {"too big for uint8", getField(msg, "Big", small)},
      {"negative into unsigned", getField(msg, "Neg", u)},
      {"list of text into int list",
       [&] {
         std::vector<int> ints;
         return getField(msg, "List", ints);
       }()},
      {"message not an object", getField(json::array(), "Name", name)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_FALSE(b.st);
    EXPECT_EQ(b.st.error().kind(), ErrorKind::kProtocol);
  }
  // A null message has every field empty.
  name = "x";
  EXPECT_TRUE(getField(json(nullptr), "Name", name));
  EXPECT_EQ(name, "");
}

TEST(JsonFields, Bytes) {
  json msg = json::object();
  putBytes(msg, "Nonce", p2p::asBytes("ab"));
  putBytes(msg, "Empty", {});
  EXPECT_EQ(msg["Nonce"], "YWI=");  // standard alphabet, padded

  // Preset to a byte so that a getter which left its output untouched would be noticed.
  Bytes out = {9};
  ASSERT_TRUE(getBytes(msg, "Nonce", out));
  EXPECT_EQ(out, p2p::toBytes("ab"));
  ASSERT_TRUE(getBytes(msg, "Empty", out));
  EXPECT_TRUE(out.empty());
  out = {9};
  ASSERT_TRUE(getBytes(msg, "Missing", out));
  EXPECT_TRUE(out.empty());

  // Missing padding, a character from the URL-safe alphabet and a value that is not text are all
  // refused.
  for (const json& v : {json("YWI"), json("YW-="), json(12)}) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(getBytes(json{{"Nonce", v}}, "Nonce", out));
  }
}

}  // namespace
}  // namespace core
