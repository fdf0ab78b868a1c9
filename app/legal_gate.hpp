// The legal gate at startup: before the log, the node or any socket but the single-instance
// one exists, a user who has not agreed to the current documents sees them and answers.
// "I agree" saves the agreement and starts a fresh copy of the program, which passes the
// gate; "Quit", closing the gate or the end of the terminal's input ends the program.
//
// The logic is here; a front end only shows the gate's page (or its terminal text), serves
// its bindings and runs its loop until the answer.
//
// Threading: runs on the main thread before the app's other threads exist, apart from the
// single-instance surface server.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/bindings.hpp"
#include "app/legal_bindings.hpp"
#include "app/single_instance.hpp"

namespace app {

class FrontEnd;

// One showing of the gate: its bindings and the user's answer.
class LegalGate {
 public:
  enum class Answer { kNone, kAccepted, kDeclined };

  // `setup`'s accepted and declined actions are the gate's own: they record the answer and
  // call the front end's stop function.
  explicit LegalGate(GateSetup setup);

  std::shared_ptr<const Bindings> bindings() const { return bindings_; }
  Answer answer() const { return *answer_; }
  // Called on the UI thread once the user answered (the front end ends its loop there).
  void onAnswer(std::function<void()> stop) { *stop_ = std::move(stop); }

 private:
  std::shared_ptr<Bindings> bindings_ = std::make_shared<Bindings>();
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>(Answer::kNone);
  std::shared_ptr<std::function<void()>> stop_ = std::make_shared<std::function<void()>>();
};

struct LegalGateOptions {
  std::string realStateDir{};
  std::string mainAppRecord{};  // empty: the main app's record in the home folder
  std::string appearance{};     // the stored setting, for the page's theme
  std::function<p2p::Status()> relaunch{};
};

// Nothing when the current documents are agreed to (startup goes on). Otherwise shows the
// gate through `front` and, once it ends, releases the single-instance socket, starts a
// fresh copy after an agreement (a failure to start it is ignored: the agreement is saved)
// and gives the exit status.
std::optional<int> runLegalGate(FrontEnd& front, SingleInstance& instance,
                                const LegalGateOptions& opts);

// The gate for a terminal, from the "goLegalGate" answer: the documents with their versions
// and web addresses, and what to type.
std::string gateText(const nlohmann::json& info);

}  // namespace app
