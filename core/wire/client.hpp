// The framed JSON message of the node's small control protocols (pairing, heartbeats,
// collaborative sync, update notices): a 4-byte unsigned big-endian payload length, then
// that many bytes of UTF-8 JSON. Also the field conventions those messages share.
//
// All functions keep no state and are thread-safe; a stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/io.hpp"

namespace core {

// The largest payload a reader accepts (1 MiB, inclusive).
inline constexpr size_t kMaxFrame = size_t{1} << 20;
// Deeper JSON nesting is refused, so that hostile input cannot exhaust the stack of code
// that later walks or copies the decoded value recursively.
inline constexpr size_t kMaxJsonDepth = 10000;

// Writes one frame: the header and the payload as two writes. A value that cannot be
// encoded (text that is not UTF-8) is a kInvalidArgument error and nothing is written.
// The size is not checked here; a reader refuses a payload over kMaxFrame.
p2p::Status writeJSON(p2p::Writer& w, const nlohmann::json& message);
// The same for messages whose key order is fixed by their definition. Text that is not
// valid UTF-8 (a host name, say) is sent with U+FFFD in its place instead of failing.
p2p::Status writeJSON(p2p::Writer& w, const nlohmann::ordered_json& message);
// Writes one frame around an already encoded payload.
p2p::Status writeFrame(p2p::Writer& w, std::string_view payload);

// Reads one frame into `out`. Errors: the stream's own end-of-stream kinds when it ends
// inside the header (kEndOfStream before the first byte, kUnexpectedEof after) or inside the
// payload (kUnexpectedEof); kProtocol "frame too large" for a length over kMaxFrame, before
// any payload byte is read; kProtocol for a payload that is not valid JSON (an empty payload
// included).
p2p::Status readJSON(p2p::Reader& r, nlohmann::json& out);

// Field conventions of framed messages: keys are matched exactly; a missing key or a null
// value reads as the empty value; a value of the wrong type is a kProtocol error. The message
// itself must be an object (or null, which reads as all fields empty).

namespace detail {
p2p::Error fieldTypeError(std::string_view key, const nlohmann::json& value, std::string_view want);
// The value of `key`, or null when it is missing or null; an error when `message` is
// neither an object nor null.
p2p::Result<const nlohmann::json*> fieldOf(const nlohmann::json& message, std::string_view key);
}  // namespace detail

// Reads a text, boolean, number or other JSON-convertible field into `out`.
template <class T>
p2p::Status getField(const nlohmann::json& message, std::string_view key, T& out) {
  auto field = detail::fieldOf(message, key);
  if (!field) return p2p::fail(field.error());
  const nlohmann::json* v = *field;
  if (v == nullptr) {
    out = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return p2p::fail(detail::fieldTypeError(key, *v, "text"));
    out = v->get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return p2p::fail(detail::fieldTypeError(key, *v, "a boolean"));
    out = v->get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Only integer literals in range; 1.5, 1e3 or an overflowing value are refused.
    if (v->is_number_unsigned()) {
      const auto n = v->get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return p2p::fail(detail::fieldTypeError(key, *v, "an integer in range"));
      }
      out = static_cast<T>(n);
    } else if (v->is_number_integer()) {
      const auto n = v->get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return p2p::fail(detail::fieldTypeError(key, *v, "an integer in range"));
        if (static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) {
          return p2p::fail(detail::fieldTypeError(key, *v, "an integer in range"));
        }
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
          return p2p::fail(detail::fieldTypeError(key, *v, "an integer in range"));
        }
      }
      out = static_cast<T>(n);
    } else {
      return p2p::fail(detail::fieldTypeError(key, *v, "an integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v->is_number()) return p2p::fail(detail::fieldTypeError(key, *v, "a number"));
    out = v->get<T>();
  } else {
    try {
      out = v->get<T>();
    } catch (const nlohmann::json::exception&) {
      return p2p::fail(detail::fieldTypeError(key, *v, "a value of the field's type"));
    }
  }
  return {};
}

// Byte-array fields travel as standard base64 with padding (RFC 4648 section 4).
void putBytes(nlohmann::json& message, std::string_view key, p2p::BytesView data);
// Reads a byte-array field; missing or null gives empty bytes; anything but a base64 text is
// a kProtocol error.
p2p::Status getBytes(const nlohmann::json& message, std::string_view key, p2p::Bytes& out);

}  // namespace core
