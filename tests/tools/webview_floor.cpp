// The floor of a WebKitGTK app, for the desktop benchmark: a window of the app's size with
// one web view that loads a tiny page from memory, whose script makes one call to the native
// side as soon as it runs. Prints "first call N ms" (from the start of main) when that call
// arrives, then hides the window and idles until it is killed.
//
//   webview-floor
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

const auto started = std::chrono::steady_clock::now();

gboolean onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                gpointer window) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  std::printf("first call %lld ms\n", static_cast<long long>(ms));
  std::fflush(stdout);
  JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(value), "{}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  gtk_widget_hide(GTK_WIDGET(window));
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 760);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bridge", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bridge", G_CALLBACK(onCall), window);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      "<!doctype html><p>hello</p><script>"
      "window.webkit.messageHandlers.bridge.postMessage({fn: 'goGetState'});</script>",
      "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
}
