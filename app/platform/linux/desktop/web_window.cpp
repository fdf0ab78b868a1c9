#include "app/platform/linux/desktop/web_window.hpp"

#include <thread>

#include "app/uimodel.hpp"
#include "core/log/filelog.hpp"

namespace app::desktop {

using json = nlohmann::json;

struct WebWindow::Call {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::string fn;
  json args;

  ~Call() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
    if (context != nullptr) g_object_unref(context);
  }
};

namespace {

// Defines every binding as a function of the page that posts {fn, args, gen} to the bridge
// handler; postMessage gives back the promise the native side settles.
std::string bridgeScript(const Bindings& b, unsigned generation) {
  json names = json::array();
  for (const auto& n : b.names()) names.push_back(n);
  return "(() => {\n"
         "  const h = window.webkit && window.webkit.messageHandlers &&"
         " window.webkit.messageHandlers.bridge;\n"
         "  if (!h) return;\n"
         "  const gen = " +
         std::to_string(generation) +
         ";\n"
         "  for (const fn of " +
         names.dump() +
         ") {\n"
         "    window[fn] = (...args) => h.postMessage({ fn, args, gen });\n"
         "  }\n"
         "})();\n";
}

}  // namespace

WebWindow::WebWindow(MainQueue& queue, WebWindowOptions opts)
    : queue_(queue), opts_(std::move(opts)) {
  ucm_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "bridge", nullptr);
  g_signal_connect(ucm_, "script-message-with-reply-received::bridge",
                   G_CALLBACK(&WebWindow::onScriptMessage), this);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm_));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // With debug logging on, the page's console messages and errors go to standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, core::debugLogEnabled());
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // No page cache: there is never a page to go back to.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // A small page of cards and a few charts draws quickly on the CPU. Composited through GL it
  // needs a GPU to keep up: with software GL (virtual machines, remote sessions, Xvfb) every
  // change reached the screen only with the next input event, seconds late. Drawing on the
  // CPU also keeps GL contexts, their memory and their wake-ups out of an app that mostly
  // sits hidden.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WebWindow::onContextMenu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::onProcessGone), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::onDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WebWindow::onKey), this);
  gtk_widget_show(GTK_WIDGET(view_));
}

WebWindow::~WebWindow() {
  *alive_ = false;
  waiting_.clear();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (ucm_ != nullptr) g_object_unref(ucm_);
}

GtkWindow* WebWindow::window() const { return GTK_WINDOW(window_); }

void WebWindow::installBridgeScript() {
  webkit_user_content_manager_remove_all_scripts(ucm_);
  if (!opts_.bindings) return;
  const std::string src = bridgeScript(*opts_.bindings, generation_);
  WebKitUserScript* script =
      webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, script);
  webkit_user_script_unref(script);
}

void WebWindow::load(std::string html) {
  html_ = std::move(html);
  ++generation_;
  // Calls of the page being replaced get no answer; their promises go with the page.
  waiting_.clear();
  installBridgeScript();
  navigating_ = true;
  webkit_web_view_load_html(view_, html_.c_str(), "about:blank");
}

void WebWindow::evalJS(std::string script) {
  std::weak_ptr<bool> alive = alive_;
  queue_.post([this, alive, script = std::move(script)] {
    if (alive.expired()) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    if (opts_.onStatePushed && script.starts_with("window.ovOnState ")) opts_.onStatePushed();
  });
}

void WebWindow::present() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::hide() { gtk_widget_hide(window_); }

bool WebWindow::visible() const { return gtk_widget_get_visible(window_) != FALSE; }

gboolean WebWindow::onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer p) {
  auto* self = static_cast<WebWindow*>(p);
  gchar* text = jsc_value_to_json(value, 0);
  json msg = json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg["fn"].is_string() || !msg["gen"].is_number_unsigned()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  // A call made by a page that was replaced since: nobody waits for its answer.
  if (msg["gen"].get<unsigned>() != self->generation_) return FALSE;
  auto call = std::make_unique<Call>();
  call->reply = webkit_script_message_reply_ref(reply);
  call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  call->fn = msg["fn"].get<std::string>();
  call->args = msg["args"].is_array() ? std::move(msg["args"]) : json::array();
  self->enqueue(std::move(call));
  return TRUE;
}

void WebWindow::enqueue(std::unique_ptr<Call> call) {
  waiting_.push_back(std::move(call));
  pump();
}

void WebWindow::pump() {
  while (!busy_ && !waiting_.empty()) {
    std::unique_ptr<Call> call = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (!opts_.bindings) {
      finish(*call, p2p::fail(p2p::ErrorKind::kNotFound, "no bindings"));
      continue;
    }
    if (!opts_.blocking.contains(call->fn)) {
      finish(*call, opts_.bindings->call(call->fn, call->args));
      continue;
    }
    // A binding that may take long runs on a thread of its own; the calls made after it
    // wait until it is answered, so the page sees its calls served in order.
    busy_ = true;
    std::weak_ptr<bool> alive = alive_;
    const unsigned generation = generation_;
    std::thread([this, alive, generation, bindings = opts_.bindings,
                 call = std::shared_ptr<Call>(std::move(call))] {
      auto r = bindings->call(call->fn, call->args);
      queue_.post([this, alive, generation, call, r = std::move(r)] {
        if (alive.expired()) return;
        busy_ = false;
        if (generation == generation_) finish(*call, r);
        pump();
      });
    }).detach();
  }
}

void WebWindow::finish(Call& call, const p2p::Result<nlohmann::ordered_json>& r) {
  if (!r) {
    webkit_script_message_reply_return_error_message(call.reply, r.error().message().c_str());
    return;
  }
  const std::string text = dumpCompact(*r);
  JSCValue* v = jsc_value_new_from_json(call.context, text.c_str());
  webkit_script_message_reply_return_value(call.reply, v);
  g_object_unref(v);
  if (!firstStateSeen_ && call.fn == "goGetState") {
    firstStateSeen_ = true;
    if (opts_.onFirstState) opts_.onFirstState();
  }
}

gboolean WebWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<WebWindow*>(p);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      // Only the app's own loads; links go out through the page's goOpenURL.
      if (self->navigating_) {
        self->navigating_ = false;
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean WebWindow::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer) {
  // Cut, copy and paste in text fields; nothing that would reload or inspect the page.
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

void WebWindow::onProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                              gpointer p) {
  auto* self = static_cast<WebWindow*>(p);
  core::ilog("window: the page's process ended (%s); loading the page again",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  self->busy_ = false;
  self->load(self->html_);
}

bool WebWindow::closeRequested() {
  if (opts_.onClose) {
    opts_.onClose();
    return true;
  }
  if (!opts_.closeHides) return false;
  hide();
  return true;
}

gboolean WebWindow::onDelete(GtkWidget*, GdkEvent*, gpointer p) {
  return static_cast<WebWindow*>(p)->closeRequested() ? TRUE : FALSE;
}

gboolean WebWindow::onKey(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* self = static_cast<WebWindow*>(p);
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_q:
      if (self->opts_.onQuit) self->opts_.onQuit();
      return TRUE;
    case GDK_KEY_w:
      return self->closeRequested() ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

}  // namespace app::desktop
