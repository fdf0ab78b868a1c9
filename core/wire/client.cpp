#include "core/wire/client.hpp"

#include <algorithm>
#include <array>

#include "p2p/base/encoding.hpp"

namespace core {
namespace {

using p2p::ErrorKind;

// nlohmann's messages start with "[json.exception.<name>.<id>] "; the rest is the sentence.
std::string jsonErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// True when the brackets of `payload`, outside strings, nest deeper than kMaxJsonDepth.
// The parser itself is iterative, but a decoded value that deep would later be copied,
// printed or destroyed by recursive code.
bool nestsTooDeep(std::string_view payload) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char ch : payload) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

p2p::Status writeJSON(p2p::Writer& w, const nlohmann::json& message) {
  std::string payload;
  try {
    payload = message.dump();
  } catch (const nlohmann::json::exception& e) {
    return p2p::fail(ErrorKind::kInvalidArgument, "encoding message: " + jsonErrorText(e));
  }
  return writeFrame(w, payload);
}

p2p::Status writeJSON(p2p::Writer& w, const nlohmann::ordered_json& message) {
  return writeFrame(w,
                    message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

p2p::Status writeFrame(p2p::Writer& w, std::string_view payload) {
  // The header cannot express more; writing a truncated length would desynchronise the
  // stream instead of letting the reader refuse the frame.
  if (payload.size() > UINT32_MAX) {
    return p2p::fail(ErrorKind::kInvalidArgument, "encoding message: message too large");
  }
  const auto n = static_cast<uint32_t>(payload.size());
  const std::array<uint8_t, 4> header = {static_cast<uint8_t>(n >> 24),
                                         static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto st = w.writeAll(header); !st) return st;
  return w.writeAll(p2p::asBytes(payload));
}

p2p::Status readJSON(p2p::Reader& r, nlohmann::json& out) {
  std::array<uint8_t, 4> header{};
  if (auto st = p2p::readFull(r, header); !st) return st;
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                     (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n > kMaxFrame) return p2p::fail(ErrorKind::kProtocol, "frame too large");

  // The buffer grows with the bytes that arrive, not with what the header announces: a
  // peer that promises a megabyte and sends nothing holds no megabyte here.
  constexpr size_t kPiece = 64 * 1024;
  std::string payload;
  while (payload.size() < n) {
    const size_t have = payload.size();
    payload.resize(have + std::min<size_t>(kPiece, n - have));
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()) + have,
                                   payload.size() - have);
    if (auto st = p2p::readFull(r, span); !st) {
      // The header promised a payload, so any end here is inside the frame.
      if (st.error().kind() == ErrorKind::kEndOfStream) {
        return p2p::fail(ErrorKind::kUnexpectedEof, "unexpected EOF");
      }
      return st;
    }
  }
  if (nestsTooDeep(payload)) {
    return p2p::fail(ErrorKind::kProtocol, "invalid JSON message: exceeded max depth");
  }
  try {
    out = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return p2p::fail(ErrorKind::kProtocol, "invalid JSON message: " + jsonErrorText(e));
  }
  return {};
}

namespace detail {

p2p::Error fieldTypeError(std::string_view key, const nlohmann::json& value,
                          std::string_view want) {
  return p2p::Error(ErrorKind::kProtocol, "json: field \"" + std::string(key) + "\" holds " +
                                              value.type_name() + ", want " + std::string(want));
}

p2p::Result<const nlohmann::json*> fieldOf(const nlohmann::json& message, std::string_view key) {
  if (message.is_null()) return nullptr;
  if (!message.is_object()) {
    return p2p::fail(ErrorKind::kProtocol,
                     std::string("json: message is ") + message.type_name() + ", want an object");
  }
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace detail

void putBytes(nlohmann::json& message, std::string_view key, p2p::BytesView data) {
  message[std::string(key)] = p2p::base64Encode(data);
}

p2p::Status getBytes(const nlohmann::json& message, std::string_view key, p2p::Bytes& out) {
  std::string text;
  if (auto st = getField(message, key, text); !st) return st;
  auto decoded = p2p::base64Decode(text);
  if (!decoded) {
    return p2p::fail(ErrorKind::kProtocol,
                     "json: field \"" + std::string(key) + "\" is not standard base64");
  }
  out = std::move(*decoded);
  return {};
}

}  // namespace core
