/*
 * Names error kinds and builds errors from system codes or from other errors. Wrapping puts the
 * cause in shared, constant storage, forming a chain that is() walks from the outermost error
 * inwards. Functions that add context or a payload return a new error and leave the original
 * unchanged.
 */
#include "p2p/base/error.hpp"

#include <cerrno>

namespace p2p {

std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kPermissionDenied:
      return "permission denied";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kAlreadyExists:
      return "already exists";
    case ErrorKind::kResourceLimit:
      return "resource limit";
    case ErrorKind::kEndOfStream:
      return "end of stream";
    case ErrorKind::kUnexpectedEof:
      return "unexpected end of stream";
    case ErrorKind::kLimited:
      return "limited connection";
  }
  // Reached just for a value outside the enumeration; with no default label, compilers can warn
  // about an enumerator that lacks a case.
  return "unknown";
}

Error Error::wrap(ErrorKind kind, std::string message, Error cause) {
  // The code must be copied before `cause` is moved from on the next line. A payload is not
  // copied, but payload() still finds it through the chain.
  Error e(kind, std::move(message), cause.code_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromCode(std::error_code code, std::string_view what) {
  ErrorKind kind = ErrorKind::kInternal;
  // The errno constants have meaning in these two categories alone; the same number from another
  // library's category stays kInternal.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case ENOENT:
        kind = ErrorKind::kNotFound;
        break;
      case EACCES:
      case EPERM:
        kind = ErrorKind::kPermissionDenied;
        break;
      case EEXIST:
        kind = ErrorKind::kAlreadyExists;
        break;
      case ETIMEDOUT:
        kind = ErrorKind::kTimeout;
        break;
      case ECANCELED:
        kind = ErrorKind::kCancelled;
        break;
      case EINVAL:
        kind = ErrorKind::kInvalidArgument;
        break;
      case ECONNREFUSED:
      case ECONNRESET:
      case ECONNABORTED:
      case EHOSTUNREACH:
      case ENETUNREACH:
      case EPIPE:
        kind = ErrorKind::kUnavailable;
        break;
      case EMFILE:
      case ENFILE:
      case ENOMEM:
      case ENOSPC:
        kind = ErrorKind::kResourceLimit;
        break;
      default:
        break;
    }
  }
  // With `what` "open" the text is "open: " followed by the system's message.
  std::string text = what.empty() ? code.message() : std::string(what) + ": " + code.message();
  return Error(kind, std::move(text), code);
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::withContext(std::string_view context) const {
  // The copy of this error becomes the cause, so "refused" with context "dial" reads "dial:
  // refused".
  return wrap(kind_, std::string(context) + ": " + message_, *this);
}

Error Error::withPayload(std::shared_ptr<const ErrorPayload> payload) const {
  Error e = *this;
  // Replaces this error's own payload; payloads on its causes stay.
  e.payload_ = std::move(payload);
  return e;
}

}  // namespace p2p
