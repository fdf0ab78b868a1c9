// Activity events of the app: connection changes and everything logged with logTransfer.
#include "app/app.hpp"

namespace app {

void App::logTransfer(const std::string& kind, const std::string& peer, const std::string& name,
                      const std::string& text, const std::string& category, int64_t fileCount) {
  activity_.add({0, kind, peer, name, text, category, fileCount});
  pushState();
}

void App::noteConnectionChanges() {
  for (const auto& ev : activity_.connectionChanges(node_->ListPaired())) {
    logTransfer(ev.kind, ev.peer, ev.name, ev.text, "", 0);
  }
}

}  // namespace app
