// Blocking byte-stream interfaces. Node-level protocol code reads and writes streams
// through these, so framing helpers work over a libp2p stream, a pipe or a memory buffer.
#pragma once

#include <cstddef>
#include <span>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"

namespace p2p {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte unless `buf` is empty. Returns 0 only at the end of the
  // stream; failures are errors.
  virtual Result<size_t> readSome(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Status writeAll(BytesView data) = 0;
  // Writes the concatenation of `parts` as writeAll would. Writers that can take several
  // buffers in one operation override it; the default writes them one by one.
  virtual Status writeAllGather(std::span<const BytesView> parts);
};

// Fills `buf` completely. An end of stream before the first byte is kEndOfStream,
// after it kUnexpectedEof.
Status readFull(Reader& r, std::span<uint8_t> buf);

}  // namespace p2p
