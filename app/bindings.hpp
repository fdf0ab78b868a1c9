// The named operations the page calls ("goGetState", "goAddFolder", ...), each taking its
// arguments as a JSON array and giving back a JSON value (null for none) or an error, whose
// text rejects the page's promise. The window, the headless terminal and the tests all call
// them by name through one registry.
//
// Thread-safety: the registry is filled once before use and then only read. Calls are
// served one at a time on the UI thread; operations that can take long hand their work to a
// background thread and return at once.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "p2p/base/error.hpp"

namespace app {

class App;

using BindingFn = std::function<p2p::Result<nlohmann::ordered_json>(const nlohmann::json& args)>;

class Bindings {
 public:
  void bind(std::string name, BindingFn fn);
  // Unknown names and arguments of the wrong count or type are errors.
  p2p::Result<nlohmann::ordered_json> call(std::string_view name, const nlohmann::json& args) const;
  // In registration order.
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::map<std::string, BindingFn, std::less<>> fns_;
  std::vector<std::string> order_;
};

// Registers every binding of the main window on `b`.
void bindAll(App& app, Bindings& b);

}  // namespace app
