// The legal bindings of the two windows. The gate (shown before anything connects) gets
// "goLegalGate", "goLegalText", "goLegalOpen", "goLegalAccept" and "goLegalDecline"; the main
// window gets "goLegalInfo", "goLegalText", "goLegalOpen" and "goLegalWithdraw". The page
// passes only a document key, never an address: "goLegalOpen" opens nothing but the maker's
// page of a known document.
//
// Threading: the bindings run on the UI thread, one at a time, like every binding.
#pragma once

#include <functional>
#include <string>

#include "app/bindings.hpp"
#include "core/legal/status.hpp"

namespace app {

using UrlOpener = std::function<p2p::Status(const std::string& url)>;

struct GateSetup {
  core::legal::Place place{};
  std::string appVersion{};
  std::string appearance{};  // the stored appearance setting, for the page's theme
  UrlOpener openURL{};
  std::function<void()> accepted{};  // after the agreement was saved
  std::function<void()> declined{};
};

void BindGate(Bindings& b, GateSetup setup);
void BindInfo(Bindings& b, const core::legal::Place& place, UrlOpener openURL,
              std::function<void()> afterWithdraw);

// "goLegalInfo" and the others on the main window: the app's real state directory, its URL
// opener, and quit after a withdrawal.
void bindLegal(App& app, Bindings& b);

}  // namespace app
