// The page the app renders into, seen from the logic: scripts handed to the UI thread, run
// there in the order they were handed over. The web view plugs its evaluation in here; the
// headless terminal reads the same calls; tests record them.
#pragma once

#include <string>

namespace app {

class Page {
 public:
  virtual ~Page() = default;
  // Queues `script` for the UI thread and returns at once; never fails.
  virtual void evalJS(std::string script) = 0;
};

// The script that calls the page callback `fn` with one JSON argument when the page defines
// it: "window.fn && window.fn(<json>)".
std::string callbackScript(std::string_view fn, std::string_view json);

}  // namespace app
