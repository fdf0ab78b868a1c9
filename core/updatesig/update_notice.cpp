// Update notices pushed by a paired device: one framed message, handed to the app.
#include "core/node/node.hpp"
#include "core/wire/client.hpp"

namespace core {
namespace {

constexpr auto kNoticeReadTimeout = std::chrono::seconds(10);

}  // namespace

void Node::handleUpdate(PeerStream& s) {
  if (!isPinned(s.remotePeer())) {
    s.close();
    return;
  }
  s.io().setReadDeadline(Clock::now() + kNoticeReadTimeout);
  nlohmann::json message;
  if (!readJSON(s.io(), message)) {
    s.close();
    return;
  }
  std::string latest, current, notes, url;
  if (!getField(message, "latest", latest) || !getField(message, "current", current) ||
      !getField(message, "notes", notes) || !getField(message, "url", url)) {
    s.close();
    return;
  }
  UpdateNoticeFn fn;
  {
    std::lock_guard lock(mu_);
    fn = onUpdate_;
  }
  if (fn) fn(latest, current, notes, url);
  s.close();
}

}  // namespace core
