// A blocking p2p::Reader/p2p::Writer pair seen as a Boost.Beast synchronous stream, so the
// HTTP parser and serializer run on a p2p stream, a pipe or a socket alike.
//
// Thread-safety: none; one thread reads and writes through it at a time. The reader and
// writer must outlive the adapter.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <span>

#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"

namespace core::webdav {

class BeastStream {
 public:
  BeastStream(p2p::Reader& reader, p2p::Writer& writer) : reader_(reader), writer_(writer) {}

  // Reads into the first non-empty buffer of the sequence. The end of the stream is
  // reported as asio's eof; other failures as connection_reset, with the original error
  // kept for lastError().
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = reader_.readSome({static_cast<uint8_t*>(b.data()), b.size()});
      if (!n) {
        lastError_ = n.error();
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every buffer of the sequence completely.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (!write({static_cast<const uint8_t*>(b.data()), b.size()})) {
        ec = boost::asio::error::connection_reset;
        return total;
      }
      total += b.size();
    }
    return total;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Direct access for bodies that bypass the serializer.
  p2p::Status write(p2p::BytesView data) {
    auto st = writer_.writeAll(data);
    if (!st) lastError_ = st.error();
    return st;
  }

  // Writes the pieces in order, in one trip where the writer can.
  p2p::Status writeGather(std::span<const p2p::BytesView> parts) {
    auto st = writer_.writeAllGather(parts);
    if (!st) lastError_ = st.error();
    return st;
  }

  // The reader's or writer's error behind the last failed call, if any.
  const std::optional<p2p::Error>& lastError() const { return lastError_; }

 private:
  p2p::Reader& reader_;
  p2p::Writer& writer_;
  std::optional<p2p::Error> lastError_;
};

}  // namespace core::webdav
