#include "core/share/path_error.hpp"

#include <memory>

namespace core {

namespace {

p2p::Error make(std::string_view op, std::string_view path, std::string_view path2,
                bool pair, int err) {
  const std::error_code code(err, std::generic_category());
  std::string what(op);
  what += ' ';
  what += path;
  if (pair) {
    what += ' ';
    what += path2;
  }
  auto payload = std::make_shared<PathError>();
  payload->op = std::string(op);
  payload->path = std::string(path);
  payload->path2 = std::string(path2);
  payload->cause = code;
  return p2p::Error::fromCode(code, what).withPayload(std::move(payload));
}

}  // namespace

p2p::Error pathError(std::string_view op, std::string_view path, int err) {
  return make(op, path, {}, false, err);
}

p2p::Error linkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return make(op, from, to, true, err);
}

}  // namespace core
