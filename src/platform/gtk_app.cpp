#include "platform/gtk_app.h"

#include <boost/asio/post.hpp>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/journal.h"
#include "platform/window_bridge.h"
#include "support/blocking_pool.h"
#include "support/json.h"
#include "support/log.h"

namespace platform::gtk_app {
namespace {

constexpr std::string_view kTag = "[window] ";
constexpr int kWidth = 1180, kHeight = 820, kMinWidth = 900, kMinHeight = 640;

// Runs `work` on the main loop (now, when called there).
void on_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct State;

class GtkHost final : public app::Host {
 public:
  explicit GtkHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool has_window(std::string_view label) override;
  support::Status window_unminimize(std::string_view label) override;
  support::Status window_show(std::string_view label) override;
  support::Status window_focus(std::string_view label) override;
  support::Status run_on_main_thread(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  support::Status restart() override;

 private:
  support::Status window_call(std::string_view label, std::string_view api, void (*call)(GtkWindow*));
  // Shared: the shell may hold the host a little longer than the loop runs.
  std::shared_ptr<State> state_;
};

struct State {
  Options options;
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;  // window "main" while it exists
  WebKitWebView* view = nullptr;
  std::unique_ptr<support::BlockingPool> pool;
  // Replies and events go to the page only while the window lives; workers see this flag.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<GtkHost> host;
  bool activated = false;
  bool setup_failed = false;
  bool restart = false;
  bool exit_ran = false;
  int probe_tries = 0;
  std::thread::id main_thread = std::this_thread::get_id();
};

support::Status GtkHost::window_call(std::string_view label, std::string_view api, void (*call)(GtkWindow*)) {
  if (label != app::kMainWindow) return support::fail("window " + std::string(label) + " does not exist");
  journal(api, {{"label", std::string(label)}});
  auto* state = state_.get();
  on_main([state, call] {
    if (state->window) call(state->window);
  });
  return {};
}

bool GtkHost::has_window(std::string_view label) { return label == app::kMainWindow && state_->alive->load(); }

support::Status GtkHost::window_unminimize(std::string_view label) {
  return window_call(label, "app.window_unminimize", [](GtkWindow* w) { gtk_window_deiconify(w); });
}
support::Status GtkHost::window_show(std::string_view label) {
  return window_call(label, "app.window_show", [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
support::Status GtkHost::window_focus(std::string_view label) {
  return window_call(label, "app.window_focus", [](GtkWindow* w) { gtk_window_present(w); });
}

support::Status GtkHost::run_on_main_thread(std::function<void()> task) {
  on_main(std::move(task));
  return {};
}

void GtkHost::emit(std::string_view event, const nlohmann::json& payload) {
  journal("app.emit", {{"event", std::string(event)}, {"payload", payload}});
  auto script = window_bridge::emit_script(event, payload);
  auto* state = state_.get();
  auto alive = state->alive;
  on_main([state, alive, script = std::move(script)] {
    if (!alive->load() || !state->view) return;
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

support::Status GtkHost::restart() {
  journal("app.restart");
  auto* state = state_.get();
  on_main([state] {
    state->restart = true;
    if (state->options.exit_event && !state->exit_ran) state->options.exit_event(true);
    g_application_quit(G_APPLICATION(state->application));
  });
  return {};
}

// ---- The scheme ------------------------------------------------------------------------------

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<WebFile> file;
  if (auto path = window_bridge::scheme_path(uri ? uri : ""); path && state->options.find_file)
    file = state->options.find_file(*path == "/" ? "/index.html" : *path);
  static constexpr char kNotFound[] = "not found";
  const char* bytes = file ? file->bytes.data() : kNotFound;
  const gsize size = file ? file->bytes.size() : sizeof kNotFound - 1;
  // The embedded bytes live as long as the program: the stream does not copy them.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", state->options.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  const std::string full_type(file ? file->content_type : std::string_view("text/plain; charset=utf-8"));
  soup_message_headers_append(headers, "Content-Type", full_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  if (file) {
    // The MIME type alone: WebKit takes this text as the type, so "text/css; charset=utf-8"
    // would not pass as a style sheet. The embedded text files are UTF-8.
    std::string type(file->content_type.substr(0, file->content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
  } else {
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- The bridge ------------------------------------------------------------------------------

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  auto finish_error = [](WebKitScriptMessageReply* r, const std::string& text) {
    webkit_script_message_reply_return_error_message(r, text.c_str());
  };
  if (!jsc_value_is_string(value)) {
    finish_error(reply, "the bridge takes the JSON text {cmd,args}");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  auto call = window_bridge::read_bridge_message(raw ? raw : "");
  g_free(raw);
  if (!call) {
    finish_error(reply, call.error());
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // The reply goes back on the main thread, once, while the window lives.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto alive = state->alive;
  Reply answer = [reply, context, answered, alive](support::Result<std::string> result) {
    if (answered->exchange(true)) return;
    std::string text = result ? std::move(*result) : result.error();
    const bool ok = result.has_value();
    on_main([reply, context, alive, ok, text = std::move(text)] {
      if (alive->load()) {
        if (ok) {
          JSCValue* value = jsc_value_new_string(context, text.c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else
          webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  boost::asio::post(state->pool->executor(), [state, call = std::move(*call), answer]() mutable {
    bool handled = false;
    try {
      handled = state->options.invoke && state->options.invoke(call.cmd, call.args, answer);
    } catch (const std::exception& e) {
      answer(support::fail(std::string("the command failed: ") + e.what()));
      return;
    }
    if (!handled) answer(support::fail("command " + call.cmd + " not found"));
  });
  return TRUE;
}

// ---- The web view's policy -------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!window_bridge::allowed_navigation(uri ? uri : "")) {
      support::log_line(kTag, "navigation refused: " + support::escape(uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: use
}

// With a platform journal file (black-box tests), the page's first screen is journaled once it
// shows: "app.page_ready" {"setupTitle","styled"}: the title of the dialog it opens with (or
// null), and whether its style sheet applies.
constexpr char kFirstScreenScript[] =
    "(function(){var d=document.querySelector('[role=dialog] h2');var a=document.querySelector('.app');"
    "return a?JSON.stringify({setupTitle:d?d.textContent:null,styled:getComputedStyle(a).display==='flex'}):'';})()";

void probe_first_screen(State* state, int tries_left);

void on_probe_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  std::string text;
  if (value) {
    if (jsc_value_is_string(value)) {
      gchar* raw = jsc_value_to_string(value);
      text = raw ? raw : "";
      g_free(raw);
    }
    g_object_unref(value);
  }
  if (!text.empty()) {
    if (auto fields = support::parse_json_strict(text); fields && fields->is_object()) journal("app.page_ready", *fields);
    return;
  }
  const int left = state->probe_tries - 1;
  state->probe_tries = left;
  if (left > 0)
    g_timeout_add(200, [](gpointer d) -> gboolean {
      auto* s = static_cast<State*>(d);
      if (s->view) probe_first_screen(s, s->probe_tries);
      return G_SOURCE_REMOVE;
    }, state);
}

void probe_first_screen(State* state, int) {
  webkit_web_view_evaluate_javascript(state->view, kFirstScreenScript, -1, nullptr, nullptr, nullptr, on_probe_answer, state);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (event != WEBKIT_LOAD_FINISHED || state->probe_tries != 0) return;
  state->probe_tries = 150;  // 30 s
  probe_first_screen(state, state->probe_tries);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->options.exit_event) state->options.exit_event(true);
  return FALSE;  // the window closes; with it, the application ends
}

void create_window(State* state) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(window_bridge::kScheme).c_str(), serve_scheme, state, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(window_bridge::kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orbalune", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::orbalune", G_CALLBACK(on_bridge_message), state);
  const std::string platform_script(kPlatformScript);
  WebKitUserScript* script = webkit_user_script_new(platform_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent(settings, std::string(kUserAgent).c_str());
  webkit_settings_set_enable_developer_extras(settings, state->options.developer);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(view, "create", G_CALLBACK(on_create), state);
  if (!state->options.developer) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), state);
  if (const char* file = g_getenv("ORBALUNE_PLATFORM_JOURNAL"); file && *file)
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);

  GtkWidget* window = gtk_application_window_new(state->application);
  gtk_window_set_title(GTK_WINDOW(window), "Orbalune");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     s->alive->store(false);
                     s->window = nullptr;
                     s->view = nullptr;
                   }),
                   state);
  state->window = GTK_WINDOW(window);
  state->view = view;
  state->alive->store(true);
  gtk_widget_show_all(window);
}

void on_activate(GtkApplication*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->activated) {
    if (state->options.second_launch) state->options.second_launch();
    return;
  }
  state->activated = true;
  create_window(state);
  if (state->options.setup) {
    if (auto ready = state->options.setup(state->host.lock()); !ready) {
      support::log_line(kTag, "failed to build Orbalune desktop app: " + ready.error());
      state->setup_failed = true;
      g_application_quit(G_APPLICATION(state->application));
      return;
    }
  }
  webkit_web_view_load_uri(state->view, std::string(window_bridge::kStartPage).c_str());
}

void on_shutdown(GApplication*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->options.exit_event && state->activated) state->options.exit_event(false);
  state->exit_ran = true;
}

gboolean on_signal(gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->options.exit_event && state->activated) state->options.exit_event(true);
  g_application_quit(G_APPLICATION(state->application));
  return G_SOURCE_CONTINUE;
}

}  // namespace

Outcome run(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    support::log_line("", std::string("failed to build Orbalune desktop app: cannot open display ") +
                              (display ? support::escape(display) : std::string("(DISPLAY is not set)")));
    return {1, false};
  }
  auto shared = std::make_shared<State>();
  State& state = *shared;
  state.options = std::move(options);
  auto host = std::make_shared<GtkHost>(shared);
  state.host = host;
  state.pool = std::make_unique<support::BlockingPool>(4);

  auto flags = static_cast<GApplicationFlags>(0);
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_object_unref(bus);
  } else {
    support::log_line(kTag, "no session bus: running without the single-instance check");
    flags = G_APPLICATION_NON_UNIQUE;
  }
  const std::string id(kApplicationId);
  state.application = gtk_application_new(id.c_str(), flags);
  g_signal_connect(state.application, "activate", G_CALLBACK(on_activate), &state);
  g_signal_connect(state.application, "shutdown", G_CALLBACK(on_shutdown), &state);
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, &state);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &state);

  char program[] = "brisquell-desktop";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(state.application), 1, argv);

  g_source_remove(sigint);
  g_source_remove(sigterm);
  state.alive->store(false);
  // Calls under way finish; their replies are dropped with the window.
  state.pool->stop_and_join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(state.application);
  return {state.setup_failed ? 1 : status, state.restart};
}

}  // namespace platform::gtk_app
