/*
 * Runs the app from a terminal by turning page scripts into printed lines and typed lines into
 * binding calls. A push is posted to the UI loop, where the view parses it, compares the new
 * snapshot with the last one and prints the differences. A typed line takes the same loop, is
 * matched to a command and calls a binding by name; a snapshot that comes back goes through the
 * same view. Commands find folders and pending pairings in the view's last snapshot, so a state
 * has to be shown before commands are served. Paths reach the app through the platform's pickers,
 * which must be loaded before the binding is called.
 */
#include "app/headless.hpp"

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <thread>

#include "core/base/text.hpp"

namespace app {

namespace {

using json = nlohmann::json;

class HeadlessPage : public Page {
 public:
  HeadlessPage(UiLoop& loop, HeadlessView& view) : loop_(loop), view_(view) {}
  // May be called away from the UI loop, so the script is moved into a posted task. The view has
  // no lock of its own and relies on being used from one thread at a time.
  void evalJS(std::string script) override {
    loop_.post([this, script = std::move(script)] { view_.render(script); });
  }

 private:
  UiLoop& loop_;
  HeadlessView& view_;
};

std::string clock(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A missing key, a value of another type and a `j` that is not an object all read as the empty
// string, so callers can print or compare the result without checking first.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string folderLine(const json& f) {
  return "  " + str(f, "name") + (flag(f, "rw") ? " (read-write) " : " (read-only) ") +
         str(f, "path");
}

// Counts in decimal megabytes: 2500000 bytes print as "2.5 MB".
std::string megabytes(int64_t bytes) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1e6 << " MB";
  return s.str();
}

constexpr std::string_view kHelp =
    "Commands:\n"
    "  open | close            open or close the pairing window\n"
    "  code                    make a new connecting code\n"
    "  confirm [ID] | reject [ID]   answer a pairing waiting for its Tunnel Code\n"
    "  add PATH [rw]           share a folder (read-only unless rw)\n"
    "  remove NAME             stop sharing a folder\n"
    "  rw NAME on|off          switch a folder between read-write and read-only\n"
    "  pause | resume          pause or resume sharing\n"
    "  devices | folders | status\n"
    "  forget ID | disconnect ID\n"
    "  check-update            ask the update feed for a newer version\n"
    "  update PATH             install an update from a release archive (.tar.gz)\n"
    "  quit\n";

}  // namespace

std::optional<std::string> HeadlessPlatform::pickFolder() {
  std::lock_guard lock(mu_);
  // Moving out of an optional leaves it engaged, so the reset is what empties it. Each stored path
  // therefore answers one pick, and a later pick without a new path returns nothing, like a
  // cancelled dialog.
  auto p = std::move(next_);
  next_.reset();
  return p;
}

std::optional<std::string> HeadlessPlatform::pickFile(const std::string&,
                                                      const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  auto p = std::move(nextFile_);
  nextFile_.reset();
  return p;
}

void HeadlessPlatform::setNextFile(std::string path) {
  std::lock_guard lock(mu_);
  nextFile_ = std::move(path);
}

void HeadlessPlatform::setNextPick(std::string path) {
  std::lock_guard lock(mu_);
  next_ = std::move(path);
}

void HeadlessView::render(std::string_view script) {
  // "window.NAME && window.NAME(ARG)"
  static constexpr std::string_view kPrefix = "window.";
  if (!script.starts_with(kPrefix) || !script.ends_with(")")) return;
  const auto amp = script.find(" && ");
  const auto open = script.find('(');
  if (amp == std::string_view::npos || open == std::string_view::npos) return;
  // For `window.ovToast && window.ovToast("Hi")` the prefix is 7 characters long and `amp` is 14,
  // so `fn` is the 7 characters "ovToast". The argument runs from after the first parenthesis up
  // to the closing one, which the check above has found at the very end.
  const std::string_view fn = script.substr(kPrefix.size(), amp - kPrefix.size());
  // With exceptions turned off, malformed JSON yields a discarded value, so a bad script is
  // dropped instead of throwing on the UI loop.
  const json arg = json::parse(script.substr(open + 1, script.size() - open - 2), nullptr, false);
  if (arg.is_discarded()) return;
  if (fn == "ovOnState") {
    onState(arg);
  } else if (fn == "ovToast" && arg.is_string()) {
    out_ << arg.get<std::string>() << "\n" << std::flush;
  } else if (fn == "ovTransfer") {
    onTransfer(arg);
  }
}

// Prints a full summary for the first snapshot and only differences after that. Only `status` is
// checked for presence; `folders`, `events` and `devices` are indexed directly on a const object,
// so every snapshot must carry them, while `pending` may be absent.
void HeadlessView::onState(const json& s) {
  if (!s.is_object() || !s.contains("status")) return;
  // The new snapshot is stored before anything is printed, and the old one is kept in `prev` for
  // the comparisons below.
  const json prev = std::exchange(last_, s);
  const json& status = s["status"];
  if (first_) {
    first_ = false;
    out_ << "OV Pylon " << str(s, "version") << (flag(s, "demo") ? " (demo mode)" : "") << "\n";
    out_ << "Connecting code: " << str(s, "code") << "\n";
    out_ << str(status, "word") << " — " << str(status, "line") << "\n";
    if (s["folders"].empty()) {
      out_ << "No folders shared yet: type \"add PATH\".\n";
    } else {
      out_ << "Shared folders:\n";
      for (const auto& f : s["folders"]) out_ << folderLine(f) << "\n";
    }
    out_ << "Type \"help\" for commands.\n";
    for (const auto& e : s["events"]) {
      lastEventTime_ = std::max(lastEventTime_, e.value("time", int64_t{0}));
    }
    for (const auto& p : s.value("pending", json::array())) shownPending_.insert(str(p, "id"));
    out_ << std::flush;
    return;
  }
  if (str(s, "code") != str(prev, "code")) out_ << "Connecting code: " << str(s, "code") << "\n";
  const bool wasOpen = flag(prev["status"], "pairingOpen");
  if (flag(status, "pairingOpen") != wasOpen) {
    out_ << (flag(status, "pairingOpen")
                 ? "Pairing window open — enter the code in Orvella on your Mac.\n"
                 : "Pairing window closed.\n");
  }
  for (const auto& p : s.value("pending", json::array())) {
    // The insertion succeeds only the first time an ID is seen, so a pairing that stays pending
    // over many pushes is announced once.
    if (shownPending_.insert(str(p, "id")).second) {
      out_ << str(p, "name")
           << " wants to pair over the internet. Tunnel Code: " << str(p, "confirm")
           << " — if it matches the code on your Mac, type \"confirm\" (or "
           << "\"reject\").\n";
    }
  }
  // Events arrive newest first; show the new ones oldest first.
  std::vector<const json*> fresh;
  // The list is ordered, so the first event older than the last shown second ends the scan. Events
  // of that same second are still examined, because several can share it, and their keys tell them
  // apart. With 100 as the last second and events at 101, 100 (new), 100 (seen) and 99, the scan
  // stops at 99 and prints the new 100, then 101.
  for (const auto& e : s["events"]) {
    const int64_t t = e.value("time", int64_t{0});
    if (t < lastEventTime_) break;
    const std::string key =
        std::to_string(t) + "|" + str(e, "kind") + "|" + str(e, "peer") + "|" + str(e, "text");
    if (shownEvents_.insert(key).second) fresh.push_back(&e);
  }
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    const json& e = **it;
    const int64_t t = e.value("time", int64_t{0});
    // Keys start with their time, so the number before the first bar decides which are dropped.
    // Keys of later events in this batch are already in the set and survive, as their times are
    // not below `t`.
    if (t > lastEventTime_) {
      lastEventTime_ = t;
      // Keys of older seconds can no longer recur.
      std::erase_if(shownEvents_,
                    [&](const std::string& k) { return std::stoll(k.substr(0, k.find('|'))) < t; });
    }
    const std::string name = str(e, "name");
    out_ << "[" << clock(t) << "] " << (name.empty() ? "" : name + ": ") << str(e, "text") << "\n";
  }
  // Devices paired or forgotten.
  std::set<std::string> before;
  // Devices are compared by ID in both directions: an ID only in the new list was paired, one only
  // in the old list was forgotten. A changed name or connection state prints nothing here.
  for (const auto& d : prev["devices"]) before.insert(str(d, "id"));
  std::set<std::string> now;
  for (const auto& d : s["devices"]) {
    now.insert(str(d, "id"));
    if (!before.contains(str(d, "id"))) {
      out_ << "Paired with " << str(d, "name") << " (" << str(d, "id") << ")\n";
    }
  }
  for (const auto& d : prev["devices"]) {
    if (!now.contains(str(d, "id"))) out_ << "Forgot " << str(d, "name") << "\n";
  }
  if (s["folders"] != prev["folders"]) {
    if (s["folders"].empty()) {
      out_ << "No folders shared.\n";
    } else {
      out_ << "Shared folders:\n";
      for (const auto& f : s["folders"]) out_ << folderLine(f) << "\n";
    }
  }
  // Only a changed word triggers the line; a new `line` text under the same word stays silent.
  if (str(status, "word") != str(prev["status"], "word")) {
    out_ << "Status: " << str(status, "word") << " — " << str(status, "line") << "\n";
  }
  out_ << std::flush;
}

// Progress is tracked per peer, direction and name, so sending and receiving the same file are
// counted apart. Finishing erases the entry, and a later transfer of that file starts with a fresh
// line.
void HeadlessView::onTransfer(const json& t) {
  const std::string key = str(t, "peer") + "|" + str(t, "dir") + "|" + str(t, "name");
  const int64_t sent = t.value("sent", int64_t{0});
  const int64_t total = t.value("total", int64_t{0});
  const std::string what = (str(t, "dir") == "send" ? "Sending " : "Receiving ") + str(t, "name");
  if (flag(t, "done")) {
    transferStep_.erase(key);
    out_ << what << (flag(t, "ok") ? ": done, " + megabytes(sent) : ": failed") << "\n"
         << std::flush;
    return;
  }
  // A line at the start and at every quarter.
  const int step = total > 0 ? static_cast<int>(sent * 4 / total) : 0;
  auto [it, fresh] = transferStep_.try_emplace(key, step);
  if (!fresh && it->second == step) return;
  it->second = step;
  out_ << what << ": " << megabytes(sent);
  if (total > 0) out_ << " of " << megabytes(total);
  out_ << "\n" << std::flush;
}

HeadlessFrontEnd::HeadlessFrontEnd(std::istream& in, std::ostream& out)
    : in_(in), out_(out), view_(out) {}

void HeadlessFrontEnd::open(App& app, std::shared_ptr<Bindings> bindings) {
  app_ = &app;
  bindings_ = std::move(bindings);
  // The page is attached before the state is fetched, so a change between the two steps is posted
  // to the loop instead of being missed.
  app.attachPage(std::make_shared<HeadlessPage>(loop_, view_));
  out_ << reachabilityLines(app);
  auto first = bindings_->call("goGetState", json::array());
  if (first) view_.onState(json::parse(first->dump()));
}

void HeadlessFrontEnd::run() {
  // Lines are read on a thread of their own and served on the loop. The end of the input
  // (a service with no terminal) stops reading, not the program.
  std::thread([this] {
    // The thread is detached because a blocked getline cannot be interrupted, and joining it would
    // hold up quitting until another line came. It uses `this`, so the front end has to stay alive
    // while input can arrive. Each task copies `line`, which the next read overwrites.
    std::string line;
    while (std::getline(in_, line)) {
      loop_.post([this, line] { command(line); });
    }
  }).detach();
  loop_.run();
}

// Reads the input directly on the calling thread, so it has to finish before run() starts its
// reader; otherwise both would take lines from the same stream.
void HeadlessFrontEnd::runLegalGate(LegalGate& gate) {
  const auto& b = *gate.bindings();
  auto info = b.call("goLegalGate", json::array());
  if (!info) {
    out_ << "error: " << info.error().message() << "\n" << std::flush;
    return;
  }
  out_ << gateText(json::parse(info->dump())) << std::flush;
  std::string line;
  while (std::getline(in_, line)) {
    if (core::asciiLower(core::trimSpace(line)) != "accept") break;
    auto accepted = b.call("goLegalAccept", json::array());
    // Only a successful accept returns from inside the loop. A failed one prompts again, while any
    // other answer or the end of the input falls through to the decline below.
    if (accepted) return;
    out_ << accepted.error().message()
         << "\nType \"accept\" to try again, or anything else to quit: " << std::flush;
  }
  (void)b.call("goLegalDecline", json::array());
  out_ << "\nOV Pylon quits without connecting to anything.\n" << std::flush;
}

void HeadlessFrontEnd::call(const std::string& name, json args) {
  auto r = bindings_->call(name, args);
  if (!r) {
    out_ << "error: " << r.error().message() << "\n" << std::flush;
    return;
  }
  // A returned snapshot is shown at once, so the next command looks things up in the state this
  // one produced. If the same state is also pushed, the comparison in onState finds nothing new in
  // it. Other results print nothing.
  if (r->is_object() && r->contains("status")) view_.onState(json::parse(r->dump()));
}

std::optional<std::string> HeadlessFrontEnd::folderID(const std::string& nameOrId) {
  // The ID must match exactly, the name without regard to ASCII case. That is the same comparison
  // uniqueFolderName uses to keep names apart. The first match wins.
  for (const auto& f : view_.last().value("folders", json::array())) {
    if (str(f, "id") == nameOrId ||
        core::asciiLower(str(f, "name")) == core::asciiLower(nameOrId)) {
      return str(f, "id");
    }
  }
  out_ << "No shared folder named \"" << nameOrId << "\".\n" << std::flush;
  return std::nullopt;
}

std::optional<std::string> HeadlessFrontEnd::pendingID(const std::string& given) {
  // A typed ID is passed on without a lookup. Leaving it out works only when exactly one pairing
  // waits, so the user never answers one of several by accident.
  if (!given.empty()) return given;
  const auto pending = view_.last().value("pending", json::array());
  if (pending.size() == 1) return str(pending[0], "id");
  out_ << (pending.empty() ? "No pairing is waiting for confirmation.\n"
                           : "Several pairings are waiting: give the device ID.\n")
       << std::flush;
  return std::nullopt;
}

void HeadlessFrontEnd::command(const std::string& raw) {
  std::istringstream words{std::string(core::trimSpace(raw))};
  std::string cmd;
  words >> cmd;
  std::string rest;
  // The remainder is kept as one string, not split further, so paths and folder names may contain
  // spaces.
  std::getline(words, rest);
  rest = std::string(core::trimSpace(rest));
  if (cmd.empty()) return;
  if (cmd == "help" || cmd == "?") {
    out_ << kHelp << std::flush;
  } else if (cmd == "open" || cmd == "close") {
    call("goOpenPairing", json::array({cmd == "open"}));
  } else if (cmd == "code") {
    call("goRotateCode", json::array());
  } else if (cmd == "confirm" || cmd == "reject") {
    if (auto id = pendingID(rest)) {
      call(cmd == "confirm" ? "goConfirmPair" : "goRejectPair", json::array({*id}));
    }
  } else if (cmd == "add") {
    bool rw = false;
    std::string path = rest;
    // "add /srv/my files rw" shares "/srv/my files" read-write. For "add rw" the text is too short
    // to hold a path and the suffix, so "rw" itself is taken as the path.
    if (path.size() > 3 && path.ends_with(" rw")) {
      rw = true;
      path = std::string(core::trimSpace(path.substr(0, path.size() - 3)));
    }
    std::error_code ec;
    // Relative paths are resolved against the working directory and cleaned of "." and ".." parts.
    // App::addFolderPath detects duplicates by exact text, so "docs" and "./docs" should arrive as
    // the same string.
    const auto abs = std::filesystem::absolute(path, ec).lexically_normal();
    if (path.empty() || ec || !std::filesystem::is_directory(abs, ec)) {
      out_ << "Not a folder: \"" << path << "\".\n" << std::flush;
      return;
    }
    // The order matters: App::addFolder gets its path from pickFolder(), so the path must be
    // waiting before the binding runs.
    platform_->setNextPick(abs.string());
    call("goAddFolder", json::array({rw}));
  } else if (cmd == "remove") {
    if (auto id = folderID(rest)) call("goRemoveFolder", json::array({*id}));
  } else if (cmd == "rw") {
    // The switch is the last word, so "rw My Docs on" names the folder "My Docs". Without a space
    // `onoff` is empty and the usage line returns, so the substr below always gets a real
    // position.
    const auto space = rest.rfind(' ');
    const std::string onoff = space == std::string::npos ? "" : rest.substr(space + 1);
    if (onoff != "on" && onoff != "off") {
      out_ << "Usage: rw NAME on|off\n" << std::flush;
      return;
    }
    if (auto id = folderID(std::string(core::trimSpace(rest.substr(0, space))))) {
      call("goSetFolderRW", json::array({*id, onoff == "on"}));
    }
  } else if (cmd == "pause" || cmd == "resume") {
    // The binding can only toggle, so the current state is checked first; otherwise a second
    // "pause" would resume sharing.
    const bool paused = flag(view_.last()["status"], "paused");
    if (paused == (cmd == "pause")) {
      out_ << (paused ? "Sharing is already paused.\n" : "Sharing is not paused.\n") << std::flush;
      return;
    }
    call("goTogglePause", json::array());
  } else if (cmd == "devices") {
    const auto devices = view_.last().value("devices", json::array());
    if (devices.empty()) out_ << "No paired devices.\n";
    for (const auto& d : devices) {
      out_ << "  " << str(d, "name") << (flag(d, "connected") ? " (connected) " : " (offline) ")
           << str(d, "id") << "\n";
    }
    out_ << std::flush;
  } else if (cmd == "folders" || cmd == "status") {
    const json& s = view_.last();
    out_ << str(s["status"], "word") << " — " << str(s["status"], "line") << "\n"
         << "Connecting code: " << str(s, "code") << "\n";
    for (const auto& f : s.value("folders", json::array())) out_ << folderLine(f) << "\n";
    out_ << std::flush;
  } else if (cmd == "forget" || cmd == "disconnect") {
    call(cmd == "forget" ? "goForget" : "goDisconnect", json::array({rest}));
  } else if (cmd == "check-update") {
    call("goCheckUpdate", json::array());
  } else if (cmd == "update") {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(rest, ec).lexically_normal();
    if (rest.empty() || ec || !std::filesystem::is_regular_file(abs, ec)) {
      out_ << "Not a file: \"" << rest << "\".\n" << std::flush;
      return;
    }
    // As with "add", the path travels through the picker: the binding gets no argument, and the
    // file must be stored before the call.
    platform_->setNextFile(abs.string());
    call("goUpdateFromDMG", json::array());
  } else if (cmd == "quit" || cmd == "exit") {
    call("goQuit", json::array());
  } else {
    out_ << "Unknown command \"" << cmd << "\"; type \"help\".\n" << std::flush;
  }
}

}  // namespace app
