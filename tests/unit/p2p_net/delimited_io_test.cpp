// Length-prefixed message reads: one message and not a byte more, and every way a peer can
// get the prefix or the body wrong.
#include "p2p/net/delimited_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace p2p::net {
namespace {

// Hands out fixed bytes, at most `chunk` per read, then the end of the stream.
class BytesStream : public AsyncStream {
 public:
  BytesStream(asio::any_io_executor ex, Bytes data, size_t chunk)
      : ex_(std::move(ex)), data_(std::move(data)), chunk_(chunk) {}
  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override {
    // A read gives the smallest of the caller's buffer, the chunk and what is left. Once pos_
    // reaches the end this is 0, which stands for the end of the stream. pos_ cannot pass
    // data_.size(), so the subtraction does not wrap.
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Status> write(BytesView) override { co_return Status{}; }
  Task<Status> closeWrite() override { co_return Status{}; }
  void close() override {}
  asio::any_io_executor executor() const override { return ex_; }
  size_t consumed() const { return pos_; }

 private:
  asio::any_io_executor ex_;
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(DelimitedIo, ReadsOneMessageAndRejectsBadFraming) {
  const Bytes five = {'h', 'e', 'l', 'l', 'o'};
  Bytes big(300, 'x');  // a two-byte prefix (0xac 0x02)
  // The prefix is taken by value and grown into the whole input. It is not computed from the body,
  // so a case can announce 5 bytes and supply 2.
  auto frame = [](Bytes prefix, const Bytes& body, Bytes tail = {}) {
    prefix.insert(prefix.end(), body.begin(), body.end());
    prefix.insert(prefix.end(), tail.begin(), tail.end());
    return prefix;
  };
  struct Case {
    const char* name;
    Bytes input;
    size_t maxSize;
    std::optional<Bytes> body;  // empty: an error of `kind` with `text`
    ErrorKind kind;
    const char* text;
    // This also pins how early a bad prefix is refused. A limit of 4096 fits in a two-byte varint
    // (up to 16383), so in 0x80 0x80 0x80 0x01 the second continuation bit settles it and the
    // count is 2. Length 300 against 299 also stops at 2, before the body.
    size_t consumed;  // bytes taken from the stream
  } cases[] = {
      {"message, then the next one's bytes stay",
       frame({5}, five, {2, 'n', 'x'}),
       4096,
       five,
       {},
       "",
       6},
      {"empty message", {0, 7}, 4096, Bytes{}, {}, "", 1},
      {"two-byte prefix", frame({0xac, 0x02}, big), 4096, big, {}, "", 302},
      {"nothing at all", {}, 4096, std::nullopt, ErrorKind::kEndOfStream, "", 0},
      {"ends inside the prefix",
       {0xac},
       4096,
       std::nullopt,
       ErrorKind::kUnexpectedEof,
       "test message cut short",
       1},
      {"ends inside the body", frame({5}, {'h', 'e'}), 4096, std::nullopt,
       ErrorKind::kUnexpectedEof, "test message cut short", 3},
      {"ends right after the prefix",
       {5},
       4096,
       std::nullopt,
       ErrorKind::kUnexpectedEof,
       "test message cut short",
       1},
      {"longer than allowed", frame({0xac, 0x02}, big), 299, std::nullopt, ErrorKind::kProtocol,
       "test message too long", 2},
      {"prefix longer than the limit needs",
       {0x80, 0x80, 0x80, 0x01},
       4096,
       std::nullopt,
       ErrorKind::kProtocol,
       "test message too long",
       2},
      {"non-minimal prefix",
       {0x85, 0x00, 'h', 'e', 'l', 'l', 'o'},
       4096,
       std::nullopt,
       ErrorKind::kProtocol,
       "bad test message length",
       2},
  };
  for (const Case& c : cases) {
    // One byte per read makes the prefix and body arrive across many reads. 4096 is more than the
    // longest input, 302 bytes, so there the reader's own buffer sets the size and asking for too
    // much shows in consumed().
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk=" + std::to_string(chunk));
      asio::io_context ioc;
      BytesStream s(ioc.get_executor(), c.input, chunk);
      std::optional<Result<Bytes>> got;
      asio::co_spawn(ioc, readDelimited(s, c.maxSize, "test"),
                     [&](std::exception_ptr, Result<Bytes> r) { got = std::move(r); });
      // Runs the coroutine to its end on this thread. The handler writes got by reference, so got
      // has to outlive this call.
      ioc.run();
      ASSERT_TRUE(got.has_value());
      if (c.body) {
        ASSERT_TRUE(got->has_value()) << got->error().message();
        EXPECT_EQ(**got, *c.body);
      } else {
        ASSERT_FALSE(got->has_value());
        EXPECT_TRUE(got->error().is(c.kind)) << got->error().message();
        // An empty text means that the kind alone is checked.
        if (*c.text) {
          EXPECT_EQ(got->error().message(), c.text);
        }
      }
      EXPECT_EQ(s.consumed(), c.consumed);
    }
  }
}

}  // namespace
}  // namespace p2p::net
