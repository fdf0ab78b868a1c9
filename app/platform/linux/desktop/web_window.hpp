// The app's window: a GTK window holding one WebKit web view that shows a page assembled in
// memory, with the page's bindings bridged to the app's registry.
//
// The page calls window.goXxx(...args); a user script injected at document start turns each
// call into a message with a reply, so the page gets a promise that resolves with the
// binding's JSON or rejects with its error text. Calls are served one at a time in the
// order the page made them. A binding named as blocking runs on a thread of its own while
// the calls behind it wait, so the window keeps drawing and taking page updates meanwhile.
// Calls from a page that has since been replaced are dropped.
//
// The page changes only when the app loads one: navigations and new windows are refused,
// WebKit's own context menu appears only on editable fields, and a crashed web process gets
// the page loaded again.
//
// Threading: constructed and used on the GTK main thread, except evalJS(), which any thread
// may call (through the main queue, in order).
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/bindings.hpp"
#include "app/platform/linux/desktop/main_queue.hpp"

namespace app::desktop {

struct WebWindowOptions {
  std::string title;
  int width = 880;
  int height = 760;
  std::shared_ptr<const Bindings> bindings;
  // Bindings that may take long: they run off the main thread, later calls wait for them.
  std::set<std::string> blocking{};
  // The window's close button hides it instead of destroying it.
  bool closeHides = true;
  // When set, the close button (and Ctrl+W) call this instead, and the window stays until
  // its owner destroys it.
  std::function<void()> onClose{};
  // Ctrl+Q; Ctrl+W hides (or closes, as the close button does).
  std::function<void()> onQuit{};
  // Called once, on the main thread, when the page's first "goGetState" call is answered.
  std::function<void()> onFirstState{};
  // Called after the page handed a state to the page (any "ovOnState" script).
  std::function<void()> onStatePushed{};
};

class WebWindow {
 public:
  WebWindow(MainQueue& queue, WebWindowOptions opts);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Replaces the page (main thread).
  void load(std::string html);
  // Queues a script for the page; any thread.
  void evalJS(std::string script);
  // Shows the window and brings it to the front (main thread).
  void present();
  void hide();
  bool visible() const;
  GtkWindow* window() const;
  WebKitWebView* view() const { return view_; }

  struct Call;  // one page call waiting for its turn

 private:
  void installBridgeScript();
  void enqueue(std::unique_ptr<Call> call);
  void pump();
  void finish(Call& call, const p2p::Result<nlohmann::ordered_json>& r);
  // The close button or Ctrl+W: the owner's close, else hide when so configured. False
  // leaves the event to GTK.
  bool closeRequested();

  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                WebKitHitTestResult* hit, gpointer self);
  static void onProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);

  MainQueue& queue_;
  WebWindowOptions opts_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::string html_;
  unsigned generation_ = 0;
  bool navigating_ = false;  // a load of ours is starting
  bool firstStateSeen_ = false;
  bool busy_ = false;  // a blocking call runs
  std::vector<std::unique_ptr<Call>> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::desktop
