// The app without a window: for machines with no display. It renders the page's pushes as
// readable lines on standard output (the connecting code, pairings waiting for a
// confirmation code, connections, clipboard items, transfers, folders) and reads simple
// commands on standard input that call the page's bindings by name. Ctrl-C quits through
// the normal quit path.
//
// Threading: pushes and commands are served on the UI loop (the main thread), one at a
// time, like the window's; a reader thread only hands lines over.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "app/platform/linux/plain_platform.hpp"
#include "app/startup.hpp"
#include "app/ui_loop.hpp"

namespace app {

// The terminal's picker: the path typed with "add" is what the folder picker returns.
class HeadlessPlatform : public PlainPlatform {
 public:
  std::optional<std::string> pickFolder() override;
  // The path typed with "update" is what the file picker returns.
  std::optional<std::string> pickFile(const std::string& title,
                                      const std::vector<std::string>& patterns) override;
  void setNextPick(std::string path);
  void setNextFile(std::string path);

 private:
  std::mutex mu_;
  std::optional<std::string> next_;
  std::optional<std::string> nextFile_;
};

// Turns page pushes into lines. Pure bookkeeping of what was already shown.
class HeadlessView {
 public:
  explicit HeadlessView(std::ostream& out) : out_(out) {}
  // One script handed to the page ("window.ovOnState && window.ovOnState({...})").
  void render(std::string_view script);
  void onState(const nlohmann::json& s);
  // The last snapshot seen (commands look devices and folders up in it).
  const nlohmann::json& last() const { return last_; }

 private:
  void onTransfer(const nlohmann::json& t);

  std::ostream& out_;
  nlohmann::json last_;
  bool first_ = true;
  int64_t lastEventTime_ = 0;
  std::set<std::string> shownEvents_;
  std::set<std::string> shownPending_;
  std::map<std::string, int> transferStep_;
};

class HeadlessFrontEnd : public FrontEnd {
 public:
  HeadlessFrontEnd(std::istream& in, std::ostream& out);
  std::shared_ptr<Platform> platform() override { return platform_; }
  void open(App& app, std::shared_ptr<Bindings> bindings) override;
  void run() override;
  // On the terminal: the documents and where to read them, then one answer; "accept" agrees,
  // anything else or the end of the input quits. A failed save asks again.
  void runLegalGate(LegalGate& gate) override;

  // Runs one command line (on the UI loop); false for "quit".
  void command(const std::string& line);

 private:
  void call(const std::string& name, nlohmann::json args);
  std::optional<std::string> folderID(const std::string& nameOrId);
  std::optional<std::string> pendingID(const std::string& given);

  std::istream& in_;
  std::ostream& out_;
  std::shared_ptr<HeadlessPlatform> platform_ = std::make_shared<HeadlessPlatform>();
  UiLoop loop_;
  HeadlessView view_;
  App* app_ = nullptr;
  std::shared_ptr<Bindings> bindings_;
};

}  // namespace app
