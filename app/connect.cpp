// Pairing outward from the page: by the other device's connecting code (in the background)
// or by a pasted direct link, and this device's own direct link.
#include "app/app.hpp"

namespace app {

namespace {

// The page's wait for a pasted link: the UI thread is held meanwhile.
constexpr auto kConnectByAddrWait = std::chrono::seconds(40);

}  // namespace

bool App::connectByCode(const std::string& code) {
  return connectJob_.Start(
      [this, code]() -> p2p::Status {
        auto [ctx, cancel] = jobs_.withTimeout(opts_.connectByCodeWait);
        const core::ConnectByCodeResult r = node_->ConnectByCode(ctx, code);
        cancel();
        if (!r.ok()) return p2p::fail(p2p::ErrorKind::kUnavailable, r.error);
        return {};
      },
      [this] {
        noteConnectionChanges();
        pushState();
      });
}

p2p::Status App::connectByAddr(const std::string& link, const std::string& code) {
  auto [ctx, cancel] = jobs_.withTimeout(kConnectByAddrWait);
  auto r = node_->DialAndPair(ctx, link, code);
  cancel();
  if (!r) return p2p::fail(r.error());
  noteConnectionChanges();
  return {};
}

uiDirect App::directLink() {
  auto link = node_->DirectLink();
  return {link.value_or(""), link.has_value()};
}

}  // namespace app
