// Error values shared by every layer: a user-readable message, a kind that callers test,
// the wrapped system or library error code, and an optional cause for chaining.
//
// Errors are immutable values and safe to copy between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace p2p {

// A small canonical set, in the manner of absl::StatusCode, plus the stream and connection
// conditions that callers of the stack test for. Layers above mark their own conditions with
// a payload (see ErrorPayload) rather than new kinds.
enum class ErrorKind {
  kInternal,          // a bug or an unexpected library failure
  kCancelled,         // the operation's context was cancelled
  kTimeout,           // a deadline passed
  kNotFound,          // the named thing does not exist
  kPermissionDenied,  // an access rule refused the operation
  kInvalidArgument,   // the input could not be parsed or is out of range
  kProtocol,          // the remote side broke the wire protocol
  kUnavailable,       // the peer, link or service cannot be reached now; retry later
  kAlreadyExists,     // the thing to create is already there
  kResourceLimit,     // a local limit (connections, streams, memory) refused the operation
  kEndOfStream,       // the stream ended cleanly where more data was expected
  kUnexpectedEof,     // the stream ended in the middle of a unit of data
  kLimited,           // the only connection to the peer is limited (a relay circuit under
                      // the relay's limits), and the operation needs more
};

std::string_view errorKindName(ErrorKind kind);

// Structured detail attached to an error (for example the per-address causes of a dial).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, std::error_code code)
      : kind_(kind), message_(std::move(message)), code_(code) {}

  // An error whose message is `message` (normally already containing the cause's text,
  // as "%w" would render it) and which keeps `cause` for `is` and `cause()`.
  static Error wrap(ErrorKind kind, std::string message, Error cause);

  // Maps a system error code to an error with a matching kind; `what` prefixes the text.
  static Error fromCode(std::error_code code, std::string_view what = {});

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool is(ErrorKind kind) const;

  // "context: message", keeping the kind and wrapping this error.
  Error withContext(std::string_view context) const;

  Error withPayload(std::shared_ptr<const ErrorPayload> payload) const;
  // The first payload of type T on this error or the errors it wraps.
  template <class T>
  const T* payload() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* p = dynamic_cast<const T*>(e->payload_.get())) return p;
    }
    return nullptr;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorPayload> payload_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace p2p
