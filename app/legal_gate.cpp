/*
 * Stops startup until the current legal documents are accepted, and builds the text form of that
 * question. runLegalGate returns nothing if they are already agreed to; otherwise it hands a
 * LegalGate to the front end, which blocks until the user answers or leaves. The answer travels
 * from the page's binding into a shared value that is read after the loop ends.
 */
#include "app/legal_gate.hpp"

#include "app/startup.hpp"
#include "core/base/build_settings.hpp"

namespace app {

using json = nlohmann::json;

LegalGate::LegalGate(GateSetup setup) {
  // Captures the shared pointers, not this, so the bindings stay valid even if a holder keeps them
  // longer than the gate. The stop function is looked up at answer time because onAnswer sets it
  // after construction.
  auto answered = [answer = answer_, stop = stop_](Answer a) {
    *answer = a;
    if (*stop) (*stop)();
  };
  setup.accepted = [answered] { answered(Answer::kAccepted); };
  setup.declined = [answered] { answered(Answer::kDeclined); };
  // Comes last, since it moves the setup with the two actions just put in.
  BindGate(*bindings_, std::move(setup));
}

std::optional<int> runLegalGate(FrontEnd& front, SingleInstance& instance,
                                const LegalGateOptions& opts) {
  const core::legal::Place place{.stateDir = opts.realStateDir,
                                 .mainAppRecord = opts.mainAppRecord.empty()
                                                      ? core::legal::mainAppRecordPath()
                                                      : opts.mainAppRecord};
  if (core::legal::Status(place).accepted) return std::nullopt;
  std::shared_ptr<Platform> platform = front.platform();
  LegalGate gate(
      {.place = place,
       .appVersion = std::string(core::build::kAppVersion),
       .appearance = opts.appearance,
       .openURL = [platform](const std::string& url) { return platform->openURL(url); }});
  // A second launch during the gate brings the window forward.
  instance.serveSurfaceRequests([platform] { platform->surfaceFront(); });
  front.runLegalGate(gate);
  // Released before the relaunch so that the new copy can take the single-instance socket.
  instance.release();
  if (gate.answer() == LegalGate::Answer::kAccepted && opts.relaunch) (void)opts.relaunch();
  // Reached after any showing, accepted or not: this process never goes on to start the app.
  return 0;
}

std::string gateText(const json& info) {
  // A missing or non-string field gives an empty string instead of an exception.
  auto str = [](const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const json docs = info.value("docs", json::array());
  std::vector<std::string> changed;
  for (const auto& d : docs) {
    if (d.value("changed", false)) changed.push_back(str(d, "label"));
  }
  std::string out = "OV Pylon " + str(info, "appVersion") + "\n";
  if (str(info, "reason") == "changed" && !changed.empty()) {
    std::string names;
    // Two changed labels give "A and B have changed"; a single one takes "has".
    for (size_t i = 0; i < changed.size(); ++i) names += (i > 0 ? " and " : "") + changed[i];
    out += "We've updated our terms. The " + names + (changed.size() == 1 ? " has" : " have") +
           " changed since you last agreed. Please read and agree to keep using OV Pylon.\n";
  } else {
    out +=
        "Before you start: OV Pylon connects this computer directly to your other devices to "
        "share folders and your clipboard. Please read and agree to the Terms of Service, the "
        "Privacy Policy and the Disclaimer first.\n";
  }
  for (const auto& d : docs) {
    out += "  " + str(d, "label") + ", version " + str(d, "version");
    if (d.value("changed", false)) {
      const std::string prev = str(d, "previous");
      // A changed document with previous version "2" reads "(updated; you agreed to 2)"; without
      // one, just "(updated)".
      out += prev.empty() ? " (updated)" : " (updated; you agreed to " + prev + ")";
    } else if (!d.value("required", false)) {
      out += " (for your information)";
    }
    out += ": " + str(d, "url") + "\n";
  }
  out +=
      "Nothing is shared and no connection is made until you agree.\n"
      "Type \"accept\" to agree, or anything else to quit: ";
  return out;
}

}  // namespace app
